/*
 * Stores the compressed frames of an array in one growing byte section and turns a block number
 * back into decoded bytes. When writing, a builder takes frames by copy or through room lent at
 * the section's end, then points the block's record at the bytes. When reading, the block number
 * selects a record and slot, the location found there is checked against the section, and the
 * frame goes to the decoder. The section switches between a heap vector and a memory mapping as
 * its size crosses a threshold.
 */
#include "kol/storage/block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "kol/util/alloc_failure.h"
#include "kol/util/assert.h"
#include "kol/util/checked.h"

namespace kol::storage {

// These match the extern template declarations in the header, which keep including units from
// instantiating the members themselves. A new holding needs a line in both places.
template class BlockTable<OwnedBlocks>;
template class BlockTable<MmapBlocks>;
template class BlockTable<BorrowedBlocks>;

namespace {

[[gnu::cold, gnu::noinline]] Error block_size_mismatch_fail(std::size_t got, std::size_t expected) {
  return Error(ErrorKind::InvalidBufferSize,
               fmt::format("Buffer size does not match block size: got {}, expected {}", got, expected));
}

[[gnu::cold, gnu::noinline]] Error block_location_fail(std::uint64_t block, BlockLocation loc, std::size_t size) {
  return Error(ErrorKind::InvalidArchive,
               fmt::format("Block {} location (offset {}, length {}) lies outside the data section of {} bytes",
                           block, loc.offset, loc.len, size));
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Rounds up to whole pages; a length that cannot be rounded cannot be allocated either.
std::size_t page_round(std::size_t n) {
  const std::size_t p = page_size();
  // The sum below would wrap for such a length and yield a tiny size. With 4096-byte pages, 4097
  // rounds to 8192, and 0 stays 0.
  if (n > std::numeric_limits<std::size_t>::max() - (p - 1)) allocation_failure("block data", n);
  return (n + p - 1) / p * p;
}

std::size_t huge_round(std::size_t n) {
  // Saturates instead of failing, because the caller in `spare` clamps the result to the reserved
  // range anyway.
  if (n > std::numeric_limits<std::size_t>::max() - (kHugePage - 1)) return std::numeric_limits<std::size_t>::max();
  return (n + kHugePage - 1) / kHugePage * kHugePage;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

// A range of `reserve` bytes (a page multiple) of which the first `cap` are writable, aligned to
// a huge page when it spans one and advised for huge pages; null when the system refuses. The
// rest is inaccessible and costs neither memory nor commit charge until made writable.
std::byte* map_range(std::size_t reserve, std::size_t cap) {
  // mmap promises page alignment only, so one spare huge page is requested to be sure that an
  // aligned start lies inside the range.
  const std::size_t extra = reserve >= kHugePage ? kHugePage : 0;
  if (reserve > std::numeric_limits<std::size_t>::max() - extra) return nullptr;
  void* raw = ::mmap(nullptr, reserve + extra, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto a = reinterpret_cast<std::uintptr_t>(raw);
  // For a = 0x7f0000300000 the start becomes 0x7f0000400000: 1 MiB is unmapped in front, and the
  // other 1 MiB of the extra 2 MiB behind.
  const std::uintptr_t start = extra != 0 ? (a + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1) : a;
  if (start != a) (void)::munmap(raw, start - a);
  const std::uintptr_t tail = start + reserve;
  if (tail != a + reserve + extra) (void)::munmap(reinterpret_cast<void*>(tail), a + reserve + extra - tail);
  auto* p = reinterpret_cast<std::byte*>(start);
#ifdef MADV_HUGEPAGE
  // Advice only: the section is written once, front to back, and faulting it in 4 KiB pages costs
  // about as much as compressing incompressible data.
  (void)::madvise(p, reserve, MADV_HUGEPAGE);
#endif
  // A zero `cap` leaves the whole range inaccessible until `spare` opens part of it. On failure
  // the range is unmapped, so a null result leaks nothing.
  if (cap != 0 && ::mprotect(p, cap, PROT_READ | PROT_WRITE) != 0) {
    (void)::munmap(p, reserve);
    return nullptr;
  }
  return p;
}

}  // namespace

// ---- BlockData ----

BlockData::BlockData(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  if (bytes.size() < kMapMin) {
    // `size_` is still 0 here, so `move_to` only provides memory and copies nothing; the bytes are
    // copied in below.
    move_to(bytes.size(), 0);
  } else {
    const std::size_t r = page_round(bytes.size());
    move_to(r, r);
  }
  std::memcpy(ptr_, bytes.data(), bytes.size());
  size_ = bytes.size();
}

// Leaves `size_` alone: `move_to` and `reserve_address_space` call this halfway through a move and
// still need the length. Swapping with an empty vector frees the buffer, which clear() would not.
void BlockData::release() noexcept {
  if (mapped()) (void)::munmap(ptr_, reserved_);
  std::vector<std::byte>().swap(heap_);
  ptr_ = nullptr;
  cap_ = 0;
  reserved_ = 0;
}

void BlockData::move_to(std::size_t cap, std::size_t reserve) {
  // Callers keep to this: a capacity below `size_` would make the copies below overrun the new
  // memory.
  KOL_ASSERT(cap >= size_ && (reserve == 0 || cap <= reserve), "moving {} bytes into {} of {}", size_, cap, reserve);
  if (reserve == 0) {
    std::vector<std::byte> fresh(cap);  // below kMapMin: zeroing it costs little
    if (size_ != 0) std::memcpy(fresh.data(), ptr_, size_);
    release();
    heap_ = std::move(fresh);
    ptr_ = heap_.data();
    cap_ = cap;
    return;
  }
  std::byte* fresh = map_range(reserve, cap);
  // The old memory has not been touched yet, so the section keeps its contents when this throws.
  if (fresh == nullptr) allocation_failure("block data", cap);
  if (size_ != 0) std::memcpy(fresh, ptr_, size_);
  // Must follow the copy, since `ptr_` still refers to the old memory until here.
  release();
  ptr_ = fresh;
  cap_ = cap;
  reserved_ = reserve;
}

void BlockData::reserve_address_space(std::size_t max_len) {
  max_len = std::min(max_len, kMaxReserve);
  if (max_len < kMapMin) return;
  const std::size_t reserve = page_round(max_len);
  // A reservation is never reduced here, so repeated calls with smaller lengths cost nothing.
  if (reserve <= reserved_) return;
  // An empty section gets capacity 0: the range is reserved, and the first `spare` makes pages
  // writable.
  const std::size_t cap = page_round(size_);
  std::byte* fresh = map_range(reserve, cap);
  if (fresh == nullptr) return;
  if (size_ != 0) std::memcpy(fresh, ptr_, size_);
  release();
  ptr_ = fresh;
  cap_ = cap;
  reserved_ = reserve;
}

std::span<std::byte> BlockData::spare(std::size_t additional) {
  // `size_` never exceeds `cap_`, so the subtraction cannot wrap.
  if (additional > cap_ - size_) {
    if (additional > std::numeric_limits<std::size_t>::max() - size_) {
      allocation_failure("block data beyond 2^64 bytes");
    }
    const std::size_t need = size_ + additional;
    // Growing by at least half keeps the number of growth steps logarithmic in the final size when
    // many small frames are appended.
    const std::size_t grown = std::max(need, saturating_add(cap_, cap_ / 2));
    if (mapped() && need <= reserved_) {
      // Only the protection changes: the bytes stay where they are. Whole huge pages, so that no
      // huge page straddles the writable end and falls back to small pages.
      const std::size_t cap = std::min(reserved_, huge_round(std::max(grown, saturating_add(cap_, kHugePage))));
      // mprotect needs a page-aligned start, which holds because `cap_` is a page multiple
      // whenever the section is mapped. With capacity 0, a need of 1 MiB and 8 MiB reserved, the
      // new capacity is 2 MiB.
      if (::mprotect(ptr_ + cap_, cap - cap_, PROT_READ | PROT_WRITE) != 0) allocation_failure("block data", cap);
      cap_ = cap;
    } else if (!mapped() && grown < kMapMin) {
      move_to(grown, 0);
    } else {
      const std::size_t cap = page_round(grown);
      // Reached when a heap section outgrows kMapMin or a mapped one its range. A full 4 MiB range
      // that needs 5 MiB gets 6 MiB writable in a range of 8 MiB. Past kMaxReserve the doubling
      // stops and the range is just the grown capacity.
      move_to(cap, std::max(cap, page_round(std::min(saturating_add(reserved_, reserved_), kMaxReserve))));
    }
  }
  return {ptr_ + size_, additional};
}

// `bytes` must not point into this section: `spare` may move it and free the old memory before the
// copy.
void BlockData::append(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  const std::span<std::byte> room = spare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  size_ += bytes.size();
}

void BlockData::shrink_to_fit() {
  if (size_ == 0) {
    release();
    return;
  }
  if (!mapped()) {
    if (cap_ != size_) move_to(size_, 0);
    return;
  }
  const std::size_t keep = page_round(size_);
  if (keep < kMapMin) {
    move_to(size_, 0);  // at most kMapMin bytes copied; small sections hold no mapping
    return;
  }
  // Only the tail is unmapped, so the bytes keep their address.
  if (keep < reserved_) (void)::munmap(ptr_ + keep, reserved_ - keep);
  reserved_ = keep;
  // Without this, `spare` could hand out pages that were just unmapped.
  cap_ = std::min(cap_, keep);
}

BlockLocation block_location(std::span<const std::byte> location_bytes, std::uint64_t block) {
  const std::uint64_t record = block / 2;
  const std::size_t nrecords = location_bytes.size() / sizeof(BlockLocation2);
  KOL_ASSERT(record < nrecords, "block {} is outside a location table of {} records", block, nrecords);
  // For block 5 the record is 2 and the slot 1: the record starts at byte 48, its offset is read
  // at 56 and its length at 68.
  const std::byte* rec = location_bytes.data() + static_cast<std::size_t>(record) * sizeof(BlockLocation2);
  const std::size_t slot = static_cast<std::size_t>(block % 2);
  BlockLocation loc;
  std::memcpy(&loc.offset, rec + 8 * slot, 8);
  std::memcpy(&loc.len, rec + 16 + 4 * slot, 4);
  return loc;
}

namespace {

// The frame of `block`, checked against the data section.
Result<std::span<const std::byte>> located_frame(std::span<const std::byte> data,
                                                 std::span<const std::byte> location_bytes, std::uint64_t block) {
  const BlockLocation loc = block_location(location_bytes, block);
  const std::size_t size = data.size();
  // Written without `offset + len`, which could wrap for a huge offset. With 100 bytes of data,
  // offset 90 and length 20 fail because 20 > 10, while offset 100 and length 0 pass as an empty
  // frame.
  if (loc.offset > size || loc.len > size - loc.offset) [[unlikely]] {
    return std::unexpected(block_location_fail(block, loc, size));
  }
  return data.subspan(static_cast<std::size_t>(loc.offset), loc.len);
}

}  // namespace

Status read_block_window_from(std::span<const std::byte> data, std::span<const std::byte> location_bytes,
                              const codec::DecoderCodecConfig& config, std::size_t block_bytes, std::uint64_t block,
                              const codec::BlockWindow& w, ReadContext& ctx) {
  KOL_ASSIGN_OR_RETURN(const std::span<const std::byte> frame, located_frame(data, location_bytes, block));
  // Counted after the location check, so a block with a bad location does not count as a decode.
  ctx.count_decode(block_bytes);
  return codec::Decoder(ctx, config).decode_window(frame, block_bytes, w);
}

Status read_block_from(std::span<const std::byte> data, std::span<const std::byte> location_bytes,
                       const codec::DecoderCodecConfig& config, std::size_t block_bytes, std::uint64_t block,
                       std::span<std::byte> out, ReadContext& ctx) {
  if (out.size() != block_bytes) [[unlikely]] return std::unexpected(block_size_mismatch_fail(out.size(), block_bytes));
  KOL_ASSIGN_OR_RETURN(const std::span<const std::byte> frame, located_frame(data, location_bytes, block));
  ctx.count_decode(block_bytes);
  // The decoder refuses a frame whose content is not exactly out.size() bytes, so a short frame
  // from a damaged archive never leaves stale bytes in `out` unreported.
  KOL_ASSIGN_OR_RETURN(const std::size_t n, codec::Decoder(ctx, config).decode(frame, out));
  KOL_ASSERT(n == out.size(), "decoder returned {} bytes for a block of {}", n, out.size());
  return {};
}

Result<std::pair<std::uint64_t, std::size_t>> block_table_sizes(std::uint64_t nblocks, std::size_t block_size,
                                                                const Dtype& dtype) {
  // `BlockTable::nblocks` divides by the block size. As the item product below must not overflow,
  // that division gives back the exact block count.
  if (block_size == 0) return make_error(ErrorKind::InvalidArgument, "block_size must be > 0");
  const auto nitems = checked_mul<std::uint64_t>(nblocks, block_size);
  const auto bytes = checked_mul<std::size_t>(block_size, dtype.itemsize());
  if (!nitems || !bytes) [[unlikely]] {
    return make_error(ErrorKind::InvalidArgument,
                      fmt::format("block table of {} blocks of {} items of {} bytes overflows", nblocks, block_size,
                                  dtype.itemsize()));
  }
  return std::pair{*nitems, *bytes};
}

Result<OwnedBlockTableBuilder> OwnedBlockTableBuilder::start(std::uint64_t nblocks, std::size_t block_size,
                                                             codec::DecoderCodecConfig config) {
  OwnedBlocks blocks;
  blocks.locations.resize(static_cast<std::size_t>(block_location_records(nblocks)));
  // Room for every frame at its worst case, as address space only: the section then grows in
  // place however well the blocks compress.
  const std::optional<std::size_t> block_bytes = checked_mul<std::size_t>(block_size, config.dtype().itemsize());
  const std::size_t bound = block_bytes ? codec::Encoder::encode_bound(*block_bytes) : 0;
  // An overflowing product just skips the reservation, and the section then grows by moving. For
  // 1000 blocks with a bound of 70000 bytes, 70 million bytes of address space are requested.
  const std::optional<std::uint64_t> worst = bound != 0 ? checked_mul<std::uint64_t>(nblocks, bound) : std::nullopt;
  if (worst) blocks.data.reserve_address_space(static_cast<std::size_t>(std::min<std::uint64_t>(*worst, BlockData::kMaxReserve)));
  return OwnedBlockTableBuilder(nblocks, block_size, std::move(config), std::move(blocks));
}

// A builder that overrides `frame_space` to lend room must override this as well.
Status BlockTableBuilder::commit_frame(std::uint64_t block, std::size_t len) {
  internal_failure_fmt("frame of {} bytes for block {} committed to a builder that lends no room", len, block);
}

Status OwnedBlockTableBuilder::check_frame(std::uint64_t block, std::size_t len) const {
  KOL_ASSERT(block / 2 < blocks_.locations.size(), "block {} written to a builder of {} records", block,
             blocks_.locations.size());
  // `point` narrows the length to 32 bits and relies on this check. Both writers run it before
  // changing the data, so a refused frame leaves the section as it was.
  if (len > UINT32_MAX) [[unlikely]] {
    return make_error(ErrorKind::InvalidArgument,
                      fmt::format("Compressed block of {} bytes exceeds the maximum frame length {}", len,
                                  UINT32_MAX));
  }
  return {};
}

void OwnedBlockTableBuilder::point(std::uint64_t block, std::size_t offset, std::size_t len) {
  BlockLocation2& rec = blocks_.locations[static_cast<std::size_t>(block / 2)];
  const std::size_t slot = static_cast<std::size_t>(block % 2);
  rec.offset[slot] = offset;
  rec.len[slot] = static_cast<std::uint32_t>(len);
}

Status OwnedBlockTableBuilder::write_compressed_block(std::uint64_t block, std::span<const std::byte> frame) {
  KOL_TRY(check_frame(block, frame.size()));
  lent_ = 0;  // appending may move the lent room
  // Taken before the append, which advances size(): the old end is where the frame starts.
  const std::size_t offset = blocks_.data.size();
  blocks_.data.append(frame);
  point(block, offset, frame.size());
  return {};
}

std::span<std::byte> OwnedBlockTableBuilder::frame_space(std::size_t max_len) {
  const std::span<std::byte> room = blocks_.data.spare(max_len);
  // Remembered so that `commit_frame` can bound the length. size() does not change, so a second
  // call lends the same room again.
  lent_ = max_len;
  return room;
}

Status OwnedBlockTableBuilder::commit_frame(std::uint64_t block, std::size_t len) {
  KOL_ASSERT(len <= lent_, "frame of {} bytes committed into {} bytes of room", len, lent_);
  KOL_TRY(check_frame(block, len));
  lent_ = 0;
  // The lent room began at size(), and writing another frame in between would have reset `lent_`,
  // so this is where the encoder put its bytes.
  const std::size_t offset = blocks_.data.size();
  blocks_.data.commit(len);
  point(block, offset, len);
  return {};
}

Status OwnedBlockTableBuilder::finalize() {
  // Trimming may move or unmap the lent room, so a later commit of a nonzero length must fail.
  lent_ = 0;
  blocks_.data.shrink_to_fit();
  return {};
}

Result<OwnedBlockTable> OwnedBlockTableBuilder::into_table() && {
  blocks_.data.shrink_to_fit();
  // `start` sized the records from the same `nblocks_`, which meets the record count `make`
  // expects. A zero block size or an overflowing product is reported here, not in `start`.
  return OwnedBlockTable::make(std::move(blocks_), nblocks_, block_size_, std::move(config_));
}

}  // namespace kol::storage
