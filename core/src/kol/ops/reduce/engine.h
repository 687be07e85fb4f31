// The reduction read engine: one routine for every reduction node and element type. A read of an
// output region reads the matching source region (reduced dims whole) stripe by stripe and tile
// by tile, hands every tile to the node's tile step, and after the last tile has the accumulator
// states turned into output values. Everything type-specific arrives as sizes, alignments and
// three borrowed closures; the engine never looks at element values.
//
// Ordering contract with every kernel: each state is written by the tiles of one stripe only,
// one after the other, and for every state the first run that reaches it has reduced position 0
// (it writes the state without reading it) while every later run has a position above 0 (it
// combines with what the state holds). States are never cleared.
//
// Records: `ReduceTileArgs` (one tile, engine -> tile step -> `reduce_tile_impl`),
// `FoldInnerLoopArgs` and `FoldInnerLoopFlags` (one run of a tile, `reduce_tile_impl` -> the
// kernel's tile closure), `Finalize1DArgs` (one run of output states, `finalize_states` -> the
// node's finalisation closure). Each lives for one call and must not be kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "kol/dim_bitmap.h"
#include "kol/dtype.h"
#include "kol/storage/core_trait.h"
#include "kol/util/inline_vec.h"
#include "kol/util/iter/unordered.h"

namespace kol::ops::reduce {

// A borrowed, type-erased callable `void(Args...)`; it refers to the caller's callable, which must
// outlive it.
template <class... Args>
class FnRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_v<const F&, Args...>)
  FnRef(const F& f) noexcept  // NOLINT: implicit by design, like a function reference
      : obj_(static_cast<const void*>(std::addressof(f))),
        call_([](const void* o, Args... a) { (*static_cast<const F*>(o))(static_cast<Args>(a)...); }) {}
  void operator()(Args... a) const { call_(obj_, static_cast<Args>(a)...); }

 private:
  const void* obj_;
  void (*call_)(const void*, Args...);
};

using NdWords = InlineVec<std::size_t, NDIM_MAX>;

struct ReduceTileArgs {
  NdWords extents;                  // per source dim
  std::span<std::byte> states;      // the state of the tile's first element, to the buffer's end
  NdWords state_strides;            // per source dim; 0 for a reduced dim
  NdWords position_strides;         // per source dim; 0 for a kept dim
  std::uint64_t position = 0;       // reduced position of the tile's first element
  const storage::StridedBuf* input = nullptr;
};

struct FoldInnerLoopArgs {
  std::span<const std::byte> input;  // the run's first element, to the tile buffer's end
  std::span<std::byte> states;       // the state of the run's first element, to the buffer's end
  std::uint64_t position = 0;        // reduced position of the run's first element
  std::size_t n = 0;                 // elements in the run, at least 1
  std::size_t input_stride = 0;      // bytes (two's complement)
  std::size_t state_stride = 0;      // bytes; 0 when the run folds into one state
  std::size_t index_step = 0;        // reduced-position step; 0 along a kept dim
};

struct FoldInnerLoopFlags {
  bool one_cell = false;    // state_stride is 0: every element goes into one state
  bool contiguous = false;  // packed aligned inputs (and, unless one_cell, packed states)
};

struct Finalize1DArgs {
  std::uint64_t reduced_count = 0;
  const std::byte* states = nullptr;
  std::size_t state_stride = 0;
  std::byte* output = nullptr;
  std::size_t output_stride = 0;
  std::size_t n = 0;
};

using TileStep = FnRef<const ReduceTileArgs&>;
using TileClosure = FnRef<const FoldInnerLoopArgs&, FoldInnerLoopFlags>;
using FinalizeClosure = FnRef<const Finalize1DArgs&>;
using IdentityClosure = FnRef<std::byte*, std::size_t, std::size_t>;

// What a node hands the engine besides the caller's region, context and destination.
struct ReduceReadArgs {
  const storage::ArrayStorage* source = nullptr;
  std::span<const std::uint64_t> output_shape;
  const Dtype* output_dtype = nullptr;
  std::uint16_t state_size = 0;
  std::uint16_t state_alignment = 0;
  DimBitmap reduced;  // one flag per source dim
  bool needs_finalize = false;
  TileStep tile_step;
  FinalizeClosure finalize;
  IdentityClosure identity;
  std::span<const std::uint8_t> layout_order;  // of the output, outermost first
};

// One read of a reduction node. Checks, in order: the region's rank and ranges (InvalidIndex),
// then the destination (InvalidArgument); nothing is read or written before. A source read error
// is returned unchanged after the pooled buffers are released; a caller's destination then holds
// whatever was folded into it so far.
Result<storage::StridedBuf> read_data_impl(const ReduceReadArgs& node, std::span<const IndexRange> region,
                                           ReadContext& ctx, storage::StridedBuf* out);

// The cell along output dim `dim` that holds `index`, where the reads compute the cells of the
// output that a region touches (`ArrayStorage::computed_cell`); none where they compute the
// region's own elements (the tiles then follow the region). The caller's: dim and index in range.
std::optional<IndexRange> computed_cell(const storage::ArrayStorage& source, const DimBitmap& reduced, std::size_t dim,
                                        std::uint64_t index);

// Tells `planner` the reads of the source that a read of output `region` makes: one per tile of
// the cells the region touches (a reduction over every dim reads the whole source, in tiles).
void plan_source_tiles(const storage::ArrayStorage& source, const DimBitmap& reduced,
                       std::span<const std::uint64_t> output_shape, std::span<const IndexRange> region,
                       storage::ReadPlanner& planner);

// Cuts one tile into runs (the three-operand unordered walk of input, states and positions, dims
// ordered by the input's strides, then the states') and calls `fold` once per run. The flags are
// computed once per tile.
void reduce_tile_impl(const ReduceTileArgs& tile, ElemLayout input, ElemLayout state, TileClosure fold);

// Writes the output values of one read: the identity when nothing was reduced, nothing when the
// states are the output and need no finalisation, else one finalisation call per run.
void finalize_states(std::span<const std::size_t> output_extents, std::span<const std::size_t> state_strides,
                     std::span<const std::size_t> output_strides, std::uint64_t reduced_count,
                     const std::byte* states, std::byte* output, ElemLayout state, ElemLayout output_layout,
                     bool needs_finalize, FinalizeClosure finalize, IdentityClosure identity);

}  // namespace kol::ops::reduce
