// The reduction engine (tile walk, state placement, errors), the node constructors and the
// accumulating kernels on the cases whose bits are fixed by lane layout, split points and rounding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "element_test_kit.h"
#include "kol/ops/reduce/reduce.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

namespace red = kol::ops::reduce;
using storage::ArrayStorageAny;

using Build = const red::DimsRow&;

// Lists each dim of the source in ascending order, so the result has no dims left and holds one
// element. The dims are read before `source` is moved into the builder.
ArrayStorageAny reduce_all(Build build, ArrayStorageAny source) {
  std::vector<std::size_t> dims;
  for (std::size_t d = 0; d < source.ndim(); ++d) dims.push_back(d);
  auto r = build(std::move(source), dims);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return std::move(*r);
}

// Meant for the output of `reduce_all`: with no dims left, the first element read is the whole
// result.
template <class T>
T scalar(const ArrayStorageAny& a) {
  return read_all<T>(a)[0];
}

template <class T>
std::vector<T> values(std::vector<double> v) {
  std::vector<T> out;
  for (const double x : v) {
    if constexpr (std::is_same_v<T, f16>) {
      out.push_back(f16(x));
    } else {
      out.push_back(static_cast<T>(x));
    }
  }
  return out;
}

// ---- engine ----

// Source (1000, 300) of i32 with read shape (64, 128), reduced over dim 1: 16 stripes along dim 0,
// each read as three tiles along dim 1 before the next stripe starts.
TEST(ReduceEngine, StripesAndTilesFollowTheGridAnchoredAtZero) {
  // The log is shared between the test and the storage, so reads stay visible here after the
  // storage has been moved into the type-erased array.
  auto log = std::make_shared<SpecStorage::Log>();
  // The minimum and maximum read size are both 64 * 128 elements of 4 bytes, exactly one block, so
  // scaling has no room to change the read shape. That gives ceil(1000 / 64) = 16 stripes and
  // ceil(300 / 128) = 3 tiles in each.
  const storage::BlockShape block{64, 128};
  ArrayStorageAny src = ArrayStorageAny::make(
      SpecStorage(iota_i32(DimDyn{1000, 300}), block, storage::ReadSize{64 * 128 * 4, 64 * 128 * 4}, log));
  const std::size_t dim1[] = {1};
  auto sum = red::kSumRow(src, dim1);
  ASSERT_TRUE(sum.has_value());
  ReadContext ctx;
  const IndexRange whole[] = {{0, 1000}};
  auto buf = sum->read_data(whole, ctx, nullptr);
  ASSERT_TRUE(buf.has_value());
  // 16 stripes times 3 tiles; a tile read twice or split further would change the count.
  ASSERT_EQ(log->reads.size(), 48u);
  for (std::size_t s = 0; s < 16; ++s) {
    // The last stripe starts at 960 and is clipped to 1000, so it has 40 rows instead of 64.
    const std::uint64_t b = s * 64, e = std::min<std::uint64_t>(b + 64, 1000);
    const std::uint64_t tiles[][2] = {{0, 128}, {128, 256}, {256, 300}};
    for (std::size_t t = 0; t < 3; ++t) {
      // The index s * 3 + t fixes the order as well as the set of reads: the tiles of a stripe
      // must be adjacent in the log.
      const auto& r = log->reads[s * 3 + t];
      EXPECT_EQ(r[0].begin, b);
      EXPECT_EQ(r[0].end, e);
      EXPECT_EQ(r[1].begin, tiles[t][0]);
      EXPECT_EQ(r[1].end, tiles[t][1]);
    }
  }
  // Rows 63 and 64 lie on either side of the first stripe border, and row 999 is the end of the
  // clipped stripe. The strides count bytes, and each i32 sum is stored as an i64, hence the
  // 8-byte copy.
  for (std::uint64_t i : {0u, 63u, 64u, 999u}) {
    std::int64_t got;
    std::memcpy(&got, buf->data().data() + i * buf->strides()[0], 8);
    // Row i holds 300 * i + j for j in 0..300, so its sum is 300 * 300 * i + 299 * 300 / 2. Row 1
    // gives 90000 + 44850 = 134850.
    EXPECT_EQ(got, static_cast<std::int64_t>(300 * 300 * i + 299 * 300 / 2));
  }

  // A sum along the rows folds each row's own runs, whatever tile holds it: a part reads its own
  // rows (a region of one row one more), in tiles of two rows or more.
  const std::pair<IndexRange, IndexRange> parts[] = {
      {{100, 200}, {100, 200}}, {{127, 193}, {127, 193}}, {{127, 129}, {127, 129}},
      {{999, 1000}, {998, 1000}}, {{64, 65}, {64, 66}},
  };
  // Each pair is the requested region and the rows expected to be read. Rows 127..193 cross the
  // borders at 128 and 192 without being rounded out to them. A single row takes its successor
  // along, as 64..65 reads 64..66, but row 999 is the last one and takes its predecessor.
  for (const auto& [region, rows] : parts) {
    SCOPED_TRACE(::testing::Message() << "rows " << region.begin << ".." << region.end);
    log->reads.clear();
    auto part_buf = sum->read_data(std::span<const IndexRange>(&region, 1), ctx, nullptr);
    ASSERT_TRUE(part_buf.has_value());
    // These start at the opposite extremes so that the first logged read sets both bounds.
    std::uint64_t lo = UINT64_MAX, hi = 0, read_rows = 0;
    for (const auto& r : log->reads) {
      EXPECT_GE(r[0].len(), 2u);
      lo = std::min(lo, r[0].begin);
      hi = std::max(hi, r[0].end);
      // Each row is spread over several tiles along dim 1. Counting only the tiles that start at
      // column 0 counts a row once per read, so overlapping tiles would push the total above
      // `rows.len()`.
      if (r[1].begin == 0) read_rows += r[0].len();
    }
    EXPECT_EQ(lo, rows.begin);
    EXPECT_EQ(hi, rows.end);
    EXPECT_EQ(read_rows, rows.len());
    for (std::uint64_t i = region.begin; i < region.end; ++i) {
      std::int64_t got;
      // The buffer covers only the requested region, so its first element belongs to
      // `region.begin`, even when an extra row was read before it, as for 999..1000.
      std::memcpy(&got, part_buf->data().data() + (i - region.begin) * part_buf->strides()[0], 8);
      EXPECT_EQ(got, static_cast<std::int64_t>(300 * 300 * i + 299 * 300 / 2));
    }
  }

  // A sum down the columns folds along the kept columns, so its tiles are the cells of the output:
  // a part reads the whole cells it touches.
  const std::size_t dim0[] = {0};
  auto columns = red::kSumRow(src, dim0);
  ASSERT_TRUE(columns.has_value());
  log->reads.clear();
  // Columns 100..200 touch the cells 0..128 and 128..256, so the reads extend past both ends of
  // the request. In general the last cell ends at 300 rather than at a multiple of 128, which the
  // second check allows for.
  const IndexRange cols[] = {{100, 200}};
  ASSERT_TRUE(columns->read_data(cols, ctx, nullptr).has_value());
  for (const auto& r : log->reads) {
    EXPECT_EQ(r[1].begin % 128, 0u);
    EXPECT_TRUE(r[1].end % 128 == 0 || r[1].end == 300);
  }
}

TEST(ReduceEngine, SourceErrorIsReturnedUnchanged) {
  auto log = std::make_shared<SpecStorage::Log>();
  // The source is one stripe of 10 rows in three tiles: 0..128, 128..256 and 256..300. The failure
  // therefore comes at the last tile, when two have already been read, and the partial mean must
  // not be returned in place of the error.
  log->fail_at = 3;
  ArrayStorageAny src = ArrayStorageAny::make(
      SpecStorage(iota_i32(DimDyn{10, 300}), storage::BlockShape{10, 128}, storage::ReadSize{10 * 128 * 4, 10 * 128 * 4}, log));
  auto mean = reduce_all(red::kMeanRow, src);
  ReadContext ctx;
  EXPECT_THAT(mean.read_data({}, ctx, nullptr), IsError(ErrorKind::Io, "IO error: gone"));
  EXPECT_EQ(log->reads.size(), 3u);
}

TEST(ReduceEngine, RegionAndDestinationChecksComeFirst) {
  ArrayStorageAny src = plain_array<float>({1, 2, 3, 4, 5, 6}, {2, 3});
  const std::size_t dim0[] = {0};
  auto sum = red::kSumRow(src, dim0);
  ASSERT_TRUE(sum.has_value());
  ReadContext ctx;
  EXPECT_THAT(sum->read_data({}, ctx, nullptr),
              IsError(ErrorKind::InvalidIndex, "Index has different number of dimensions 0 than shape 1"));
  // The range starts inside the output's 3 elements and ends outside, so the end must be checked
  // as well as the start.
  const IndexRange bad[] = {{2, 4}};
  EXPECT_THAT(sum->read_data(bad, ctx, nullptr),
              IsError(ErrorKind::InvalidIndex, "Index range 2..4 out of bounds for shape dimension 0 with size 3"));
  float mem[3];
  storage::StridedBuf two = storage::StridedBuf::writable(std::as_writable_bytes(std::span(mem)), {4, 4});
  const IndexRange all[] = {{0, 3}};
  EXPECT_THAT(sum->read_data(all, ctx, &two),
              IsError(ErrorKind::InvalidArgument, "out buffer has 2 strides but array has 1 dimensions"));
}

// A caller buffer whose address is not aligned to the output: the states are pooled and copied
// bit for bit; the bytes between strided outputs survive.
TEST(ReduceEngine, MisalignedDestinationGetsCopiedStates) {
  const float nan_payload = std::bit_cast<float>(0x7fc12345u);
  ArrayStorageAny src = plain_array<float>({1.5f, -0.0f, nan_payload, 2.0f, -0.0f, 3.0f}, {3, 2});
  const std::size_t dim1[] = {1};
  auto sum = red::kSumRow(src, dim1);
  ASSERT_TRUE(sum.has_value());
  // One leading byte, then three slots of 8 bytes. Starting the destination at byte 1 makes every
  // float address odd. Each slot has 4 bytes of output and 4 bytes of gap, all prefilled with 0x5a
  // to reveal stray writes.
  std::vector<std::byte> mem(3 * 8 + 1, std::byte{0x5a});
  storage::StridedBuf dst = storage::StridedBuf::writable(std::span(mem).subspan(1, 3 * 8), {8});
  ReadContext ctx;
  const IndexRange all[] = {{0, 3}};
  ASSERT_TRUE(sum->read_data(all, ctx, &dst).has_value());
  float got[3];
  for (int i = 0; i < 3; ++i) std::memcpy(&got[i], mem.data() + 1 + 8 * i, 4);
  EXPECT_EQ(got[0], 1.5f);
  EXPECT_TRUE(std::isnan(got[1]));
  EXPECT_EQ(got[2], 3.0f);
  // Output 0 occupies bytes 1 to 4, so byte 5 is the first gap byte and byte 0 lies just before
  // the destination.
  EXPECT_EQ(mem[5], std::byte{0x5a});
  EXPECT_EQ(mem[0], std::byte{0x5a});
}

// ---- construction ----

TEST(ReduceNode, ConstructionChecksInOrder) {
  ArrayStorageAny src = plain_array<std::int8_t>(std::vector<std::int8_t>(0), {3, 0, 2});
  const std::size_t dup[] = {1, 1};
  // This list has both an out-of-range dim and a duplicate, and the error must name dim 5. In the
  // next list dim 1 is empty and dim 7 does not exist: the whole list is validated before any
  // extent is tested for zero.
  const std::size_t far[] = {5, 1, 1};
  const std::size_t far_after_empty[] = {1, 7};
  const std::size_t empty[] = {1};
  EXPECT_THAT(red::kSumRow(src, dup), IsError(ErrorKind::InvalidArgument, "duplicate dim 1"));
  EXPECT_THAT(red::kSumRow(src, far), IsError(ErrorKind::InvalidArgument, "dim 5 out of bounds for array of ndim 3"));
  EXPECT_THAT(red::kMeanRow(src, far_after_empty),
              IsError(ErrorKind::InvalidArgument, "dim 7 out of bounds for array of ndim 3"));
  EXPECT_THAT(red::kMeanRow(src, empty),
              IsError(ErrorKind::InvalidArgument, "reduction on empty dimension not supported"));
  EXPECT_THAT(red::kVarianceRow(src, empty, 0.0),
              IsError(ErrorKind::InvalidArgument, "reduction on empty dimension not supported"));
  // Sum and Product accept it and give their identity.
  auto prod = red::kProductRow(src, empty);
  ASSERT_TRUE(prod.has_value());
  EXPECT_EQ(prod->dtype(), Ty<std::int64_t>::dtype());
  EXPECT_THAT(prod->shape(), ::testing::ElementsAre(3u, 2u));
  ReadContext ctx;
  auto buf = prod->read_data(full_region(prod->shape()), ctx, nullptr);
  ASSERT_TRUE(buf.has_value());
  std::int64_t one;
  // Addresses element (2, 1), the last of the 3 x 2 output. No source element contributes to it,
  // so the 1 can only be the identity of the product.
  std::memcpy(&one, buf->data().data() + buf->strides()[0] * 2 + buf->strides()[1], 8);
  EXPECT_EQ(one, 1);
}

TEST(ReduceNode, SpecShapeAndInfo) {
  storage::ArrayParams params;
  ASSERT_TRUE(params.set_block_shape(std::vector<std::uint32_t>{2, 4, 5}).has_value());
  ArrayStorageAny src = plain_array<float>(std::vector<float>(10 * 20 * 5), {10, 20, 5}, params);
  // The dims are given in descending order, which is allowed; dim 2 with its 5 elements is what
  // remains.
  const std::size_t dims[] = {1, 0};
  auto sum = red::kSumRow(src, dims);
  ASSERT_TRUE(sum.has_value());
  EXPECT_THAT(sum->shape(), ::testing::ElementsAre(5u));
  const storage::ArraySpec spec = sum->spec();
  EXPECT_EQ(spec.flags(), 0);
  // Both expected costs in this test fit the number of source elements per output plus 4, times
  // the source cost: 10 * 20 + 4 = 204 here, and 1 + 4 = 5 for the variance with no dims below.
  EXPECT_FLOAT_EQ(spec.cost(), 204.0f * src.spec().cost());
  EXPECT_THAT(spec.block_shape(), ::testing::ElementsAre(5u));
  // Compared by address: the node must refer to the same shared object as its source, not to an
  // equal copy.
  EXPECT_EQ(&spec.shared(), &src.spec().shared());
  EXPECT_EQ(sum->storage().info().name(), "Sum");
  EXPECT_EQ(sum->storage().as_compact(), nullptr);

  // The only dim has extent 0 but is not reduced, so the empty-dimension error does not apply. The
  // variance of complex data is real, hence the f32 dtype.
  auto var = red::kVarianceRow(plain_array<Complex<float>>({}, {0}), {}, 1.0);
  ASSERT_TRUE(var.has_value());
  EXPECT_EQ(var->dtype(), Ty<float>::dtype());
  EXPECT_EQ(var->storage().info().name(), "Variance");
  EXPECT_FLOAT_EQ(var->spec().cost(), 5.0f * 1.0f);
}

// ---- worked examples ----

// f32 Sum of 64 values: element 0 = 2^24, elements 16 and 48 = 1. Strided (16 lanes): lane 0 adds
// the ones one at a time; contiguous (32 lanes): the ones meet first.
TEST(ReduceTable, KindsWithANode) {
  const std::string all = "i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 Complex<f32> Complex<f64> bool";
  EXPECT_EQ(row_kinds(red::kSumRow.builders), all);
  EXPECT_EQ(row_kinds(red::kMeanRow.builders), all);
  EXPECT_EQ(row_kinds(red::kProductRow.builders), "i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 Complex<f32> Complex<f64>");
  EXPECT_EQ(row_kinds(red::kVarianceRow.builders), all);
  EXPECT_EQ(row_kinds(red::kStandardDeviationRow.builders), all);
  // Product has no builder for bool, and a missing builder must surface as an error value even
  // when the dim list is empty.
  EXPECT_THAT(red::kProductRow(plain_array<Bool>({Bool(true)}, {1}), {}),
              IsError(ErrorKind::UnsupportedDtype, "Op product does not support operands with dtypes [bool]"));
}

TEST(ReduceSum, LaneCountDecidesF32Bits) {
  std::vector<float> v(64, 0.0f);
  // Above 2^24 an f32 can only hold even integers, so 2^24 + 1 rounds back to 2^24. With 16 lanes,
  // elements 0, 16 and 48 all fall in lane 0 and both ones are lost. With 32 lanes, 16 and 48
  // share lane 16, make 2 there, and 2^24 + 2 is exact.
  v[0] = 16777216.0f;
  v[16] = v[48] = 1.0f;
  EXPECT_EQ(scalar<float>(reduce_all(red::kSumRow, plain_array<float>(v, {64}))), 16777218.0f);
  EXPECT_EQ(scalar<float>(reduce_all(red::kSumRow, strided_array<float>(v, 2))), 16777216.0f);
  std::vector<double> w(v.begin(), v.end());
  // 2^53 plays the same part for f64 as 2^24 does for f32. Here the result must not depend on
  // whether the source is contiguous or strided.
  w[0] = 9007199254740992.0;  // 2^53
  EXPECT_EQ(scalar<double>(reduce_all(red::kSumRow, plain_array<double>(w, {64}))),
            scalar<double>(reduce_all(red::kSumRow, strided_array<double>(w, 2))));
}

TEST(ReduceSum, HalfPrecisionRoundsEveryAddition) {
  const auto sum16 = [](std::vector<f16> v) {
    // The size is taken first because `v` is moved from in the call that also needs it.
    const std::uint64_t n = v.size();
    return scalar<f16>(reduce_all(red::kSumRow, plain_array<f16>(std::move(v), {n}))).bits();
  };
  EXPECT_EQ(sum16(std::vector<f16>(4096, f16(1.0f))), f16(4096.0f).bits());  // two halves of 2048
  EXPECT_EQ(sum16(std::vector<f16>(2049, f16(1.0f))), f16(2048.0f).bits());  // 2048 + 1 ties to even
  // 65504 is the largest finite half. Adding 16 gives 65520, halfway to 65536, and the tie rounds
  // to infinity. The next line needs a start value of -0.0, since +0.0 + -0.0 would lose the sign.
  EXPECT_EQ(sum16({f16(65504.0f), f16(16.0f)}), 0x7c00);
  EXPECT_EQ(sum16({f16::from_bits(0x8000)}), 0x8000);
}

TEST(ReduceSum, IntegersWidenAndWrap) {
  EXPECT_EQ(scalar<std::int64_t>(reduce_all(red::kSumRow, plain_array<std::int8_t>({127, 1}, {2}))), 128);
  EXPECT_EQ(scalar<std::uint64_t>(reduce_all(red::kSumRow, plain_array<std::uint8_t>({255, 1}, {2}))), 256u);
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The i64 sum wraps in two's complement from the maximum to the minimum. The same values as u64
  // still fit and give 2^63.
  EXPECT_EQ(scalar<std::int64_t>(reduce_all(red::kSumRow, plain_array<std::int64_t>({big, 1}, {2}))),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(scalar<std::uint64_t>(reduce_all(red::kSumRow, plain_array<std::uint64_t>({std::uint64_t(big), 1}, {2}))),
            std::uint64_t(1) << 63);
  // A bool counts as 1 for any nonzero byte, so the byte 7 adds 1 and the total is 2, not 8.
  EXPECT_EQ(scalar<std::uint64_t>(
                reduce_all(red::kSumRow, plain_array<Bool>({Bool::from_byte(1), Bool::from_byte(7), Bool(false)}, {3}))),
            2u);
}

TEST(ReduceSum, ComplexStartsFromThePositiveZeroImaginaryPart) {
  using C = Complex<float>;
  // The imaginary part starts at +0.0, and +0.0 + -0.0 is +0.0. The bits are compared because ==
  // treats both zeros as equal.
  const C one = scalar<C>(reduce_all(red::kSumRow, plain_array<C>({C{1.0f, -0.0f}}, {1})));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(one.im), 0u);
  // The empty sum keeps (-0.0, +0.0).
  const std::size_t dim0[] = {0};
  auto empty = red::kSumRow(plain_array<Complex<double>>({}, {0, 2}), dim0);
  ASSERT_TRUE(empty.has_value());
  const auto z = read_all<Complex<double>>(*empty);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(z[1].re), std::uint64_t(1) << 63);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(z[1].im), 0u);
}

// f32 Product of 64 values, 2^-80 at 0 and 16, 2^80 at 32 and 48: strided lanes underflow, the
// contiguous lanes pair each small value with a large one.
TEST(ReduceProduct, LaneCountDecidesF32Bits) {
  std::vector<float> v(64, 1.0f);
  // With 16 lanes all four special values share lane 0: 2^-80 * 2^-80 = 2^-160 is below the
  // smallest f32 subnormal, 2^-149, and the later 2^80 factors cannot bring it back from 0. With
  // 32 lanes, 0 pairs with 32 and 16 with 48, and each pair gives 1.
  v[0] = v[16] = std::ldexp(1.0f, -80);
  v[32] = v[48] = std::ldexp(1.0f, 80);
  EXPECT_EQ(scalar<float>(reduce_all(red::kProductRow, plain_array<float>(v, {64}))), 1.0f);
  const float strided = scalar<float>(reduce_all(red::kProductRow, strided_array<float>(v, 3)));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(strided), 0u);
}

TEST(ReduceProduct, WorkedValues) {
  EXPECT_EQ(scalar<std::int64_t>(reduce_all(red::kProductRow, plain_array<std::int8_t>({-128, -128}, {2}))), 16384);
  EXPECT_EQ(scalar<std::uint64_t>(reduce_all(red::kProductRow, plain_array<std::uint64_t>({1ull << 32, 1ull << 32}, {2}))),
            0u);
  EXPECT_EQ(scalar<std::int64_t>(reduce_all(red::kProductRow, plain_array<std::int64_t>({1ll << 62, 2}, {2}))),
            std::numeric_limits<std::int64_t>::min());
  // 255 * 257 = 65535 exceeds the half range and rounds to infinity. The next line feeds a
  // signalling NaN: it comes out quiet, with bit 0x0200 set and its other bits kept.
  EXPECT_EQ(scalar<f16>(reduce_all(red::kProductRow, plain_array<f16>({f16(255.0f), f16(257.0f)}, {2}))).bits(), 0x7c00);
  EXPECT_EQ(scalar<f16>(reduce_all(red::kProductRow, plain_array<f16>({f16::from_bits(0x7d00)}, {1}))).bits(), 0x7f00);
  using C = Complex<double>;
  const double inf = std::numeric_limits<double>::infinity();
  // Even a single element is multiplied by the identity 1 + 0i using the plain formula. The
  // imaginary part becomes inf * 0 + 1 * 1, which is NaN. For (-0.0, -1.0) below, the real part is
  // -0.0 - (-0.0) = +0.0.
  const C a = scalar<C>(reduce_all(red::kProductRow, plain_array<C>({C{inf, 1.0}}, {1})));
  EXPECT_EQ(a.re, inf);
  EXPECT_TRUE(std::isnan(a.im));
  const C b = scalar<C>(reduce_all(red::kProductRow, plain_array<C>({C{-0.0, -1.0}}, {1})));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(b.re), 0u);
  const C c = scalar<C>(reduce_all(red::kProductRow, plain_array<C>({C{2.0, 3.0}, C{4.0, 5.0}}, {2})));
  EXPECT_EQ(c.re, -7.0);
  EXPECT_EQ(c.im, 22.0);
}

TEST(ReduceVariance, WorkedValuesAndDdof) {
  const auto build = [](double ddof, bool sd) {
    return [ddof, sd](ArrayStorageAny s, std::span<const std::size_t> dims) {
      return sd ? red::kStandardDeviationRow(std::move(s), dims, ddof) : red::kVarianceRow(std::move(s), dims, ddof);
    };
  };
  // The mean is 5 and the squared deviations add up to 32. Dividing by 8 - ddof gives 4 for ddof
  // 0, 32 / 7 for 1 and 64 for 7.5. With ddof 8 the divisor is 0 and the result is NaN, not the
  // infinity that 32 / 0 would give.
  const std::vector<double> v = {2, 4, 4, 4, 5, 5, 7, 9};
  for (const bool strided : {false, true}) {
    SCOPED_TRACE(strided);
    // A lambda, because each builder call consumes its source and needs a fresh one.
    auto src = [&] { return strided ? strided_array<double>(v, 2) : plain_array<double>(v, {8}); };
    const std::size_t dim0[] = {0};
    EXPECT_EQ(scalar<double>(*build(0.0, false)(src(), dim0)), 4.0);
    EXPECT_EQ(scalar<double>(*build(0.0, true)(src(), dim0)), 2.0);
    EXPECT_EQ(scalar<double>(*build(1.0, false)(src(), dim0)), 32.0 / 7.0);
    EXPECT_EQ(scalar<double>(*build(7.5, false)(src(), dim0)), 64.0);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(scalar<double>(*build(8.0, true)(src(), dim0))), 0x7ff8000000000000ull);
  }
  const std::size_t dim0[] = {0};
  EXPECT_EQ(red::kVarianceRow(plain_array<std::int32_t>({1}, {1}), dim0, 0.0)->dtype(), Ty<double>::dtype());
  EXPECT_EQ(scalar<f16>(*red::kVarianceRow(plain_array<f16>({f16(1.0f)}, {1}), dim0, 1.0)).bits(), 0x7e00);
  // The divisor is 2 - 5 = -3 and the deviations are 0. Plain division would give a zero, but a
  // divisor that is not positive must give the NaN with exactly these bits.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(scalar<float>(*red::kStandardDeviationRow(
                plain_array<float>({1.0f, 1.0f}, {2}), dim0, 5.0))),
            0x7fc00000u);
  // An empty dim list: one element per state; constant data gives +0.0.
  auto each = red::kVarianceRow(plain_array<float>({3.0f, -0.0f}, {2}), {}, 0.0);
  ASSERT_TRUE(each.has_value());
  EXPECT_EQ(read_all<float>(*each), (std::vector<float>{0.0f, 0.0f}));
}

// ---- mended faults of Mean ----

TEST(ReduceMean, HalfPrecisionCountsBeyondTheHalfRange) {
  // 70000 is beyond the largest finite half, 65504, so neither the count nor the sum may be held
  // in f16.
  const std::size_t n = 70000;
  EXPECT_EQ(scalar<f16>(reduce_all(red::kMeanRow, plain_array<f16>(std::vector<f16>(n, f16(1.0f)), {n}))).bits(),
            f16(1.0f).bits());
  // Summed in f32: 2049 elements of which one is 2048 give 2048 / 2049 rounded once to f16.
  std::vector<f16> v(2049, f16(0.0f));
  // The count 2049 would round to 2048 in f16 and make the mean 1.0. The correct quotient rounds
  // to 1 - 2^-11, the half just below 1.
  v[5] = f16(2048.0f);
  EXPECT_EQ(scalar<f16>(reduce_all(red::kMeanRow, plain_array<f16>(v, {2049}))).bits(),
            f16(2048.0f / 2049.0f).bits());
}

TEST(ReduceMean, IntegersSumWithoutWrapping) {
  // Four times 2^62 is 2^64, which would wrap to 0 in 64 bits. The two u64 maxima below would also
  // lose their carry.
  const std::int64_t big = std::int64_t(1) << 62;
  EXPECT_EQ(scalar<double>(reduce_all(red::kMeanRow, plain_array<std::int64_t>({big, big, big, big}, {4}))),
            std::ldexp(1.0, 62));
  const std::uint64_t top = ~std::uint64_t(0);
  EXPECT_EQ(scalar<double>(reduce_all(red::kMeanRow, plain_array<std::uint64_t>({top, top}, {2}))),
            static_cast<double>(top));
  EXPECT_EQ(scalar<double>(reduce_all(red::kMeanRow, plain_array<std::int8_t>({-128, -127}, {2}))), -127.5);
}

TEST(ReduceMean, ComplexDividesEachComponent) {
  using C = Complex<double>;
  // The component sums, 1e308 in magnitude, still fit in a double. A full complex division by 2 +
  // 0i would multiply them by 2 again and overflow, whereas halving each component gives 5e307
  // back.
  const C m = scalar<C>(reduce_all(red::kMeanRow, plain_array<C>({C{5e307, -5e307}, C{5e307, -5e307}}, {2})));
  EXPECT_EQ(m.re, 5e307);
  EXPECT_EQ(m.im, -5e307);
  const double inf = std::numeric_limits<double>::infinity();
  // In a full complex division by 1 + 0i, inf * 0 would turn the real part into NaN. Dividing the
  // components separately keeps it at 1.
  const C i = scalar<C>(reduce_all(red::kMeanRow, plain_array<C>({C{1.0, inf}}, {1})));
  EXPECT_EQ(i.re, 1.0);
  EXPECT_EQ(i.im, inf);
}

}  // namespace
}  // namespace kol::testing
