// The selection node: its checks, tree and spec, and every loop (typed blocks and tails, strided
// and zero-stride inputs, the byte copy for misaligned outputs) against a per-element selection.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/where/where.h"
#include "kol/storage/scalar.h"
#include "test_util.h"

namespace kol {
namespace {

using ops::where_op::Where;
using storage::ArrayStorageAny;
using testing::bytes_of;
using testing::plain_array;
using testing::read_all;

// The bytes become the stored Bool elements unchanged, so a test can use values other than 0 and 1
// as true. The step goes to spread_array, which lets the same condition be laid out with gaps.
ArrayStorageAny cond_of(std::vector<std::uint8_t> bytes, std::size_t step = 1) {
  return testing::spread_array(Ty<Bool>::dtype(), bytes_of(bytes), bytes.size(), step);
}

// Errors from Where::make come back as the result, so callers can inspect them. A failure to view
// the condition as Bool is recorded as a test failure here instead.
Result<ArrayStorageAny> where(ArrayStorageAny c, ArrayStorageAny x, ArrayStorageAny y) {
  auto view = ops::IntoTypeOf<Bool>::make(std::move(c));
  EXPECT_TRUE(view.has_value());
  KOL_ASSIGN_OR_RETURN(Where w, Where::make(std::move(*view), std::move(x), std::move(y)));
  return ArrayStorageAny::make(std::move(w));
}

TEST(Where, ChecksTreeAndSpec) {
  auto w = where(cond_of({1, 0, 1, 0}), plain_array<std::int32_t>({1, 2, 3, 4}, {4}),
                 plain_array<std::int32_t>({10, 20, 30, 40}, {4}));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(read_all<std::int32_t>(*w), (std::vector<std::int32_t>{1, 20, 3, 40}));
  // The root of the returned array is not the selection itself; the Where node is its first child.
  const auto info = w->info().children()[0]->info();
  EXPECT_EQ(info.name(), "Where");
  ASSERT_EQ(info.children().size(), 3u);
  EXPECT_EQ(info.children()[0]->info().name(), "IntoType");
  EXPECT_EQ(w->spec().dynamic().cost, 4.0f);
  EXPECT_EQ(w->dtype(), Ty<std::int32_t>::dtype());

  auto bad_dtype = where(cond_of({1}), plain_array<std::int32_t>({1}, {1}), plain_array<std::int64_t>({1}, {1}));
  ASSERT_FALSE(bad_dtype.has_value());
  EXPECT_EQ(bad_dtype.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(bad_dtype.error().message(), "x and y arrays must have the same dtype, got i32 and i64");
  auto bad_shape = where(cond_of({1, 0}), plain_array<float>({1, 2}, {2}), plain_array<float>({1, 2}, {1, 2}));
  ASSERT_FALSE(bad_shape.has_value());
  EXPECT_EQ(bad_shape.error().message(), "condition, x, and y arrays must have the same shape, got [2], [2], and [1, 2]");

  ReadContext ctx;
  // Two ranges for a one-dimensional array: the rank mismatch must be reported even though no
  // output buffer is given.
  const IndexRange two[] = {{0, 1}, {0, 1}};
  auto r = w->read_data(two, ctx, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Index has different number of dimensions 2 than shape 1");
}

template <class T>
void check_selection(std::size_t n, std::size_t step, bool constant_y) {
  // The seed makes a failing case repeatable: n=5 with step=2 gives 157. The flag constant_y is
  // not part of it, so both variants draw the same x and condition.
  std::mt19937 rng(static_cast<unsigned>(n * 31 + step));
  std::vector<T> x(n), y(n);
  std::vector<std::uint8_t> c(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t b = 0; b < sizeof(T); ++b) {
      // Filling byte by byte lets floating-point types take arbitrary bit patterns, NaNs among
      // them. A NaN differs from itself under ==, which is why the results are compared as bytes.
      reinterpret_cast<unsigned char*>(&x[i])[b] = static_cast<unsigned char>(rng());
      reinterpret_cast<unsigned char*>(&y[i])[b] = static_cast<unsigned char>(rng());
    }
    // Any nonzero byte is true.
    c[i] = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng() % 255 + 1);
  }
  // With no elements there is no y[0] to repeat.
  if (constant_y && n == 0) return;
  if (constant_y) std::fill(y.begin(), y.end(), y[0]);
  std::vector<T> want(n);
  // This plain loop is the reference that the node's reads are measured against.
  for (std::size_t i = 0; i < n; ++i) want[i] = c[i] != 0 ? x[i] : y[i];
  ArrayStorageAny ys = testing::spread_array(Ty<T>::dtype(), bytes_of(y), n, step);
  // One stored value stands for n elements, which gives the zero-stride input. The vector y was
  // filled with the same value, so the expected result still holds.
  if (constant_y) {
    const std::uint64_t shape[] = {n};
    ys = ArrayStorageAny::make(std::move(*storage::Scalar<T>::make(y[0], shape, {})));
  }
  auto w = where(cond_of(c, step), testing::spread_array(Ty<T>::dtype(), bytes_of(x), n, step), std::move(ys));
  ASSERT_TRUE(w.has_value());
  testing::check_reads(*w, sizeof(T), bytes_of(want), n,
                       fmt::format("{} n={} step={} constant={}", kind_of<T>, n, step, constant_y));
}

TEST(Where, EveryLoopMatchesPerElementSelection) {
  // The lengths 5, 9, 17 and 33 are one above a power of two, so a loop working in blocks of 4, 8,
  // 16 or 32 is left with a tail of one element.
  for (std::size_t n : {0u, 1u, 5u, 9u, 17u, 33u, 100u}) {
    for (std::size_t step : {1u, 2u}) {
      for (bool constant_y : {false, true}) {
        // The six types cover element sizes of 1, 2, 4, 8 and 16 bytes, with 8 bytes both as
        // double and as a complex pair.
        check_selection<std::uint8_t>(n, step, constant_y);
        check_selection<f16>(n, step, constant_y);
        check_selection<float>(n, step, constant_y);
        check_selection<double>(n, step, constant_y);
        check_selection<Complex<float>>(n, step, constant_y);
        check_selection<Complex<double>>(n, step, constant_y);
      }
    }
  }
}

TEST(Where, MisalignedOutputUsesTheByteCopy) {
  auto w = where(cond_of({0, 1, 0, 1, 0}), plain_array<std::int32_t>({1, 2, 3, 4, 5}, {5}),
                 plain_array<std::int32_t>({-1, -2, -3, -4, -5}, {5}));
  ASSERT_TRUE(w.has_value());
  // Five 4-byte items plus one spare byte: starting the output at offset 1 puts it off the
  // alignment of int32.
  std::vector<std::byte> mem(5 * 4 + 1);
  auto dst = storage::StridedBuf::writable(std::span(mem).subspan(1), {4});
  ReadContext ctx;
  const IndexRange region[] = {{0, 5}};
  ASSERT_TRUE(w->read_data(region, ctx, &dst).has_value());
  std::int32_t got[5];
  // The values are copied out because reading an int32 through a misaligned pointer is undefined
  // behaviour.
  std::memcpy(got, mem.data() + 1, sizeof got);
  EXPECT_EQ(std::vector<std::int32_t>(got, got + 5), (std::vector<std::int32_t>{-1, 2, -3, 4, -5}));
}

TEST(Where, ZeroDimsAndEmptyRegions) {
  // A false condition selects y, whose negative zero must arrive with its sign intact.
  auto w = where(plain_array<Bool>({Bool(false)}, {}), plain_array<double>({1.5}, {}), plain_array<double>({-0.0}, {}));
  ASSERT_TRUE(w.has_value());
  const auto v = read_all<double>(*w);
  // Since -0.0 == 0.0 holds, the comparison alone would also accept positive zero; signbit tells
  // them apart.
  EXPECT_TRUE(std::signbit(v[0]) && v[0] == 0.0);
  auto e = where(plain_array<Bool>({}, {0, 3}), plain_array<float>({}, {0, 3}), plain_array<float>({}, {0, 3}));
  ASSERT_TRUE(e.has_value());
  ReadContext ctx;
  // The region has the right rank but zero rows, so the read must succeed without an output
  // buffer.
  const IndexRange none[] = {{0, 0}, {0, 3}};
  EXPECT_TRUE(e->read_data(none, ctx, nullptr).has_value());
}

}  // namespace
}  // namespace kol
