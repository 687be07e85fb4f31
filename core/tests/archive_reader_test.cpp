/*
 * Tests the reading of array archives through in-memory streams, streams of unknown size, file
 * sections and mapped files. A source array is turned into separate archive parts, a test may
 * alter those parts, and assembling them yields the bytes that the readers open; reading the whole
 * array back and comparing raw bytes closes the circle. Damage is applied either to the parts or
 * to the finished bytes, and the resulting error kind and message are checked under strict and
 * minimal validation. Later tests take their archives from the library's own writer, and the last
 * one exercises the buffered and limited readers directly.
 */
#include "kol/archive/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kol/archive/dtype_proto.h"
#include "kol/archive/format.h"
#include "kol/archive/read_stream.h"
#include "kol/archive/schema.h"
#include "kol/archive/write_stream.h"
#include "kol/archive/writer.h"
#include "kol/codec/codec.h"
#include "kol/storage/any.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::archive {
namespace {

using codec::Filter;
using kol::testing::IsError;
using kol::testing::IsOk;
using storage::BlockLocation2;

// Takes ints so that lists can be written without casts; the cast keeps the low eight bits, so
// entries are meant to lie in 0 to 255.
std::vector<std::byte> bytes_of(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

// ---- an archive built byte by byte from the layout, independent of the writer ----

// One array: C-ordered values of `shape`, cut into blocks of `block`.
struct Source {
  Dtype dtype = Dtype::new_scalar(ScalarKind::I32);
  // The extents of the array; block must have as many entries, because the loops below index both
  // by the same dimension. Both are empty for a 0-d array.
  std::vector<std::uint64_t> shape;
  std::vector<std::uint32_t> block;
  // Filters in the order they are given to the encoder and recorded in the table header; the two
  // lists must agree, or a reader would undo the wrong steps.
  std::vector<Filter> filters = {Filter::ByteShuffle};
  // Element bytes without any block padding, so the size is the product of shape times the item
  // size.
  std::vector<std::byte> values;

  // Rounds up in each dimension and multiplies: shape {5, 7} in blocks {2, 3} gives 3 x 3 = 9. A
  // 0-d array gives the empty product, one block, and an extent of 0 gives no blocks. A block
  // extent of 0 would divide by zero.
  std::uint64_t nblocks() const {
    std::uint64_t n = 1;
    for (std::size_t d = 0; d < shape.size(); ++d) n *= (shape[d] + block[d] - 1) / block[d];
    return n;
  }
  // Items of a full block, padding included: {2, 3} gives 6 even for a block cut by the array's
  // edge. With no dimensions the result is 1.
  std::uint64_t block_items() const {
    std::uint64_t z = 1;
    for (auto b : block) z *= b;
    return z;
  }
};

// Fills the values from a seeded generator, so a failure repeats with the same data. The bytes are
// arbitrary bit patterns, floating-point NaNs included, which is why results are compared as bytes
// and not as numbers. The element count is taken from s.shape, since the parameter has been moved
// from by then.
Source make_source(Dtype dtype, std::vector<std::uint64_t> shape, std::vector<std::uint32_t> block,
                   std::vector<Filter> filters = {Filter::ByteShuffle}, std::uint64_t seed = 7) {
  Source s{std::move(dtype), std::move(shape), std::move(block), std::move(filters), {}};
  std::uint64_t n = 1;
  for (auto e : s.shape) n *= e;
  s.values.resize(n * s.dtype.itemsize());
  std::mt19937_64 rng(seed);
  for (auto& b : s.values) b = std::byte(rng() & 0xff);
  return s;
}

// Every part of an archive, as the layout has them; tests damage any of them before assembling.
struct Parts {
  // The metadata carries the archive type, which readers check, and a library version, which they
  // don't.
  v1::FileMetadata meta{v1::kArchiveTypeArrayV1, LIB_VERSION_SEMVER};
  v1::ArrayHeader header;
  v1::BlockTableHeader table_header;
  // Two blocks to a record: block b is in record b / 2, slot b % 2. Offsets count from the start
  // of the data section, not of the archive.
  std::vector<BlockLocation2> locations;
  // The encoded frames, joined without gaps.
  std::vector<std::byte> data;
  // Absolute position of the archive's first byte (the padding depends on it).
  std::uint64_t start = 0;
  // Replaces the section record computed from the parts.
  std::optional<BlockTableSections> sections;
};

// Translates only the two filters these tests use: whatever is not ByteShuffle becomes BitShuffle,
// so a new filter needs its own branch here.
v1::Filter proto_filter(Filter f) {
  v1::Filter out;
  if (f == Filter::ByteShuffle) {
    out.kind = v1::ByteShuffle{};
  } else {
    out.kind = v1::BitShuffle{};
  }
  return out;
}

// Blocks are encoded with their edge padding (0xCD) and stored in reverse block order, so only the
// location table maps a block to its frame.
Parts make_parts(const Source& s) {
  // Works in two stages: the header messages are filled from the source, then the blocks are cut
  // out, padded, encoded and entered in the location table. The section record is left to
  // assemble, which knows the final offsets.
  Parts p;
  p.header.shape = s.shape;
  p.header.block_shape.assign(s.block.begin(), s.block.end());
  const std::uint64_t nblocks = s.nblocks();
  const std::uint64_t z = s.block_items();
  auto dt = dtype_to_proto(s.dtype);
  EXPECT_THAT(dt, IsOk());
  p.table_header.dtype = *dt;
  // Counts padded items, not the array's own: shape {5, 7} in blocks {2, 3} has 35 elements but 9
  // x 6 = 54 items here. Readers compare this number with the padded shape product.
  p.table_header.nitems = nblocks * z;
  p.table_header.block_size = z;
  p.table_header.codec = v1::Codec{v1::Zstd{}};
  for (Filter f : s.filters) p.table_header.filters.push_back(proto_filter(f));
  p.table_header.body_description = v1::Blocks{};

  codec::EncoderParams ep;
  // The encoder gets the same filter list that was written to the header above; its dtype supplies
  // the element layout.
  EXPECT_THAT(ep.set_filters(s.filters), IsOk());
  auto enc = codec::Encoder::make(ep, s.dtype);
  EXPECT_THAT(enc, IsOk());
  const std::size_t isz = s.dtype.itemsize();
  const std::size_t n = s.shape.size();
  std::vector<std::uint64_t> grid(n);
  // Blocks along each dimension, rounded up; for {5, 7} in {2, 3} the grid is {3, 3}. The
  // decomposition of a block number below relies on it.
  for (std::size_t d = 0; d < n; ++d) grid[d] = (s.shape[d] + s.block[d] - 1) / s.block[d];
  // An odd block count leaves the second slot of the last record unused: 9 blocks take 5 records.
  p.locations.resize(storage::block_location_records(nblocks));
  // Both buffers are reused for all blocks. The frame buffer has the encoder's upper bound for a
  // full block, so only the returned length tells how much of it is valid.
  std::vector<std::byte> raw(z * isz), frame(codec::Encoder::encode_bound(raw.size()));
  // Testing before decrementing lets the unsigned counter run from nblocks - 1 down to 0 without
  // wrapping, and skips the loop when there are no blocks.
  for (std::uint64_t b = nblocks; b-- > 0;) {
    std::vector<std::uint64_t> corner(n);
    std::uint64_t rest = b;
    // Peels the block number apart from the last dimension, which varies fastest. Block 5 in a {3,
    // 3} grid gives 5 % 3 = 2 and then 1, so with blocks {2, 3} its corner is row 2, column 6.
    for (std::size_t d = n; d-- > 0;) {
      corner[d] = (rest % grid[d]) * s.block[d];
      rest /= grid[d];
    }
    // Refilled for every block, since the previous block's values would otherwise show up as
    // padding.
    std::fill(raw.begin(), raw.end(), std::byte{0xCD});
    for (std::uint64_t k = 0; k < z; ++k) {
      // k is the C-order index inside the block.
      std::uint64_t r = k, flat = 0, mul = 1;
      bool inside = true;
      // Splits k into coordinates inside the block, again from the last dimension, and builds the
      // element's C-order index in the whole array. For the block at (2, 6) of {5, 7}, k = 3 is
      // row 3, column 6: flat = 6 + 3 * 7 = 27.
      for (std::size_t d = n; d-- > 0;) {
        const std::uint64_t i = corner[d] + r % s.block[d];
        r /= s.block[d];
        // The loop goes on after a coordinate falls outside, so flat may then name another element
        // or none; it is used only when inside is still true.
        if (i >= s.shape[d]) inside = false;
        flat += i * mul;
        mul *= s.shape[d];
      }
      if (inside) std::memcpy(raw.data() + k * isz, s.values.data() + flat * isz, isz);
    }
    auto len = enc->encode(raw, frame);
    EXPECT_THAT(len, IsOk());
    // Block 5 goes to record 2, slot 1. The offset is taken before the frame is appended and so
    // points at its first byte.
    BlockLocation2& rec = p.locations[b / 2];
    rec.offset[b % 2] = p.data.size();
    rec.len[b % 2] = static_cast<std::uint32_t>(*len);
    p.data.insert(p.data.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(*len));
  }
  return p;
}

// Writes a length prefix and then the encoded message; the reader depends on the prefix to know
// where the next message starts.
void append_frame(const auto& msg, std::vector<std::byte>& out) {
  EXPECT_THAT(v1::encode_length_delimited(msg, out), IsOk());
}

// Lays the parts out in file order: magic, three length-prefixed messages, the fixed-size section
// record, padding, location table, data. The parts are not checked against each other, so damaged
// ones go through as they are.
std::vector<std::byte> assemble(const Parts& p) {
  std::vector<std::byte> out(ARCHIVE_MAGIC.begin(), ARCHIVE_MAGIC.end());
  append_frame(p.meta, out);
  append_frame(p.header, out);
  append_frame(p.table_header, out);
  // The record stands before the sections it describes, so its space is reserved now and filled at
  // the end, once the offsets are known.
  const std::size_t record_pos = out.size();
  out.resize(out.size() + BlockTableSections::kEncodedSize);
  while ((p.start + out.size()) % 8 != 0) out.push_back(std::byte{0});
  // Offsets are relative to the archive's first byte, while the padding above aligns the absolute
  // position start + offset. With start 4 and 98 bytes written, two zeros are added and the table
  // begins at offset 100, absolute 104.
  const std::uint64_t table_off = out.size();
  // The records are copied in their in-memory form, so the struct's layout is the layout on disk.
  const auto table = std::as_bytes(std::span(p.locations));
  out.insert(out.end(), table.begin(), table.end());
  const std::uint64_t data_off = out.size();
  out.insert(out.end(), p.data.begin(), p.data.end());
  // An override replaces only the record; the table and the data stay where they were put, so a
  // test can make the record point elsewhere.
  const BlockTableSections sec =
      p.sections.value_or(BlockTableSections{table_off, table.size(), data_off, p.data.size()});
  const auto rec = sec.encode();
  std::memcpy(out.data() + record_pos, rec.data(), rec.size());
  return out;
}

// ---- reading ----

// A source of unknown size, like a Python file object: optionally short reads, and optionally a
// faulty count above the request.
class OpaqueStream final : public ReadStream {
 public:
  // With the defaults it neither shortens reads nor misreports them. A max_read of 0 would look
  // like the end of the input at once.
  explicit OpaqueStream(std::span<const std::byte> bytes, std::size_t max_read = SIZE_MAX, bool overreport = false)
      : mem_(bytes), max_read_(max_read), overreport_(overreport) {}
  Result<std::size_t> read(std::span<std::byte> dst) override {
    // Shrinks the request before passing it on, so a caller gets fewer bytes than it asked for
    // although more are left. Readers must loop until they have enough.
    if (dst.size() > max_read_) dst = dst.first(max_read_);
    KOL_ASSIGN_OR_RETURN(std::size_t n, mem_.read(dst));
    // Zero is left alone, so the end of the input still shows; a read of 30 bytes is reported as
    // 31, one more than the buffer holds.
    return overreport_ && n > 0 ? n + 1 : n;
  }
  Status seek(std::uint64_t pos) override { return mem_.seek(pos); }
  Result<std::uint64_t> position() override { return mem_.position(); }

 private:
  MemoryReadStream mem_;
  std::size_t max_read_;
  bool overreport_;
};

// The stream and its buffer are locals that end with this call, so the returned storage has to own
// its blocks. A len of nullopt means that the archive's length is not known to the reader.
Result<storage::Compact> read_mem(std::span<const std::byte> bytes, std::optional<std::uint64_t> len,
                                  Validation v = Validation::Strict, const storage::ArrayParams& params = {}) {
  MemoryReadStream mem(bytes);
  KOL_ASSIGN_OR_RETURN(BufferedReader buf, BufferedReader::make(mem));
  return storage::ArrayBlockTableStorageBase<storage::OwnedBlocks>::read_from(buf, len, params, v);
}

// Starts at the stream's current position, which a caller may have moved by seeking. The small
// buffer of 64 makes headers and sections span several refills.
Result<storage::Compact> read_opaque(OpaqueStream& stream, std::optional<std::uint64_t> len,
                                     Validation v = Validation::Strict) {
  KOL_ASSIGN_OR_RETURN(BufferedReader buf, BufferedReader::make(stream, 64));
  return storage::ArrayBlockTableStorageBase<storage::OwnedBlocks>::read_from(buf, len, {}, v);
}

// A file in the test's temporary directory, removed with the object.
struct TempFile {
  // One object answers for the file: a copy would remove it when destroyed, while the other object
  // still refers to the path.
  std::string path;
  explicit TempFile(std::span<const std::byte> bytes) {
    // The counter separates files within one process and the process id separates test processes
    // running at the same time in the same directory.
    static int counter = 0;
    path = ::testing::TempDir() + "kol_archive_reader_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// The whole array in C order.
Result<std::vector<std::byte>> read_all(const storage::ArrayStorage& s) {
  // The region covers every dimension from 0 to its extent. A 0-d array gets an empty region and
  // one element; an extent of 0 gives an empty output buffer.
  std::vector<IndexRange> region;
  std::uint64_t n = 1;
  for (auto e : s.shape()) {
    region.push_back({0, e});
    n *= e;
  }
  const std::size_t isz = s.dtype().itemsize();
  std::vector<std::byte> out(n * isz);
  storage::Strides strides;
  strides.resize(s.shape().size(), 0);
  std::size_t stride = isz;
  // Byte strides for C order, computed from the last dimension: shape {5, 7} of 4-byte items gives
  // {28, 4}. The final stride is the total size and is not stored.
  for (std::size_t d = s.shape().size(); d-- > 0;) {
    strides[d] = stride;
    stride *= s.shape()[d];
  }
  storage::StridedBuf dst = storage::StridedBuf::writable(out, strides);
  ReadContext ctx;
  // The destination is passed in, so the values are expected in out and the returned buffer is
  // looked at only for an error.
  if (Result<storage::StridedBuf> read = s.read_data(region, ctx, &dst); !read) {
    return std::unexpected(std::move(read).error());
  }
  return out;
}

// The ASSERT in here returns from this helper only; the calling test continues after a failed
// read.
void expect_array(const storage::ArrayStorage& s, const Source& src) {
  EXPECT_EQ(s.dtype(), src.dtype);
  EXPECT_THAT(s.shape(), ::testing::ElementsAreArray(src.shape));
  // The block shape must survive too, since the location table makes sense only on the grid it was
  // written for.
  EXPECT_THAT(s.spec().block_shape(), ::testing::ElementsAreArray(src.block));
  auto values = read_all(s);
  ASSERT_THAT(values, IsOk());
  // Compared inside EXPECT_TRUE so that a mismatch prints one line and not two long byte vectors.
  EXPECT_TRUE(*values == src.values) << "values differ";
}

// One archive layout for the hand-built test; block needs one entry per dimension of shape, and
// name labels a failure.
struct Shape {
  const char* name;
  ScalarKind kind;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint32_t> block;
  std::vector<Filter> filters;
};

const std::vector<Shape>& shapes() {
  // The cases aim at edges: {5, 7} in {2, 3} cuts blocks in both dimensions, {9} in {2} has 5
  // blocks and so a half-used last record, and {0, 5} has none. A zero extent takes a block extent
  // of 1, since a larger one is refused.
  static const std::vector<Shape> v = {
      {"i32 2-d, edge blocks", ScalarKind::I32, {5, 7}, {2, 3}, {Filter::ByteShuffle}},
      {"f64 3-d, one block per dim", ScalarKind::F64, {3, 4, 2}, {3, 4, 2}, {}},
      {"u8 1-d, odd block count", ScalarKind::U8, {9}, {2}, {Filter::BitShuffle}},
      {"c64 4 filters", ScalarKind::ComplexF64, {4, 3}, {1, 2},
       {Filter::BitShuffle, Filter::ByteShuffle, Filter::ByteShuffle, Filter::BitShuffle}},
      {"0-d", ScalarKind::I16, {}, {}, {Filter::ByteShuffle}},
      {"zero extent", ScalarKind::F32, {0, 5}, {1, 5}, {Filter::ByteShuffle}},
      {"bool 8-d", ScalarKind::Bool, {2, 1, 2, 1, 3, 1, 1, 2}, {1, 1, 2, 1, 2, 1, 1, 1}, {}},
  };
  return v;
}

TEST(ArchiveReader, HandBuiltArchivesReadBackByEveryEntryPoint) {
  for (const Shape& c : shapes()) {
    SCOPED_TRACE(c.name);
    const Source src = make_source(Dtype::new_scalar(c.kind), c.shape, c.block, c.filters);
    const std::vector<std::byte> bytes = assemble(make_parts(src));
    for (Validation v : {Validation::Strict, Validation::Minimal}) {
      SCOPED_TRACE(v == Validation::Strict ? "strict" : "minimal");
      auto mem = read_mem(bytes, bytes.size(), v);
      ASSERT_THAT(mem, IsOk());
      expect_array(*mem, src);
      // The filters are compared in order, as read back from the table's configuration;
      // expect_array does not look at them.
      auto filters = mem->table().config().filters();
      EXPECT_TRUE(std::equal(filters.begin(), filters.end(), c.filters.begin(), c.filters.end()));

      // Three bytes at a time is less than the four-byte magic, so even the first field needs more
      // than one read.
      OpaqueStream opaque(bytes, 3);
      auto unknown_len = read_opaque(opaque, std::nullopt, v);
      ASSERT_THAT(unknown_len, IsOk());
      expect_array(*unknown_len, src);

      const TempFile file(bytes);
      auto section = array::Array::read_from_file_section(file.path, 0, bytes.size(), {}, v);
      ASSERT_THAT(section, IsOk());
      expect_array(section->storage(), src);
      auto mapped = array::Array::read_from_file_mmap(file.path, 0, bytes.size(), {}, v);
      ASSERT_THAT(mapped, IsOk());
      expect_array(mapped->storage(), src);
    }
  }
}

TEST(ArchiveReader, OpensAnArchiveInsideAFileByOffsetAndLength) {
  const Source src = make_source(Dtype::new_scalar(ScalarKind::U16), {6, 5}, {4, 2});
  Parts parts = make_parts(src);
  // Tells assemble where the archive will lie, so that its padding aligns the table within the
  // file. It must equal the number of filler bytes put in front.
  parts.start = 1000;
  const std::vector<std::byte> archive = assemble(parts);
  std::vector<std::byte> file_bytes(1000, std::byte{0x55});
  file_bytes.insert(file_bytes.end(), archive.begin(), archive.end());
  file_bytes.insert(file_bytes.end(), 17, std::byte{0x66});  // whatever follows is never read
  const TempFile file(file_bytes);
  for (Validation v : {Validation::Strict, Validation::Minimal}) {
    auto section = array::Array::read_from_file_section(file.path, 1000, archive.size(), {}, v);
    ASSERT_THAT(section, IsOk());
    expect_array(section->storage(), src);
    auto mapped = array::Array::read_from_file_mmap(file.path, 1000, archive.size(), {}, v);
    ASSERT_THAT(mapped, IsOk());
    expect_array(mapped->storage(), src);
  }
  // Three bytes cannot hold the four-byte magic. The given length alone decides this, although the
  // file itself has more bytes at that offset.
  EXPECT_THAT(array::Array::read_from_file_section(file.path, 1000, 3, {}, Validation::Strict),
              IsError(ErrorKind::InvalidArchive, "kol file too short: length=3"));
  EXPECT_THAT(array::Array::read_from_file_mmap(file.path, 1000, 3, {}, Validation::Strict),
              IsError(ErrorKind::InvalidArchive, "kol file too short: length=3"));
}

// A table written for absolute start 0 copied to position 4 leaves its table off the 8-byte grid:
// the mapped reader refuses it, the in-memory reader does not care.
TEST(ArchiveReader, MappedReaderNeedsAnAlignedTable) {
  const Source src = make_source(Dtype::new_scalar(ScalarKind::I64), {3, 3}, {2, 2});
  const std::vector<std::byte> archive = assemble(make_parts(src));
  // The archive's table offset is a multiple of 8, so four bytes in front put the table at a
  // position that leaves 4 when divided by 8.
  std::vector<std::byte> shifted(4, std::byte{0});
  shifted.insert(shifted.end(), archive.begin(), archive.end());
  const TempFile file(shifted);
  EXPECT_THAT(array::Array::read_from_file_mmap(file.path, 4, archive.size(), {}, Validation::Strict),
              IsError(ErrorKind::InvalidArchive, "data section offset is not properly aligned"));
  auto mem = array::Array::read_from_file_section(file.path, 4, archive.size(), {}, Validation::Strict);
  ASSERT_THAT(mem, IsOk());
  expect_array(mem->storage(), src);
}

// Params that leave dims free, or ask for another block shape, cannot move the storage's block
// grid away from the archive's table.
TEST(ArchiveReader, BlockShapeIsTheArchivesWhateverTheParams) {
  const Source src = make_source(Dtype::new_scalar(ScalarKind::F32), {40, 64}, {8, 16});
  const std::vector<std::byte> bytes = assemble(make_parts(src));
  // Case 0 keeps the default params, case 1 asks for blocks of {1, 1} with both dimensions free,
  // and case 2 frees the dimensions without naming a shape and also sets a read size. All must end
  // with the archive's {8, 16}.
  std::vector<storage::ArrayParams> cases(3);
  const std::uint32_t other[] = {1, 1};
  const bool free_dims[] = {false, false};
  ASSERT_THAT(cases[1].set_block_shape(other), IsOk());
  ASSERT_THAT(cases[1].set_block_shape_fixed_dims(free_dims), IsOk());
  ASSERT_THAT(cases[2].set_block_shape_fixed_dims(free_dims), IsOk());
  cases[2].set_read_size(4096, 8192);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto mem = read_mem(bytes, bytes.size(), Validation::Strict, cases[i]);
    ASSERT_THAT(mem, IsOk());
    expect_array(*mem, src);
  }
  auto mem = read_mem(bytes, bytes.size(), Validation::Strict, cases[2]);
  ASSERT_THAT(mem, IsOk());
  EXPECT_EQ(mem->spec().read_size(), (storage::ReadSize{4096, 8192}));  // the other fields stay
}

// Fields no reader looks at: the library version of the metadata, and slot 1 of the last location
// record when the block count is odd (strict validation included).
TEST(ArchiveReader, UnusedFieldsAreNotLookedAt) {
  const Source src = make_source(Dtype::new_scalar(ScalarKind::I8), {5}, {2});  // 3 blocks, 2 records
  Parts parts = make_parts(src);
  parts.meta.lib_version_semver = 0;
  // Block 3 would use this slot but does not exist. The extreme values would fail the bounds check
  // of strict validation if the slot were taken into account.
  parts.locations[1].offset[1] = UINT64_MAX;
  parts.locations[1].len[1] = UINT32_MAX;
  const std::vector<std::byte> bytes = assemble(parts);
  auto mem = read_mem(bytes, bytes.size(), Validation::Strict);
  ASSERT_THAT(mem, IsOk());
  expect_array(*mem, src);
}

// ---- damaged archives ----

struct Damage {
  // One way to spoil a good archive and the error it must cause. A function left empty is skipped,
  // and the two kinds may be combined.
  const char* name;
  std::function<void(Parts&)> parts;                      // applied before assembling
  std::function<void(std::vector<std::byte>&)> bytes;     // applied after
  ErrorKind kind;
  std::string message;  // empty: the schema decoder's error, "IO error: failed to decode Protobuf ..."
  bool strict_only = false;  // minimal validation opens the archive
};

// A filter message with no kind chosen, which encodes without trouble and has to be refused by the
// reader.
v1::Filter no_member_filter() { return v1::Filter{}; }

// Base-128 encoding, low seven bits first, with the high bit set on each byte that has a
// successor: 300 becomes 0xAC 0x02. A value of 0 still yields one byte.
std::vector<std::byte> varint(std::uint64_t v) {
  std::vector<std::byte> out;
  while (v >= 0x80) {
    out.push_back(static_cast<std::byte>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::byte>(v));
  return out;
}

// Bytes [0, 4 + n) of an archive: the magic and what follows it replaced by `tail`.
std::function<void(std::vector<std::byte>&)> after_magic(std::vector<std::byte> tail) {
  // The tail is captured by value because the returned function runs long after the argument is
  // gone. Cutting to four bytes keeps the valid magic, so the failure comes from what follows it.
  return [tail](std::vector<std::byte>& b) {
    b.resize(4);
    b.insert(b.end(), tail.begin(), tail.end());
  };
}

// The frame length includes its own length prefix, and the 4 is the magic in front. Cutting here
// leaves the metadata whole and removes everything after it.
std::size_t meta_frame_end(const Parts& p) {
  std::vector<std::byte> f;
  EXPECT_THAT(v1::encode_length_delimited(p.meta, f), IsOk());
  return 4 + f.size();
}

// The position of the section record: the magic and the three frames before it.
std::size_t record_position(const Parts& p) {
  // Repeats the first steps of assemble and must stay in step with it; the position depends on the
  // encoded size of the messages, so it holds only for the parts passed in.
  std::vector<std::byte> head(ARCHIVE_MAGIC.begin(), ARCHIVE_MAGIC.end());
  append_frame(p.meta, head);
  append_frame(p.header, head);
  append_frame(p.table_header, head);
  return head.size();
}

TEST(ArchiveReader, DamagedArchivesFailWithTheirMessages) {
  const Source src = make_source(Dtype::new_scalar(ScalarKind::I32), {5, 7}, {2, 3});  // 3 x 3 blocks of 6
  const Parts good = make_parts(src);
  const std::size_t meta_end = meta_frame_end(good);
  const std::size_t record_pos = record_position(good);
  const auto kInvalid = ErrorKind::InvalidArchive;
  const auto kIo = ErrorKind::Io;
  // The reader reports the first check that fails, so a case may have to adjust other fields to
  // reach its own. With nitems 48 and block size 6 there are 8 blocks, hence the cut to 4 records;
  // with 5 records the record count would be reported instead.
  std::vector<Damage> cases = {
      {"empty", {}, [](auto& b) { b.clear(); }, kIo, "IO error: failed to fill whole buffer"},
      {"short magic", {}, [](auto& b) { b.resize(3); }, kIo, "IO error: failed to fill whole buffer"},
      {"zip header", {}, [](auto& b) { b[0] = std::byte{80}; b[1] = std::byte{75}; b[2] = std::byte{3}; b[3] = std::byte{4}; },
       kInvalid, "invalid kol file: invalid header magic [80, 75, 3, 4]"},
      {"block table archive", [](Parts& p) { p.meta.archive_type = 1; }, {}, kInvalid,
       "unexpected kol file type: expected ArrayV1, actual Ok(BlockTable)"},
      {"unknown archive type", [](Parts& p) { p.meta.archive_type = 7; }, {}, kInvalid,
       "unexpected kol file type: expected ArrayV1, actual Err(UnknownEnumValue(7))"},
      {"negative archive type", [](Parts& p) { p.meta.archive_type = -3; }, {}, kInvalid,
       "unexpected kol file type: expected ArrayV1, actual Err(UnknownEnumValue(-3))"},
      {"empty metadata frame", {}, after_magic(bytes_of({0})), kInvalid,
       "unexpected kol file type: expected ArrayV1, actual Ok(Unspecified)"},
      {"no message after magic", {}, after_magic({}), kIo, "IO error: unexpected end of file while reading message"},
      {"cut length prefix", {}, after_magic(bytes_of({0x80})), kIo, "IO error: unexpected end of file"},
      {"length prefix of 11 bytes", {},
       after_magic(bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})), kIo,
       "IO error: invalid message length prefix: longer than 10 bytes"},
      {"length prefix past 64 bits", {},
       after_magic(bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02})), kIo,
       "IO error: invalid message length prefix: beyond 64 bits"},
      {"message longer than the archive", {}, after_magic(varint(std::uint64_t{1} << 62)), kIo,
       "IO error: failed to fill whole buffer"},
      {"cut metadata body", {}, [](auto& b) { b.resize(6); }, kIo, "IO error: failed to fill whole buffer"},
      {"undecodable array header", {},
       [meta_end](auto& b) {
         // The metadata stays intact, so reading gets as far as the array header and fails there.
         b.resize(meta_end);
         const auto junk = bytes_of({2, 0x0a, 0x05});  // packed shape of 5 bytes in a 2-byte body
         b.insert(b.end(), junk.begin(), junk.end());
       },
       kIo, ""},  // the decoder's own text, passed on as it is
      {"nine dims", [](Parts& p) { p.header.shape.assign(9, 1); p.header.block_shape.assign(9, 1); }, {},
       ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
      {"block ndim", [](Parts& p) { p.header.block_shape = {2}; }, {}, kInvalid,
       "array block_shape has different ndim 1 than shape 2"},
      {"block extent above extent", [](Parts& p) { p.header.shape = {4}; p.header.block_shape = {5}; }, {}, kInvalid,
       "invalid block shape [5] for array shape [4]"},
      {"block extent 0", [](Parts& p) { p.header.block_shape = {0, 3}; }, {}, kInvalid,
       "invalid block shape [0, 3] for array shape [5, 7]"},
      {"block extent 2 for extent 0", [](Parts& p) { p.header.shape = {2, 0}; p.header.block_shape = {2, 2}; }, {},
       kInvalid, "invalid block shape [2, 2] for array shape [2, 0]"},
      // Truncated to 32 bits the extent would be 1 and pass.
      {"block extent of 2^32 + 1",
       [](Parts& p) { p.header.shape = {std::uint64_t{1} << 33}; p.header.block_shape = {(std::uint64_t{1} << 32) + 1}; },
       {}, kInvalid, "invalid block shape [4294967297] for array shape [8589934592]"},
      {"padded items overflow",
       [](Parts& p) { p.header.shape = {std::uint64_t{1} << 63, 3}; p.header.block_shape = {1, 1}; }, {}, kInvalid,
       "array shape [9223372036854775808, 3] with block shape [1, 1] has too many items"},
      {"padding overflows one dim",
       [](Parts& p) { p.header.shape = {UINT64_MAX}; p.header.block_shape = {2}; }, {}, kInvalid,
       "array shape [18446744073709551615] with block shape [2] has too many items"},
      {"block items overflow",
       [](Parts& p) { p.header.shape = {1 << 20, 1 << 20}; p.header.block_shape = {1 << 16, 1 << 16}; }, {}, kInvalid,
       "block shape [65536, 65536] has too many items for a block"},
      {"no codec", [](Parts& p) { p.table_header.codec.reset(); }, {}, kInvalid, "unknown or missing codec in header"},
      {"empty codec", [](Parts& p) { p.table_header.codec = v1::Codec{}; }, {}, kInvalid,
       "unknown or missing codec in header"},
      {"five filters", [](Parts& p) { p.table_header.filters.resize(5, proto_filter(Filter::ByteShuffle)); }, {},
       kInvalid, "too many filters in header"},
      {"filter without member", [](Parts& p) { p.table_header.filters.push_back(no_member_filter()); }, {}, kInvalid,
       "unknown filter in header"},
      {"no body description", [](Parts& p) { p.table_header.body_description = std::monostate{}; }, {}, kInvalid,
       "missing or unknown body description in header"},
      {"cut section record", {}, [record_pos](auto& b) { b.resize(record_pos + 10); }, kIo,
       "IO error: failed to fill whole buffer"},
      {"table past the archive", [](Parts& p) { p.sections = BlockTableSections{64, 24 << 16, 64, 0}; }, {}, kInvalid,
       "section is out of archive bounds"},
      // Nothing of it is read, yet it lies past the end: refused also by a source of unknown size.
      {"empty data section at 2^40",
       [](Parts& p) { p.sections = BlockTableSections{64, 0, std::uint64_t{1} << 40, 0}; }, {}, kInvalid,
       "section is out of archive bounds"},
      {"table offset + length wraps",
       [](Parts& p) { p.sections = BlockTableSections{64, UINT64_MAX - 63, 64, 0}; }, {}, kInvalid,
       "section is out of archive bounds"},
      {"data offset at 2^63", [](Parts& p) { p.sections = BlockTableSections{64, 0, std::uint64_t{1} << 63, 0}; }, {},
       kInvalid, "section is out of archive bounds"},
      {"table not whole records", [](Parts& p) { p.sections = BlockTableSections{64, 25, 64, 0}; }, {}, kInvalid,
       "section size is not a multiple of item size"},
      {"block_size 0", [](Parts& p) { p.table_header.block_size = 0; }, {}, kInvalid, "block_size must be > 0"},
      {"nitems not a multiple", [](Parts& p) { p.table_header.nitems = 10; p.table_header.block_size = 3; }, {},
       kInvalid, "nitems 10 is not a multiple of block_size 3"},
      {"5 blocks in 2 records",
       [](Parts& p) { p.table_header.nitems = 30; p.locations.resize(2); }, {}, kInvalid,
       "block locations length 2 does not match expected 3 for 5 blocks"},
      // ceil(nblocks / 2) must not wrap to 0, nor 24 x that many records to an empty table.
      {"2^64 - 1 blocks, no records",
       [](Parts& p) { p.table_header.nitems = UINT64_MAX; p.table_header.block_size = 1; p.locations.clear(); }, {},
       kInvalid, "block locations length 0 does not match expected 9223372036854775808 for 18446744073709551615 blocks"},
      {"table of the wrong block count", [](Parts& p) { p.locations.push_back({}); }, {}, kInvalid,
       "block locations length 6 does not match expected 5 for 9 blocks"},
      {"location one byte past the data",
       [](Parts& p) { p.locations[1].len[1] = static_cast<std::uint32_t>(p.data.size() - p.locations[1].offset[1] + 1); },
       {}, kInvalid, "invalid block location: an (offset, len) pair is out of bounds", true},
      {"offset past the data", [](Parts& p) { p.locations[4].offset[0] = p.data.size() + 1; p.locations[4].len[0] = 0; },
       {}, kInvalid, "invalid block location: an (offset, len) pair is out of bounds", true},
      {"missing dtype", [](Parts& p) { p.table_header.dtype.reset(); }, {}, kInvalid, "missing dtype in header"},
      {"block size not the block shape's",
       [](Parts& p) { p.table_header.block_size = 9; p.table_header.nitems = 81; }, {}, kInvalid,
       "array blocks have block size 9 that does not match expected 6 from block shape [2, 3]"},
      {"block size of 2^32 + 6",
       [](Parts& p) {
         // Cut to 32 bits this is 6, the very size the block shape asks for, so a comparison in 32
         // bits would accept it.
         p.table_header.block_size = (std::uint64_t{1} << 32) + 6;
         // Equal to the block size, which makes exactly one block; with the single record kept
         // below, the divisibility and record count checks pass and the block size comparison is
         // reached.
         p.table_header.nitems = p.table_header.block_size;
         p.locations.resize(1);
       },
       {}, kInvalid, "array blocks have block size 4294967302 that does not match expected 6 from block shape [2, 3]"},
      {"nitems not the shape's", [](Parts& p) { p.table_header.nitems = 48; p.locations.resize(4); }, {}, kInvalid,
       "array blocks nitems 48 does not match shape product 54"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    // A fresh copy, so that one case's damage does not leak into the next.
    Parts p = good;
    if (d.parts) d.parts(p);
    std::vector<std::byte> bytes = assemble(p);
    // Runs on the assembled bytes, after any change to the parts; the positions captured by the
    // byte functions come from the good parts and hold only while the parts are left unchanged.
    if (d.bytes) d.bytes(bytes);
    const TempFile file(bytes);
    for (Validation v : {Validation::Strict, Validation::Minimal}) {
      SCOPED_TRACE(v == Validation::Strict ? "strict" : "minimal");
      // A strict-only damage is still expected to open under minimal validation, and to fail later
      // when the block is used.
      const bool fails = v == Validation::Strict || !d.strict_only;
      // Index 0 is an in-memory source without a given length, 1 the same with its length, 2 a
      // source of unknown size with short reads. The loop below depends on this order.
      std::vector<Result<storage::Compact>> results;
      results.push_back(read_mem(bytes, std::nullopt, v));
      results.push_back(read_mem(bytes, bytes.size(), v));
      OpaqueStream opaque(bytes, 5);
      results.push_back(read_opaque(opaque, std::nullopt, v));
      for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        auto& r = results[i];
        // With the file's length given, the shortest files fail on their length.
        if (i == 1 && bytes.size() < 4) {
          // The length is checked before the magic is read, so this message replaces the case's
          // own. Without a given length the same bytes fail as an I/O error while the magic is
          // being read.
          EXPECT_THAT(r, IsError(kInvalid, fmt::format("kol file too short: length={}", bytes.size())));
          continue;
        }
        if (!fails) {
          ASSERT_THAT(r, IsOk());
          // The damage shows when the bad block is read, or copied into a new archive.
          auto all = read_all(*r);
          ASSERT_FALSE(all.has_value());
          EXPECT_EQ(all.error().kind(), kInvalid) << all.error().debug();
          // Moves the storage out of the result, so this must come after the full read above and r
          // must not be used again.
          const array::Array copied(storage::ArrayStorageAny::make(std::move(*r)));
          MemoryWriteStream out;
          ReadContext ctx;
          // Writing has to go through the same bad location, so it must report an error and not
          // produce an archive with a broken block.
          auto written = copied.write_to_with(out, {}, ctx);
          ASSERT_FALSE(written.has_value());
          EXPECT_EQ(written.error().kind(), kInvalid) << written.error().debug();
          continue;
        }
        if (d.message.empty()) {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().kind(), d.kind);
          // Only the start of the message is fixed here, because the rest is the decoder's own
          // text.
          EXPECT_THAT(std::string(r.error().message()), ::testing::StartsWith("IO error: failed to decode Protobuf"));
        } else {
          EXPECT_THAT(r, IsError(d.kind, d.message));
        }
      }
      // The path entry points, given the file's length.
      auto section = array::Array::read_from_file_section(file.path, 0, bytes.size(), {}, v);
      auto mapped = array::Array::read_from_file_mmap(file.path, 0, bytes.size(), {}, v);
      // Both entry points have the same result type and are held to the same expectations, through
      // pointers so that nothing is copied or moved.
      for (auto* r : {&section, &mapped}) {
        if (bytes.size() < 4) {
          EXPECT_THAT(*r, IsError(kInvalid, fmt::format("kol file too short: length={}", bytes.size())));
        } else if (!fails) {
          ASSERT_THAT(*r, IsOk());
          // The location is out of bounds in a mapped file as well, so reading must return an
          // error and not touch bytes beyond the data section.
          EXPECT_FALSE(read_all((*r)->storage()).has_value());
        } else if (d.message.empty()) {
          ASSERT_FALSE(r->has_value());
          EXPECT_EQ(r->error().kind(), d.kind);
        } else {
          EXPECT_THAT(*r, IsError(d.kind, d.message));
        }
      }
    }
  }
}

// A caller's length past the end of the file: the archive ends with the file, so sections running
// past it are out of bounds, refused before anything is allocated for them, by every reader.
TEST(ArchiveReader, SectionsPastTheEndOfTheFile) {
  const Source src = make_source(Dtype::new_scalar(ScalarKind::U32), {64, 64}, {16, 16});
  const std::vector<std::byte> bytes = assemble(make_parts(src));
  // The data section comes last, so dropping ten bytes shortens only that; the headers, the
  // section record and the table stay whole.
  std::vector<std::byte> cut(bytes.begin(), bytes.end() - 10);
  const TempFile file(cut);
  // The first length overstates the file by just ten bytes, the second by far more than could be
  // allocated. Minimal validation is used, so the bounds of the sections are shown to be checked
  // there too.
  for (std::uint64_t len : {std::uint64_t{bytes.size()}, std::uint64_t{1} << 62}) {
    SCOPED_TRACE(len);
    EXPECT_THAT(array::Array::read_from_file_section(file.path, 0, len, {}, Validation::Minimal),
                IsError(ErrorKind::InvalidArchive, "section is out of archive bounds"));
    EXPECT_THAT(array::Array::read_from_file_mmap(file.path, 0, len, {}, Validation::Minimal),
                IsError(ErrorKind::InvalidArchive, "section is out of archive bounds"));
    // The source cannot tell its size, so the reader has to find out that the end lies before the
    // claimed sections.
    OpaqueStream opaque(cut);
    EXPECT_THAT(read_opaque(opaque, len, Validation::Minimal),
                IsError(ErrorKind::InvalidArchive, "section is out of archive bounds"));
  }
  // A section record claiming a data section of 2^62 bytes, the length unknown: refused without
  // allocating for it, whether the source's size is known or not.
  Parts p = make_parts(src);
  const std::vector<std::byte> plain = assemble(p);
  // The record is decoded from a correctly assembled archive to get the true offsets; the span
  // runs on to the end of the archive, and the record is at its front.
  const BlockTableSections real = BlockTableSections::decode(std::span(plain).subspan(record_position(p)));
  // Only the data length changes. The record has a fixed size, so the second assembly puts the
  // table and the data at the same offsets and the other three values remain true.
  p.sections = BlockTableSections{real.table_offset, real.table_length, real.data_offset, std::uint64_t{1} << 62};
  const std::vector<std::byte> huge = assemble(p);
  EXPECT_THAT(read_mem(huge, std::nullopt), IsError(ErrorKind::InvalidArchive, "section is out of archive bounds"));
  OpaqueStream opaque(huge);
  EXPECT_THAT(read_opaque(opaque, std::nullopt),
              IsError(ErrorKind::InvalidArchive, "section is out of archive bounds"));
}

TEST(ArchiveReader, EmptyFileIsRefused) {
  const TempFile file(std::vector<std::byte>{});
  EXPECT_THAT(array::Array::read_from_file_section(file.path, 0, 0, {}, Validation::Strict),
              IsError(ErrorKind::InvalidArchive, "kol file too short: length=0"));
  EXPECT_THAT(array::Array::read_from_file_mmap(file.path, 0, 0, {}, Validation::Strict),
              IsError(ErrorKind::InvalidArchive, "kol file too short: length=0"));
  // A length of 100 passes the length check, so the attempt to read from the empty file fails
  // instead, as an I/O error.
  EXPECT_THAT(array::Array::read_from_file_mmap(file.path, 0, 100, {}, Validation::Strict),
              IsError(ErrorKind::Io, "IO error: failed to fill whole buffer"));
  auto missing = array::Array::read_from_file_section(file.path + ".missing", 0, 100, {}, Validation::Strict);
  EXPECT_THAT(missing, IsError(ErrorKind::Io, "IO error: No such file or directory"));
}

// ---- round trips through the writer ----

array::Array vec_array(const Source& s) {
  // Wraps the plain values as a storage that has no archive behind it, to feed the writer. The
  // source's block shape and filters are not passed on here; the block shape goes in through
  // params_for, and the filters are not used.
  return array::Array(storage::ArrayStorageAny::make(kol::testing::VecStorage(s.dtype, DimDyn(s.shape), s.values)));
}

storage::ArrayParams params_for(const Source& s) {
  storage::ArrayParams p;
  // A 0-d source has no block extents to ask for, so its params stay at their defaults.
  if (!s.block.empty()) {
    EXPECT_THAT(p.set_block_shape(s.block), IsOk());
  }
  return p;
}

// Reads the archive at [offset, offset + len) of `file` both ways and checks it against `src`.
void expect_file_archive(const std::string& path, std::uint64_t offset, std::uint64_t len, const Source& src) {
  // Strict and minimal validation must agree on a good archive. A failed ASSERT ends this helper
  // but not the test that called it.
  for (Validation v : {Validation::Strict, Validation::Minimal}) {
    auto section = array::Array::read_from_file_section(path, offset, len, {}, v);
    ASSERT_THAT(section, IsOk());
    expect_array(section->storage(), src);
    auto mapped = array::Array::read_from_file_mmap(path, offset, len, {}, v);
    ASSERT_THAT(mapped, IsOk());
    expect_array(mapped->storage(), src);
  }
}

TEST(ArchiveReaderRoundTrip, EveryElementTypeInMemoryAndMapped) {
  const ScalarKind kinds[] = {ScalarKind::I8,  ScalarKind::I16,        ScalarKind::I32,        ScalarKind::I64,
                              ScalarKind::U8,  ScalarKind::U16,        ScalarKind::U32,        ScalarKind::U64,
                              ScalarKind::F16, ScalarKind::F32,        ScalarKind::F64,        ScalarKind::ComplexF32,
                              ScalarKind::ComplexF64, ScalarKind::Bool};
  for (ScalarKind kind : kinds) {
    const Dtype dtype = Dtype::new_scalar(kind);
    SCOPED_TRACE(dtype.display());
    // The seed differs with the kind, so each type gets its own bytes. Shape {7, 5} in {3, 2}
    // leaves cut blocks in both dimensions.
    Source src = make_source(dtype, {7, 5}, {3, 2}, {Filter::ByteShuffle}, static_cast<std::uint64_t>(kind) + 1);
    // Keeps the lowest bit, so that the random bytes become the Bool values 0 and 1 before they
    // are given to the writer.
    if (kind == ScalarKind::Bool) {
      for (auto& b : src.values) b &= std::byte{1};
    }
    MemoryWriteStream out;
    ReadContext ctx;
    ASSERT_THAT(vec_array(src).write_to_with(out, params_for(src), ctx), IsOk());
    const std::vector<std::byte> bytes = out.bytes();
    auto mem = read_mem(bytes, bytes.size());
    ASSERT_THAT(mem, IsOk());
    expect_array(*mem, src);
    const TempFile file(bytes);
    expect_file_archive(file.path, 0, bytes.size(), src);
  }
}

// 0-d and empty arrays; then an archive copied from a read one (the writer's copy path).
TEST(ArchiveReaderRoundTrip, ZeroDimsZeroExtentsAndCopies) {
  // No dimensions, a zero extent in first and in last place, and {33} in blocks of 4: 9 blocks
  // with one element in the last, and a last record used by half.
  const std::vector<Source> sources = {
      make_source(Dtype::new_scalar(ScalarKind::F64), {}, {}),
      make_source(Dtype::new_scalar(ScalarKind::I32), {0, 5}, {1, 5}),
      make_source(Dtype::new_scalar(ScalarKind::U8), {4, 0}, {2, 1}),
      make_source(Dtype::new_scalar(ScalarKind::I16), {33}, {4}),
  };
  for (const Source& src : sources) {
    SCOPED_TRACE(src.shape.size());
    MemoryWriteStream out;
    ReadContext ctx;
    ASSERT_THAT(vec_array(src).write_to_with(out, params_for(src), ctx), IsOk());
    const std::vector<std::byte> bytes = out.bytes();
    // Declared before the mapping, so it is destroyed after it and the file is not removed while
    // the mapped array is in use.
    const TempFile file(bytes);
    expect_file_archive(file.path, 0, bytes.size(), src);

    auto mapped = array::Array::read_from_file_mmap(file.path, 0, bytes.size(), {}, Validation::Strict);
    ASSERT_THAT(mapped, IsOk());
    MemoryWriteStream copy;
    // The params are left at their defaults, yet the copy is then checked against the source's
    // block shape: it must be taken over from the archive being copied.
    ASSERT_THAT(mapped->write_to_with(copy, {}, ctx), IsOk());
    auto again = read_mem(copy.bytes(), copy.bytes().size());
    ASSERT_THAT(again, IsOk());
    expect_array(*again, src);
  }
}

// Two archives after 3 unrelated bytes: each opens by its (offset, length), mapped too, since the
// writer aligns the tables on absolute positions.
TEST(ArchiveReaderRoundTrip, TwoArchivesBackToBackAfterThreeBytes) {
  const Source a = make_source(Dtype::new_scalar(ScalarKind::F32), {10, 9}, {4, 4});
  const Source b = make_source(Dtype::new_scalar(ScalarKind::U64), {5}, {2}, {Filter::BitShuffle});
  // The stream starts out holding three bytes, so the first archive begins at absolute position 3
  // and the writer has to reckon with that when it pads.
  MemoryWriteStream out(MemoryWriteStream::kDefaultBufferSize, std::vector<std::byte>(3, std::byte{0x77}));
  ReadContext ctx;
  ASSERT_THAT(vec_array(a).write_to_with(out, params_for(a), ctx), IsOk());
  // The first archive ends where the second begins, so this one position serves as both a length
  // and an offset below.
  const std::uint64_t end_a = out.bytes().size();
  ASSERT_THAT(vec_array(b).write_to_with(out, params_for(b), ctx), IsOk());
  const std::uint64_t end_b = out.bytes().size();
  const TempFile file(out.bytes());
  expect_file_archive(file.path, 3, end_a - 3, a);
  expect_file_archive(file.path, end_a, end_b - end_a, b);
  // Without a length of its own the first archive is read up to the end of the file; its
  // sections still lie inside.
  expect_file_archive(file.path, 3, end_b - 3, a);
  // The in-memory reader over an unknown-length stream positioned at the second archive.
  OpaqueStream opaque(out.bytes(), 11);
  // The reader is given no offset; it takes the stream's current position as the archive's start,
  // and the sections must be resolved from there and not from the stream's beginning.
  ASSERT_THAT(opaque.seek(end_a), IsOk());
  auto second = read_opaque(opaque, std::nullopt);
  ASSERT_THAT(second, IsOk());
  expect_array(*second, b);
}

// ---- the streams ----

TEST(ArchiveReaderStreams, BufferedAndLimitedReads) {
  std::vector<std::byte> bytes(100);
  // Each byte equals its index, so a value read tells at once which position it came from.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i);
  OpaqueStream inner(bytes, 7);
  // The limited reader below starts here, so its position p is byte 10 + p of the source, and its
  // 50 bytes are 10 to 59.
  ASSERT_THAT(inner.seek(10), IsOk());
  auto buf = BufferedReader::make(inner, 16);
  ASSERT_THAT(buf, IsOk());
  // It is stacked on the buffered reader, whose source returns at most 7 bytes at a time; the
  // 30-byte read below therefore needs several reads.
  auto lim = LimitedReader::make(*buf, 50);
  ASSERT_THAT(lim, IsOk());
  std::vector<std::byte> out(30);
  ASSERT_THAT(lim->read_exact(out), IsOk());
  EXPECT_EQ(out[0], std::byte{10});
  EXPECT_EQ(out[29], std::byte{39});
  // Backward inside the buffer and forward past it.
  ASSERT_THAT(lim->seek(25), IsOk());
  std::byte b;
  ASSERT_THAT(lim->read_exact(std::span(&b, 1)), IsOk());
  // Position 25 of the limited reader is byte 10 + 25 = 35.
  EXPECT_EQ(b, std::byte{35});
  ASSERT_THAT(lim->seek(45), IsOk());
  // The limit of 50 less position 45; the source has more bytes, but they don't count.
  EXPECT_EQ(lim->remaining(), 5u);
  // Six bytes are asked for and five are left. The call fails, but the five have been delivered:
  // out[4] is byte 10 + 49 = 59, and the position stands at the limit, 50.
  EXPECT_THAT(lim->read_exact(std::span(out).first(6)), IsError(ErrorKind::Io, "IO error: failed to fill whole buffer"));
  EXPECT_EQ(out[4], std::byte{59});
  EXPECT_EQ(*lim->position(), 50u);
  // A source reporting more bytes than asked for is refused, not trusted.
  OpaqueStream liar(bytes, SIZE_MAX, true);
  auto buf2 = BufferedReader::make(liar, 16);
  ASSERT_THAT(buf2, IsOk());
  // Asks for 30 bytes, more than the buffer of 16. The expected message shows that the source sees
  // the full request of 30 and answers with 31.
  auto r = buf2->read_exact(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_THAT(std::string(r.error().message()), ::testing::HasSubstr("reported 31 bytes for a buffer of 30"));
  OpaqueStream liar2(bytes, SIZE_MAX, true);
  auto r2 = read_opaque(liar2, std::nullopt);
  ASSERT_FALSE(r2.has_value());
  // The bytes 0, 1, 2, 3 are no valid magic, which would give InvalidArchive. An I/O error shows
  // that the false count is refused before the content is judged.
  EXPECT_EQ(r2.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace kol::archive
