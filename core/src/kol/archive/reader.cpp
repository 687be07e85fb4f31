/*
 * Turns archive bytes into block tables and arrays, with the blocks either copied into memory or
 * viewed in a file mapping. Reading runs forward from the magic through length-prefixed messages
 * (file metadata, array header, block table header) to a fixed-size record of section offsets, and
 * each step starts where the last one stopped. The sections come after that, by offset from the
 * archive's start. Both holdings share read_table and read_storage and differ in the Sections
 * object passed in. Memory for a stored length is taken once the source is known to back it, or in
 * growing steps when its size is unknown.
 */
#include "kol/archive/reader.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <variant>

#include "kol/archive/dtype_proto.h"
#include "kol/archive/format.h"
#include "kol/util/assert.h"
#include "kol/util/checked.h"

namespace kol::archive {

// The casts from 64-bit lengths to size_t below lose nothing because of this.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "archive lengths are held in size_t");

namespace {

using storage::BlockLocation2;

// Above this many bytes, a read from a source of unknown size grows its destination step by step.
constexpr std::uint64_t kGrowStep = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxSectionOffset = std::uint64_t{1} << 63;

[[gnu::cold, gnu::noinline]] Error invalid(std::string message) {
  return Error(ErrorKind::InvalidArchive, std::move(message));
}

[[gnu::cold, gnu::noinline]] Error fill_fail() { return Error::io("failed to fill whole buffer"); }

[[gnu::cold, gnu::noinline]] Error too_short_fail(std::uint64_t len) {
  return invalid(fmt::format("kol file too short: length={}", len));
}

[[gnu::cold, gnu::noinline]] Error magic_fail(const std::array<std::byte, 4>& magic) {
  std::array<unsigned, 4> v;
  for (std::size_t i = 0; i < 4; ++i) v[i] = static_cast<unsigned>(magic[i]);
  return invalid(fmt::format("invalid kol file: invalid header magic [{}]", fmt::join(v, ", ")));
}

// Serves two cases: a value that has a name but is not the expected one prints as Ok(name), and a
// value without a name prints as Err(UnknownEnumValue(number)).
[[gnu::cold, gnu::noinline]] Error archive_type_fail(std::int32_t archive_type) {
  const std::string_view name = v1::archive_type_name(archive_type);
  const std::string actual =
      name.empty() ? fmt::format("Err(UnknownEnumValue({}))", archive_type) : fmt::format("Ok({})", name);
  return invalid(fmt::format("unexpected kol file type: expected {}, actual {}",
                             v1::archive_type_name(v1::kArchiveTypeArrayV1), actual));
}

std::string list(std::span<const std::uint64_t> v) { return fmt::format("[{}]", fmt::join(v, ", ")); }
std::string list(std::span<const std::uint32_t> v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

[[gnu::cold, gnu::noinline]] Error section_bounds_fail() { return invalid("section is out of archive bounds"); }
[[gnu::cold, gnu::noinline]] Error section_item_fail() {
  return invalid("section size is not a multiple of item size");
}

// The block table's checks of its own header, in order; the filters in codec form.
Result<std::vector<codec::Filter>> check_block_table_header(const v1::BlockTableHeader& h) {
  // An absent codec and one of another kind give the same error; the null test comes first because
  // the second test looks inside the codec.
  if (!h.codec || !std::holds_alternative<v1::Zstd>(h.codec->kind)) {
    return std::unexpected(invalid("unknown or missing codec in header"));
  }
  // Checked before the reserve, so the stored count cannot size the vector beyond kMaxFilters. The
  // loop below keeps the filters in their stored order.
  if (h.filters.size() > codec::EncoderParams::kMaxFilters) {
    return std::unexpected(invalid("too many filters in header"));
  }
  std::vector<codec::Filter> filters;
  filters.reserve(h.filters.size());
  for (const v1::Filter& f : h.filters) {
    if (std::holds_alternative<v1::ByteShuffle>(f.kind)) {
      filters.push_back(codec::Filter::ByteShuffle);
    } else if (std::holds_alternative<v1::BitShuffle>(f.kind)) {
      filters.push_back(codec::Filter::BitShuffle);
    } else {
      return std::unexpected(invalid("unknown filter in header"));
    }
  }
  if (!std::holds_alternative<v1::Blocks>(h.body_description)) {
    return std::unexpected(invalid("missing or unknown body description in header"));
  }
  return filters;
}

// Every block's (offset, length) lies inside the data section. Records are read with memcpy: a
// mapped table may sit anywhere.
bool locations_in_bounds(std::span<const std::byte> location_bytes, std::uint64_t nblocks, std::uint64_t data_len) {
  // Comparing with data_len - off avoids a sum that could wrap. For data_len 100, offset 90 with
  // length 10 passes and length 11 fails; offset 101 fails the first test, before the subtraction
  // could go below zero.
  const auto ok = [data_len](std::uint64_t off, std::uint32_t len) { return off <= data_len && len <= data_len - off; };
  const std::byte* p = location_bytes.data();
  // A record describes two blocks, so 5 blocks take two full records here and slot 0 of a third
  // below. The caller must already have matched the number of records to nblocks, as nothing here
  // checks the span's length.
  for (std::uint64_t r = 0; r < nblocks / 2; ++r, p += sizeof(BlockLocation2)) {
    BlockLocation2 rec;
    std::memcpy(&rec, p, sizeof rec);
    if (!ok(rec.offset[0], rec.len[0]) || !ok(rec.offset[1], rec.len[1])) return false;
  }
  if (nblocks % 2 != 0) {
    BlockLocation2 rec;
    std::memcpy(&rec, p, sizeof rec);
    return ok(rec.offset[0], rec.len[0]);  // slot 1 of the last record describes no block
  }
  return true;
}

// How each holding gets its sections: read into memory, or viewed in the mapping.
struct OwnedSections {
  static Result<storage::OwnedBlocks> read(ArchiveReader& reader, const ArchiveSection& table,
                                           const ArchiveSection& data) {
    // Data is read before the table, the same order as in MmapSections::read, so if both sections
    // are bad the two holdings report the same one first. The order in the file does not matter,
    // since each read seeks to its own offset.
    storage::OwnedBlocks blocks;
    KOL_ASSIGN_OR_RETURN(blocks.data, reader.read_data_section(data));
    KOL_ASSIGN_OR_RETURN(blocks.locations, reader.read_table_section(table));
    return blocks;
  }
};

struct MmapSections {
  // Held by reference, so this object must not outlive the call that was given the source.
  const MmapSource& source;

  Result<MmapView> view(ArchiveReader& reader, const ArchiveSection& s, bool table) const {
    // Two limits apply: the section must lie within the archive, checked here, and within the
    // mapping, checked below. They can differ, because the mapping is measured from the start of
    // the file and the section offset from the start of the archive.
    KOL_TRY(reader.check_section_bounds(s));
    if (table && s.length % sizeof(BlockLocation2) != 0) return std::unexpected(section_item_fail());
    // The file position of the section, and its end inside the mapping, without wrap-around.
    const auto pos = checked_add(source.archive_offset, s.offset);
    const std::uint64_t map_size = source.map->bytes().size();
    // With the archive at 100 and a section offset of 16, pos is 116, and a mapping of 200 bytes
    // then allows a length of up to 84.
    if (!pos || *pos > map_size || s.length > map_size - *pos) return std::unexpected(section_bounds_fail());
    // The table is read in place as 8-byte records and the mapping starts on a page, so the file
    // position decides. The data section may start anywhere. The text says "data section" for the
    // table: it is the wording callers match.
    if (table && *pos % alignof(BlockLocation2) != 0) {
      return std::unexpected(invalid("data section offset is not properly aligned"));
    }
    return MmapView::make(source.map, *pos, s.length);
  }
  Result<storage::MmapBlocks> read(ArchiveReader& reader, const ArchiveSection& table,
                                   const ArchiveSection& data) const {
    KOL_ASSIGN_OR_RETURN(MmapView d, view(reader, data, false));
    KOL_ASSIGN_OR_RETURN(MmapView t, view(reader, table, true));
    return storage::MmapBlocks{std::move(d), std::move(t)};
  }
};

// The reader must stand at the length prefix of the block table header. Checks run in a fixed
// order, and the first failure decides the error: header kinds, sections, item counts, block
// locations, dtype.
template <class Blocks, class Sections>
Result<storage::BlockTable<Blocks>> read_table(ArchiveReader& reader, Validation validation, const Sections& sections) {
  KOL_ASSIGN_OR_RETURN(v1::BlockTableHeader header, reader.read_message<v1::BlockTableHeader>());
  KOL_ASSIGN_OR_RETURN(std::vector<codec::Filter> filters, check_block_table_header(header));

  std::array<std::byte, BlockTableSections::kEncodedSize> record;
  // The record has no length prefix: its size is fixed, and it directly follows the header
  // message.
  KOL_TRY(reader.read_exact(record));
  const BlockTableSections sec = BlockTableSections::decode(record);
  const ArchiveSection table{sec.table_offset, sec.table_length};
  const ArchiveSection data{sec.data_offset, sec.data_length};
  // Fetching sections may move the reader anywhere in the archive, so nothing may be read in
  // sequence after this. The remaining checks use values already in memory or in the blocks.
  KOL_ASSIGN_OR_RETURN(Blocks blocks, sections.read(reader, table, data));

  // Must precede the remainder and the division below, which would otherwise divide by zero.
  if (header.block_size == 0) return std::unexpected(invalid("block_size must be > 0"));
  // Items are counted in whole blocks, padding included: with block_size 256, 1024 items make 4
  // blocks, while 1000 leave a remainder of 232 and are refused.
  if (header.nitems % header.block_size != 0) {
    return std::unexpected(
        invalid(fmt::format("nitems {} is not a multiple of block_size {}", header.nitems, header.block_size)));
  }
  const std::uint64_t nblocks = header.nitems / header.block_size;
  const std::uint64_t expected = storage::block_location_records(nblocks);
  // The division is exact, as both Sections types have refused a table whose length is not a
  // multiple of the record size.
  const std::uint64_t records = blocks.location_bytes().size() / sizeof(BlockLocation2);
  if (records != expected) {
    return std::unexpected(invalid(fmt::format("block locations length {} does not match expected {} for {} blocks",
                                               records, expected, nblocks)));
  }
  // The walk costs time in proportion to the block count, and for a mapping it also touches the
  // table's pages, so it runs for Strict alone. It comes after the record count check, which it
  // relies on.
  if (validation == Validation::Strict) {
    if (!locations_in_bounds(blocks.location_bytes(), nblocks, blocks.data_bytes().size())) {
      return std::unexpected(invalid("invalid block location: an (offset, len) pair is out of bounds"));
    }
  }
  if (!header.dtype) return std::unexpected(invalid("missing dtype in header"));
  KOL_ASSIGN_OR_RETURN(Dtype dtype, dtype_from_proto(*header.dtype));
  return storage::BlockTable<Blocks>::make(std::move(blocks), nblocks, static_cast<std::size_t>(header.block_size),
                                           codec::DecoderCodecConfig(std::move(dtype), filters));
}

// Consumes the metadata message, so it must run right after the magic and before the array header
// is read.
Status check_archive_type(ArchiveReader& reader) {
  KOL_ASSIGN_OR_RETURN(const v1::FileMetadata meta, reader.read_file_meta());
  if (meta.archive_type != v1::kArchiveTypeArrayV1) return std::unexpected(archive_type_fail(meta.archive_type));
  return {};
}

// The caller's params with the block grid pinned to the archive's.
storage::ArrayParams pinned_params(const storage::ArrayParams& params, const ArrayLayout& layout) {
  storage::ArrayParams p = params;
  p.block_shape = layout.block_shape;
  // Marking every dimension as fixed keeps the grid equal to the one the stored blocks were cut
  // with; a block shape in the caller's params is replaced.
  DimBitmap pinned = DimBitmap::new_clear(layout.block_shape.size());
  for (std::size_t d = 0; d < layout.block_shape.size(); ++d) pinned.set(d, true);
  p.block_shape_fixed_dims = pinned;
  return p;
}

// The array header is checked before the table is read, so a bad shape fails without loading a
// section. Once the table is in, it is compared with the layout derived from that header, and only
// a matching pair reaches the storage.
template <class Blocks, class Sections>
Result<storage::CompactStorage<Blocks>> read_storage(ReadStream& stream, std::optional<std::uint64_t> len,
                                                     const storage::ArrayParams& params, Validation validation,
                                                     const Sections& sections) {
  KOL_ASSIGN_OR_RETURN(ArchiveReader reader, ArchiveReader::make(stream, len));
  KOL_TRY(check_archive_type(reader));
  KOL_ASSIGN_OR_RETURN(const v1::ArrayHeader array_header, reader.read_message<v1::ArrayHeader>());
  KOL_ASSIGN_OR_RETURN(ArrayLayout layout, check_array_header(array_header));
  KOL_ASSIGN_OR_RETURN(storage::BlockTable<Blocks> table, (read_table<Blocks>(reader, validation, sections)));
  KOL_TRY(check_table_layout(table, layout));
  const storage::ArrayParams p = pinned_params(params, layout);
  return storage::CompactStorage<Blocks>::make(std::move(table), std::move(layout.shape), p);
}

}  // namespace

// ---- ArchiveReader ----

Result<ArchiveReader> ArchiveReader::make(ReadStream& stream, std::optional<std::uint64_t> len) {
  const std::uint64_t limit = len.value_or(kUnlimited);
  // A stated length below the magic's 4 bytes fails before the stream is read. Without a length
  // the limit is kUnlimited, and a short source fails in read_exact instead.
  if (limit < ARCHIVE_MAGIC.size()) return std::unexpected(too_short_fail(limit));
  KOL_ASSIGN_OR_RETURN(LimitedReader limited, LimitedReader::make(stream, limit));
  ArchiveReader reader(limited);
  std::array<std::byte, 4> magic;
  // Read through the reader's own stream, so the returned reader stands at 4, where the first
  // message begins. Position 0 is the first magic byte, and section offsets count from there too.
  KOL_TRY(reader.stream_.read_exact(magic));
  if (magic != ARCHIVE_MAGIC) return std::unexpected(magic_fail(magic));
  return reader;
}

// Decodes a base-128 integer with the lowest seven bits first; a set top bit means another byte
// follows. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
Result<std::uint64_t> ArchiveReader::read_length_prefix() {
  std::uint64_t value = 0;
  for (unsigned i = 0;; ++i) {
    std::byte b;
    KOL_ASSIGN_OR_RETURN(const std::size_t n, read_checked(stream_, std::span(&b, 1)));
    // An end before the first byte means no message starts here, while a later one means the
    // prefix is cut off; the texts keep the two apart. Reaching the archive's limit counts as an
    // end too.
    if (n == 0) {
      return std::unexpected(Error::io(i == 0 ? "unexpected end of file while reading message" : "unexpected end of file"));
    }
    const auto bits = static_cast<std::uint64_t>(b) & 0x7f;
    // The tenth byte holds bit 63 alone; an eleventh would be past any 64-bit length.
    if (i == 9 && bits > 1) return std::unexpected(Error::io("invalid message length prefix: beyond 64 bits"));
    value |= bits << (7 * i);
    if ((b & std::byte{0x80}) == std::byte{0}) return value;
    // Stopping at the tenth byte also keeps the shift above at 63 or less; a shift by 64 or more
    // would be undefined.
    if (i == 9) return std::unexpected(Error::io("invalid message length prefix: longer than 10 bytes"));
  }
}

// Uses message_ as a shared buffer: each call overwrites the bytes of the message before it, and
// clear lets the vector keep its capacity for the next one.
template <class M>
Result<M> ArchiveReader::read_message() {
  KOL_ASSIGN_OR_RETURN(const std::uint64_t n, read_length_prefix());
  message_.clear();
  // Appends k bytes and returns just that new tail. A later resize may move the storage, so fill
  // has to finish with one span before it asks for the next.
  KOL_TRY(fill(n, [this](std::size_t k) {
    const std::size_t have = message_.size();
    message_.resize(have + k);
    return std::span(message_).subspan(have);
  }));
  return v1::decode<M>(message_);
}

// The template body is visible only in this source file, so the message types used elsewhere must
// be instantiated here.
template Result<v1::FileMetadata> ArchiveReader::read_message<v1::FileMetadata>();
template Result<v1::ArrayHeader> ArchiveReader::read_message<v1::ArrayHeader>();
template Result<v1::BlockTableHeader> ArchiveReader::read_message<v1::BlockTableHeader>();

Status ArchiveReader::check_available(std::uint64_t offset, std::uint64_t n) const {
  // Falls back to the archive length when the source's size is unknown; a pass then does not prove
  // that the bytes exist, and the read itself has to find out.
  const std::uint64_t avail = stream_.size().value_or(len());
  if (offset > avail || n > avail - offset) [[unlikely]] return std::unexpected(fill_fail());
  return {};
}

// Reads n bytes into the spans that room(k) supplies, in order, where k is the size of the next
// piece. room must return exactly k fresh bytes, since read_exact fills whatever span it gets.
template <class Room>
Status ArchiveReader::fill(std::uint64_t n, Room&& room) {
  // Past the archive length nothing can be read.
  if (n > stream_.remaining()) [[unlikely]] return std::unexpected(fill_fail());
  KOL_TRY(check_available(position(), n));
  // With a known size the check above has shown that all n bytes are there, so they are allocated
  // and read in one piece.
  if (stream_.size().has_value()) return stream_.read_exact(room(static_cast<std::size_t>(n)));
  std::uint64_t have = 0;
  while (have < n) {
    // A step is at least 1 MiB and otherwise as large as what has already arrived, cut to what is
    // missing: 5 MiB comes as 1, 1, 2 and 1. A false length therefore costs at most about as much
    // memory as the source has delivered, or one step, beyond the real data.
    const std::uint64_t step = std::min(n - have, std::max(kGrowStep, have));
    KOL_TRY(stream_.read_exact(room(static_cast<std::size_t>(step))));
    have += step;
  }
  return {};
}

Status ArchiveReader::check_section_bounds(const ArchiveSection& section) {
  // No source holds 2^63 bytes or more (the size of one is already within the archive length).
  const std::optional<std::uint64_t> size = stream_.size();
  const std::uint64_t limit = std::min(size.value_or(len()), kMaxSectionOffset);
  // The tests on offset come first so that limit - offset cannot wrap, and together they keep
  // offset + length within 2^63. With a limit of 100, offset 100 with length 0 passes, while
  // offset 60 with length 41 fails.
  if (section.offset >= kMaxSectionOffset || section.offset > limit || section.length > limit - section.offset)
      [[unlikely]] {
    return std::unexpected(section_bounds_fail());
  }
  // Every byte before the position has been read; a section ending past it must reach no further
  // than the source's last byte.
  const std::uint64_t end = section.offset + section.length;
  // An end beyond the position is at least 1, so end - 1 cannot wrap. For offset 4096 and length
  // 100 the probe reads byte 4195. It moves the stream, so callers must seek before they read the
  // section.
  if (!size && end > position()) {
    KOL_TRY(stream_.seek(end - 1));
    std::byte last;
    KOL_ASSIGN_OR_RETURN(const std::size_t n, read_checked(stream_, std::span(&last, 1)));
    if (n == 0) [[unlikely]] return std::unexpected(section_bounds_fail());
  }
  return {};
}

Status ArchiveReader::read_section_into(const ArchiveSection& section, std::span<std::byte> dst) {
  KOL_ASSERT(dst.size() == section.length, "destination of {} bytes for a section of {}", dst.size(), section.length);
  // The offset counts from the archive's start, because stream_ adds its own start. The seek is
  // needed even for adjacent sections, as the bounds check may have moved the position.
  KOL_TRY(stream_.seek(section.offset));
  return stream_.read_exact(dst);
}

// Within its bounds a section's bytes are all in the source (its last byte has been read or lies
// within the source's known size), so its length is allocated at once.
Result<storage::BlockData> ArchiveReader::read_data_section(const ArchiveSection& section) {
  // Must come before spare, which is asked for the full stored length.
  KOL_TRY(check_section_bounds(section));
  storage::BlockData data;
  const std::span<std::byte> room = data.spare(static_cast<std::size_t>(section.length));
  KOL_TRY(read_section_into(section, room));
  // Reached only when room has been filled completely; a failed read returns earlier and drops
  // data with it.
  data.commit(room.size());
  return data;
}

Result<std::vector<BlockLocation2>> ArchiveReader::read_table_section(const ArchiveSection& section) {
  KOL_TRY(check_section_bounds(section));
  if (section.length % sizeof(BlockLocation2) != 0) return std::unexpected(section_item_fail());
  // The vector aligns the records wherever the section starts, so the alignment rule of the mapped
  // view does not apply here. The bytes are copied in as they are, without conversion.
  std::vector<BlockLocation2> records(static_cast<std::size_t>(section.length / sizeof(BlockLocation2)));
  KOL_TRY(read_section_into(section, std::as_writable_bytes(std::span(records))));
  return records;
}

// ---- array header ----

Result<ArrayLayout> check_array_header(const v1::ArrayHeader& header) {
  const std::span<const std::uint64_t> shape = header.shape;
  const std::span<const std::uint64_t> block = header.block_shape;
  KOL_TRY(check_ndim(shape.size()));
  // Equal lengths let the loops below index both shapes with the same d.
  if (block.size() != shape.size()) {
    return std::unexpected(invalid(
        fmt::format("array block_shape has different ndim {} than shape {}", block.size(), shape.size())));
  }
  ArrayLayout layout;
  layout.shape = DimDyn(shape);
  for (std::size_t d = 0; d < shape.size(); ++d) {
    // Block extents are 32-bit in this system: a larger value is refused, never truncated.
    if (block[d] == 0 || block[d] > std::max<std::uint64_t>(shape[d], 1) || block[d] > UINT32_MAX) {
      return std::unexpected(invalid(fmt::format("invalid block shape {} for array shape {}", list(block), list(shape))));
    }
    layout.block_shape.push_back(static_cast<std::uint32_t>(block[d]));
  }
  // Counts items with each axis rounded up to whole blocks. Shape [5, 4] with blocks [2, 4] has 3
  // and 1 blocks per axis, so padded is 6 * 4 = 24 and nblocks is 3.
  std::optional<std::uint64_t> padded = 1, nblocks = 1;
  for (std::size_t d = 0; d < shape.size() && padded; ++d) {
    // Rounds up with a remainder test, because adding block - 1 to the extent first could wrap. An
    // axis of length 0 gives 0 blocks and makes both products 0.
    const std::uint64_t q = shape[d] == 0 ? 0 : shape[d] / block[d] + (shape[d] % block[d] != 0);
    const auto f = checked_mul<std::uint64_t>(q, block[d]);
    // An overflow empties padded and ends the loop, so the shape is refused even if a later axis
    // has length 0.
    padded = f ? checked_mul(*padded, *f) : std::nullopt;
    if (padded) nblocks = checked_mul(*nblocks, q);  // at most the padded count: never overflows
  }
  if (!padded || !nblocks) {
    return std::unexpected(
        invalid(fmt::format("array shape {} with block shape {} has too many items", list(shape), list(block))));
  }
  // Extents that fit 32 bits one by one may still multiply past them: 65536 by 65536 is refused.
  // No extent is 0, so the result is at least 1 and can serve as a divisor in check_table_layout.
  std::optional<std::uint32_t> items = 1;
  for (std::size_t d = 0; d < shape.size() && items; ++d) items = checked_mul(*items, layout.block_shape[d]);
  if (!items) {
    return std::unexpected(invalid(fmt::format("block shape {} has too many items for a block", list(block))));
  }
  layout.padded_items = *padded;
  layout.block_items = *items;
  layout.nblocks = *nblocks;
  return layout;
}

template <class Blocks>
Status check_table_layout(const storage::BlockTable<Blocks>& table, const ArrayLayout& layout) {
  // Full-width comparisons: a block size of 2^32 or more never matches a 32-bit Z.
  const std::uint64_t block_size = table.block_size();
  if (block_size != layout.block_items) {
    return std::unexpected(invalid(fmt::format("array blocks have block size {} that does not match expected {} from block shape {}",
                                               block_size, layout.block_items, list(layout.block_shape.span()))));
  }
  // The table counts padded items, not array elements: shape [5, 4] with blocks [2, 4] has 20
  // elements but needs nitems 24.
  if (table.nitems() != layout.padded_items) {
    return std::unexpected(invalid(
        fmt::format("array blocks nitems {} does not match shape product {}", table.nitems(), layout.padded_items)));
  }
  // With the figures above this is 24 / 8 = 3. An empty array has 0 on both sides and passes.
  const std::uint64_t nblocks = table.nitems() / layout.block_items;
  if (nblocks != layout.nblocks) {
    return std::unexpected(invalid(fmt::format(
        "array blocks nblocks {} does not match expected {} from shape and block_shape", nblocks, layout.nblocks)));
  }
  return {};
}

template Status check_table_layout(const storage::OwnedBlockTable&, const ArrayLayout&);
template Status check_table_layout(const storage::MmapBlockTable&, const ArrayLayout&);

// ---- block tables and storages ----

Result<storage::OwnedBlockTable> read_block_table(ArchiveReader& reader, Validation validation) {
  return read_table<storage::OwnedBlocks>(reader, validation, OwnedSections{});
}

Result<storage::MmapBlockTable> read_block_table(ArchiveReader& reader, Validation validation,
                                                 const MmapSource& source) {
  // The sections object refers to source only during this call; the views are made from the map it
  // holds.
  return read_table<storage::MmapBlocks>(reader, validation, MmapSections{source});
}

Result<storage::Compact> read_compact(ReadStream& stream, std::optional<std::uint64_t> len,
                                      const storage::ArrayParams& params, Validation validation) {
  return read_storage<storage::OwnedBlocks>(stream, len, params, validation, OwnedSections{});
}

Result<storage::CompactMmap> read_compact_mmap(ReadStream& stream, std::optional<std::uint64_t> len,
                                               const storage::ArrayParams& params, Validation validation,
                                               const MmapSource& source) {
  // MmapSections::view dereferences the map without a test of its own.
  KOL_ASSERT(source.map != nullptr, "mapped archive read without a mapping");
  return read_storage<storage::MmapBlocks>(stream, len, params, validation, MmapSections{source});
}

}  // namespace kol::archive

// ---- entry points ----

namespace kol::storage {

// Returns owned blocks whatever Blocks is, and only the owned form is instantiated below.
template <class Blocks>
Result<CompactStorage<OwnedBlocks>> ArrayBlockTableStorageBase<Blocks>::read_from(archive::ReadStream& reader,
                                                                                 std::optional<std::uint64_t> len,
                                                                                 const ArrayParams& params,
                                                                                 array::Validation validation) {
  return archive::read_compact(reader, len, params, validation);
}

template Result<Compact> ArrayBlockTableStorageBase<OwnedBlocks>::read_from(archive::ReadStream&,
                                                                            std::optional<std::uint64_t>,
                                                                            const ArrayParams&, array::Validation);

}  // namespace kol::storage

namespace kol::array {

Result<Array> Array::read_from_file_section(const std::filesystem::path& path, std::uint64_t offset,
                                            std::uint64_t len, const ArrayParams& params, Validation validation) {
  KOL_ASSIGN_OR_RETURN(archive::FileReadStream file, archive::FileReadStream::open(path));
  // Length prefixes are read one byte at a time, which would cost a system call per byte without
  // the buffer. It borrows file, so file must be declared first and destroyed last.
  KOL_ASSIGN_OR_RETURN(archive::BufferedReader buffered, archive::BufferedReader::make(file));
  // Must precede read_compact, which takes the stream's current position as the archive's start.
  KOL_TRY(buffered.seek(offset));
  KOL_ASSIGN_OR_RETURN(storage::Compact compact, archive::read_compact(buffered, len, params, validation));
  return Array(ArrayStorageAny::make(std::move(compact)));
}

Result<Array> Array::read_from_file_mmap(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t len,
                                         const ArrayParams& params, Validation validation) {
  KOL_ASSIGN_OR_RETURN(archive::FileReadStream file, archive::FileReadStream::open(path));
  // The path is opened twice: messages and the section record go through the buffered stream,
  // while the sections are viewed in this mapping.
  KOL_ASSIGN_OR_RETURN(std::shared_ptr<const Mmap> map, Mmap::open(path.string()));
  KOL_ASSIGN_OR_RETURN(archive::BufferedReader buffered, archive::BufferedReader::make(file));
  KOL_TRY(buffered.seek(offset));
  // The offset must be the same one the stream was moved to above. Section offsets count from the
  // archive's start, and the view adds this value to find them in the mapping.
  const archive::MmapSource source{offset, std::move(map)};
  KOL_ASSIGN_OR_RETURN(storage::CompactMmap compact,
                       archive::read_compact_mmap(buffered, len, params, validation, source));
  return Array(ArrayStorageAny::make(std::move(compact)));
}

}  // namespace kol::array
