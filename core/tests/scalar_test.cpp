/*
 * Checks a storage that holds one value and presents it as an array of a given shape. A read
 * without a destination is expected to return a zero-stride view of the value inside the storage,
 * so the storage has to outlive the view; a read with a destination writes the region into the
 * caller's buffer. Values are compared as bytes, because NaN differs from itself and -0.0 equals
 * 0.0 under ==. The typed tests run over the element types, while the plain ones cover block
 * parameters, unusual destinations, empty regions and sizes past 64 bits.
 */
#include "kol/storage/scalar.h"

#include <bit>
#include <cstring>

#include "kol/storage/any.h"
#include "kol/util/cache_size.h"
#include "storage_conformance.h"
#include "test_util.h"

namespace kol::storage {
namespace {

using kol::testing::check_storage_conformance;
using kol::testing::IsError;
using kol::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Each;

const CacheSizes kDefaultCaches{};

// Copies the bytes instead of converting the number: the pattern 0x7f800001 becomes a signalling
// NaN, whereas a conversion would give a float near 2139095041. The assertion rejects a width
// mismatch at compile time.
template <class T, class Bits>
T from_bits(Bits bits) {
  static_assert(sizeof(T) == sizeof(Bits));
  T v;
  std::memcpy(&v, &bits, sizeof(T));
  return v;
}

// Picks values that expose a lossy copy. The list must not be empty, since ViewDtypeAndSpec takes
// element 0. The float and double branches have to come before the is_signed_v test, which is true
// for them too.
template <class T>
std::vector<T> special_values() {
  if constexpr (std::is_same_v<T, f16>) {
    // Signalling NaN with a payload, negative zero, negative quiet NaN with a payload, a subnormal.
    return {f16::from_bits(0x7d01), f16::from_bits(0x8000), f16::from_bits(0xfe3f), f16::from_bits(0x0001)};
  } else if constexpr (std::is_same_v<T, float>) {
    // 0x7f800001 has all exponent bits set, the quiet bit clear and a nonzero fraction, so it is a
    // signalling NaN, which arithmetic may turn into a quiet one; 0xffc12345 is a negative quiet
    // NaN with payload 0x12345.
    return {from_bits<float>(std::uint32_t{0x7f800001}), -0.0f, from_bits<float>(std::uint32_t{0xffc12345}), 1.5f};
  } else if constexpr (std::is_same_v<T, double>) {
    return {from_bits<double>(std::uint64_t{0x7ff0000000000001}), -0.0,
            from_bits<double>(std::uint64_t{0x7ff8dead0000beef}), -2.25};
  } else if constexpr (std::is_same_v<T, Complex<float>>) {
    return {{from_bits<float>(std::uint32_t{0x7fa00001}), -0.0f}, {1.0f, -2.0f}};
  } else if constexpr (std::is_same_v<T, Complex<double>>) {
    return {{-0.0, from_bits<double>(std::uint64_t{0xfff4000000000123})}, {3.0, 4.0}};
  } else if constexpr (std::is_same_v<T, Bool>) {
    // Any byte is reproduced as held, not normalised to 0 or 1.
    return {Bool(true), Bool(false), Bool::from_byte(0x80)};
  } else if constexpr (std::is_signed_v<T>) {
    return {std::numeric_limits<T>::min(), T(-1), T(0x5a)};
  } else {
    return {std::numeric_limits<T>::max(), T(0), T(0xa5)};
  }
}

template <class T>
std::vector<std::byte> bytes_of(const T& v) {
  std::vector<std::byte> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

template <class T>
class ScalarTyped : public ::testing::Test {};
using AllElementTypes = ::testing::Types<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                                         std::uint16_t, std::uint32_t, std::uint64_t, f16, float, double,
                                         Complex<float>, Complex<double>, Bool>;
TYPED_TEST_SUITE(ScalarTyped, AllElementTypes);

// Marks the given block shape as fixed in all its dimensions; DimsAndParams shows that a shape
// without these flags is not used. The block may have at most NDIM_MAX entries, since the span is
// cut from an array of that length.
ArrayParams pinned_blocks(std::vector<std::uint32_t> block) {
  ArrayParams p;
  EXPECT_THAT(p.set_block_shape(block), IsOk());
  // std::vector<bool> packs its bits and cannot back a std::span<const bool>, hence the plain
  // array.
  bool all[NDIM_MAX];
  std::fill(std::begin(all), std::end(all), true);
  EXPECT_THAT(p.set_block_shape_fixed_dims(std::span<const bool>(all, block.size())), IsOk());
  return p;
}

// Every element read back, in every way the conformance suite reads, has the stored bit pattern.
TYPED_TEST(ScalarTyped, ConformsAndCopiesBitExactly) {
  using T = TypeParam;
  struct Shape {
    DimDyn shape;
    std::vector<std::uint32_t> block;
  };
  // The rank-0 shape holds one element and {2, 0, 3} holds none. Extent 7 in blocks of 3 gives
  // blocks of 3, 3 and 1, and {3, 4, 5} in blocks of {2, 4, 2} ends short in the first and last
  // dimension.
  const Shape shapes[] = {{{}, {}}, {{7}, {3}}, {{3, 4, 5}, {2, 4, 2}}, {{2, 0, 3}, {}}, {{1, 6, 1, 3}, {}}};
  for (const T& v : special_values<T>()) {
    const std::vector<std::byte> bytes = bytes_of(v);
    SCOPED_TRACE(::testing::PrintToString(bytes));
    for (const Shape& sh : shapes) {
      SCOPED_TRACE(fmt::format("shape {}", sh.shape));
      ArrayParams params = sh.block.empty() ? ArrayParams{} : pinned_blocks(sh.block);
      auto s = Scalar<T>::make(v, sh.shape, params, kDefaultCaches);
      ASSERT_THAT(s, IsOk());
      // The expected bytes do not depend on the index, so the callback ignores it and writes one
      // element into out.
      check_storage_conformance(*s, [&](std::span<const std::uint64_t>, std::span<std::byte> out) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
      });
    }
  }
}

TYPED_TEST(ScalarTyped, ViewDtypeAndSpec) {
  using T = TypeParam;
  const T v = special_values<T>()[0];
  auto s = Scalar<T>::make(v, DimDyn{3, 4}, {}, kDefaultCaches);
  ASSERT_THAT(s, IsOk());
  EXPECT_TRUE(s->dtype().is_natural(kind_of<T>));
  EXPECT_EQ(s->dtype().itemsize(), natural_size(kind_of<T>));
  EXPECT_EQ(s->info().name(), "Scalar");
  EXPECT_TRUE(s->info().children().empty());
  EXPECT_EQ(s->as_compact(), nullptr);
  const ArraySpec spec = s->spec();
  EXPECT_EQ(spec.flags(), SPEC_FLAG_DIRECT);
  EXPECT_EQ(spec.cost(), 0.0f);
  EXPECT_THAT(spec.block_shape(), ElementsAre(3, 4));
  EXPECT_THAT(spec.weights(), ElementsAre(0, 0));
  EXPECT_THAT(spec.layout_order(), ElementsAre(0, 1));
  EXPECT_EQ(spec.fixed_dims(), DimBitmap::new_clear(2));

  // Every region, empty ones included, gets the same zero-stride view of the value.
  ReadContext ctx;
  for (const std::vector<IndexRange>& region : {std::vector<IndexRange>{{0, 3}, {0, 4}},
                                                std::vector<IndexRange>{{1, 2}, {3, 3}}}) {
    auto r = s->read_data(region, ctx, nullptr);
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->is_read_only());
    EXPECT_EQ(r->strides(), (Strides{0, 0}));
    // Equal addresses show that the read copied nothing. The view spans sizeof(T) bytes even for
    // the second region, whose range {3, 3} has no elements.
    EXPECT_EQ(r->data().data(), reinterpret_cast<const std::byte*>(&s->value()));
    EXPECT_EQ(std::vector(r->data().begin(), r->data().end()), bytes_of(v));
  }

  // Boxed, the view points into the handle's record and the meta reports the same spec.
  const ArrayStorageAny h = ArrayStorageAny::make(std::move(*s));
  EXPECT_EQ(h.spec().flags(), SPEC_FLAG_DIRECT);
  EXPECT_EQ(h.spec().cost(), 0.0f);
  const IndexRange full[] = {{0, 3}, {0, 4}};
  auto r = h.read_data(full, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  // The storage was moved into the handle, so the address of the value in *s is no longer the one
  // to expect and the bytes are compared instead.
  EXPECT_EQ(std::vector(r->data().begin(), r->data().end()), bytes_of(v));
}

TEST(Scalar, PipelineInputIsTheZeroStrideView) {
  static_assert(ElementwisePipelineSource<Scalar<double>, double>);
  ReadContext ctx;
  auto s = Scalar<double>::make(-0.0, DimDyn{5, 6}, {}, kDefaultCaches);
  ASSERT_THAT(s, IsOk());
  const IndexRange region[] = {{1, 3}, {0, 6}};
  auto op = s->read_as_elementwise_pipeline<double>(region, ctx);
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(op->data(), reinterpret_cast<const std::byte*>(&s->value()));
  EXPECT_THAT(op->strides(), ElementsAre(0, 0));
  EXPECT_THAT(s->read_as_elementwise_pipeline<float>(region, ctx),
              IsError(ErrorKind::UnsupportedDtype, "expected dtype f32 but got f64"));
}

TEST(Scalar, DimsAndParams) {
  // Nine dimensions are one past the limit and eight are exactly at it.
  const std::vector<std::uint64_t> nine(9, 1), eight(8, 2);
  EXPECT_THAT(Scalar<float>::make(1.0f, nine, {}, kDefaultCaches),
              IsError(ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"));
  auto s8 = Scalar<float>::make(1.0f, eight, {}, kDefaultCaches);
  ASSERT_THAT(s8, IsOk());
  EXPECT_EQ(s8->ndim(), 8u);

  // A block shape alone is checked for its length and then not used.
  ArrayParams only_block;
  ASSERT_THAT(only_block.set_block_shape(std::vector<std::uint32_t>{64, 64}), IsOk());
  auto tuned = Scalar<float>::make(1.0f, DimDyn{1000, 1000}, only_block, kDefaultCaches);
  ASSERT_THAT(tuned, IsOk());
  // The 64 by 64 request has no effect without fixed dimensions; the chosen block is 8 * 1000 * 4
  // = 32000 bytes.
  EXPECT_THAT(tuned->spec().block_shape(), ElementsAre(8, 1000));
  EXPECT_EQ(tuned->spec().cost(), 0.0f);
  ArrayParams wrong_len;
  ASSERT_THAT(wrong_len.set_block_shape(std::vector<std::uint32_t>{64}), IsOk());
  EXPECT_THAT(Scalar<float>::make(1.0f, DimDyn{1000, 1000}, wrong_len, kDefaultCaches),
              IsError(ErrorKind::InvalidArgument, "ndim does not match block_shape length: expected 2, got 1"));

  auto pinned = Scalar<float>::make(1.0f, DimDyn{1000, 1000}, pinned_blocks({64, 64}), kDefaultCaches);
  ASSERT_THAT(pinned, IsOk());
  EXPECT_THAT(pinned->spec().block_shape(), ElementsAre(64, 64));
  EXPECT_EQ(pinned->spec().block_size(), 16384u);

  ArrayParams fixed_only;
  const bool flags[] = {true, false};
  ASSERT_THAT(fixed_only.set_block_shape_fixed_dims(flags), IsOk());
  EXPECT_THAT(Scalar<float>::make(1.0f, DimDyn{3, 4}, fixed_only, kDefaultCaches),
              IsError(ErrorKind::InvalidArgument, "block_shape_fixed_dims is specified but block_shape is not specified"));
}

// Destinations other than an aligned row-major one go through the strided copy; all give the
// same elements. Only the region's elements change.
TEST(Scalar, DestinationsOffTheFillPath) {
  ReadContext ctx;
  const float v = from_bits<float>(std::uint32_t{0x7f800001});
  auto s = Scalar<float>::make(v, DimDyn{3, 1, 4}, {}, kDefaultCaches);
  ASSERT_THAT(s, IsOk());
  const IndexRange full[] = {{0, 3}, {0, 1}, {0, 4}};
  struct Case {
    const char* name;
    Strides strides;
    std::size_t misalign;
  };
  // The tight row stride is 4 elements * 4 bytes = 16. The extent-1 dimension has index 0 alone,
  // so its stride, be it 16, 999 or 0, moves nothing. The widest case puts its last element at 2 *
  // 40 + 3 * 8 = 104, ending at byte 108 of the 128 offered.
  const Case cases[] = {
      {"row-major", {16, 16, 4}, 0},
      {"row-major but for the extent-1 dim", {16, 999, 4}, 0},
      {"column-major", {4, 12, 12}, 0},
      {"strided", {40, 0, 8}, 0},
      {"row-major, misaligned for f32", {16, 16, 4}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The aligned start guarantees that an offset of 2 is misaligned for a float, and the bytes
    // around the 128 handed out reveal stray writes.
    alignas(16) std::byte mem[256];
    std::memset(mem, 0x11, sizeof mem);
    StridedBuf out = StridedBuf::writable(std::span(mem).subspan(c.misalign, 128), c.strides);
    auto r = s->read_data(full, ctx, &out);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->data().data(), mem + c.misalign);
    EXPECT_EQ(r->data().size(), 128u);
    std::size_t written = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t off = c.misalign + i * c.strides[0] + k * c.strides[2];
        std::uint32_t bits;
        std::memcpy(&bits, mem + off, 4);
        EXPECT_EQ(bits, 0x7f800001u) << "element " << i << ", " << k;
        written += 4;
      }
    }
    EXPECT_EQ(written, 48u);
    // The value's bytes are 01, 00, 80 and 7f, none of them 0x11, so each written byte counts as
    // changed: 12 elements * 4 bytes = 48. A write into a gap or outside the buffer would raise
    // the count.
    EXPECT_EQ(std::count_if(std::begin(mem), std::end(mem), [](std::byte b) { return b != std::byte{0x11}; }),
              48);
  }
}

TEST(Scalar, EmptyRegionWritesNothingAndBorrowsThePooledOut) {
  ReadContext ctx;
  auto s = Scalar<std::int16_t>::make(-3, DimDyn{4, 5}, {}, kDefaultCaches);
  ASSERT_THAT(s, IsOk());
  PoolBuf pb = ctx.pool().get(64, Alignment::checked(2));
  std::memset(pb.data(), 0x77, pb.capacity());
  // The address and capacity are taken before pb is moved into out.
  std::byte* base = pb.data();
  const std::size_t cap = pb.capacity();
  StridedBuf out = StridedBuf::pooled(std::move(pb), 8, Strides{10, 2});
  const IndexRange empty[] = {{1, 3}, {2, 2}};
  auto r = s->read_data(empty, ctx, &out);
  ASSERT_THAT(r, IsOk());
  // The result refers to out's memory, from its offset of 8, without taking over the pooled
  // buffer.
  EXPECT_FALSE(r->is_pooled());
  EXPECT_FALSE(r->is_read_only());
  EXPECT_EQ(r->data().data(), base + 8);
  EXPECT_EQ(r->data().size(), cap - 8);
  EXPECT_THAT(std::span<const std::byte>(base, cap), Each(std::byte{0x77}));
}

// A constant may have any extents. The region's byte size is checked, not wrapped: a destination
// whose strides match the wrapped row-major ones must not get a fill of the wrapped size.
TEST(Scalar, RegionByteSizeThatOverflowsIsAnError) {
  ReadContext ctx;
  const std::uint64_t huge = std::uint64_t{1} << 62;
  auto s = Scalar<float>::make(2.0f, DimDyn{4, huge}, {}, kDefaultCaches);
  ASSERT_THAT(s, IsOk());
  const IndexRange full[] = {{0, 4}, {0, huge}};
  auto view = s->read_data(full, ctx, nullptr);
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->strides(), (Strides{0, 0}));

  // A row is 2^62 elements of 4 bytes, or 2^64 bytes, which is 0 in 64 bits. With that wrapped
  // stride, out looks like a tight row-major buffer, so the read has to fail on the size before it
  // writes.
  std::byte mem[64];
  std::memset(mem, 0x33, sizeof mem);
  StridedBuf out = StridedBuf::writable(mem, Strides{0, 4});  // 4 * 4 * 2^62 wraps to stride 0
  EXPECT_THAT(s->read_data(full, ctx, &out),
              IsError(ErrorKind::InvalidShapeOperation,
                      "shape has overflowed u64 product with itemsize 4: [4, 4611686018427387904]"));
  EXPECT_THAT(mem, Each(std::byte{0x33}));

  // Small regions of the same constant read normally.
  const IndexRange corner[] = {{3, 4}, {huge - 2, huge}};
  float dst[2] = {};
  StridedBuf small = StridedBuf::writable(std::as_writable_bytes(std::span(dst)), Strides{8, 4});
  ASSERT_THAT(s->read_data(corner, ctx, &small), IsOk());
  EXPECT_THAT(dst, ElementsAre(2.0f, 2.0f));
}

}  // namespace
}  // namespace kol::storage
