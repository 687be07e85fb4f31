// Block tables: the compressed blocks of one array, one zstd frame per block, all frames back to
// back in one data section, and a location table mapping block number i to its frame through
// record i / 2, slot i % 2 (`BlockLocation2`, whose memory layout is the archive's on-disk
// layout). A table knows nothing of shapes: every block decodes to exactly itemsize x block_size
// bytes. The bytes are held in one of three ways: `OwnedBlocks` (process memory), `MmapBlocks`
// (views into a read-only file mapping, used in place) and `BorrowedBlocks` (views into another
// table, valid while that table lives). Tables are immutable and may be read from any number of
// threads, each with its own ReadContext.
//
// Locations are untrusted (they may come from a damaged archive): `read_block` checks every
// location against the data section before touching a byte and reports a bad one as an error.
// Records are read with memcpy, so a location table at any address is read safely.
//
// `BlockTableBuilder` is the sink compaction writes frames into; `OwnedBlockTableBuilder` is its
// in-memory implementation, whose parts become an owned table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "kol/codec/codec.h"
#include "kol/codec/read_context.h"
#include "kol/error.h"
#include "kol/util/mmap.h"

namespace kol::storage {

static_assert(std::endian::native == std::endian::little, "block location records are stored little-endian");

// Locations of blocks 2k (slot 0) and 2k + 1 (slot 1); offsets are from the data section's start.
struct alignas(8) BlockLocation2 {
  std::uint64_t offset[2] = {0, 0};
  std::uint32_t len[2] = {0, 0};
  friend bool operator==(const BlockLocation2&, const BlockLocation2&) = default;
};
static_assert(sizeof(BlockLocation2) == 24 && alignof(BlockLocation2) == 8);

// Records for `nblocks` blocks: ceil(nblocks / 2).
constexpr std::uint64_t block_location_records(std::uint64_t nblocks) { return nblocks / 2 + nblocks % 2; }

struct OwnedBlocks {
  std::vector<std::byte> data;
  std::vector<BlockLocation2> locations;

  std::span<const std::byte> data_bytes() const { return data; }
  std::span<const std::byte> location_bytes() const { return std::as_bytes(std::span(locations)); }
};

// Both views hold a reference to the same (or any) mapping; `locations` spans whole records.
struct MmapBlocks {
  MmapView data;
  MmapView locations;

  std::span<const std::byte> data_bytes() const { return data.bytes(); }
  std::span<const std::byte> location_bytes() const { return locations.bytes(); }
};

struct BorrowedBlocks {
  std::span<const std::byte> data;
  std::span<const std::byte> locations;

  std::span<const std::byte> data_bytes() const { return data; }
  std::span<const std::byte> location_bytes() const { return locations; }
};

// The frame location of one block: offset and length inside the data section (unchecked).
struct BlockLocation {
  std::uint64_t offset;
  std::uint32_t len;
};

// Slot `block % 2` of record `block / 2` of a raw location table; the record must exist (an
// internal failure otherwise).
BlockLocation block_location(std::span<const std::byte> location_bytes, std::uint64_t block);

// Decodes block `block` of the given sections into `out`. Shared by every holding.
Status read_block_from(std::span<const std::byte> data, std::span<const std::byte> location_bytes,
                       const codec::DecoderCodecConfig& config, std::size_t block_bytes, std::uint64_t block,
                       std::span<std::byte> out, codec::ReadContext& ctx);

template <class Blocks>
class BlockTable {
 public:
  // Fails with InvalidArgument "block_size must be > 0" for block_size 0, and with InvalidArgument
  // when nblocks x block_size items, or block_size items of the dtype in bytes, overflow. The
  // caller guarantees block_location_records(nblocks) records (the archive reader checks it).
  static Result<BlockTable> make(Blocks blocks, std::uint64_t nblocks, std::size_t block_size,
                                 codec::DecoderCodecConfig config);

  // Decodes one block into `out`, which must be exactly one block long (InvalidBufferSize "Buffer
  // size does not match block size: got {}, expected {}" otherwise). A location outside the data
  // section is InvalidArchive; a frame that does not decode to exactly one block is the decoder's
  // CodecError. `block` below the number of blocks is the caller's precondition (internal failure).
  Status read_block(std::uint64_t block, std::span<std::byte> out, codec::ReadContext& ctx) const {
    return read_block_from(blocks_.data_bytes(), blocks_.location_bytes(), config_, block_bytes_, block, out, ctx);
  }

  // A table over the same bytes that borrows them; valid while this table lives.
  BlockTable<BorrowedBlocks> as_ref() const {
    return BlockTable<BorrowedBlocks>(BorrowedBlocks{blocks_.data_bytes(), blocks_.location_bytes()}, dtype_,
                                      config_, nitems_, block_size_, block_bytes_);
  }
  // The table under another element-type parameter; with the run-time element type (the only one)
  // it is the table itself.
  BlockTable element_type_change() && { return std::move(*this); }

  const Dtype& dtype() const { return dtype_; }
  const codec::DecoderCodecConfig& config() const { return config_; }
  std::uint64_t nitems() const { return nitems_; }
  std::size_t block_size() const { return block_size_; }
  std::size_t block_bytes() const { return block_bytes_; }
  std::uint64_t nblocks() const { return nitems_ / block_size_; }
  const Blocks& blocks() const { return blocks_; }
  std::span<const std::byte> data_bytes() const { return blocks_.data_bytes(); }
  std::span<const std::byte> location_bytes() const { return blocks_.location_bytes(); }
  std::size_t nrecords() const { return blocks_.location_bytes().size() / sizeof(BlockLocation2); }
  BlockLocation location(std::uint64_t block) const { return block_location(blocks_.location_bytes(), block); }

 private:
  template <class>
  friend class BlockTable;
  BlockTable(Blocks blocks, Dtype dtype, codec::DecoderCodecConfig config, std::uint64_t nitems,
             std::size_t block_size, std::size_t block_bytes)
      : blocks_(std::move(blocks)),
        dtype_(std::move(dtype)),
        config_(std::move(config)),
        nitems_(nitems),
        block_size_(block_size),
        block_bytes_(block_bytes) {}

  Blocks blocks_;
  Dtype dtype_;
  codec::DecoderCodecConfig config_;
  std::uint64_t nitems_;
  std::size_t block_size_;
  std::size_t block_bytes_;  // itemsize x block_size
};

using OwnedBlockTable = BlockTable<OwnedBlocks>;
using MmapBlockTable = BlockTable<MmapBlocks>;
using BorrowedBlockTable = BlockTable<BorrowedBlocks>;

// Checks shared by every `BlockTable::make`: the item count and the block's byte length.
Result<std::pair<std::uint64_t, std::size_t>> block_table_sizes(std::uint64_t nblocks, std::size_t block_size,
                                                                const Dtype& dtype);

template <class Blocks>
Result<BlockTable<Blocks>> BlockTable<Blocks>::make(Blocks blocks, std::uint64_t nblocks, std::size_t block_size,
                                                    codec::DecoderCodecConfig config) {
  KOL_ASSIGN_OR_RETURN(auto sizes, block_table_sizes(nblocks, block_size, config.dtype()));
  Dtype dtype = config.dtype();
  return BlockTable(std::move(blocks), std::move(dtype), std::move(config), sizes.first, block_size, sizes.second);
}

extern template class BlockTable<OwnedBlocks>;
extern template class BlockTable<MmapBlocks>;
extern template class BlockTable<BorrowedBlocks>;

// The sink of the compressed blocks of one array. Used by one thread.
class BlockTableBuilder {
 public:
  virtual ~BlockTableBuilder() = default;
  // Stores the frame of block `block` (below the builder's block count: an internal failure
  // otherwise). A frame longer than 2^32 - 1 bytes is refused with InvalidArgument.
  virtual Status write_compressed_block(std::uint64_t block, std::span<const std::byte> frame) = 0;
  // Completes the sink; the builder is not used afterwards.
  virtual Status finalize() = 0;
};

class OwnedBlockTableBuilder final : public BlockTableBuilder {
 public:
  // Empty data and block_location_records(nblocks) zeroed records. Never fails.
  static Result<OwnedBlockTableBuilder> start(std::uint64_t nblocks, std::size_t block_size,
                                              codec::DecoderCodecConfig config);

  // Appends the frame to the data bytes and points the block's slot at it; writing a block twice
  // leaves the first frame unreferenced in the data.
  Status write_compressed_block(std::uint64_t block, std::span<const std::byte> frame) override;
  // Nothing to complete for an in-memory table.
  Status finalize() override { return {}; }

  // The owned table of everything written (consumes the builder's bytes).
  Result<OwnedBlockTable> into_table() &&;

  const std::vector<std::byte>& data() const { return blocks_.data; }
  const std::vector<BlockLocation2>& locations() const { return blocks_.locations; }
  std::uint64_t nblocks() const { return nblocks_; }
  std::size_t block_size() const { return block_size_; }
  const codec::DecoderCodecConfig& config() const { return config_; }

 private:
  OwnedBlockTableBuilder(std::uint64_t nblocks, std::size_t block_size, codec::DecoderCodecConfig config,
                         OwnedBlocks blocks)
      : config_(std::move(config)), nblocks_(nblocks), block_size_(block_size), blocks_(std::move(blocks)) {}

  codec::DecoderCodecConfig config_;
  std::uint64_t nblocks_;
  std::size_t block_size_;
  OwnedBlocks blocks_;
};

}  // namespace kol::storage
