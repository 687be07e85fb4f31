/*
 * Checks that compacting an array into a table of compressed blocks preserves its elements, and
 * pins down block numbering, padding, read regions, frame order, inherited settings and errors. A
 * test builds a source over known bytes, passes it with an ArrayParams to compact_storage or
 * compact_into_builder_dyn, then reads the result back whole or block by block and compares raw
 * bytes. Where the access pattern matters, the source is a SpecStorage, which logs the regions
 * read from it and can fail at a chosen read. The ArrayParams is both input and output: compaction
 * stores the settings it arrives at there.
 */
#include "kol/array/compaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kol/storage/any.h"
#include "kol/storage/plain.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::array {
namespace {

using storage::ArraySpecDynamic;
using storage::ArraySpecShared;
using storage::BlockShape;
using storage::Compact;
using storage::StridedBuf;
using testing::IsOk;
using testing::VecStorage;

// Reads are counted from 1: with fail_at 3, two reads succeed and the third fails. The failing
// read is logged as well.
std::shared_ptr<testing::SpecStorage::Log> fail_log(int fail_at) {
  auto log = std::make_shared<testing::SpecStorage::Log>();
  log->fail_at = fail_at;
  return log;
}

// The fixed seed makes the bytes repeatable from run to run, so a failing case can be reproduced.
std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> b(n);
  for (auto& x : b) x = static_cast<std::byte>(rng() & 0xff);
  return b;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. If the shape is
// refused, the test is marked failed but p is still returned and the caller carries on.
ArrayParams with_block(std::vector<std::uint32_t> block) {
  ArrayParams p;
  EXPECT_THAT(p.set_block_shape(block), IsOk());
  return p;
}

// Reads the full extent of each axis in one region and takes the first n bytes as packed C-order
// items. A rank-0 array gives an empty region list and n equal to one item; an extent of 0 makes n
// zero. The buffer may be longer than n, hence the trimming, but must not be shorter.
std::vector<std::byte> read_all(const storage::ArrayStorage& s) {
  ReadContext ctx;
  std::vector<IndexRange> region;
  for (const std::uint64_t e : s.shape()) region.push_back({0, e});
  auto buf = s.read_data(region, ctx, nullptr);
  EXPECT_THAT(buf, IsOk());
  if (!buf) return {};
  const auto d = buf->data();
  std::size_t n = s.dtype().itemsize();
  for (const std::uint64_t e : s.shape()) n *= e;
  return {d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Block numbers run in C order over the block grid. The output is sized for a full block, so for
// an edge block it includes the padding, which read_all never shows.
std::vector<std::byte> decode_block(const Compact& c, std::uint64_t block) {
  ReadContext ctx;
  std::vector<std::byte> out(c.table().block_bytes());
  EXPECT_THAT(c.table().read_block(block, out, ctx), IsOk());
  return out;
}

// Copying with memcpy avoids reading the byte buffer through an int pointer. Bytes beyond a
// multiple of 4 would be dropped.
std::vector<std::int32_t> as_i32(const std::vector<std::byte>& b) {
  std::vector<std::int32_t> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

TEST(CompactionTest, RoundTripEveryElementType) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::vector<std::uint32_t> block;
    std::uint64_t nblocks;
  };
  // Block counts round up on each axis: 5/2, 7/3 and 3/2 give 3 * 3 * 2 = 18. The rank-0 array
  // still has one block holding its single item, the array with a zero extent has none, and 9/4
  // gives 3 with the other axes filled exactly.
  const std::vector<Case> cases = {
      {{5, 7, 3}, {2, 3, 2}, 3 * 3 * 2}, {{5}, {4}, 2}, {{}, {}, 1}, {{3, 0}, {2, 1}, 0}, {{9, 1, 2, 5}, {4, 1, 2, 5}, 3}};
  for (std::size_t k = 0; k < kNumScalarKinds; ++k) {
    const Dtype dtype = Dtype::new_scalar(static_cast<ScalarKind>(k));
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "kind " << k << " shape " << c.shape.size() << "d block " << c.block.size());
      const DimDyn shape{std::span<const std::uint64_t>(c.shape)};
      // Random bytes give arbitrary bit patterns, NaNs among them. The results are therefore
      // compared as bytes, since a NaN would not equal itself as a float.
      const auto bytes = random_bytes(shape.size() * dtype.itemsize(), static_cast<unsigned>(k));
      const VecStorage src(dtype, shape, bytes);
      ArrayParams p = with_block(c.block);
      ReadContext ctx;
      auto out = compact_storage(src, p, ctx);
      ASSERT_THAT(out, IsOk());
      EXPECT_EQ(out->table().nblocks(), c.nblocks);
      EXPECT_TRUE(std::ranges::equal(out->base().block_shape(), c.block));
      EXPECT_EQ(out->spec().flags(), storage::SPEC_FLAG_COMPRESSED);
      EXPECT_EQ(out->spec().cost(), 8.0f);
      EXPECT_EQ(read_all(*out), bytes);
    }
  }
}

// Item size 6 with 2-byte alignment: the untyped copy path.
TEST(CompactionTest, RoundTripStructDtype) {
  // The fields cover bytes 0 to 4 of the 6-byte item, so byte 5 is padding. The random input fills
  // it too, and the final byte comparison requires it to survive the round trip.
  std::vector<DtypeField> fields = {{"a", 0, Dtype::new_scalar(ScalarKind::U8)},
                                    {"b", 1, Dtype::new_scalar(ScalarKind::U8)},
                                    {"c", 2, Dtype::new_scalar(ScalarKind::U16)},
                                    {"d", 4, Dtype::new_scalar(ScalarKind::U8)}};
  auto dtype = Dtype::new_struct(std::move(fields), {}, 6, Alignment::checked(2));
  if (!dtype) GTEST_SKIP() << "struct dtype rejected: " << dtype.error().debug();
  // 7 = 3 + 3 + 1 and 5 = 2 + 2 + 1, so both axes end in a partial block.
  const DimDyn shape{7, 5};
  const auto bytes = random_bytes(shape.size() * dtype->itemsize(), 7);
  const VecStorage src(*dtype, shape, bytes);
  ArrayParams p = with_block({3, 2});
  ReadContext ctx;
  auto out = compact_storage(src, p, ctx);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(read_all(*out), bytes);
}

TEST(CompactionTest, EdgeBlocksAreZeroPaddedAtTheLowCorner) {
  ReadContext ctx;
  {
    const VecStorage src = testing::iota_i32(DimDyn{5});
    ArrayParams p = with_block({4});
    auto c = compact_storage(src, p, ctx);
    ASSERT_THAT(c, IsOk());
    ASSERT_EQ(c->table().nblocks(), 2u);
    EXPECT_THAT(as_i32(decode_block(*c, 0)), ::testing::ElementsAre(0, 1, 2, 3));
    EXPECT_THAT(as_i32(decode_block(*c, 1)), ::testing::ElementsAre(4, 0, 0, 0));
  }
  {
    // 3 x 3 in blocks of 2 x 2: block 1 holds column 2, block 2 row 2, block 3 the corner item.
    const VecStorage src = testing::iota_i32(DimDyn{3, 3});
    ArrayParams p = with_block({2, 2});
    auto c = compact_storage(src, p, ctx);
    ASSERT_THAT(c, IsOk());
    EXPECT_THAT(as_i32(decode_block(*c, 0)), ::testing::ElementsAre(0, 1, 3, 4));
    // Items keep their row and column within the block, so the padding falls after each row: 2 and
    // 5 open rows 0 and 1, giving 2, 0, 5, 0 and not 2, 5, 0, 0.
    EXPECT_THAT(as_i32(decode_block(*c, 1)), ::testing::ElementsAre(2, 0, 5, 0));
    EXPECT_THAT(as_i32(decode_block(*c, 2)), ::testing::ElementsAre(6, 7, 0, 0));
    EXPECT_THAT(as_i32(decode_block(*c, 3)), ::testing::ElementsAre(8, 0, 0, 0));
  }
}

TEST(CompactionTest, FramesAreStoredInVisitingOrder) {
  // 8 x 8 i32 in blocks of 2 x 2 (16 bytes): a 4 x 4 grid. The source's 4 x 4 block gives a
  // start of 2 x 2 blocks, and its read size of exactly 4 blocks keeps it there.
  const testing::SpecStorage src(testing::iota_i32(DimDyn{8, 8}), BlockShape{4, 4}, storage::ReadSize{64, 64});
  ArrayParams p = with_block({2, 2});
  ReadContext ctx;
  auto c = compact_storage(src, p, ctx);
  ASSERT_THAT(c, IsOk());
  ASSERT_EQ(c->table().nblocks(), 16u);
  // Sorting the blocks by the offset of their frame recovers the order in which the frames were
  // stored, whatever their compressed sizes.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> by_offset;
  for (std::uint64_t b = 0; b < 16; ++b) by_offset.emplace_back(c->table().location(b).offset, b);
  std::ranges::sort(by_offset);
  std::vector<std::uint64_t> order;
  for (const auto& [off, b] : by_offset) order.push_back(b);
  // The grid is 4 blocks wide, so the first region of 2 x 2 blocks holds blocks 0, 1 and, one grid
  // row down, 4, 5. The region to its right holds 2, 3, 6, 7, and only then does the walk move
  // down to block 8.
  EXPECT_THAT(order, ::testing::ElementsAre(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15));

  const std::vector<std::vector<IndexRange>> want = {
      {{0, 4}, {0, 4}}, {{0, 4}, {4, 8}}, {{4, 8}, {0, 4}}, {{4, 8}, {4, 8}}};
  EXPECT_EQ(src.log().reads, want);
  for (std::uint64_t b = 0; b < 16; ++b) {
    // r and col are the item coordinates of the block's first item. Block 6 gives r = 2 and col =
    // 4, so it must hold 20, 21, 28, 29.
    const std::int32_t r = static_cast<std::int32_t>(b / 4) * 2, col = static_cast<std::int32_t>(b % 4) * 2;
    EXPECT_THAT(as_i32(decode_block(*c, b)),
                ::testing::ElementsAre(r * 8 + col, r * 8 + col + 1, (r + 1) * 8 + col, (r + 1) * 8 + col + 1))
        << "block " << b;
  }
  // read_all(src) is itself a read of src, so it has to come after the log has been compared.
  EXPECT_EQ(read_all(*c), read_all(src));
}

TEST(CompactionTest, RegionsAreWholeBlocksClippedOnlyAtTheFarEdge) {
  // 10 x 7 in blocks of 3 x 2 (24 bytes); read size 2..4 blocks.
  const testing::SpecStorage src(testing::iota_i32(DimDyn{10, 7}), BlockShape{1, 1}, storage::ReadSize{48, 96});
  ArrayParams p = with_block({3, 2});
  ReadContext ctx;
  auto c = compact_storage(src, p, ctx);
  ASSERT_THAT(c, IsOk());
  // With an empty log the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(src.log().reads.empty());
  for (const auto& r : src.log().reads) {
    SCOPED_TRACE(::testing::Message() << r[0].begin << ".." << r[0].end << ", " << r[1].begin << ".." << r[1].end);
    EXPECT_EQ(r[0].begin % 3, 0u);
    EXPECT_EQ(r[1].begin % 2, 0u);
    EXPECT_TRUE(r[0].end % 3 == 0 || r[0].end == 10);
    EXPECT_TRUE(r[1].end % 2 == 0 || r[1].end == 7);
    // Rounds each length up to whole blocks, so a clipped piece counts as one: rows 9..10 have
    // length 1 and (1 + 2) / 3 = 1. The upper read size of 96 bytes divided by 24 bytes a block
    // gives the limit of 4.
    const std::uint64_t blocks = ((r[0].len() + 2) / 3) * ((r[1].len() + 1) / 2);
    EXPECT_LE(blocks, 4u);
  }
  EXPECT_EQ(read_all(*c), read_all(src));
}

// A source read in place hands out its own strides: padded rows, column-major order and
// replicated rows. Blocks that are one contiguous run of the source are encoded where they lie,
// the rest are gathered; both must give the source's elements in C order.
TEST(CompactionTest, SourcesReadInPlaceInAnyLayout) {
  constexpr std::uint64_t kRows = 9, kCols = 6;
  // Sized for the widest layout, 9 rows of 6 + 3 items; the other layouts use only part of it.
  // Each item gets a different value, so an element taken from the wrong place shows up.
  std::vector<std::byte> mem(4 * kRows * (kCols + 3));
  for (std::size_t i = 0; i < mem.size() / 4; ++i) {
    const auto v = static_cast<std::int32_t>(i * 7 + 1);
    std::memcpy(mem.data() + 4 * i, &v, 4);
  }
  struct Case {
    const char* name;
    std::ptrdiff_t row_stride, col_stride;
    std::vector<std::uint32_t> block;
  };
  // The block shape decides whether a block is one run. Padded rows are 36 bytes apart but hold 24
  // bytes of items, so a two-row block has a gap while a one-row block has none. A row stride of 0
  // makes each row the same six items, so a 3 x 6 block must repeat them three times.
  const Case cases[] = {
      {"C order, whole-row blocks", 4 * kCols, 4, {2, 6}},
      {"C order, split rows", 4 * kCols, 4, {2, 4}},
      {"padded rows, whole-row blocks", 4 * (kCols + 3), 4, {2, 6}},
      {"padded rows, one-row blocks", 4 * (kCols + 3), 4, {1, 6}},
      {"column-major", 4, 4 * kRows, {4, 3}},
      {"replicated rows", 0, 4, {3, 6}},
  };
  const std::uint64_t shape[] = {kRows, kCols};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> want;
    for (std::uint64_t r = 0; r < kRows; ++r)
      for (std::uint64_t k = 0; k < kCols; ++k) {
        // Computes the expected bytes straight from the strides, independently of the storage
        // code. In the padded layout, row 2, column 1 lies at 2 * 36 + 4 = 76, which is item 19
        // with value 134. The casts rely on the strides not being negative.
        const std::byte* e = mem.data() + r * static_cast<std::size_t>(c.row_stride) + k * static_cast<std::size_t>(c.col_stride);
        want.insert(want.end(), e, e + 4);
      }
    const std::ptrdiff_t strides[] = {c.row_stride, c.col_stride};
    // The storage gets a raw pointer and a default-made owner reference, so mem must outlive it;
    // mem is declared outside the loop for that reason.
    auto plain = storage::Plain::make(storage::PlainOwnerRef(), mem.data(), shape, strides,
                                      Dtype::new_scalar(ScalarKind::I32), ArrayParams{});
    ASSERT_THAT(plain, IsOk());
    ArrayParams p = with_block(c.block);
    ReadContext ctx;
    auto out = compact_storage(*plain, p, ctx);
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(read_all(*out), want);
  }
}

// A sink that lends no room gets every frame through write_compressed_block: the same bytes and
// locations as frames encoded in place.
TEST(CompactionTest, SinksWithoutRoomGetTheSameFrames) {
  // Overrides just these two methods and leaves the rest of the base class as it is, while inner
  // does the actual storing. Overriding more here could let frames bypass write_compressed_block
  // and defeat the test.
  struct Copying final : storage::BlockTableBuilder {
    storage::OwnedBlockTableBuilder inner;
    explicit Copying(storage::OwnedBlockTableBuilder b) : inner(std::move(b)) {}
    Status write_compressed_block(std::uint64_t b, std::span<const std::byte> frame) override {
      return inner.write_compressed_block(b, frame);
    }
    Status finalize() override { return inner.finalize(); }
  };
  const VecStorage src(Dtype::new_scalar(ScalarKind::U16), DimDyn{13, 11}, random_bytes(13 * 11 * 2, 5));
  ReadContext ctx;
  ArrayParams p1 = with_block({4, 3});
  auto in_place = compact_into_builder_dyn(src, p1, ctx, compact_with::builder_init);
  // A second ArrayParams keeps the runs independent, because compaction writes settings back into
  // the one it receives.
  ArrayParams p2 = with_block({4, 3});
  auto copied = compact_into_builder_dyn(
      src, p2, ctx,
      [](std::uint64_t n, std::span<const std::uint32_t> bs, codec::DecoderCodecConfig c) -> Result<Copying> {
        KOL_ASSIGN_OR_RETURN(auto b, compact_with::builder_init(n, bs, std::move(c)));
        return Copying(std::move(b));
      });
  ASSERT_THAT(in_place, IsOk());
  ASSERT_THAT(copied, IsOk());
  EXPECT_TRUE(in_place->data() == copied->inner.data());
  EXPECT_EQ(in_place->locations(), copied->inner.locations());
  // The finished buffer must carry no spare capacity, even though frames were encoded directly
  // into it.
  EXPECT_EQ(in_place->data().size(), in_place->data().capacity());
}

TEST(CompactionTest, CodecSettingsAndLayoutAreInherited) {
  const VecStorage vec = testing::iota_i32(DimDyn{40, 30});
  ArrayParams p = with_block({8, 5});
  ASSERT_THAT(p.set_level(7), IsOk());
  const codec::Filter filters[] = {codec::Filter::BitShuffle, codec::Filter::ByteShuffle};
  ASSERT_THAT(p.set_filters(filters), IsOk());
  ReadContext ctx;
  auto first = compact_storage(vec, p, ctx);
  ASSERT_THAT(first, IsOk());
  // The compacted result becomes the source of the next two compactions, so level 7, the filters
  // and the 8 x 5 blocks can now be picked up from it.
  const storage::ArrayStorageAny src = storage::ArrayStorageAny::make(std::move(*first));

  // Nothing is set here, so the level, filters and block shape checked below can only come from
  // src or from defaults; the unusual values tell the two apart.
  ArrayParams inherit;
  auto again = compact_storage(src, inherit, ctx);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->spec().encoder().level(), 7);
  EXPECT_TRUE(std::ranges::equal(again->spec().encoder().filters(), filters));
  EXPECT_TRUE(std::ranges::equal(again->table().config().filters(), filters));
  EXPECT_TRUE(std::ranges::equal(again->base().block_shape(), std::vector<std::uint32_t>{8, 5}));
  // The inherited codec is also written back into the caller's params, which held no encoder
  // before the call.
  ASSERT_TRUE(inherit.encoder.has_value());
  EXPECT_EQ(inherit.encoder->level(), 7);
  EXPECT_EQ(read_all(*again), read_all(vec));

  // An explicit block shape is used as given, the codec still inherited.
  ArrayParams reblock = with_block({3, 30});
  auto third = compact_storage(src, reblock, ctx);
  ASSERT_THAT(third, IsOk());
  EXPECT_TRUE(std::ranges::equal(third->base().block_shape(), std::vector<std::uint32_t>{3, 30}));
  EXPECT_EQ(third->spec().encoder().level(), 7);
  EXPECT_EQ(read_all(*third), read_all(vec));
}

TEST(CompactionTest, OversizedLayoutsAreRefusedBeforeAnyRead) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint32_t> block;
    const char* message;
  };
  // Each extent fits its type and only the product is too large. 2^16 * 2^16 = 2^32 items is one
  // more than a u32 can hold. In the second case one-item blocks give 2^16 to the fourth power
  // times 2 = 2^65 blocks, so a product computed in 64 bits would wrap to 0.
  const std::vector<Case> cases = {
      {"block items beyond u32", {1u << 17, 1u << 17}, {1u << 16, 1u << 16}, "holds more than 4294967295 items"},
      {"block count beyond u64", {1u << 16, 1u << 16, 1u << 16, 1u << 16, 2}, {1, 1, 1, 1, 1},
       "has more than 2^64 - 1 blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No bytes behind the shape: any read would be out of bounds.
    const testing::SpecStorage src(VecStorage(Dtype::new_scalar(ScalarKind::U8), DimDyn(std::span<const std::uint64_t>(c.shape)),
                                     {}),
                          BlockShape::from(std::span<const std::uint32_t>(c.block)), storage::ReadSize{1, 1});
    ArrayParams p = with_block(c.block);
    ReadContext ctx;
    auto out = compact_storage(src, p, ctx);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_THAT(std::string(out.error().message()), ::testing::HasSubstr(c.message));
    EXPECT_TRUE(src.log().reads.empty());
  }
}

TEST(CompactionTest, ErrorsEndTheWalk) {
  ReadContext ctx;
  {
    // Tuning error: a block shape of the wrong length, nothing read.
    const testing::SpecStorage src(testing::iota_i32(DimDyn{4, 4}), BlockShape{4, 4}, storage::ReadSize{64, 64});
    // A one-axis block shape is accepted by set_block_shape, which does not know the array's rank.
    // The mismatch with the two-axis source only surfaces in compact_storage.
    ArrayParams p = with_block({2});
    EXPECT_FALSE(compact_storage(src, p, ctx).has_value());
    EXPECT_TRUE(src.log().reads.empty());
  }
  {
    // The third region read fails: its error comes back unchanged, no region after it is read.
    const testing::SpecStorage src(testing::iota_i32(DimDyn{8, 8}), BlockShape{4, 4}, storage::ReadSize{64, 64}, fail_log(3));
    ArrayParams p = with_block({2, 2});
    EXPECT_THAT(compact_storage(src, p, ctx), testing::IsError(ErrorKind::Io, "IO error: gone"));
    EXPECT_EQ(src.log().reads.size(), 3u);
  }
  {
    // Frames written before the failure stay with the builder.
    const testing::SpecStorage src(testing::iota_i32(DimDyn{8, 8}), BlockShape{4, 4}, storage::ReadSize{64, 64}, fail_log(2));
    ArrayParams p = with_block({2, 2});
    // Lives outside the builder because a failed call returns an error and no builder. Recorder
    // holds a pointer to it, so the list survives the builder being moved and destroyed.
    std::vector<std::uint64_t> written;
    struct Recorder final : storage::BlockTableBuilder {
      std::vector<std::uint64_t>* out;
      explicit Recorder(std::vector<std::uint64_t>* o) : out(o) {}
      Status write_compressed_block(std::uint64_t b, std::span<const std::byte>) override {
        out->push_back(b);
        return {};
      }
      Status finalize() override { return {}; }
    };
    auto r = compact_into_builder_dyn(src, p, ctx,
                                      [&](std::uint64_t n, std::span<const std::uint32_t> bs,
                                          codec::DecoderCodecConfig) -> Result<Recorder> {
                                        EXPECT_EQ(n, 16u);
                                        EXPECT_EQ(bs.size(), 2u);
                                        return Recorder(&written);
                                      });
    EXPECT_FALSE(r.has_value());
    // The first region covers blocks 0, 1, 4 and 5. The second read fails, so none of blocks 2, 3,
    // 6 and 7 reaches the builder.
    EXPECT_THAT(written, ::testing::ElementsAre(0, 1, 4, 5));
  }
}

}  // namespace
}  // namespace kol::array

namespace kol::array {
namespace {

// Leaves the block shape to the tuner and does not fix which one it picks: the test asks only that
// the choice is reported in p, matches the result and round-trips. The helpers above remain
// visible because a reopened unnamed namespace is the same one within a translation unit.
TEST(CompactionTest, TunedLayoutWithoutExplicitBlockShape) {
  struct Case {
    std::vector<std::uint64_t> shape;
    ScalarKind kind;
  };
  // The shapes range from square to very elongated, with 100001 being odd so that an even block
  // length above 1 leaves a partial block at the end of that axis.
  const std::vector<Case> cases = {{{1000, 1000}, ScalarKind::F32}, {{3, 100001}, ScalarKind::U8},
                                   {{70, 80, 90}, ScalarKind::ComplexF64}, {{5000}, ScalarKind::I64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.shape.size() << "d kind " << static_cast<int>(c.kind));
    const Dtype dtype = Dtype::new_scalar(c.kind);
    const DimDyn shape{std::span<const std::uint64_t>(c.shape)};
    const auto bytes = random_bytes(shape.size() * dtype.itemsize(), 3);
    const VecStorage src(dtype, shape, bytes);
    ArrayParams p;
    ReadContext ctx;
    auto out = compact_storage(src, p, ctx);
    ASSERT_THAT(out, IsOk());
    // Must stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(p.block_shape.has_value());
    EXPECT_TRUE(std::ranges::equal(out->base().block_shape(), *p.block_shape));
    EXPECT_EQ(read_all(*out), bytes);
  }
}

}  // namespace
}  // namespace kol::array
