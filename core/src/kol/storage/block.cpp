#include "kol/storage/block.h"

#include "kol/util/assert.h"
#include "kol/util/checked.h"

namespace kol::storage {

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

}  // namespace

BlockLocation block_location(std::span<const std::byte> location_bytes, std::uint64_t block) {
  const std::uint64_t record = block / 2;
  const std::size_t nrecords = location_bytes.size() / sizeof(BlockLocation2);
  KOL_ASSERT(record < nrecords, "block {} is outside a location table of {} records", block, nrecords);
  const std::byte* rec = location_bytes.data() + static_cast<std::size_t>(record) * sizeof(BlockLocation2);
  const std::size_t slot = static_cast<std::size_t>(block % 2);
  BlockLocation loc;
  std::memcpy(&loc.offset, rec + 8 * slot, 8);
  std::memcpy(&loc.len, rec + 16 + 4 * slot, 4);
  return loc;
}

Status read_block_from(std::span<const std::byte> data, std::span<const std::byte> location_bytes,
                       const codec::DecoderCodecConfig& config, std::size_t block_bytes, std::uint64_t block,
                       std::span<std::byte> out, codec::ReadContext& ctx) {
  if (out.size() != block_bytes) [[unlikely]] return std::unexpected(block_size_mismatch_fail(out.size(), block_bytes));
  const BlockLocation loc = block_location(location_bytes, block);
  const std::size_t size = data.size();
  if (loc.offset > size || loc.len > size - loc.offset) [[unlikely]] {
    return std::unexpected(block_location_fail(block, loc, size));
  }
  const std::span<const std::byte> frame = data.subspan(static_cast<std::size_t>(loc.offset), loc.len);
  // The decoder refuses a frame whose content is not exactly out.size() bytes, so a short frame
  // from a damaged archive never leaves stale bytes in `out` unreported.
  KOL_ASSIGN_OR_RETURN(const std::size_t n, codec::Decoder(ctx, config).decode(frame, out));
  KOL_ASSERT(n == out.size(), "decoder returned {} bytes for a block of {}", n, out.size());
  return {};
}

Result<std::pair<std::uint64_t, std::size_t>> block_table_sizes(std::uint64_t nblocks, std::size_t block_size,
                                                                const Dtype& dtype) {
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
  return OwnedBlockTableBuilder(nblocks, block_size, std::move(config), std::move(blocks));
}

Status OwnedBlockTableBuilder::write_compressed_block(std::uint64_t block, std::span<const std::byte> frame) {
  const std::uint64_t record = block / 2;
  KOL_ASSERT(record < blocks_.locations.size(), "block {} written to a builder of {} records", block,
             blocks_.locations.size());
  if (frame.size() > UINT32_MAX) [[unlikely]] {
    return make_error(ErrorKind::InvalidArgument,
                      fmt::format("Compressed block of {} bytes exceeds the maximum frame length {}", frame.size(),
                                  UINT32_MAX));
  }
  const std::size_t offset = blocks_.data.size();
  blocks_.data.insert(blocks_.data.end(), frame.begin(), frame.end());
  BlockLocation2& rec = blocks_.locations[static_cast<std::size_t>(record)];
  const std::size_t slot = static_cast<std::size_t>(block % 2);
  rec.offset[slot] = offset;
  rec.len[slot] = static_cast<std::uint32_t>(frame.size());
  return {};
}

Result<OwnedBlockTable> OwnedBlockTableBuilder::into_table() && {
  return OwnedBlockTable::make(std::move(blocks_), nblocks_, block_size_, std::move(config_));
}

}  // namespace kol::storage
