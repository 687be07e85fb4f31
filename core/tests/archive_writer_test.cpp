/*
 * Exercises the archive writer from its byte stream up to whole arrays, comparing real output
 * bytes with hand-built ones. Sources come from seeded random storage, go through write() either
 * lazily or already compressed, and land in a memory stream or a temporary file. parse() then
 * takes the bytes apart with its own arithmetic, to_compact() rebuilds an array from the pieces,
 * and read_all() turns it back into plain bytes to compare with the source. The order matters:
 * parse() gives the positions that to_compact() copies from. The later tests inject write
 * failures, damaged location tables and impossible sizes, and pin down both the error text and the
 * bytes that reached the sink.
 */
#include "kol/archive/writer.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kol/archive/dtype_proto.h"
#include "kol/array/array.h"
#include "kol/array/compaction.h"
#include "kol/storage/any.h"
#include "kol/storage/compact.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::archive {
namespace {

using array::Array;
using storage::ArrayParams;
using storage::ArrayStorageAny;
using storage::Compact;
using testing::IsError;
using testing::IsOk;
using testing::VecStorage;
using Bytes = std::vector<std::byte>;

// Serves stream results, whose error carries a text, while IsOk and IsError are applied to Status
// and similar results. The listener prints that text, so a failed assertion shows the cause.
MATCHER(IoOk, "is a stream success") {
  if (arg.has_value()) return true;
  *result_listener << "failed with " << arg.error().text;
  return false;
}

// Takes ints because std::byte has no implicit conversion from them, which lets character literals
// and hex values mix in one list. Values are expected to fit in 0 to 255, since the cast keeps
// just the low eight bits.
Bytes hex(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::byte>(x));
  return b;
}

// The iterators are not bounds-checked, so off + len must not exceed b.size(). A zero len gives an
// empty vector.
Bytes slice(const Bytes& b, std::uint64_t off, std::uint64_t len) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(off), b.begin() + static_cast<std::ptrdiff_t>(off + len));
}

// Assembles a little-endian value from the highest byte down, so the result depends neither on the
// host's byte order nor on the alignment of off. Bytes 58 00 00 00 00 00 00 00 give 0x58, which is
// 88.
std::uint64_t load_u64(const Bytes& b, std::uint64_t off) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(b[off + static_cast<std::uint64_t>(i)]);
  return v;
}

std::uint32_t load_u32(const Bytes& b, std::uint64_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(b[off + static_cast<std::uint64_t>(i)]);
  return v;
}

// An archive taken apart with the schema decoder and byte arithmetic of its own (positions are
// absolute); the reader proper is tested elsewhere.
struct Parsed {
  std::uint64_t start = 0;
  v1::FileMetadata meta;
  v1::ArrayHeader array;
  v1::BlockTableHeader table;
  std::uint64_t record_pos = 0;
  // Unlike record_pos and end, the offsets in here count from start, so start must be added before
  // indexing into the file bytes.
  BlockTableSections sections;
  // Offset and length of each compressed frame, indexed by block number; the offset counts from
  // the beginning of the data section.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> locations;  // per block
  std::uint64_t end = 0;                                            // data end, absolute
};

// Seven payload bits per byte, lowest group first, with the high bit saying that another byte
// follows: c8 01 gives 0x48 + (1 << 7) = 200. pos is left just past the last byte read. The shift
// limit ends the loop after ten bytes, and at() throws if the buffer runs out.
std::uint64_t read_varint(const Bytes& b, std::uint64_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const auto byte = std::to_integer<std::uint64_t>(b.at(pos++));
    v |= (byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return v;
}

// Reads one length-prefixed message and advances pos past it, so consecutive calls walk the
// headers in order. pos moves by the declared length even if decoding fails, and the caller then
// gets a default message.
template <class M>
M read_frame(const Bytes& b, std::uint64_t& pos) {
  const std::uint64_t len = read_varint(b, pos);
  EXPECT_LE(pos + len, b.size());
  auto m = v1::decode<M>(std::span(b).subspan(pos, len));
  // EXPECT rather than ASSERT, because the fatal macros return without a value and do not compile
  // in a function that returns one. The other value-returning helpers here do the same.
  EXPECT_THAT(m, IsOk());
  pos += len;
  return m ? *m : M{};
}

// Follows the layout in sequence: four magic bytes, three length-prefixed headers, a 32-byte
// section record, then the table and data at the offsets which that record names. A mismatch is
// reported as a test failure and parsing carries on.
Parsed parse(const Bytes& b, std::uint64_t start) {
  Parsed p;
  p.start = start;
  EXPECT_EQ(slice(b, start, 4), hex({'k', 'o', 'l', '1'}));
  std::uint64_t pos = start + 4;
  p.meta = read_frame<v1::FileMetadata>(b, pos);
  p.array = read_frame<v1::ArrayHeader>(b, pos);
  p.table = read_frame<v1::BlockTableHeader>(b, pos);
  p.record_pos = pos;
  // Four consecutive 64-bit values: table offset, table length, data offset, data length.
  p.sections = BlockTableSections{load_u64(b, pos), load_u64(b, pos + 8), load_u64(b, pos + 16), load_u64(b, pos + 24)};
  const std::uint64_t table = start + p.sections.table_offset;
  const std::uint64_t data = start + p.sections.data_offset;
  // nitems counts whole blocks including their padding, so the division is exact: a (100, 200)
  // array in (64, 64) blocks has 32768 / 4096 = 8 blocks, although it holds 20000 elements. A
  // block size of zero counts as no blocks and avoids dividing by it.
  const std::uint64_t nblocks = p.table.block_size == 0 ? 0 : p.table.nitems / p.table.block_size;
  // Each 24-byte record describes two blocks, and an odd count leaves the last record half used: 3
  // blocks take 2 records, 48 bytes.
  EXPECT_EQ(p.sections.table_length, 24 * ((nblocks + 1) / 2));
  for (std::uint64_t i = 0; i < nblocks; ++i) {
    // A record holds two 64-bit offsets, then two 32-bit lengths. Block 5 is slot 1 of record 2,
    // so its offset is at table + 48 + 8 and its length at table + 48 + 20.
    const std::uint64_t rec = table + 24 * (i / 2);
    p.locations.emplace_back(load_u64(b, rec + 8 * (i % 2)), load_u32(b, rec + 16 + 4 * (i % 2)));
  }
  p.end = data + p.sections.data_length;
  return p;
}

// The array stored in a parsed archive, as a Compact over copies of its table and data.
Compact to_compact(const Bytes& b, const Parsed& p) {
  storage::OwnedBlocks blocks;
  const std::uint64_t nrec = p.sections.table_length / 24;
  blocks.locations.resize(nrec);
  // The stored records have the same 24-byte layout as the in-memory ones, so they are copied
  // whole. With no blocks there is nothing to copy and the call is skipped.
  if (nrec > 0) std::memcpy(blocks.locations.data(), b.data() + p.start + p.sections.table_offset, nrec * 24);
  blocks.data = slice(b, p.start + p.sections.data_offset, p.sections.data_length);
  auto dtype = dtype_from_proto(*p.table.dtype);
  EXPECT_THAT(dtype, IsOk());
  std::vector<codec::Filter> filters;
  for (const v1::Filter& f : p.table.filters) {
    // Alternative 1 of the kind is byte shuffle; whatever else is there is taken as bit shuffle.
    // The order of the filters is kept, since it is part of how the frames are decoded.
    filters.push_back(f.kind.index() == 1 ? codec::Filter::ByteShuffle : codec::Filter::BitShuffle);
  }
  auto table = storage::OwnedBlockTable::make(std::move(blocks), p.table.nitems / p.table.block_size,
                                              p.table.block_size, codec::DecoderCodecConfig(*dtype, filters));
  EXPECT_THAT(table, IsOk());
  // The header stores block extents as 64-bit values while the parameters take 32-bit ones, so the
  // range constructor narrows them.
  std::vector<std::uint32_t> block(p.array.block_shape.begin(), p.array.block_shape.end());
  ArrayParams params;
  EXPECT_THAT(params.set_block_shape(block), IsOk());
  auto c = Compact::make(std::move(*table), DimDyn(std::span<const std::uint64_t>(p.array.shape)), params);
  EXPECT_THAT(c, IsOk());
  return std::move(*c);
}

// Reads the full extent of every dimension. An array with a zero extent returns empty without
// touching read_data, and a 0-d array keeps an empty region and n equal to one item. The buffer is
// cut to exactly n bytes so that results compare by content alone.
Bytes read_all(const storage::ArrayStorage& s) {
  ReadContext ctx;
  std::vector<IndexRange> region;
  std::size_t n = s.dtype().itemsize();
  for (const std::uint64_t e : s.shape()) {
    region.push_back({0, e});
    n *= e;
  }
  if (n == 0) return {};
  auto buf = s.read_data(region, ctx, nullptr);
  EXPECT_THAT(buf, IsOk());
  if (!buf) return {};
  const auto d = buf->data();
  return Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
}

// The fixed seed makes the contents repeatable, so two calls with the same arguments give equal
// storage. Each test uses its own seeds.
VecStorage random_storage(ScalarKind kind, std::vector<std::uint64_t> shape, unsigned seed) {
  const Dtype dtype = Dtype::new_scalar(kind);
  const DimDyn dim{std::span<const std::uint64_t>(shape)};
  std::mt19937 rng(seed);
  Bytes bytes(dim.size() * dtype.itemsize());
  // Few distinct values, so the frames compress and their lengths differ.
  for (auto& x : bytes) x = static_cast<std::byte>(rng() % 4);
  return VecStorage(dtype, dim, std::move(bytes));
}

ArrayParams with_block(std::vector<std::uint32_t> block) {
  ArrayParams p;
  EXPECT_THAT(p.set_block_shape(block), IsOk());
  return p;
}

Status write(const Array& a, WriteStream& s, ArrayParams params = {}) {
  ReadContext ctx;
  return a.write_to_with(s, std::move(params), ctx);
}

// A new lazy (uncompressed) array over a copy of `s`.
Array lazy(const VecStorage& s) {
  return Array(ArrayStorageAny::make(VecStorage(s.dtype(), DimDyn(s.shape()), read_all(s))));
}

// Runs compaction up front, which gives write() an array that is already compressed and takes it
// down the frame-copying path instead of the compressing one.
Compact compacted(const VecStorage& s, ArrayParams params) {
  ReadContext ctx;
  auto c = array::compact_storage(s, params, ctx);
  EXPECT_THAT(c, IsOk());
  return std::move(*c);
}

// ---- stream layer ----

TEST(ArchiveWriterStream, BufferedWritesSeeksAndPartialSinkWrites) {
  // A vector with a cursor is the oracle; the sink takes at most 3 bytes per raw write.
  for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
    SCOPED_TRACE(cap);
    // The sink already holds two bytes, so the stream starts at position 2, as the oracle's cursor
    // does.
    MemoryWriteStream s(cap, hex({9, 9}));
    s.set_max_write(3);
    Bytes oracle = hex({9, 9});
    std::size_t cursor = 2;
    auto put = [&](const Bytes& b) {
      // A failed ASSERT leaves this lambda only, not the test; the comparisons further down still
      // run.
      ASSERT_THAT(s.write(b), IoOk());
      // Growing before copying models a write past the end, where the skipped bytes read as zero.
      // After the seek to 20 the oracle has 14 bytes, so the next put extends it to 21 and leaves
      // 14 to 19 zero.
      if (oracle.size() < cursor + b.size()) oracle.resize(cursor + b.size());
      std::copy(b.begin(), b.end(), oracle.begin() + static_cast<std::ptrdiff_t>(cursor));
      cursor += b.size();
    };
    put(hex({1, 2}));
    put(hex({3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(s.position(), 13u);
    EXPECT_EQ(s.buffered(), 0u);
    put({});
    put(hex({12}));
    ASSERT_EQ(s.seek(3), 3u);
    cursor = 3;
    // Overwrites bytes 3 and 4 in place. The stream must first hand over what it buffered for the
    // old position, or those bytes would end up at the wrong offset.
    put(hex({20, 21}));
    ASSERT_EQ(s.seek(20), 20u);
    cursor = 20;
    put(hex({30}));
    // The cursor is at 21 here, so the zeros end at 321. The count is larger than each buffer
    // capacity tried, so the zeros cannot simply sit in the buffer.
    ASSERT_THAT(s.write_zeros(300), IoOk());
    oracle.resize(cursor + 300);
    cursor += 300;
    ASSERT_THAT(s.flush(), IoOk());
    EXPECT_EQ(s.bytes(), oracle);
    EXPECT_EQ(s.position(), cursor);
    // Earlier writes and seeks may drain the buffer to the sink, but they must not ask it for a
    // flush; the one explicit flush() is the single one counted.
    EXPECT_EQ(s.raw_flushes(), 1u);
  }
}

TEST(ArchiveWriterStream, FailuresAreIoErrorsWithTheSinksText) {
  MemoryWriteStream s(4);
  // The sink accepts five bytes in total. The first write fits in the four-byte buffer and reports
  // success, so the failure appears in the second call, which has to push data out.
  s.fail_after(5);
  ASSERT_THAT(s.write(hex({1, 2, 3})), IoOk());  // buffered
  auto r = s.write(hex({4, 5, 6, 7, 8, 9}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "injected write failure");
  EXPECT_EQ(r.error().os_errno, 0);
  EXPECT_EQ(s.bytes(), hex({1, 2, 3, 4, 5}));  // the budget's bytes went through
  // io_error() turns the stream's error into a Status and puts the "IO error: " prefix in front of
  // the sink's text.
  Status st = std::unexpected(io_error(r.error()));
  EXPECT_THAT(st, IsError(ErrorKind::Io, "IO error: injected write failure"));
}

// Gives each test an empty directory of its own. The process id and the test name are both in the
// path, so tests running in parallel processes do not share files, and leftovers from an aborted
// run are removed first.
class ArchiveWriterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kol_archive_writer_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static Bytes slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> c((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Bytes b(c.size());
    // An empty vector may hand out a null pointer, which memcpy does not accept even for zero
    // bytes.
    if (!c.empty()) std::memcpy(b.data(), c.data(), c.size());
    return b;
  }
  static void put(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  std::filesystem::path dir_;
};

TEST_F(ArchiveWriterFile, OpenModes) {
  const auto path = dir_ / "f";
  put(path, hex({1, 2, 3, 4, 5}));
  {
    // Append mode starts at the existing length but must still honour seeks. A descriptor opened
    // with O_APPEND would send each write to the end of the file, and an archive could not have
    // its section record filled in afterwards.
    auto w = BufferedFileWriter::open(path, /*append=*/true, 4);
    ASSERT_TRUE(w.has_value()) << w.error().text;
    EXPECT_EQ(w->position(), 5u);
    ASSERT_THAT(w->write(hex({6, 7})), IoOk());
    ASSERT_EQ(w->seek(0), 0u);  // a patch of an earlier byte lands there, not at the end
    ASSERT_THAT(w->write(hex({0})), IoOk());
    ASSERT_THAT(w->close(), IoOk());
  }
  EXPECT_EQ(slurp(path), hex({0, 2, 3, 4, 5, 6, 7}));
  {
    // With append off the old seven bytes are discarded, leaving just the one written here.
    auto w = BufferedFileWriter::open(path, /*append=*/false);
    ASSERT_TRUE(w.has_value());
    ASSERT_THAT(w->write(hex({8})), IoOk());
  }  // the destructor hands the buffer over
  EXPECT_EQ(slurp(path), hex({8}));

  // CreateNew refuses an existing file instead of truncating it, and the error keeps both errno
  // and the plain system text.
  auto exists = BufferedFileWriter::open(path, OpenMode::CreateNew);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().os_errno, EEXIST);
  EXPECT_EQ(exists.error().text, "File exists");
  auto fresh = BufferedFileWriter::open(dir_ / "g", OpenMode::CreateNew);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->position(), 0u);

  // The parent directory does not exist, so even a mode that can create the file fails.
  auto missing = BufferedFileWriter::open(dir_ / "no" / "such", OpenMode::Append);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST_F(ArchiveWriterFile, ArchiveAppendedToAFile) {
  const auto path = dir_ / "a";
  put(path, hex({1, 2, 3}));
  const VecStorage src = random_storage(ScalarKind::U16, {9, 7}, 1);
  {
    // The 16-byte buffer is far smaller than the archive, so data is drained many times and the
    // later patch of the section record lands in bytes already in the file.
    auto w = BufferedFileWriter::open(path, /*append=*/true, 16);
    ASSERT_TRUE(w.has_value());
    ASSERT_THAT(write(lazy(src), *w, with_block({4, 3})), IsOk());
    ASSERT_THAT(w->close(), IoOk());
  }
  const Bytes b = slurp(path);
  EXPECT_EQ(slice(b, 0, 3), hex({1, 2, 3}));
  const Parsed p = parse(b, 3);
  EXPECT_EQ(p.end, b.size());
  // Alignment is of the absolute file position. The stored offset is relative to the archive start
  // at 3, so on its own it is not a multiple of 8.
  EXPECT_EQ((3 + p.sections.table_offset) % 8, 0u);
  EXPECT_EQ(read_all(to_compact(b, p)), read_all(src));
}

// The archive reader is an independent check of the whole layout, the mapped one also of the
// table's absolute alignment.
TEST_F(ArchiveWriterFile, BackToBackArchivesReadBackByOffsetAndLength) {
  const auto path = dir_ / "b";
  put(path, hex({1, 2, 3}));
  const VecStorage a = random_storage(ScalarKind::F64, {13, 5, 2}, 11);
  const VecStorage c = random_storage(ScalarKind::I16, {300}, 12);
  std::vector<std::uint64_t> starts = {3};
  {
    auto w = BufferedFileWriter::open(path, /*append=*/true);
    ASSERT_TRUE(w.has_value());
    ASSERT_THAT(write(lazy(a), *w, with_block({4, 5, 1})), IsOk());
    // The position counts buffered bytes too, so it is valid before close(). It also shows that
    // the writer returns to the end of the data after filling in its section record; otherwise the
    // second archive would overwrite the first.
    starts.push_back(*w->position());
    ASSERT_THAT(write(Array(ArrayStorageAny::make(compacted(c, with_block({64})))), *w), IsOk());
    starts.push_back(*w->position());
    ASSERT_THAT(w->close(), IoOk());
  }
  ASSERT_EQ(std::filesystem::file_size(path), starts[2]);
  const VecStorage* src[] = {&a, &c};
  for (std::size_t k = 0; k < 2; ++k) {
    for (const bool mapped : {false, true}) {
      SCOPED_TRACE(fmt::format("archive {} mapped {}", k, mapped));
      // starts has one more entry than there are archives, so neighbouring entries give each
      // archive's offset and exact length.
      const std::uint64_t off = starts[k], len = starts[k + 1] - starts[k];
      auto r = mapped ? Array::read_from_file_mmap(path, off, len, {}, array::Validation::Strict)
                      : Array::read_from_file_section(path, off, len, {}, array::Validation::Strict);
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(read_all(r->storage()), read_all(*src[k]));
    }
  }
}

// ---- layout ----

TEST(ArchiveWriterLayout, HeaderBytesAndSectionsAtStartZeroAndThree) {
  // (100, 200) f32 in (64, 64) blocks: a 2 x 4 grid, 8 blocks of 4096 items, 4 location records.
  const VecStorage src = random_storage(ScalarKind::F32, {100, 200}, 2);
  const Bytes headers = [] {
    // The magic is followed by the metadata frame: length 06, then six bytes. That makes 11 bytes,
    // which other tests rely on as the size of this fixed beginning.
    Bytes h = hex({'k', 'o', 'l', '1', 0x06, 0x08, 0x02, 0x10, 0x80, 0x80, 0x18});
    // Length 09, then the shape 64, c8 01 (100, 200) and the block shape 40 40 (64, 64). Ten bytes
    // here and thirty in the table header bring the total to 11 + 10 + 30 = 51.
    const Bytes array = hex({0x09, 0x0a, 0x03, 0x64, 0xc8, 0x01, 0x12, 0x02, 0x40, 0x40});
    // dtype {scalar {kind 10, endianness 1}, itemsize 4, alignment 4}, nitems 32768,
    // block_size 4096, codec {zstd}, filters [byte_shuffle], blocks.
    const Bytes table = hex({0x1d, 0x0a, 0x0a, 0x0a, 0x04, 0x08, 0x0a, 0x10, 0x01, 0x20, 0x04, 0x28, 0x04, 0x10,
                             0x80, 0x80, 0x02, 0x18, 0x80, 0x20, 0x22, 0x02, 0x0a, 0x00, 0x2a, 0x02, 0x0a, 0x00,
                             0x3a, 0x00});
    h.insert(h.end(), array.begin(), array.end());
    h.insert(h.end(), table.begin(), table.end());
    return h;
  }();
  ASSERT_EQ(headers.size(), 51u);
  for (const std::uint64_t start : {0u, 3u}) {
    SCOPED_TRACE(start);
    MemoryWriteStream s(8192, Bytes(start, std::byte{0xee}));
    ASSERT_THAT(write(lazy(src), s, with_block({64, 64})), IsOk());
    const Bytes& b = s.bytes();
    EXPECT_EQ(slice(b, start, headers.size()), headers);
    const Parsed p = parse(b, start);
    EXPECT_EQ(p.record_pos, start + 51);
    // Padding from the absolute position: 83 -> 88 at start 0, 86 -> 88 at start 3.
    const std::uint64_t table = 88;
    // The headers and the 32-byte record take 83 bytes. That leaves five padding bytes at start 0
    // and two at start 3, and they must be zero.
    EXPECT_EQ(slice(b, start + 83, table - start - 83), Bytes(table - start - 83, std::byte{0}));
    // The table sits at the same absolute position in both runs, so the stored offset differs: 88
    // at start 0 and 85 at start 3.
    EXPECT_EQ(p.sections.table_offset, table - start);
    EXPECT_EQ(p.sections.table_length, 96u);
    EXPECT_EQ(p.sections.data_offset, table + 96 - start);
    EXPECT_EQ(p.end, b.size());
    EXPECT_EQ(s.position(), b.size());
    // The test calls no flush itself, so a successful write has to flush the stream before the
    // bytes are inspected.
    EXPECT_GE(s.raw_flushes(), 1u);
    // Frames back to back from the data start, in the visiting order of compaction.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted = p.locations;
    // Blocks are not necessarily compressed in block-number order. Sorting by offset lets the loop
    // check that each frame begins where the previous one ended, with no gap or overlap.
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t next = 0;
    for (const auto& [off, len] : sorted) {
      EXPECT_EQ(off, next);
      next += len;
    }
    EXPECT_EQ(next, p.sections.data_length);
    EXPECT_EQ(read_all(to_compact(b, p)), read_all(src));
  }
}

TEST(ArchiveWriterLayout, ZeroExtentAndZeroDim) {
  {
    SCOPED_TRACE("zero extent");
    MemoryWriteStream s(16, Bytes(5));
    ASSERT_THAT(write(lazy(random_storage(ScalarKind::I8, {3, 0}, 3)), s, with_block({2, 1})), IsOk());
    const Bytes& b = s.bytes();
    const Parsed p = parse(b, 5);
    EXPECT_EQ(p.table.nitems, 0u);
    EXPECT_EQ(p.array.shape, (std::vector<std::uint64_t>{3, 0}));
    // Rounds the end of the section record up to a multiple of 8; an end of 41 would give 48.
    // Padding is written even when there is neither table nor data after it, so the archive ends
    // exactly here.
    const std::uint64_t t = (p.record_pos + 32 + 7) / 8 * 8;
    EXPECT_EQ(p.sections, (BlockTableSections{t - 5, 0, t - 5, 0}));
    EXPECT_EQ(b.size(), t);
    EXPECT_EQ(s.position(), t);
  }
  {
    SCOPED_TRACE("0-d");
    const Dtype f64 = Dtype::new_scalar(ScalarKind::F64);
    const double v = -2.5;
    Bytes bytes(8);
    std::memcpy(bytes.data(), &v, 8);
    MemoryWriteStream s;
    // A 0-d array is one block of one item, with empty shape and block shape. Its single location
    // record is half used, and the unused second slot must be zero rather than leftover memory.
    ASSERT_THAT(write(lazy(VecStorage(f64, DimDyn{}, bytes)), s), IsOk());
    ASSERT_THAT(s.flush(), IoOk());
    const Bytes& b = s.bytes();
    const Parsed p = parse(b, 0);
    EXPECT_TRUE(p.array.shape.empty());
    EXPECT_TRUE(p.array.block_shape.empty());
    EXPECT_EQ(p.table.nitems, 1u);
    EXPECT_EQ(p.table.block_size, 1u);
    EXPECT_EQ(p.sections.table_length, 24u);
    const std::uint64_t rec = p.sections.table_offset;
    EXPECT_EQ(slice(b, rec + 8, 8), Bytes(8));   // second offset
    EXPECT_EQ(slice(b, rec + 20, 4), Bytes(4));  // second length
    EXPECT_EQ(p.locations.at(0).first, 0u);
    EXPECT_EQ(p.locations.at(0).second, p.sections.data_length);
    EXPECT_EQ(read_all(to_compact(b, p)), bytes);
  }
}

TEST(ArchiveWriterLayout, TwoArchivesBackToBack) {
  const VecStorage a = random_storage(ScalarKind::I32, {10, 3}, 4);
  const VecStorage c = random_storage(ScalarKind::U8, {17}, 5);
  MemoryWriteStream s(7);
  ASSERT_THAT(write(lazy(a), s, with_block({3, 2})), IsOk());
  const std::uint64_t second = *s.position();
  // The second one is a copy of a compressed array.
  ASSERT_THAT(write(Array(ArrayStorageAny::make(compacted(c, with_block({5})))), s), IsOk());
  const Bytes& b = s.bytes();
  const Parsed p1 = parse(b, 0);
  EXPECT_EQ(p1.end, second);
  const Parsed p2 = parse(b, second);
  EXPECT_EQ(p2.end, b.size());
  EXPECT_EQ((second + p2.sections.table_offset) % 8, 0u);
  EXPECT_EQ(read_all(to_compact(b, p1)), read_all(a));
  EXPECT_EQ(read_all(to_compact(b, p2)), read_all(c));
}

// ---- copying a compressed array ----

// A Compact whose data holds the frames of `ref` in the order `order`, with junk between them and a
// superseded first frame for block `order[0]`.
Compact shuffled_copy(const Compact& ref, const std::vector<std::uint64_t>& order, ArrayParams params) {
  const auto& t = ref.table();
  auto b = storage::OwnedBlockTableBuilder::start(t.nblocks(), t.block_size(), t.config());
  EXPECT_THAT(b, IsOk());
  const Bytes junk = hex({0xde, 0xad, 0xbe});
  EXPECT_THAT(b->write_compressed_block(order[0], junk), IsOk());
  for (const std::uint64_t i : order) {
    const auto loc = t.location(i);
    EXPECT_THAT(b->write_compressed_block(i, t.data_bytes().subspan(loc.offset, loc.len)), IsOk());
    // Points the mirrored block at junk. When i is the middle block, such as 7 of 15, that is the
    // block just written, so the genuine frame is written again right after.
    EXPECT_THAT(b->write_compressed_block(t.nblocks() - 1 - i, junk), IsOk());  // a gap, overwritten later or now
    EXPECT_THAT(b->write_compressed_block(i, t.data_bytes().subspan(loc.offset, loc.len)), IsOk());
  }
  // Every block's final frame is the genuine one.
  for (const std::uint64_t i : order) {
    const auto loc = t.location(i);
    EXPECT_THAT(b->write_compressed_block(i, t.data_bytes().subspan(loc.offset, loc.len)), IsOk());
  }
  auto table = std::move(*b).into_table();
  EXPECT_THAT(table, IsOk());
  auto c = Compact::make(std::move(*table), ref.base().dim(), params);
  EXPECT_THAT(c, IsOk());
  return std::move(*c);
}

TEST(ArchiveWriterCopy, FramesInBlockOrderWithoutGapsAndParamsIgnored) {
  const VecStorage src = random_storage(ScalarKind::I16, {11, 9}, 6);
  ArrayParams bp = with_block({4, 2});
  const std::vector<codec::Filter> bit = {codec::Filter::BitShuffle, codec::Filter::ByteShuffle};
  ASSERT_THAT(bp.set_filters(bit), IsOk());
  const Compact ref = compacted(src, bp);
  const auto& rt = ref.table();
  // Three block rows, from 11 over 4 rounded up, by five columns, from 9 over 2 rounded up.
  ASSERT_EQ(rt.nblocks(), 15u);

  // Params asking for another block shape, level and filter are not used.
  ArrayParams other = with_block({2, 9});
  ASSERT_THAT(other.set_level(19), IsOk());
  const std::vector<codec::Filter> none;
  ASSERT_THAT(other.set_filters(none), IsOk());
  Compact shuffled = shuffled_copy(ref, {7, 3, 14, 0, 1, 2, 13, 4, 5, 6, 12, 8, 9, 10, 11}, with_block({4, 2}));
  // The source really holds unreferenced bytes and frames out of block order.
  ASSERT_GT(shuffled.table().data_bytes().size(), rt.data_bytes().size());
  // Block 7 comes first in the order given and block 0 fourth, so their offsets are reversed
  // compared with block order.
  ASSERT_GT(shuffled.table().location(0).offset, shuffled.table().location(7).offset);
  const Array a(ArrayStorageAny::make(std::move(shuffled)));
  Bytes first;
  for (const bool with_params : {false, true}) {
    SCOPED_TRACE(with_params);
    MemoryWriteStream s(64);
    ASSERT_THAT(write(a, s, with_params ? other : ArrayParams{}), IsOk());
    const Bytes& b = s.bytes();
    const Parsed p = parse(b, 0);
    EXPECT_EQ(p.array.block_shape, (std::vector<std::uint64_t>{4, 2}));
    ASSERT_EQ(p.table.filters.size(), 2u);
    EXPECT_EQ(p.table.filters[0].kind.index(), 2u);  // bit_shuffle
    EXPECT_EQ(p.table.filters[1].kind.index(), 1u);
    std::uint64_t next = 0;
    const std::uint64_t data = p.sections.data_offset;
    for (std::uint64_t i = 0; i < 15; ++i) {
      const auto loc = rt.location(i);
      EXPECT_EQ(p.locations[i].first, next);
      EXPECT_EQ(p.locations[i].second, loc.len);
      // Frames must be identical byte for byte to those of the reference, which shows they are
      // copied rather than decompressed and compressed again.
      EXPECT_EQ(slice(b, data + next, loc.len), slice(Bytes(rt.data_bytes().begin(), rt.data_bytes().end()),
                                                      loc.offset, loc.len));
      next += loc.len;
    }
    EXPECT_EQ(next, p.sections.data_length);
    EXPECT_EQ(read_all(to_compact(b, p)), read_all(src));
    // The pass without parameters runs first and stores its output; the second pass must produce
    // exactly the same archive.
    if (with_params) EXPECT_EQ(b, first);
    else first = b;
  }
}

TEST(ArchiveWriterCopy, DamagedLocationsAreRefused) {
  const VecStorage src = random_storage(ScalarKind::U8, {12}, 7);
  const Compact ref = compacted(src, with_block({4}));  // 3 blocks, 2 records
  const auto& rt = ref.table();
  const std::uint64_t size = rt.data_bytes().size();
  // One corruption of the location table: which record and slot to overwrite, the values to put
  // there, and how many records to keep. Record r, slot s belongs to block 2r + s.
  struct Case {
    std::string name;
    std::size_t record, slot;
    std::uint64_t offset;
    std::uint32_t len;
    std::size_t nrecords;
    std::string message;
  };
  // The first case shows that an offset beyond the end is refused even with length zero. In the
  // second, 1 + size is one byte too far. In the third, offset plus length wraps around to 1, so a
  // check that simply added them would accept it. One record has room for two blocks, not three.
  const std::vector<Case> cases = {
      {"offset past the end", 1, 0, size + 1, 0, 2,
       fmt::format("Block 2 location (offset {}, length 0) lies outside the data section of {} bytes", size + 1, size)},
      {"length past the end", 0, 1, 1, static_cast<std::uint32_t>(size), 2,
       fmt::format("Block 1 location (offset 1, length {}) lies outside the data section of {} bytes", size, size)},
      {"offset near 2^64", 0, 0, UINT64_MAX, 2, 2,
       fmt::format("Block 0 location (offset {}, length 2) lies outside the data section of {} bytes", UINT64_MAX,
                   size)},
      {"too few records", 0, 0, 0, 0, 1, "location table of 1 records cannot hold 3 blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::OwnedBlocks blocks;
    blocks.data = storage::BlockData(rt.data_bytes());
    const auto loc_bytes = rt.location_bytes();
    blocks.locations.resize(2);
    std::memcpy(blocks.locations.data(), loc_bytes.data(), 48);
    if (c.nrecords == 2) {
      blocks.locations[c.record].offset[c.slot] = c.offset;
      blocks.locations[c.record].len[c.slot] = c.len;
    }
    blocks.locations.resize(c.nrecords);
    auto table = storage::OwnedBlockTable::make(std::move(blocks), 3, 4, rt.config());
    // Building the table and the Compact succeeds with damaged locations, so it is the write that
    // has to detect them.
    ASSERT_THAT(table, IsOk());
    auto damaged = Compact::make(std::move(*table), DimDyn{12}, with_block({4}));
    ASSERT_THAT(damaged, IsOk());
    MemoryWriteStream s;
    EXPECT_THAT(write(Array(ArrayStorageAny::make(std::move(*damaged))), s),
                IsError(ErrorKind::InvalidArchive, c.message));
    // An error return may leave bytes in the buffer, so they are flushed before the sink is
    // inspected.
    ASSERT_THAT(s.flush(), IoOk());
    // Magic, file metadata and the array header frame 06 0a 01 0c 12 01 04; no block-table header.
    EXPECT_EQ(s.bytes().size(), 4u + 7 + 7);
  }
}

// ---- failures ----

TEST(ArchiveWriterFailure, StreamFailingInTheMiddleLeavesAZeroSectionRecord) {
  const VecStorage src = random_storage(ScalarKind::U32, {64, 64}, 8);
  MemoryWriteStream whole(32);
  ASSERT_THAT(write(lazy(src), whole, with_block({8, 8})), IsOk());
  const Parsed full = parse(whole.bytes(), 0);
  // Bytes the sink takes before the first frame: the table region is skipped, not written.
  const std::uint64_t before_data = full.sections.data_offset - full.sections.table_length;
  ASSERT_GT(full.sections.data_length, 1000u);
  const Array copy(ArrayStorageAny::make(compacted(src, with_block({8, 8}))));
  for (const bool copying : {false, true}) {
    // The budgets stop the sink after one frame byte, further into the frames, and one byte short
    // of the last.
    for (const std::uint64_t budget : {before_data + 1, before_data + 500, before_data + full.sections.data_length - 1}) {
      SCOPED_TRACE(fmt::format("copy {} budget {}", copying, budget));
      MemoryWriteStream s(32);
      s.fail_after(budget);
      EXPECT_THAT(write(copying ? copy : lazy(src), s, with_block({8, 8})),
                  IsError(ErrorKind::Io, "IO error: injected write failure"));
      const Bytes& b = s.bytes();
      EXPECT_EQ(slice(b, 0, full.record_pos), slice(whole.bytes(), 0, full.record_pos));
      // The record is first written as 32 zero bytes and gets its real values after the data, so
      // an interrupted archive is recognisable by its zero record.
      EXPECT_EQ(slice(b, full.record_pos, 32), Bytes(32));
      // The skipped table region still counts towards the size, as a gap in front of the frame
      // bytes that got through.
      EXPECT_EQ(b.size(), budget + full.sections.table_length);
    }
  }
  // A failure before the record is written: the error, and what got through stays.
  for (const std::uint64_t budget : {0u, 3u, 9u, 40u}) {
    SCOPED_TRACE(budget);
    // Without a buffer each byte goes straight to the sink. Budgets 0 and 3 stop inside the magic,
    // and 9 stops inside the metadata frame, which ends at 11.
    MemoryWriteStream s(0);
    s.fail_after(budget);
    EXPECT_THAT(write(lazy(src), s, with_block({8, 8})), IsError(ErrorKind::Io, "IO error: injected write failure"));
    EXPECT_EQ(s.bytes(), slice(whole.bytes(), 0, budget));
  }
}

TEST(ArchiveWriterFailure, RefusedParamsAfterMagicAndMetadata) {
  MemoryWriteStream s;
  // A one-dimensional block shape for a two-dimensional array is rejected when compressing, after
  // the fixed first 11 bytes but before the array header.
  EXPECT_THAT(write(lazy(random_storage(ScalarKind::F32, {4, 4}, 9)), s, with_block({2})),
              IsError(ErrorKind::InvalidArgument, "ndim does not match block_shape length: expected 2, got 1"));
  ASSERT_THAT(s.flush(), IoOk());
  EXPECT_EQ(s.bytes(), hex({'k', 'o', 'l', '1', 0x06, 0x08, 0x02, 0x10, 0x80, 0x80, 0x18}));
}

// 33 structs around a scalar: one level more than a reader decodes.
TEST(ArchiveWriterFailure, DtypeNestedTooDeepWritesNothing) {
  Dtype d = Dtype::new_scalar(ScalarKind::U8);
  for (int i = 0; i < 33; ++i) {
    // Each pass wraps the previous type as the sole field at offset 0, so the item size stays one
    // byte and only the nesting depth grows.
    auto s = Dtype::new_struct({{"f", 0, d}}, {}, 1, Alignment::checked(1));
    ASSERT_THAT(s, IsOk());
    d = *s;
  }
  MemoryWriteStream s;
  EXPECT_THAT(write(lazy(VecStorage(d, DimDyn{2}, Bytes(2))), s),
              IsError(ErrorKind::InvalidArchive, "recursion limit reached"));
  ASSERT_THAT(s.flush(), IoOk());
  // Not even the magic is written, so the depth is checked before the first byte goes out.
  EXPECT_TRUE(s.bytes().empty());
}

TEST(ArchiveWriterFailure, BlockCountsThatOverflowAreRefusedBeforeWriting) {
  const codec::DecoderCodecConfig config(Dtype::new_scalar(ScalarKind::U8), codec::EncoderParams{});
  // Arguments passed straight to BlockArchiveWriter::start, since no real array could reach these
  // sizes.
  struct Case {
    std::uint64_t nblocks, block_size;
    std::string message;
  };
  const std::vector<Case> cases = {
      // ceil(n / 2) of 2^64 - 1 is 2^63: 24 x that overflows (a wrapped ceil would give 0 records).
      {UINT64_MAX, 1, "block table of 18446744073709551615 blocks of 1 items overflows 64-bit sizes"},
      {std::uint64_t{1} << 63, 2, "block table of 9223372036854775808 blocks of 2 items overflows 64-bit sizes"},
      {1, std::uint64_t{1} << 32, "block_size 4294967296 holds more than 4294967295 items"},
      {1, 0, "block_size must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MemoryWriteStream s;
    // Creating the archive writer already emits the magic and metadata, which are the 11 bytes
    // expected below; start() must fail without adding to them.
    auto w = ArchiveWriter::make(s, v1::kArchiveTypeArrayV1);
    ASSERT_THAT(w, IsOk());
    EXPECT_THAT(BlockArchiveWriter::start(*w, c.nblocks, c.block_size, config),
                IsError(ErrorKind::InvalidArgument, c.message));
    ASSERT_THAT(s.flush(), IoOk());
    EXPECT_EQ(s.bytes().size(), 11u);
  }
}

}  // namespace
}  // namespace kol::archive
