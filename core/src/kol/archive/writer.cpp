/*
 * Writes an array as an archive: the magic, a metadata message, the array header, then a block
 * table. The block table is a header message, a fixed-size sections record, padding, the location
 * table and the compressed frames. Locations are known only once the frames are out, so
 * `BlockArchiveWriter::start` reserves room for the record and the table, and `finalize` seeks
 * back to fill both. Frames are added between those two calls, by `write_compressed_block` or by
 * `copy_frames`. An array that is already compact has its frames copied; any other goes through
 * compaction, which gets its writer from `builder_init`.
 */
#include "kol/archive/writer.h"

#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kol/archive/dtype_proto.h"
#include "kol/array/array.h"
#include "kol/array/compaction.h"
#include "kol/storage/compact.h"
#include "kol/util/assert.h"
#include "kol/util/checked.h"

namespace kol::archive {

static_assert(LIB_VERSION_SEMVER == v1::kLibVersionSemver);
static_assert(sizeof(storage::BlockLocation2) == 24, "the location table is written from memory as it is");

namespace {

// One record holds the locations of two blocks, so block `i` is found in record `i / 2`, slot `i %
// 2`.
constexpr std::uint64_t kRecordBytes = sizeof(storage::BlockLocation2);

[[gnu::cold, gnu::noinline]] Error invalid_argument(std::string message) {
  return Error(ErrorKind::InvalidArgument, std::move(message));
}

[[gnu::cold, gnu::noinline]] Error block_size_too_large(std::uint64_t block_size) {
  return invalid_argument(
      fmt::format("block_size {} holds more than {} items", block_size, std::numeric_limits<std::uint32_t>::max()));
}

[[gnu::cold, gnu::noinline]] Error block_count_overflow(std::uint64_t nblocks, std::uint64_t block_size) {
  return invalid_argument(
      fmt::format("block table of {} blocks of {} items overflows 64-bit sizes", nblocks, block_size));
}

[[gnu::cold, gnu::noinline]] Error frame_too_long(std::size_t len) {
  return invalid_argument(fmt::format("Compressed block of {} bytes exceeds the maximum frame length {}", len,
                                      std::numeric_limits<std::uint32_t>::max()));
}

[[gnu::cold, gnu::noinline]] Error position_before_start(std::uint64_t position, std::uint64_t start) {
  return Error::io(fmt::format("stream position {} lies before the archive start {}", position, start));
}

[[gnu::cold, gnu::noinline]] Error position_overflow() { return Error::io("archive position overflows 64 bits"); }

[[gnu::cold, gnu::noinline]] Error too_few_records(std::size_t nrecords, std::uint64_t nblocks) {
  return Error(ErrorKind::InvalidArchive,
               fmt::format("location table of {} records cannot hold {} blocks", nrecords, nblocks));
}

[[gnu::cold, gnu::noinline]] Error location_outside(std::uint64_t block, storage::BlockLocation loc,
                                                    std::size_t size) {
  return Error(ErrorKind::InvalidArchive,
               fmt::format("Block {} location (offset {}, length {}) lies outside the data section of {} bytes",
                           block, loc.offset, loc.len, size));
}

v1::Filter filter_message(codec::Filter f) {
  v1::Filter m;
  switch (f) {
    case codec::Filter::ByteShuffle:
      m.kind = v1::ByteShuffle{};
      break;
    case codec::Filter::BitShuffle:
      m.kind = v1::BitShuffle{};
      break;
  }
  // The switch has no default, so a value outside the enum leaves `kind` at its first alternative,
  // index 0, and is caught here instead of being written as an empty filter.
  KOL_ASSERT(m.kind.index() != 0, "unknown filter {}", static_cast<int>(f));
  return m;
}

}  // namespace

// The position is taken before the magic is written, because an archive may begin in the middle of
// a stream, for instance after the existing bytes of an appended file. The offsets stored in the
// sections record are counted from this start.
Result<ArchiveWriter> ArchiveWriter::make(WriteStream& stream, std::int32_t archive_type) {
  KOL_IO_ASSIGN_OR_RETURN(const std::uint64_t start, stream.position());
  KOL_IO_TRY(stream.write(ARCHIVE_MAGIC));
  ArchiveWriter writer(stream, start);
  KOL_TRY(writer.write_message(v1::FileMetadata{archive_type, LIB_VERSION_SEMVER}));
  return writer;
}

// Checks sizes and allocates the table first, then writes the header message, and last reserves
// the regions that `finalize` fills. On success the stream stands at `data_pos`, where the first
// frame belongs.
Result<BlockArchiveWriter> BlockArchiveWriter::start(ArchiveWriter& writer, std::uint64_t nblocks,
                                                     std::uint64_t block_size,
                                                     const codec::DecoderCodecConfig& config) {
  if (block_size == 0) [[unlikely]] return std::unexpected(invalid_argument("block_size must be > 0"));
  if (block_size > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
    return std::unexpected(block_size_too_large(block_size));
  }
  // Both products are checked, since either can overflow alone: the item count goes into the
  // header, and the table's byte size places the data section.
  const std::optional<std::uint64_t> nitems = checked_mul(nblocks, block_size);
  const std::uint64_t records = storage::block_location_records(nblocks);
  const std::optional<std::uint64_t> table_bytes = checked_mul(records, kRecordBytes);
  if (!nitems || !table_bytes) [[unlikely]] return std::unexpected(block_count_overflow(nblocks, block_size));
  std::vector<storage::BlockLocation2> locations;
  if (records > locations.max_size()) [[unlikely]] return std::unexpected(block_count_overflow(nblocks, block_size));
  // Allocated before anything is written: a table that does not fit in memory writes nothing.
  locations.resize(static_cast<std::size_t>(records));

  v1::BlockTableHeader header;
  // A dtype with no archive form fails here, before the header message is written.
  KOL_ASSIGN_OR_RETURN(header.dtype, dtype_to_proto(config.dtype()));
  header.nitems = *nitems;
  header.block_size = block_size;
  header.codec = v1::Codec{v1::Zstd{}};
  for (const codec::Filter f : config.filters()) header.filters.push_back(filter_message(f));
  header.body_description = v1::Blocks{};
  KOL_TRY(writer.write_message(header));

  WriteStream& stream = writer.stream();
  // Remembered so that `finalize` can overwrite the zeros written next with the real sections
  // record.
  KOL_IO_ASSIGN_OR_RETURN(const std::uint64_t record_pos, stream.position());
  if (record_pos < writer.start()) [[unlikely]] return std::unexpected(position_before_start(record_pos, writer.start()));
  KOL_IO_TRY(stream.write_zeros(BlockTableSections::kEncodedSize));
  KOL_IO_ASSIGN_OR_RETURN(const std::uint64_t p, stream.position());
  if (p < writer.start()) [[unlikely]] return std::unexpected(position_before_start(p, writer.start()));
  // Rounds the table up to a multiple of 8, measured on the stream's position and not from the
  // archive start. At p = 45 the remainder is 5 and the pad 3, giving 48; at p = 48 the outer
  // remainder turns 8 into 0.
  const std::uint64_t pad = (8 - p % 8) % 8;
  const std::optional<std::uint64_t> table_pos = checked_add(p, pad);
  const std::optional<std::uint64_t> data_pos = table_pos ? checked_add(*table_pos, *table_bytes) : std::nullopt;
  if (!data_pos) [[unlikely]] return std::unexpected(position_overflow());
  KOL_IO_TRY(stream.write_zeros(pad));
  // The table region is skipped, not written: `finalize` fills it.
  KOL_IO_TRY(stream.seek(*data_pos));
  return BlockArchiveWriter(writer, record_pos, *table_pos, *data_pos, std::move(locations));
}

// Blocks may arrive in any order: the block number chooses the record and slot, while the offset
// follows arrival. If block 3 comes first with 100 bytes and block 0 next with 50, record 1 slot 1
// gets offset 0 and record 0 slot 0 gets offset 100. The stream must still stand at the end of the
// previous frame, so nothing else may move it between calls.
Status BlockArchiveWriter::write_compressed_block(std::uint64_t block, std::span<const std::byte> frame) {
  KOL_ASSERT(!finalized_, "block {} written after finalize", block);
  const std::uint64_t record = block / 2;
  KOL_ASSERT(record < locations_.size(), "block {} written to an archive table of {} records", block,
             locations_.size());
  if (frame.size() > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
    return std::unexpected(frame_too_long(frame.size()));
  }
  // Checked before the write, so `data_pos_ + data_len_` cannot overflow for any state this method
  // leaves behind; the final seek in `finalize` relies on that.
  const std::optional<std::uint64_t> end = checked_add<std::uint64_t>(data_len_, frame.size());
  if (!end || !checked_add(data_pos_, *end)) [[unlikely]] return std::unexpected(position_overflow());
  KOL_IO_TRY(writer_->stream().write(frame));
  // The location and the running length change only after the write succeeded, so they never
  // describe a frame that failed.
  storage::BlockLocation2& rec = locations_[static_cast<std::size_t>(record)];
  const std::size_t slot = static_cast<std::size_t>(block % 2);
  rec.offset[slot] = data_len_;
  rec.len[slot] = static_cast<std::uint32_t>(frame.size());
  data_len_ = *end;
  return {};
}

// Fills the two reserved regions, table first and sections record second, then returns to the end
// of the data, so that whatever is written next follows the archive instead of overwriting it.
Status BlockArchiveWriter::finalize() {
  KOL_ASSERT(!finalized_, "archive block table finalized twice");
  // Set before any output, so a failed attempt also counts and cannot be repeated; the locations
  // are moved out just below.
  finalized_ = true;
  std::vector<storage::BlockLocation2> locations = std::move(locations_);
  WriteStream& stream = writer_->stream();
  const std::uint64_t start = writer_->start();
  KOL_IO_TRY(stream.seek(table_pos_));
  KOL_IO_TRY(stream.write(std::as_bytes(std::span(locations))));
  // Table offset, table length, data offset and data length, with offsets relative to the archive
  // start. For a start of 100, a table at 248, data at 296 and 1000 bytes of frames, this is {148,
  // 48, 196, 1000}; the 48 bytes are two records. Its encoding must fill exactly the
  // `kEncodedSize` bytes that `start` reserved.
  const BlockTableSections sections{table_pos_ - start, data_pos_ - table_pos_, data_pos_ - start, data_len_};
  KOL_IO_TRY(stream.seek(record_pos_));
  KOL_IO_TRY(stream.write(sections.encode()));
  // Bounded by the check of every frame's write.
  KOL_IO_TRY(stream.seek(data_pos_ + data_len_));
  return {};
}

// Copies an existing block table into the archive without decompressing it. The item count must be
// a whole number of blocks, as the division below would drop a partial one.
Status write_content(const storage::BorrowedBlockTable& table, ArchiveWriter& writer) {
  const std::size_t block_size = table.block_size();
  KOL_ASSERT(block_size > 0 && table.nitems() % block_size == 0, "block table of {} items in blocks of {}",
             table.nitems(), block_size);
  const std::uint64_t nblocks = table.nitems() / block_size;
  const std::span<const std::byte> data = table.data_bytes();
  const std::size_t size = data.size();
  // Every location is checked before the block-table header is written, so a damaged table adds
  // nothing to the stream.
  if (table.nrecords() < storage::block_location_records(nblocks)) [[unlikely]] {
    return std::unexpected(too_few_records(table.nrecords(), nblocks));
  }
  for (std::uint64_t i = 0; i < nblocks; ++i) {
    const storage::BlockLocation loc = table.location(i);
    // Written as a subtraction so that no sum can wrap; the first test keeps `size - loc.offset`
    // from going below zero. With 100 bytes of data, offset 90 and length 20 are refused because
    // 20 > 10.
    if (loc.offset > size || loc.len > size - loc.offset) [[unlikely]] {
      return std::unexpected(location_outside(i, loc, size));
    }
  }
  KOL_ASSIGN_OR_RETURN(BlockArchiveWriter out, BlockArchiveWriter::start(writer, nblocks, block_size, table.config()));
  KOL_TRY(out.copy_frames(table, nblocks));
  return out.finalize();
}

// Joins frames that are adjacent in the source into single writes. Locations (0, 10), (10, 20) and
// (40, 5) give the writes [0, 30) and [40, 45), and the new offsets 0, 10 and 30, so gaps in the
// source disappear. The caller must have checked every location against the data, as
// `write_content` does; the subspans here are not checked again.
Status BlockArchiveWriter::copy_frames(const storage::BorrowedBlockTable& table, std::uint64_t nblocks) {
  KOL_ASSERT(!finalized_ && storage::block_location_records(nblocks) <= locations_.size(),
             "{} blocks copied into an archive table of {} records", nblocks, locations_.size());
  const std::span<const std::byte> data = table.data_bytes();
  WriteStream& stream = writer_->stream();
  // The pending run [run_begin, run_end) of source bytes; a table copied from an archive, or built
  // by compaction of a single region, is one run.
  std::uint64_t run_begin = 0;
  std::uint64_t run_end = 0;
  const auto write_run = [&]() -> Status {
    if (run_end > run_begin) {
      KOL_IO_TRY(stream.write(data.subspan(static_cast<std::size_t>(run_begin),
                                           static_cast<std::size_t>(run_end - run_begin))));
    }
    return {};
  };
  for (std::uint64_t i = 0; i < nblocks; ++i) {
    const storage::BlockLocation loc = table.location(i);
    // Damaged tables may let frames overlap, so the total is checked, not bounded by the source.
    const std::optional<std::uint64_t> end = checked_add<std::uint64_t>(data_len_, loc.len);
    if (!end || !checked_add(data_pos_, *end)) [[unlikely]] return std::unexpected(position_overflow());
    // A frame that does not continue the run ends it. If the first frame lies past offset 0, the
    // pending run is still empty and nothing is written.
    if (loc.offset != run_end) {
      KOL_TRY(write_run());
      run_begin = run_end = loc.offset;
    }
    run_end += loc.len;  // within the source: every location was checked
    // Recorded before the frame's bytes go out, which happens with its whole run. Runs are written
    // in block order, so each offset still matches where the bytes land.
    storage::BlockLocation2& rec = locations_[static_cast<std::size_t>(i / 2)];
    rec.offset[i % 2] = data_len_;
    rec.len[i % 2] = loc.len;
    data_len_ = *end;
  }
  // The last run is still pending when the loop ends, because only a break in the offsets writes
  // one out.
  return write_run();
}

namespace write_to_with {
// Writes the array header and then opens the block table, in that order. The block size is the
// product of the block's dimensions, so a shape of 16 by 16 by 4 gives 1024 items, and an empty
// block shape gives 1.
Result<BlockArchiveWriter> builder_init(ArchiveWriter& writer, std::span<const std::uint64_t> shape,
                                        std::uint64_t nblocks, std::span<const std::uint32_t> block_shape,
                                        const codec::DecoderCodecConfig& decoder) {
  v1::ArrayHeader header;
  header.shape.assign(shape.begin(), shape.end());
  header.block_shape.assign(block_shape.begin(), block_shape.end());
  KOL_TRY(writer.write_message(header));
  std::uint32_t block_size = 1;
  for (const std::uint32_t b : block_shape) {
    const std::optional<std::uint32_t> m = checked_mul(block_size, b);
    KOL_ASSERT(m.has_value(), "block shape item count overflows u32");
    block_size = *m;
  }
  return BlockArchiveWriter::start(writer, nblocks, block_size, decoder);
}
}  // namespace write_to_with

}  // namespace kol::archive

namespace kol::array {

Status Array::write_to_with(archive::WriteStream& stream, ArrayParams params, ReadContext& ctx) const {
  // A dtype no archive can hold is refused before the first byte.
  KOL_TRY(archive::dtype_to_proto(storage_.dtype()));
  KOL_ASSIGN_OR_RETURN(archive::ArchiveWriter writer,
                       archive::ArchiveWriter::make(stream, archive::v1::kArchiveTypeArrayV1));
  const std::span<const std::uint64_t> shape = storage_.shape();
  // Both branches write the same kind of header; they differ in who chooses the block shape. Here
  // the stored blocks already fix it.
  if (const storage::CompactView* view = storage_.as_compact()) {
    // Already compressed: the blocks are copied as they are; params and context play no part.
    const storage::CompactBorrowed blocks = view->borrowed();
    archive::v1::ArrayHeader header;
    header.shape.assign(shape.begin(), shape.end());
    const std::span<const std::uint32_t> block_shape = blocks.block_shape();
    header.block_shape.assign(block_shape.begin(), block_shape.end());
    KOL_TRY(writer.write_message(header));
    KOL_TRY(archive::write_content(blocks.table(), writer));
  } else {
    // Compaction supplies the block count, block shape and decoder as arguments, so the array
    // header has to wait for this callback. It holds `writer` by reference, and the returned block
    // writer uses it too, so `writer` must outlive the compaction call below.
    const auto init = [&writer, shape](std::uint64_t nblocks, std::span<const std::uint32_t> block_shape,
                                       codec::DecoderCodecConfig decoder) {
      return archive::write_to_with::builder_init(writer, shape, nblocks, block_shape, decoder);
    };
    KOL_TRY(compact_into_builder_dyn(storage_, params, ctx, init));
  }
  // On the compact path the last seek in `finalize` has already emptied the buffer; this call adds
  // the sink's own flush and reports its failure to the caller.
  KOL_IO_TRY(stream.flush());
  return {};
}

}  // namespace kol::array
