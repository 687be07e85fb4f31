// The compressed storages: an array of at most 8 dims kept as a grid of equal n-d blocks, each
// compressed on its own and found through a block table. `ArrayBlockTableStorageBase<Blocks>`
// holds shape, spec and table; `Compact` (owned bytes) and `CompactMmap` (bytes in a read-only
// file mapping) are the storages over it, `CompactBorrowed` is the borrowed view of either's blocks
// that the archive writer copies without re-encoding (not itself a storage).
//
// Block grid: nblocks[d] = ceil(shape[d] / block[d]); block numbers are row-major over it (dim 0
// slowest); every block, edge blocks included, decodes to the full block shape in C order (the
// part outside the array is padding). Creators guarantee, and the storages rely on: one block
// extent per dim in 1..=max(extent, 1); items per block = product of the block shape; item count
// = number of blocks x items per block; every block number located; a nonzero item size.
//
// A region read decodes only the blocks overlapping the region, each exactly once; a region that is
// one whole block read into a C-contiguous destination, and every interior block when the
// destination's layout makes it one contiguous run, are decoded straight into the destination;
// every other block is decoded keeping only its window, stored straight into the destination
// (`BlockDecoder::window`), or, for a decoder without that, through one pooled scratch block copied
// out. Inside a `ReadContext::ReadScope` (a read split into pieces), such a cut block of a reusable
// decoder is decoded whole and kept in the context, within the kept-results bound, and every
// piece copies its window from there; the pieces are walked so that what they share is still kept
// when they come (storage/shared/piece_walk.h), so each block is decoded once per read where the
// blocks the walk must keep fit the bound, and in a few passes otherwise. A read whose output is
// larger than `final_output_threshold` of the caches decodes its in-place and window blocks as
// final output (their last pass may bypass the cache), unless the context marks the destination
// fresh (`ReadContext::fresh_dst`); scratch blocks never. All scratch comes from the read's
// context, so reads of one storage may run concurrently with one context each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kol/storage/block.h"
#include "kol/storage/core_trait.h"

namespace kol {
struct CacheSizes;
}

namespace kol::archive {
class ReadStream;  // archive/read_stream.h
}
namespace kol::array {
enum class Validation : std::uint8_t;  // array/array.h
}

namespace kol::storage {

template <class Blocks>
class CompactStorage;

template <class Blocks>
class ArrayBlockTableStorageBase {
 public:
  // The spec is `params.into_spec(shape, dtype, SPEC_FLAG_COMPRESSED)` with cost 8.0; its errors
  // are returned unchanged (table and shape are then released). The tuned block shape must equal
  // the table's block shape (callers pin every dim); nothing else is checked.
  static Result<ArrayBlockTableStorageBase> make(BlockTable<Blocks> table, DimDyn shape, const ArrayParams& params) {
    KOL_ASSIGN_OR_RETURN(ArraySpecOwned spec, params.into_spec(shape.extents(), table.dtype(), SPEC_FLAG_COMPRESSED));
    spec.dynamic.cost = 8.0f;
    return ArrayBlockTableStorageBase(std::move(shape), std::move(spec), std::move(table));
  }
  // Reads one archive into memory (a `Compact`) from `reader`, positioned at its first byte, `len`
  // bytes long (unlimited when absent); the block shape is the archive's. Defined with the archive
  // reader (archive/reader.h), for the owned holding.
  static Result<CompactStorage<OwnedBlocks>> read_from(archive::ReadStream& reader, std::optional<std::uint64_t> len,
                                                       const ArrayParams& params, array::Validation validation);
  ArrayBlockTableStorageBase(DimDyn shape, ArraySpecOwned spec, BlockTable<Blocks> table)
      : shape_(std::move(shape)), spec_(std::move(spec)), table_(std::move(table)) {}

  std::span<const std::uint64_t> shape() const { return shape_.extents(); }
  const DimDyn& dim() const { return shape_; }
  const Dtype& dtype() const { return table_.dtype(); }
  const ArraySpecOwned& spec_owned() const { return spec_; }
  std::span<const std::uint32_t> block_shape() const { return spec_.dynamic.block_shape.span(); }
  const BlockTable<Blocks>& table() const { return table_; }

  // The blocks borrowed, the spec's shared part shared, the rest copied.
  ArrayBlockTableStorageBase<BorrowedBlocks> borrow() const {
    return ArrayBlockTableStorageBase<BorrowedBlocks>(shape_, spec_, table_.as_ref().element_type_change());
  }

 private:
  DimDyn shape_;
  ArraySpecOwned spec_;
  BlockTable<Blocks> table_;
};

using CompactBorrowed = ArrayBlockTableStorageBase<BorrowedBlocks>;

// What `ArrayStorage::as_compact` returns for a compressed storage: the storage itself, seen as
// its blocks. Valid while the storage lives.
class CompactView {
 public:
  virtual CompactBorrowed borrowed() const = 0;

 protected:
  ~CompactView() = default;
};

// Decodes one block (by row-major block number) into exactly one block's bytes and, when it is
// given a second callable, decodes one block keeping only a window of it (`codec::BlockWindow`),
// which spares the walk the scratch block and its copy. Both must produce the same bytes.
class BlockDecoder {
 public:
  template <class F>
  explicit BlockDecoder(const F& f)
      : obj_(&f), call_([](const void* o, std::uint64_t b, std::span<std::byte> dst) -> Status {
          return (*static_cast<const F*>(o))(b, dst);
        }) {}
  template <class F, class W>
  BlockDecoder(const F& f, const W& w) : BlockDecoder(f) {
    window_obj_ = &w;
    window_call_ = [](const void* o, std::uint64_t b, const codec::BlockWindow& win) -> Status {
      return (*static_cast<const W*>(o))(b, win);
    };
  }
  // Borrows the callables, which must outlive the decoder.
  template <class F>
  explicit BlockDecoder(const F&&) = delete;
  template <class F, class W>
  BlockDecoder(const F&&, const W&) = delete;
  template <class F, class W>
  BlockDecoder(const F&, const W&&) = delete;

  // Lets a read that runs inside a `ReadContext::ReadScope` keep the blocks it decodes whole
  // under `source`, the address of the blocks' table, which no other block source shares while
  // the storage lives.
  BlockDecoder& reusable_as(const void* source) {
    source_ = source;
    return *this;
  }
  // The key given to `reusable_as`, or null.
  const void* source() const { return source_; }

  Status operator()(std::uint64_t block, std::span<std::byte> dst) const { return call_(obj_, block, dst); }
  bool has_window() const { return window_call_ != nullptr; }
  // Precondition: has_window().
  Status window(std::uint64_t block, const codec::BlockWindow& w) const { return window_call_(window_obj_, block, w); }

 private:
  const void* obj_;
  Status (*call_)(const void*, std::uint64_t, std::span<std::byte>);
  const void* window_obj_ = nullptr;
  Status (*window_call_)(const void*, std::uint64_t, const codec::BlockWindow&) = nullptr;
  const void* source_ = nullptr;
};

// The region read of a compressed storage of `shape`, `dtype` and `block_shape` whose blocks come
// from `decode`: the checks (dim count, ranges, destination), the output buffer, the single-block
// fast path, otherwise `read_data_slow`. A pooled output is released on failure.
Result<StridedBuf> read_compact_region(std::span<const std::uint64_t> shape, const Dtype& dtype,
                                       std::span<const std::uint32_t> block_shape, const BlockDecoder& decode,
                                       std::span<const IndexRange> region, ReadContext& ctx, StridedBuf* out);

// The block walk of a non-empty region into the writable destination `dst` (laid out by its
// strides), by the rank's dedicated walk (1 to 4 dims) or the general one. `single` is the block
// number when the region lies inside one block. Blocks decoded straight into dst, whole or as a
// window, are decoded with the context's destination use set to `in_place_use`, blocks through
// scratch with ReadSoon.
// Preconditions (internal failures): equal dim counts, a writable dst. Returns the first decode
// error; blocks before it are already written.
Status read_data_slow(std::span<const std::uint64_t> shape, const Dtype& dtype,
                      std::span<const std::uint32_t> block_shape, const BlockDecoder& decode,
                      std::span<const IndexRange> region, StridedBuf& dst, ReadContext& ctx,
                      std::optional<std::uint64_t> single, codec::DstUse in_place_use = codec::DstUse::ReadSoon);

// The output size in bytes above which a region read treats its output as final, not read again
// soon: the smaller of half the L3 size and four times the L2 size. Output beyond a few private
// caches' worth survives at best in the shared L3, which other cores compete for (and which
// virtual machines often report larger than it is), and most of it is evicted before anyone
// reads it; streaming stores then save the reads of every line before it is written.
std::size_t final_output_threshold(const CacheSizes& caches);

template <class Blocks>
class CompactStorage final : public ArrayStorage, public CompactView {
 public:
  static Result<CompactStorage> make(BlockTable<Blocks> table, DimDyn shape, const ArrayParams& params) {
    KOL_ASSIGN_OR_RETURN(auto base, ArrayBlockTableStorageBase<Blocks>::make(std::move(table), std::move(shape), params));
    return CompactStorage(std::move(base));
  }

  Result<StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx, StridedBuf* out) const override {
    const auto decode = [this, &ctx](std::uint64_t block, std::span<std::byte> dst) {
      return base_.table().read_block(block, dst, ctx);
    };
    const auto window = [this, &ctx](std::uint64_t block, const codec::BlockWindow& w) {
      return base_.table().read_block_window(block, w, ctx);
    };
    BlockDecoder decoder(decode, window);
    decoder.reusable_as(&base_.table());
    return read_compact_region(base_.shape(), base_.dtype(), base_.block_shape(), decoder, region, ctx, out);
  }
  std::span<const std::uint64_t> shape() const override { return base_.shape(); }
  const Dtype& dtype() const override { return base_.dtype(); }
  ArraySpec spec() const override { return base_.spec_owned().view(); }
  // Memory-mapped storages report the same name as in-memory ones.
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Compact"); }
  // A leaf: reads no input.
  void plan_reads(std::span<const IndexRange>, ReadPlanner&) const override {}
  const CompactView* as_compact() const override { return this; }

  CompactBorrowed borrowed() const override { return base_.borrow(); }
  const ArrayBlockTableStorageBase<Blocks>& base() const { return base_; }
  const BlockTable<Blocks>& table() const { return base_.table(); }

 private:
  explicit CompactStorage(ArrayBlockTableStorageBase<Blocks> base) : base_(std::move(base)) {}
  ArrayBlockTableStorageBase<Blocks> base_;
};

extern template class ArrayBlockTableStorageBase<OwnedBlocks>;
extern template class ArrayBlockTableStorageBase<MmapBlocks>;
extern template class ArrayBlockTableStorageBase<BorrowedBlocks>;
extern template class CompactStorage<OwnedBlocks>;
extern template class CompactStorage<MmapBlocks>;

using Compact = CompactStorage<OwnedBlocks>;
using CompactMmap = CompactStorage<MmapBlocks>;

}  // namespace kol::storage
