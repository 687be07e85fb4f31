/*
 * Takes fields out of arrays of structs with dtype_sub_field and checks the values, addresses,
 * strides and errors that result. Each test lays out bytes by hand with put, wraps them as an
 * array, selects a field by name and reads it with read_data. A null destination yields a view
 * into the source's buffer, while a StridedBuf destination receives a copy, and read_both_ways
 * requires the two to agree. The byte vectors are locals that have to stay alive as long as the
 * arrays and views over them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/cast/cast.h"
#include "kol/ops/sub_dtype/sub_dtype.h"
#include "kol/storage/plain.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol {
namespace {

using ops::sub_dtype::dtype_sub_field;
using storage::ArrayStorageAny;
using storage::StridedBuf;
using testing::IsError;
using testing::IsOk;

Dtype scalar(ScalarKind k) { return Dtype::new_scalar(k); }

// The caller supplies field offsets, item size and alignment explicitly, which is how the tests
// get packed layouts. A refused layout is recorded as a test failure before the result is
// dereferenced.
Dtype make_struct(std::vector<DtypeField> fields, std::uint16_t itemsize, std::uint64_t alignment,
                  std::vector<std::uint16_t> shape = {}) {
  auto d = Dtype::new_struct(std::move(fields), shape, itemsize, Alignment::checked(alignment));
  EXPECT_THAT(d, IsOk());
  return *d;
}

// A C-contiguous Plain array of `dtype` over `mem` (which must outlive it): reads without a
// destination are views straight into `mem`.
ArrayStorageAny over(const std::vector<std::byte>& mem, const Dtype& dtype, std::vector<std::uint64_t> shape) {
  std::vector<std::ptrdiff_t> strides(shape.size());
  std::ptrdiff_t s = dtype.itemsize();
  // Walks from the last dimension outwards, so each stride is the item size times the extents to
  // its right: shape {2, 3, 4} with 8-byte elements gives {96, 32, 8}. An empty shape leaves the
  // strides empty.
  for (std::size_t d = shape.size(); d-- > 0;) {
    strides[d] = s;
    s *= static_cast<std::ptrdiff_t>(shape[d]);
  }
  auto p = storage::Plain::make(storage::PlainOwnerRef(), mem.data(), shape, strides, dtype, {});
  EXPECT_THAT(p, IsOk());
  return ArrayStorageAny::make(std::move(*p));
}

// memcpy allows any offset, including odd ones where a T could not be stored through a pointer. T
// fixes how many bytes are written, so callers name it when the argument is a wider type: 0xa0 + k
// is a std::size_t and would otherwise overwrite the following bytes. The caller keeps at + sizeof
// v within mem.
template <class T>
void put(std::vector<std::byte>& mem, std::size_t at, T v) {
  std::memcpy(mem.data() + at, &v, sizeof v);
}

ArrayStorageAny field(const ArrayStorageAny& src, std::string_view name) {
  auto f = dtype_sub_field(src, name);
  EXPECT_THAT(f, IsOk());
  return *f;
}

// The 1-d field values through both read modes: the zero-copy view and a strided destination.
template <class T>
std::vector<T> read_both_ways(const ArrayStorageAny& f) {
  // Returns the values read through the view, so one comparison in the caller covers both modes.
  const auto direct = testing::read_all<T>(f);
  EXPECT_EQ(testing::read_all<T>(f, 3), direct) << "destination read differs from the view";
  return direct;
}

TEST(SubDtypeTest, AlignedFieldsOfATwoByTwoArray) {
  const Dtype xy = make_struct({{"x", 0, scalar(ScalarKind::I32)}, {"y", 4, scalar(ScalarKind::I32)}}, 8, 4);
  std::vector<std::byte> mem(32);
  // x holds the odd numbers 1, 3, 5, 7 and y the even numbers 2, 4, 6, 8, so reading the wrong
  // field cannot go unnoticed.
  for (int k = 0; k < 4; ++k) put<std::int32_t>(mem, 8 * k, 2 * k + 1), put<std::int32_t>(mem, 8 * k + 4, 2 * k + 2);
  const ArrayStorageAny src = over(mem, xy, {2, 2});
  const ArrayStorageAny x = field(src, "x"), y = field(src, "y");
  EXPECT_EQ(x.dtype(), scalar(ScalarKind::I32));
  EXPECT_EQ(std::vector<std::uint64_t>(x.shape().begin(), x.shape().end()), (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(x.storage().info().name(), "SubDtype");
  EXPECT_EQ(x.spec().dynamic().cost, src.spec().dynamic().cost);  // a view adds no cost

  ReadContext ctx;
  const IndexRange all[] = {{0, 2}, {0, 2}};
  // Without a destination: the source's own memory, moved to the field, at the source's strides.
  auto view = y.read_data(all, ctx, nullptr);
  ASSERT_THAT(view, IsOk());
  EXPECT_TRUE(view->is_read_only());
  // The pointer check proves that nothing was copied. Strides stay those of the 8-byte struct, 2 *
  // 8 = 16 per row and 8 per column, although the field itself has 4 bytes.
  EXPECT_EQ(view->data().data(), mem.data() + 4);
  EXPECT_EQ(view->strides().span()[0], 16u);
  EXPECT_EQ(view->strides().span()[1], 8u);
  // Into a destination, and on a sub-region.
  std::vector<std::int32_t> dst(4, -7);
  // The destination is tightly packed, 4 bytes per column and 8 per row, so the copy has to turn
  // source strides {16, 8} into {8, 4}.
  StridedBuf out = StridedBuf::writable(std::as_writable_bytes(std::span(dst)), {8, 4});
  ASSERT_THAT(x.read_data(all, ctx, &out), IsOk());
  EXPECT_EQ(dst, (std::vector<std::int32_t>{1, 3, 5, 7}));
  const IndexRange corner[] = {{1, 2}, {1, 2}};
  auto one = y.read_data(corner, ctx, nullptr);
  ASSERT_THAT(one, IsOk());
  // Element (1, 1) starts at 16 + 8 = 24, and y lies 4 bytes into it.
  EXPECT_EQ(one->data().data(), mem.data() + 24 + 4);
}

// A packed struct puts its i32 at offset 1: the view is misaligned, and both read modes and an
// elementwise node over the view (which stages misaligned inputs) read the exact values.
TEST(SubDtypeTest, PackedFieldAtAnOddOffset) {
  const Dtype packed = make_struct({{"a", 0, scalar(ScalarKind::U8)}, {"b", 1, scalar(ScalarKind::I32)}}, 5, 1);
  // The values cover both signs, both limits and a pattern with four different bytes, so a read
  // shifted by one byte gives a different number. The a bytes next to them are nonzero for the
  // same purpose.
  const std::vector<std::int32_t> b = {-1, 0x12345678, INT32_MIN, INT32_MAX, 0, 77, -300};
  std::vector<std::byte> mem(5 * b.size());
  for (std::size_t k = 0; k < b.size(); ++k) put<std::uint8_t>(mem, 5 * k, 0xa0 + k), put(mem, 5 * k + 1, b[k]);
  const ArrayStorageAny src = over(mem, packed, {b.size()});
  const ArrayStorageAny f = field(src, "b");
  EXPECT_EQ(read_both_ways<std::int32_t>(f), b);
  ReadContext ctx;
  const IndexRange all[] = {{0, b.size()}};
  auto view = f.read_data(all, ctx, nullptr);
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->data().data(), mem.data() + 1);
  EXPECT_EQ(view->strides().span()[0], 5u);

  // Widening to 64 bits also checks the sign: INT32_MIN and -300 have to stay negative.
  auto wide = ops::cast::make_cast(f, ScalarKind::I64);
  ASSERT_TRUE(wide.has_value());
  const auto got = testing::read_all<std::int64_t>(*wide);
  EXPECT_EQ(std::vector<std::int64_t>(got.begin(), got.end()), std::vector<std::int64_t>(b.begin(), b.end()));
  EXPECT_EQ(read_both_ways<std::uint8_t>(field(src, "a")), (std::vector<std::uint8_t>{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6}));
}

// A source that returns pooled buffers: the view moves the pooled buffer's start.
TEST(SubDtypeTest, FieldOfAPooledSource) {
  // With item size 3 the u16 of element k lies at 3 * k + 1, which is odd for every even k.
  const Dtype packed = make_struct({{"a", 0, scalar(ScalarKind::U8)}, {"b", 1, scalar(ScalarKind::U16)}}, 3, 1);
  std::vector<std::byte> mem(3 * 40);
  for (std::size_t k = 0; k < 40; ++k) put<std::uint8_t>(mem, 3 * k, k), put<std::uint16_t>(mem, 3 * k + 1, 1000 + 7 * k);
  const ArrayStorageAny src = ArrayStorageAny::make(testing::VecStorage(packed, DimDyn{40}, mem));
  ReadContext ctx;
  const IndexRange all[] = {{0, 40}};
  const ArrayStorageAny f = field(src, "b");
  auto view = f.read_data(all, ctx, nullptr);
  ASSERT_THAT(view, IsOk());
  // The field view still reports a pooled buffer, so selecting a field has not swapped the
  // source's buffer for a plain view.
  EXPECT_TRUE(view->is_pooled());
  std::vector<std::uint16_t> want;
  for (std::size_t k = 0; k < 40; ++k) want.push_back(1000 + 7 * k);
  EXPECT_EQ(read_both_ways<std::uint16_t>(f), want);
}

// A field that is itself a struct, then its field: the offsets add up through both views.
TEST(SubDtypeTest, NestedStructFields) {
  // The inner struct is 2 + 4 = 6 bytes with w at offset 2. One tag byte in front makes the outer
  // struct 7 bytes and puts w at 1 + 2 = 3.
  const Dtype inner = make_struct({{"u", 0, scalar(ScalarKind::U16)}, {"w", 2, scalar(ScalarKind::I32)}}, 6, 1);
  const Dtype outer = make_struct({{"tag", 0, scalar(ScalarKind::U8)}, {"inner", 1, inner}}, 7, 1);
  std::vector<std::byte> mem(7 * 5);
  std::vector<std::int32_t> w;
  for (std::size_t k = 0; k < 5; ++k) {
    w.push_back(-1000 * static_cast<std::int32_t>(k) - 1);
    put<std::uint16_t>(mem, 7 * k + 1, 9), put(mem, 7 * k + 3, w.back());
  }
  const ArrayStorageAny src = over(mem, outer, {5});
  const ArrayStorageAny mid = field(src, "inner");
  // The middle view keeps the full inner dtype, which is what allows a second field selection on
  // top of it.
  EXPECT_EQ(mid.dtype(), inner);
  const ArrayStorageAny leaf = field(mid, "w");
  EXPECT_EQ(read_both_ways<std::int32_t>(leaf), w);
  ReadContext ctx;
  const IndexRange all[] = {{0, 5}};
  auto view = leaf.read_data(all, ctx, nullptr);
  ASSERT_THAT(view, IsOk());
  // One pointer check covers both selections: 1 byte for inner plus 2 for w.
  EXPECT_EQ(view->data().data(), mem.data() + 3);
  // The struct-valued middle view copied into a destination carries whole inner elements.
  std::vector<std::byte> dst(6 * 5);
  // The destination steps 6 bytes while the source steps 7, so the tag bytes must be dropped
  // between elements.
  StridedBuf out = StridedBuf::writable(dst, {6});
  ASSERT_THAT(mid.read_data(all, ctx, &out), IsOk());
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(std::memcmp(dst.data() + 6 * k, mem.data() + 7 * k + 1, 6), 0);
}

// A field with a sub-array shape (three f32 per element) is copied whole, 12 bytes at a time.
TEST(SubDtypeTest, SubArrayField) {
  Dtype vec3 = scalar(ScalarKind::F32);
  const std::uint16_t three[] = {3};
  ASSERT_THAT(vec3.set_shape(three), IsOk());
  // id takes bytes 0 to 3 and the three floats bytes 4 to 15, which fills the 16-byte element
  // exactly.
  const Dtype rec = make_struct({{"id", 0, scalar(ScalarKind::I32)}, {"v", 4, vec3}}, 16, 4);
  std::vector<std::byte> mem(16 * 4);
  for (std::size_t k = 0; k < 4; ++k) {
    // The sums are small multiples of a quarter, which a float holds exactly, so the comparison
    // below can use plain equality.
    for (std::size_t j = 0; j < 3; ++j) put<float>(mem, 16 * k + 4 + 4 * j, float(10 * k + j) + 0.25f);
  }
  const ArrayStorageAny src = over(mem, rec, {4});
  const ArrayStorageAny v = field(src, "v");
  EXPECT_EQ(v.dtype(), vec3);
  ReadContext ctx;
  const IndexRange all[] = {{0, 4}};
  // Four floats per destination row for a three-float field: the fourth keeps -1 unless a copy
  // runs past its 12 bytes.
  std::vector<float> dst(4 * 4, -1.0f);
  StridedBuf out = StridedBuf::writable(std::as_writable_bytes(std::span(dst)), {16});
  ASSERT_THAT(v.read_data(all, ctx, &out), IsOk());
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(dst[4 * k + j], float(10 * k + j) + 0.25f);
    EXPECT_EQ(dst[4 * k + 3], -1.0f) << "a byte past the element changed";
  }
}

// Messages are compared in full, so a change of wording in the operation has to be repeated here.
// The names X and z show that lookup is case-sensitive and that an unknown name is an error.
TEST(SubDtypeTest, Refusals) {
  const Dtype xy = make_struct({{"x", 0, scalar(ScalarKind::I32)}, {"y", 4, scalar(ScalarKind::I32)}}, 8, 4);
  std::vector<std::byte> mem(64);
  const ArrayStorageAny s = over(mem, xy, {4});
  const std::string form = xy.display();
  EXPECT_THAT(dtype_sub_field(s, "X"),
              IsError(ErrorKind::UnsupportedDtype, "dtype " + form + " does not have a field named 'X'"));
  EXPECT_THAT(dtype_sub_field(s, "z"),
              IsError(ErrorKind::UnsupportedDtype, "dtype " + form + " does not have a field named 'z'"));
  EXPECT_THAT(dtype_sub_field(over(mem, scalar(ScalarKind::F32), {4}), "x"),
              IsError(ErrorKind::UnsupportedDtype, "dtype f32 does not have a field named 'x'"));
  // Two 8-byte structs per element make the item size 16, and four such elements use exactly the
  // 64 bytes of mem. The name x exists in the struct, so the refusal comes from the shape alone.
  const Dtype pair = make_struct({{"x", 0, scalar(ScalarKind::I32)}, {"y", 4, scalar(ScalarKind::I32)}}, 16, 4, {2});
  EXPECT_THAT(dtype_sub_field(over(mem, pair, {4}), "x"),
              IsError(ErrorKind::UnsupportedDtype,
                      "Can only take sub-field of a struct dtype with non-custom shape, but got dtype " + pair.display()));
  Dtype f3 = scalar(ScalarKind::F32);
  const std::uint16_t two[] = {2};
  ASSERT_THAT(f3.set_shape(two), IsOk());
  // Two floats per element and no struct at all: the shape is reported before the missing field,
  // unlike the plain f32 above, which gets the missing-field message.
  EXPECT_THAT(dtype_sub_field(over(mem, f3, {4}), "x"),
              IsError(ErrorKind::UnsupportedDtype,
                      "Can only take sub-field of a struct dtype with non-custom shape, but got dtype " + f3.display()));
  auto empty = Dtype::new_struct({}, {}, 0, Alignment::checked(1));
  // If the empty struct was refused, its error is passed on, so the single assertion below covers
  // both constructions. Both fields may start at offset 0 because e occupies no bytes.
  auto with_empty = empty ? Dtype::new_struct({{"e", 0, *empty}, {"x", 0, scalar(ScalarKind::I32)}}, {}, 4,
                                              Alignment::checked(4))
                          : empty;
  ASSERT_TRUE(with_empty.has_value()) << "zero-sized field rejected by the dtype";
  {
    // The field exists and lookup finds it, but the result would be an array of zero-byte
    // elements, and that is what gets refused.
    EXPECT_THAT(dtype_sub_field(over(mem, *with_empty, {4}), "e"),
                IsError(ErrorKind::UnsupportedDtype, "arrays of a zero-sized dtype are not supported: " + empty->display()));
  }
}

TEST(SubDtypeTest, ReadChecksAndEdgeRegions) {
  const Dtype xy = make_struct({{"x", 0, scalar(ScalarKind::I32)}, {"y", 4, scalar(ScalarKind::I32)}}, 8, 4);
  std::vector<std::byte> mem(8 * 24);
  // y of element k holds k itself, so an expected value is simply the element's position in C
  // order.
  for (int k = 0; k < 24; ++k) put<std::int32_t>(mem, 8 * k + 4, k);
  const ArrayStorageAny y = field(over(mem, xy, {2, 3, 4}), "y");
  ReadContext ctx;
  const IndexRange two_dims[] = {{0, 2}, {0, 3}};
  EXPECT_THAT(y.read_data(two_dims, ctx, nullptr),
              IsError(ErrorKind::InvalidIndex, "Index has different number of dimensions 2 than shape 3"));
  std::vector<std::int32_t> dst(24);
  StridedBuf flat = StridedBuf::writable(std::as_writable_bytes(std::span(dst)), {4});
  const IndexRange all[] = {{0, 2}, {0, 3}, {0, 4}};
  EXPECT_THAT(y.read_data(all, ctx, &flat),
              IsError(ErrorKind::InvalidArgument, "out buffer has 1 strides but array has 3 dimensions"));
  // The strides {48, 16, 4} fit the 2 x 3 x 4 shape, which leaves the read-only flag as the only
  // reason to fail.
  StridedBuf ro = StridedBuf::read_only(std::as_bytes(std::span(dst)), {48, 16, 4});
  EXPECT_THAT(y.read_data(all, ctx, &ro),
              IsError(ErrorKind::InvalidArgument, "out buffer must be a writable destination, not a read-only view"));
  // A sub-region, and an empty one in both modes.
  const IndexRange part[] = {{1, 2}, {1, 3}, {2, 3}};
  StridedBuf out = StridedBuf::writable(std::as_writable_bytes(std::span(dst)), {8, 4, 4});
  ASSERT_THAT(y.read_data(part, ctx, &out), IsOk());
  EXPECT_EQ(dst[0], 12 + 4 + 2);
  EXPECT_EQ(dst[1], 12 + 8 + 2);
  // The range {1, 1} is inside the array but selects nothing, which counts as success and not as a
  // bad index.
  const IndexRange none[] = {{1, 1}, {0, 3}, {0, 4}};
  EXPECT_THAT(y.read_data(none, ctx, nullptr), IsOk());
  EXPECT_THAT(y.read_data(none, ctx, &out), IsOk());
  // A 0-d struct array gives a 0-d field.
  const ArrayStorageAny y0 = field(over(mem, xy, {}), "y");
  EXPECT_TRUE(y0.shape().empty());
  EXPECT_EQ(testing::read_all<std::int32_t>(y0), (std::vector<std::int32_t>{0}));
}

}  // namespace
}  // namespace kol
