/*
 * Checks that tables of compressed i32 blocks give back the raw bytes that went in, however the
 * table came about. Helpers make predictable block contents, encode them into frames and pass
 * these to a builder, which is then turned into a table; a read finds the frame through the
 * location records and decodes it into the caller's buffer. The growing byte section that holds
 * frames is also tested by itself. Other tests put tables together by hand, with damaged
 * locations, as a borrowed view, or over a mapped file.
 */
#include "kol/storage/block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_util.h"

namespace kol::storage {
namespace {

using codec::DecoderCodecConfig;
using codec::Encoder;
using codec::EncoderParams;
using kol::testing::IsError;
using kol::testing::IsOk;

const Dtype kI32 = Dtype::new_scalar(ScalarKind::I32);

// Block `b` of a table of i32 blocks: values b * 1000 + k.
std::vector<std::byte> block_bytes(std::uint64_t b, std::size_t items) {
  std::vector<std::byte> out(items * 4);
  for (std::size_t k = 0; k < items; ++k) {
    // With fewer than 1000 items per block no value occurs in two blocks, so reading the wrong
    // block shows at once: block 2, item 3 holds 2003.
    const auto v = static_cast<std::int32_t>(b * 1000 + k);
    std::memcpy(out.data() + 4 * k, &v, 4);
  }
  return out;
}

// The frame buffer starts at the encoder's bound for this input size and is cut to the length
// actually written.
std::vector<std::byte> encode(std::span<const std::byte> raw, const Dtype& dtype = kI32) {
  auto enc = Encoder::make(EncoderParams{}, dtype);
  EXPECT_THAT(enc, IsOk());
  std::vector<std::byte> frame(Encoder::encode_bound(raw.size()));
  auto n = enc->encode(raw, frame);
  EXPECT_THAT(n, IsOk());
  frame.resize(*n);
  return frame;
}

// Uses the same dtype and parameters as encode(), so tables made with it can decode the frames
// from there.
DecoderCodecConfig config() { return DecoderCodecConfig(kI32, EncoderParams{}); }

// A table whose blocks are written in `order`.
OwnedBlockTable build(std::uint64_t nblocks, std::size_t items, std::span<const std::uint64_t> order) {
  // Every index in `order` must be below `nblocks`. into_table() is called on an rvalue and uses
  // the builder up, so it comes last.
  auto builder = OwnedBlockTableBuilder::start(nblocks, items, config());
  EXPECT_THAT(builder, IsOk());
  for (std::uint64_t b : order) EXPECT_THAT(builder->write_compressed_block(b, encode(block_bytes(b, items))), IsOk());
  EXPECT_THAT(builder->finalize(), IsOk());
  auto table = std::move(*builder).into_table();
  EXPECT_THAT(table, IsOk());
  return std::move(*table);
}

// One record describes two blocks: both 8-byte offsets first, then both 4-byte lengths, 24 bytes
// without padding. The record is stored in files as raw bytes, so the positions below are part of
// the format.
TEST(BlockLocation2Test, LayoutIsTheFileRecord) {
  BlockLocation2 rec;
  rec.offset[0] = 0x0102030405060708ull;
  rec.offset[1] = 9;
  rec.len[0] = 0x0a0b0c0d;
  rec.len[1] = 7;
  std::byte raw[24];
  std::memcpy(raw, &rec, 24);
  // Little-endian, so the lowest byte of the first offset comes first. The second offset starts at
  // byte 8 and the lengths at 16 and 20.
  EXPECT_EQ(raw[0], std::byte{0x08});
  EXPECT_EQ(raw[7], std::byte{0x01});
  EXPECT_EQ(raw[8], std::byte{9});
  EXPECT_EQ(raw[16], std::byte{0x0d});
  EXPECT_EQ(raw[20], std::byte{7});
  EXPECT_EQ(block_location_records(0), 0u);
  // A single block still takes a whole record, half of it unused.
  EXPECT_EQ(block_location_records(1), 1u);
  EXPECT_EQ(block_location_records(4), 2u);
  // The count is rounded up without overflow: computing (n + 1) / 2 would wrap to 0 here.
  EXPECT_EQ(block_location_records(UINT64_MAX), UINT64_MAX / 2 + 1);
}

TEST(BlockTableTest, BuilderKeepsWriteOrderAndLocatesEveryBlock) {
  const std::uint64_t order[] = {2, 0, 1};
  const OwnedBlockTable table = build(3, 6, order);
  EXPECT_EQ(table.nitems(), 18u);
  EXPECT_EQ(table.nblocks(), 3u);
  EXPECT_EQ(table.block_bytes(), 24u);
  // Three blocks need two records; the second half of the last one belongs to no block and must be
  // zero.
  ASSERT_EQ(table.blocks().locations.size(), 2u);
  EXPECT_EQ(table.blocks().locations[1].offset[1], 0u);
  EXPECT_EQ(table.blocks().locations[1].len[1], 0u);
  // Frames lie in the order written: block 2 first, then 0, then 1.
  const BlockLocation l0 = table.location(0), l1 = table.location(1), l2 = table.location(2);
  // Offsets follow the order of writing while lookup goes by block number. Each frame starts where
  // the one before it ends, and the last ends with the data.
  EXPECT_EQ(l2.offset, 0u);
  EXPECT_EQ(l0.offset, l2.len);
  EXPECT_EQ(l1.offset, l0.offset + l0.len);
  EXPECT_EQ(table.data_bytes().size(), l1.offset + l1.len);

  ReadContext ctx;
  std::vector<std::byte> out(24);
  for (std::uint64_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    ASSERT_THAT(table.read_block(b, out, ctx), IsOk());
    EXPECT_EQ(out, block_bytes(b, 6));
  }
  // Four location slots exist, so index 4 is past the blocks and the slots alike. A wrong index
  // throws, unlike damaged data, which comes back as an error value.
  EXPECT_THROW((void)table.read_block(4, out, ctx), InternalError);
}

TEST(BlockTableTest, RewrittenBlockPointsAtItsLastFrame) {
  auto builder = OwnedBlockTableBuilder::start(1, 4, config());
  ASSERT_THAT(builder, IsOk());
  // Holds the contents of block 5, so a read that still followed the first frame would give values
  // from 5000 up instead of 0 to 3.
  const auto first = encode(block_bytes(5, 4));
  ASSERT_THAT(builder->write_compressed_block(0, first), IsOk());
  ASSERT_THAT(builder->write_compressed_block(0, encode(block_bytes(0, 4))), IsOk());
  // The new frame is appended behind the old one, whose bytes stay in the data section without a
  // location pointing at them.
  EXPECT_EQ(builder->locations()[0].offset[0], first.size());
  EXPECT_THROW((void)builder->write_compressed_block(2, first), InternalError);
  auto table = std::move(*builder).into_table();
  ASSERT_THAT(table, IsOk());
  ReadContext ctx;
  std::vector<std::byte> out(16);
  ASSERT_THAT(table->read_block(0, out, ctx), IsOk());
  EXPECT_EQ(out, block_bytes(0, 4));
}

// Data sections on the heap, in a mapping grown inside its reserved range, and in one that
// outgrows it: every byte written survives growth and the trim, growth inside the range never
// moves the bytes, and the trim leaves less than a page of slack.
TEST(BlockDataTest, GrowsKeepsBytesAndTrimsSlack) {
  // The trim is checked against the running system's page size, as mappings come in whole pages.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    std::size_t reserve;  // address space reserved up front (0: none)
    std::size_t total;    // bytes written
    std::size_t chunk;    // bytes per write
  };
  const Case cases[] = {
      {"heap only", 0, 100'000, 777},
      {"heap, then a mapping", 0, 3 * BlockData::kMapMin + 5, 65'547},
      {"grows inside the reserve", 8 * BlockData::kMapMin, 5 * BlockData::kMapMin + 3, 100'003},
      {"outgrows the reserve", BlockData::kMapMin, 4 * BlockData::kMapMin + 11, 70'001},
      {"reserved, trimmed back to the heap", 16 * BlockData::kMapMin, 1000, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockData d;
    d.reserve_address_space(c.reserve);
    std::vector<std::byte> want;
    const std::byte* first = nullptr;
    bool moved = false;
    // Writes alternate between filling lent room in place and appending a finished piece, so both
    // ways have to continue correctly from each other.
    for (std::size_t k = 0; want.size() < c.total; ++k) {
      const std::size_t n = std::min(c.chunk, c.total - want.size());
      std::vector<std::byte> piece(n);
      // The value depends on the position and on the write's number, so bytes that are lost,
      // shifted or taken from another write show up.
      for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<std::byte>((want.size() + i) * 131 + k);
      if (k % 2 == 0) {
        // In place: more room than is used, as the encoder asks for its bound.
        const std::span<std::byte> room = d.spare(n + 64);
        // The room has exactly the size asked for and begins right behind the bytes in use; a
        // commit then only advances the size.
        ASSERT_EQ(room.size(), n + 64);
        ASSERT_EQ(room.data(), d.data() + d.size());
        std::memcpy(room.data(), piece.data(), n);
        // Takes `n` of the n + 64 bytes lent, so the surplus must not show in the size or the
        // contents.
        d.commit(n);
      } else {
        d.append(piece);
      }
      want.insert(want.end(), piece.begin(), piece.end());
      // Addresses are compared only once the section is larger than kMapMin, so an earlier move
      // off the heap does not count.
      if (d.size() > BlockData::kMapMin) {
        moved = moved || (first != nullptr && d.data() != first);
        first = d.data();
      }
    }
    ASSERT_EQ(d.size(), want.size());
    // The 64 covers the surplus asked for by spare(): the bytes may be required to stay put only
    // if the largest request fits the reserve too.
    if (c.reserve >= want.size() + 64) {
      EXPECT_FALSE(moved);
    }
    d.shrink_to_fit();
    EXPECT_EQ(std::vector<std::byte>(d.begin(), d.end()), want);
    EXPECT_GE(d.capacity(), d.size());
    EXPECT_LT(d.capacity() - d.size(), page);
    // Copies are deep and equal; a copy of a large section is a mapping of its own.
    const BlockData copy = d;
    EXPECT_TRUE(copy == d);
    // Equal contents at another address: the copy shares no memory with the source.
    EXPECT_NE(copy.data(), d.data());
    EXPECT_EQ(std::vector<std::byte>(copy.begin(), copy.end()), want);
  }
}

TEST(BlockDataTest, EmptyVectorsAndOverflow) {
  BlockData empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.bytes().empty());
  // Trimming an empty section is allowed and leaves no capacity behind.
  empty.shrink_to_fit();
  EXPECT_EQ(empty.capacity(), 0u);
  const std::vector<std::byte> v = {std::byte{1}, std::byte{2}, std::byte{3}};
  BlockData d = v;
  EXPECT_TRUE(std::ranges::equal(d.bytes(), v));
  BlockData moved = std::move(d);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_TRUE(d.empty());  // NOLINT(bugprone-use-after-move): a moved-from section is empty
  EXPECT_FALSE(moved == empty);
  // Added to the 3 bytes in use, this request wraps round to 1, so a plain sum would look small
  // enough. It must throw, and the next line shows that the section is left as it was.
  EXPECT_THROW((void)moved.spare(SIZE_MAX - 1), std::bad_alloc);
  EXPECT_EQ(moved.size(), 3u);
  // One byte more than the free capacity: a commit may never move the size beyond memory the
  // section owns.
  EXPECT_THROW(moved.commit(moved.capacity() - moved.size() + 1), InternalError);

  // A vector given by value is adopted, not copied, and keeps its bytes when it grows on.
  std::vector<std::byte> big(3 * BlockData::kMapMin, std::byte{7});
  // The address shows whether the vector's own memory was taken over.
  const std::byte* where = big.data();
  BlockData adopted = std::move(big);
  EXPECT_EQ(adopted.data(), where);
  adopted.shrink_to_fit();
  // The vector has no slack, so the trim has nothing to give back and must not move the bytes.
  EXPECT_EQ(adopted.data(), where);
  adopted.append(v);
  adopted.shrink_to_fit();
  ASSERT_EQ(adopted.size(), 3 * BlockData::kMapMin + 3);
  EXPECT_TRUE(std::all_of(adopted.begin(), adopted.end() - 3, [](std::byte b) { return b == std::byte{7}; }));
  // The three appended bytes follow directly on the old contents after growth and a second trim.
  EXPECT_TRUE(std::ranges::equal(std::span(adopted.end() - 3, 3), v));
}

// Frames encoded in the builder's own room and frames handed over as spans give the same table.
TEST(BlockTableTest, FramesWrittenInPlace) {
  auto builder = OwnedBlockTableBuilder::start(3, 6, config());
  ASSERT_THAT(builder, IsOk());
  auto enc = Encoder::make(EncoderParams{}, kI32);
  ASSERT_THAT(enc, IsOk());
  // A block of 6 i32 items is 24 raw bytes; the bound is the most its frame can need.
  const std::size_t bound = Encoder::encode_bound(24);
  for (const std::uint64_t b : {1, 2}) {
    const std::span<std::byte> room = builder->frame_space(bound);
    ASSERT_EQ(room.size(), bound);
    auto n = enc->encode(block_bytes(b, 6), room);
    ASSERT_THAT(n, IsOk());
    // A frame cannot be longer than the room lent. The refused commit does not use the room up, as
    // the correct one right after it succeeds.
    EXPECT_THROW((void)builder->commit_frame(b, bound + 1), InternalError);
    ASSERT_THAT(builder->commit_frame(b, *n), IsOk());
  }
  ASSERT_THAT(builder->write_compressed_block(0, encode(block_bytes(0, 6))), IsOk());
  (void)builder->frame_space(bound);  // lent and never committed: nothing is stored
  // The table has three blocks, so index 5 is out of range although room has just been lent.
  EXPECT_THROW((void)builder->commit_frame(5, 1), InternalError);
  ASSERT_THAT(builder->finalize(), IsOk());
  auto table = std::move(*builder).into_table();
  ASSERT_THAT(table, IsOk());
  // Frames lie in the order 1, 2, 0. The data ends with the frame of block 0, so neither the
  // surplus of each bound nor the uncommitted room was kept.
  EXPECT_EQ(table->location(1).offset, 0u);
  EXPECT_EQ(table->location(0).offset, table->location(2).offset + table->location(2).len);
  EXPECT_EQ(table->data_bytes().size(), table->location(0).offset + table->location(0).len);
  ReadContext ctx;
  std::vector<std::byte> out(24);
  for (std::uint64_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    ASSERT_THAT(table->read_block(b, out, ctx), IsOk());
    EXPECT_EQ(out, block_bytes(b, 6));
  }
}

// A sink without room of its own: the default refuses a commit.
TEST(BlockTableTest, BuildersLendNoRoomByDefault) {
  // Overrides only the two functions it must; frame_space() and commit_frame() come from the base
  // class.
  struct Sink final : BlockTableBuilder {
    Status write_compressed_block(std::uint64_t, std::span<const std::byte>) override { return {}; }
    Status finalize() override { return {}; }
  } sink;
  EXPECT_TRUE(sink.frame_space(100).empty());
  // Even an empty commit is refused, because no room was ever lent.
  EXPECT_THROW((void)sink.commit_frame(0, 0), InternalError);
}

TEST(BlockTableTest, EmptyAndZeroBlockSize) {
  auto empty = OwnedBlockTable::make({}, 0, 8, config());
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->nitems(), 0u);
  EXPECT_EQ(empty->nrecords(), 0u);
  // A block size of zero is refused even when there are no blocks.
  EXPECT_THAT(OwnedBlockTable::make({}, 0, 0, config()), IsError(ErrorKind::InvalidArgument, "block_size must be > 0"));
  // UINT64_MAX blocks of 2 items make an item count beyond 64 bits, which has to be reported and
  // not wrapped.
  auto overflow = OwnedBlockTable::make({}, UINT64_MAX, 2, config());
  EXPECT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), ErrorKind::InvalidArgument);
}

TEST(BlockTableTest, OutMustBeExactlyOneBlock) {
  const std::uint64_t order[] = {0};
  const OwnedBlockTable table = build(1, 4, order);
  ReadContext ctx;
  // One byte short of the 16-byte block, one byte over, and empty: a larger buffer is refused just
  // like a smaller one.
  for (std::size_t len : {15u, 17u, 0u}) {
    SCOPED_TRACE(len);
    std::vector<std::byte> out(len, std::byte{0x5a});
    EXPECT_THAT(table.read_block(0, out, ctx),
                IsError(ErrorKind::InvalidBufferSize,
                        fmt::format("Buffer size does not match block size: got {}, expected 16", len)));
    // The size is checked before anything is written, so the filler bytes survive.
    EXPECT_EQ(out, std::vector<std::byte>(len, std::byte{0x5a}));
  }
}

// Damaged tables: locations outside the data section and frames of the wrong content size.
TEST(BlockTableTest, DamagedLocationsAndFramesAreErrors) {
  const std::vector<std::byte> good = encode(block_bytes(1, 4));
  // This frame and the next are valid in themselves but hold 12 and 20 bytes where the table
  // expects 16, so only a check of the content size can catch them.
  const std::vector<std::byte> short_frame = encode(block_bytes(1, 3));
  const std::vector<std::byte> long_frame = encode(block_bytes(1, 5));
  std::vector<std::byte> data = good;
  data.insert(data.end(), short_frame.begin(), short_frame.end());
  data.insert(data.end(), long_frame.begin(), long_frame.end());
  const std::uint64_t size = data.size();

  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t len;
    ErrorKind kind;
  };
  // UINT64_MAX - 2 + 8 wraps to 5, which a plain end check would accept. Offset `size` with length
  // 0 is still inside the section, so that case gets past the location check and fails in the
  // codec, whereas `size` + 1 is outside even with nothing to read.
  const Case cases[] = {
      {"offset past the end", size + 1, 0, ErrorKind::InvalidArchive},
      {"length past the end", 1, static_cast<std::uint32_t>(size), ErrorKind::InvalidArchive},
      {"offset + length wraps", UINT64_MAX - 2, 8, ErrorKind::InvalidArchive},
      {"frame one item short", good.size(), static_cast<std::uint32_t>(short_frame.size()), ErrorKind::CodecError},
      {"frame one item long", good.size() + short_frame.size(), static_cast<std::uint32_t>(long_frame.size()),
       ErrorKind::CodecError},
      {"truncated frame", 0, static_cast<std::uint32_t>(good.size() - 1), ErrorKind::CodecError},
      {"empty frame at the end", size, 0, ErrorKind::CodecError},
  };
  ReadContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One record serves both blocks: slot 0 always points at the good frame, slot 1 takes the case
    // under test.
    std::vector<BlockLocation2> locs(1);
    locs[0].offset[0] = 0;
    locs[0].len[0] = static_cast<std::uint32_t>(good.size());
    locs[0].offset[1] = c.offset;
    locs[0].len[1] = c.len;
    auto table = OwnedBlockTable::make(OwnedBlocks{data, locs}, 2, 4, config());
    // Building the table succeeds with damaged locations; they are looked at only when the block
    // is read.
    ASSERT_THAT(table, IsOk());
    std::vector<std::byte> out(16);
    auto r = table->read_block(1, out, ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    if (c.kind == ErrorKind::InvalidArchive) {
      EXPECT_EQ(r.error().message(),
                fmt::format("Block 1 location (offset {}, length {}) lies outside the data section of {} bytes",
                            c.offset, c.len, size));
    }
    // The table and the context stay usable.
    ASSERT_THAT(table->read_block(0, out, ctx), IsOk());
    EXPECT_EQ(out, block_bytes(1, 4));
  }
}

TEST(BlockTableTest, AsRefSharesEverything) {
  const std::uint64_t order[] = {0, 1, 2, 3, 4};
  const OwnedBlockTable table = build(5, 3, order);
  // The borrowed table owns nothing, so `table` has to outlive it.
  const BorrowedBlockTable borrowed = table.as_ref().element_type_change();
  EXPECT_EQ(borrowed.nitems(), table.nitems());
  EXPECT_EQ(borrowed.block_size(), table.block_size());
  EXPECT_EQ(borrowed.dtype(), table.dtype());
  EXPECT_TRUE(borrowed.config() == table.config());
  // The same addresses, not just equal bytes, show that nothing was copied.
  EXPECT_EQ(borrowed.data_bytes().data(), table.data_bytes().data());
  EXPECT_EQ(borrowed.data_bytes().size(), table.data_bytes().size());
  EXPECT_EQ(borrowed.location_bytes().data(), table.location_bytes().data());
  // Five blocks take three records, the last one half used.
  EXPECT_EQ(borrowed.location_bytes().size(), 3 * sizeof(BlockLocation2));
  ReadContext ctx;
  std::vector<std::byte> out(12);
  // Block 4 sits in the first slot of the last record.
  ASSERT_THAT(borrowed.read_block(4, out, ctx), IsOk());
  EXPECT_EQ(out, block_bytes(4, 3));
}

// Puts bytes into a uniquely named file and removes it on destruction. The stream is local to the
// constructor, so it is flushed and closed before anyone can map the file.
class TempFile {
 public:
  explicit TempFile(std::span<const std::byte> bytes) {
    char tmpl[] = "/tmp/kol_block_XXXXXX";
    // mkstemp replaces the X's with a free name and creates the file; the descriptor is not
    // needed, as the stream opens the file again by name.
    const int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
    std::ofstream f(path_, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BlockTableTest, MappedTableReadsInPlace) {
  const std::uint64_t order[] = {1, 0, 2};
  const OwnedBlockTable owned = build(3, 5, order);
  // File: 3 bytes of header, the data, padding to a multiple of 8, the location records.
  std::vector<std::byte> file(3, std::byte{0xee});
  file.insert(file.end(), owned.data_bytes().begin(), owned.data_bytes().end());
  const std::uint64_t data_len = owned.data_bytes().size();
  // The records contain 8-byte offsets and are read where they lie, so they must start at a
  // multiple of 8: a size of 61 becomes 64. The frames are plain bytes and may start at offset 3.
  file.resize((file.size() + 7) / 8 * 8);
  const std::uint64_t loc_off = file.size();
  file.insert(file.end(), owned.location_bytes().begin(), owned.location_bytes().end());
  TempFile tmp(file);

  // Observes the mapping without keeping it alive, which makes its lifetime testable.
  std::weak_ptr<const Mmap> weak;
  {
    auto map = Mmap::open(tmp.path());
    ASSERT_THAT(map, IsOk());
    weak = *map;
    auto data = MmapView::make(*map, 3, data_len);
    auto locs = MmapView::make(*map, loc_off, 2 * sizeof(BlockLocation2));
    ASSERT_THAT(data, IsOk());
    ASSERT_THAT(locs, IsOk());
    // The records end the file, so 2 * 24 + 1 = 49 bytes reach exactly one byte past it.
    EXPECT_THAT(MmapView::make(*map, loc_off, 2 * sizeof(BlockLocation2) + 1),
                IsError(ErrorKind::InvalidArchive,
                        fmt::format("Mapped range at offset {} of length 49 exceeds the mapped file of {} bytes",
                                    loc_off, file.size())));
    // Offset plus length wraps to 1 here, so the range check cannot rely on the plain sum.
    EXPECT_FALSE(MmapView::make(*map, UINT64_MAX, 2).has_value());
    auto table = MmapBlockTable::make(MmapBlocks{std::move(*data), std::move(*locs)}, 3, 5, config());
    ASSERT_THAT(table, IsOk());
    // Drops the test's own reference; from here on only the views inside the table hold the
    // mapping, and the reads below depend on them.
    map->reset();
    EXPECT_FALSE(weak.expired());  // the views keep the file mapped
    ReadContext ctx;
    std::vector<std::byte> out(20);
    for (std::uint64_t b = 0; b < 3; ++b) {
      SCOPED_TRACE(b);
      ASSERT_THAT(table->read_block(b, out, ctx), IsOk());
      EXPECT_EQ(out, block_bytes(b, 5));
    }
  }
  // The table has gone out of scope, its views with it, and nothing else may still hold the
  // mapping.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(Mmap::open("/nonexistent/kol").error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace kol::storage
