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
// in-memory implementation, whose parts become an owned table. Its data section (`BlockData`)
// lets the encoder write frames in place and grows without copying what it holds.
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
#include "kol/util/assert.h"
#include "kol/mmap.h"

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

// The bytes of an owned data section. Small sections live in a heap vector (a byte vector given
// by value is adopted without a copy). From kMapMin bytes on, a section is an anonymous mapping
// advised for transparent huge pages, inside a reserved range of address space that
// `reserve_address_space` sizes from the largest expected length: growth inside the range only
// makes more of it writable, so nothing written is ever copied, moved or touched again; growth
// beyond it moves to a range twice as large (one copy). Reserved address space costs no memory.
// `shrink_to_fit` gives back everything beyond the page holding the last byte. Bytes past size()
// are unspecified until written through `spare`. Copies are deep. Allocation failure throws
// `AllocationFailure` with the byte count.
class BlockData {
 public:
  static constexpr std::size_t kMapMin = std::size_t{1} << 20;
  // The largest range reserved ahead of need; larger sections grow by moving.
  static constexpr std::size_t kMaxReserve = std::size_t{1} << 40;

  BlockData() = default;
  // Implicit, so that a table can be made from a byte vector: a copy, or the vector itself.
  BlockData(const std::vector<std::byte>& bytes) : BlockData(std::span<const std::byte>(bytes)) {}
  BlockData(std::vector<std::byte>&& bytes) noexcept
      : heap_(std::move(bytes)), ptr_(heap_.data()), size_(heap_.size()), cap_(heap_.size()) {}
  explicit BlockData(std::span<const std::byte> bytes);
  BlockData(const BlockData& o) : BlockData(o.bytes()) {}
  // A vector's buffer keeps its address when the vector moves.
  BlockData(BlockData&& o) noexcept
      : heap_(std::move(o.heap_)),
        ptr_(std::exchange(o.ptr_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)),
        reserved_(std::exchange(o.reserved_, 0)) {}
  BlockData& operator=(const BlockData& o) {
    if (this != &o) *this = BlockData(o);
    return *this;
  }
  BlockData& operator=(BlockData&& o) noexcept {
    if (this != &o) {
      release();
      heap_ = std::move(o.heap_);
      ptr_ = std::exchange(o.ptr_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
      reserved_ = std::exchange(o.reserved_, 0);
    }
    return *this;
  }
  ~BlockData() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes writable without growing.
  std::size_t capacity() const { return cap_; }
  std::byte* data() { return ptr_; }
  const std::byte* data() const { return ptr_; }
  std::byte* begin() { return ptr_; }
  std::byte* end() { return ptr_ + size_; }
  const std::byte* begin() const { return ptr_; }
  const std::byte* end() const { return ptr_ + size_; }
  std::byte& operator[](std::size_t i) { return ptr_[i]; }
  const std::byte& operator[](std::size_t i) const { return ptr_[i]; }
  std::span<const std::byte> bytes() const { return {ptr_, size_}; }
  operator std::span<const std::byte>() const { return bytes(); }
  friend bool operator==(const BlockData& a, const BlockData& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.ptr_, b.ptr_, a.size_) == 0);
  }

  // Reserves address space for up to `max_len` bytes (at most kMaxReserve) when that is at least
  // kMapMin and more than is reserved already; the bytes held move there. Advice only: when the
  // system refuses the range nothing changes.
  void reserve_address_space(std::size_t max_len);
  // The `additional` bytes after size(), growing the capacity when they do not fit (at least by
  // half); valid until the next call that grows. `commit(n)` then appends the first n of them.
  std::span<std::byte> spare(std::size_t additional);
  void commit(std::size_t n) {
    KOL_ASSERT(n <= cap_ - size_, "commit of {} bytes past a capacity of {} with {} used", n, cap_, size_);
    size_ += n;
  }
  void append(std::span<const std::byte> bytes);
  // Gives back the slack: what stays beyond size() is less than one page.
  void shrink_to_fit();

 private:
  bool mapped() const { return reserved_ != 0; }
  // Moves the bytes into fresh memory: a reserved range of `reserve` bytes (page multiple, at
  // least kMapMin) with `cap` of them writable, or with reserve 0 a heap vector of `cap` bytes.
  void move_to(std::size_t cap, std::size_t reserve);
  void release() noexcept;

  std::vector<std::byte> heap_;  // the heap holding (empty when mapped); its size is the capacity
  std::byte* ptr_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;       // writable bytes from ptr_
  std::size_t reserved_ = 0;  // mapped: the reserved range from ptr_ (a page multiple); heap: 0
};

struct OwnedBlocks {
  BlockData data;
  std::vector<BlockLocation2> locations;

  std::span<const std::byte> data_bytes() const { return data.bytes(); }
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
                       std::span<std::byte> out, ReadContext& ctx);
// As read_block_from, but keeps only the window `w` of the decoded block (see
// codec::Decoder::decode_window); `block_bytes` is the block's decoded size.
Status read_block_window_from(std::span<const std::byte> data, std::span<const std::byte> location_bytes,
                              const codec::DecoderCodecConfig& config, std::size_t block_bytes, std::uint64_t block,
                              const codec::BlockWindow& w, ReadContext& ctx);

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
  Status read_block(std::uint64_t block, std::span<std::byte> out, ReadContext& ctx) const {
    return read_block_from(blocks_.data_bytes(), blocks_.location_bytes(), config_, block_bytes_, block, out, ctx);
  }
  // Decodes one block and stores only the window `w` of it, with read_block's location checks and
  // the decoder's errors.
  Status read_block_window(std::uint64_t block, const codec::BlockWindow& w, ReadContext& ctx) const {
    return read_block_window_from(blocks_.data_bytes(), blocks_.location_bytes(), config_, block_bytes_, block, w,
                                  ctx);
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
  // Optional in-place writing: `frame_space(max_len)` lends writable room for one frame of up to
  // max_len bytes, or an empty span when the builder has no such room (the default; the caller
  // then uses write_compressed_block). The room stays valid until the next call on the builder.
  // `commit_frame(block, len)` stores the first len bytes written there as the frame of `block`,
  // with the checks of write_compressed_block; len above max_len is an internal failure.
  virtual std::span<std::byte> frame_space(std::size_t max_len) {
    (void)max_len;
    return {};
  }
  virtual Status commit_frame(std::uint64_t block, std::size_t len);
  // Completes the sink; the builder is not used afterwards.
  virtual Status finalize() = 0;
};

class OwnedBlockTableBuilder final : public BlockTableBuilder {
 public:
  // Empty data and block_location_records(nblocks) zeroed records; address space for every frame
  // at its worst case is reserved for the data (no memory). Never fails.
  static Result<OwnedBlockTableBuilder> start(std::uint64_t nblocks, std::size_t block_size,
                                              codec::DecoderCodecConfig config);

  // Appends the frame to the data bytes and points the block's slot at it; writing a block twice
  // leaves the first frame unreferenced in the data.
  Status write_compressed_block(std::uint64_t block, std::span<const std::byte> frame) override;
  // Room at the end of the data bytes (never empty for max_len > 0): frames are encoded in place.
  std::span<std::byte> frame_space(std::size_t max_len) override;
  Status commit_frame(std::uint64_t block, std::size_t len) override;
  // Trims the data bytes' slack.
  Status finalize() override;

  // The owned table of everything written, trimmed like finalize (consumes the builder's bytes).
  Result<OwnedBlockTable> into_table() &&;

  const BlockData& data() const { return blocks_.data; }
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
  // The checks shared by both ways of writing a frame of `len` bytes.
  Status check_frame(std::uint64_t block, std::size_t len) const;
  // Points the slot of `block` at `len` bytes at data offset `offset`.
  void point(std::uint64_t block, std::size_t offset, std::size_t len);

  OwnedBlocks blocks_;
  std::size_t lent_ = 0;  // bytes of the last frame_space
};

}  // namespace kol::storage
