// Compaction: turns any storage (a leaf, a constant, a lazy chain or an existing compressed array)
// into a grid of equal-size compressed blocks. The driver `compact_into_builder_dyn` resolves the
// parameters against the source, reads the source region by region (regions of whole blocks,
// sized by the source's own read-size hints), pads clipped edge blocks with zeros beyond their low
// corner, encodes each block into one zstd frame and hands it, with its global row-major block
// number, to a `BlockTableBuilder`. Frames reach the builder in visiting order (region by region,
// C order inside each region); only the builder's location table maps numbers to frames. Working
// memory besides the builder's output is one region, one block and one frame: regions are read
// without a destination (a source's own memory is used where it lies), a block that is one
// contiguous run of its region is encoded from there, any other is gathered by the encoder (its
// rows byte-shuffled straight from the region where the first filter allows), and a builder
// that lends room (`frame_space`) receives its frames encoded in place. Source blocks that
// straddle region borders are decoded once for the whole walk (`ReadContext::ReadScope`).
// `compact_storage` is the in-memory instance, producing a new `Compact`; the array handle's
// `compact_with` calls it.
//
// Parameters whose block item count does not fit in u32, whose block count does not fit in u64,
// or whose block, frame or read region does not fit in a buffer length are refused with
// InvalidArgument before the builder is started or anything is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "kol/codec/codec.h"
#include "kol/storage/block.h"
#include "kol/storage/compact.h"
#include "kol/storage/core_trait.h"
#include "kol/storage/params.h"

namespace kol::array {

using storage::ArrayParams;
using storage::ArrayStorage;

// Everything derived once per compaction from the resolved parameters and the source.
struct CompactionPlan {
  InlineVec<std::uint32_t, NDIM_MAX> block_shape;
  InlineVec<std::uint64_t, NDIM_MAX> block_shape_u64;
  std::uint32_t block_size = 1;  // items per block
  InlineVec<std::uint64_t, NDIM_MAX> grid;         // blocks per dim
  InlineVec<std::uint64_t, NDIM_MAX> grid_strides; // row-major over the grid
  std::uint64_t nblocks = 1;
  std::size_t block_bytes = 0;
  InlineVec<std::size_t, NDIM_MAX> block_strides;  // C order over the full block shape, bytes
  std::size_t frame_bound = 0;
  InlineVec<std::uint64_t, NDIM_MAX> read_shape;   // items per dim, whole blocks
  std::size_t max_region_bytes = 0;
  codec::EncoderParams encoder;
};

// Steps before any work: fills the unset params from the source's spec, tunes them (its error is
// returned unchanged, the params then hold the source's values), then derives and checks the plan.
Result<CompactionPlan> plan_compaction(const ArrayStorage& src, ArrayParams& params);

// Reads the source region by region and writes every block's frame to `builder`. The first error
// ends the walk; frames written before it stay with the builder.
Status compact_blocks(const ArrayStorage& src, const CompactionPlan& plan, codec::Encoder& encoder,
                      ReadContext& ctx, storage::BlockTableBuilder& builder);

// The driver, generic over the builder. `init(nblocks, block_shape, decoder_config)` returns a
// started builder (a `BlockTableBuilder`) or an error; the driver finalizes it and returns it.
// `params` hold the resolved values afterwards (also on a later failure).
template <class Init>
auto compact_into_builder_dyn(const ArrayStorage& src, ArrayParams& params, ReadContext& ctx, Init&& init)
    -> Result<typename std::invoke_result_t<Init&, std::uint64_t, std::span<const std::uint32_t>,
                                            codec::DecoderCodecConfig>::value_type> {
  KOL_ASSIGN_OR_RETURN(CompactionPlan plan, plan_compaction(src, params));
  KOL_ASSIGN_OR_RETURN(codec::Encoder encoder, codec::Encoder::make(plan.encoder, src.dtype()));
  KOL_ASSIGN_OR_RETURN(auto builder, init(plan.nblocks, plan.block_shape.span(),
                                          codec::DecoderCodecConfig(src.dtype(), plan.encoder)));
  KOL_TRY(compact_blocks(src, plan, encoder, ctx, builder));
  KOL_TRY(builder.finalize());
  return builder;
}

namespace compact_with {
// Starts the in-memory builder: block_size = product of the block shape (checked by the plan).
Result<storage::OwnedBlockTableBuilder> builder_init(std::uint64_t nblocks, std::span<const std::uint32_t> block_shape,
                                                     codec::DecoderCodecConfig decoder);
}  // namespace compact_with

// The in-memory compaction of `src` into a new `Compact` whose spec is built from the resolved
// params (cost 8.0, flags 1). `params` are resolved in place.
Result<storage::Compact> compact_storage(const ArrayStorage& src, ArrayParams& params, ReadContext& ctx);

}  // namespace kol::array
