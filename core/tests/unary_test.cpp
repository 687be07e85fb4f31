// The unary operations through their builder tables: which kinds have a node, what each node
// reports, the value of every rule against an independent reference (the C math library called
// directly, wide integer arithmetic, half precision through single precision), special values
// pinned bit for bit, every loop variant, and the logarithm with a base. Nodes are only built
// through the tables, so this file instantiates no loops itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <math.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/unary/unary.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol {
namespace {

using ops::unary::make_log;
using storage::ArrayStorageAny;
using testing::check_loops;
using testing::edge_values;
using testing::plain_array;
using testing::bytes_of;
using testing::read_all;

// ---- the reference rules ----

template <class T>
T wrap(unsigned __int128 v) {
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(v));
}

template <class R>
void put(R r, std::byte* out) {
  std::memcpy(out, &r, sizeof r);
}

// The integer rules on the value widened to 128 bits, wrapped to the element's width after.
unsigned __int128 abs_int(__int128 v) {
  const auto u = static_cast<unsigned __int128>(v);
  return v < 0 ? 0 - u : u;
}
unsigned __int128 neg_int(__int128 v) { return 0 - static_cast<unsigned __int128>(v); }
unsigned __int128 sign_int(__int128 v) { return static_cast<unsigned __int128>((v > 0) - (v < 0)); }
unsigned __int128 square_int(__int128 v) { return static_cast<unsigned __int128>(v) * static_cast<unsigned __int128>(v); }

float neg_f32(float x) { return -x; }
double neg_f64(double x) { return -x; }
f16 neg_f16(f16 x) { return f16::from_bits(static_cast<std::uint16_t>(x.bits() ^ 0x8000u)); }
float sign_f32(float x) { return x != x ? std::bit_cast<float>(0x7fc00000u) : copysignf(1.0f, x); }
double sign_f64(double x) { return x != x ? std::bit_cast<double>(0x7ff8000000000000u) : copysign(1.0, x); }
float square_f32(float x) { return x * x; }
double square_f64(double x) { return x * x; }
// The compiler expands these inline where it can (its floor keeps a signalling NaN as it is, the
// library's quiets it): the reference is the call as this build serves it.
float floor_f32(float x) { return floorf(x); }
double floor_f64(double x) { return floor(x); }
float ceil_f32(float x) { return ceilf(x); }
double ceil_f64(double x) { return ceil(x); }
float round_f32(float x) { return roundf(x); }
double round_f64(double x) { return round(x); }

template <class C>
void abs_complex(Complex<C> x, std::byte* out) {
  put(std::hypot(x.re, x.im), out);
}
template <class C>
void neg_complex(Complex<C> x, std::byte* out) {
  put(Complex<C>{-x.re, -x.im}, out);
}
template <class C>
void square_complex(Complex<C> x, std::byte* out) {
  const C t = x.re * x.im;
  const C a = x.re * x.re;
  const C b = x.im * x.im;
  put(Complex<C>{a - b, t + t}, out);
}

// ---- the operations ----

// What an operation is checked against: the kinds with a node as a literal grid (columns in kind
// order: i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 c64 c128 bool), the name its node prints, and
// its reference rule of each class it serves. Half precision takes the single-precision rule,
// rounded once, unless it has a rule of its own on the raw bits (`half`). The complex rules write
// the result's bytes, which for a `modulus` are those of the real component type.
struct Rules {
  const char* kinds;
  std::string_view name;
  unsigned __int128 (*integer)(__int128) = nullptr;
  float (*f32)(float) = nullptr;
  double (*f64)(double) = nullptr;
  f16 (*half)(f16) = nullptr;
  void (*c64)(Complex<float>, std::byte*) = nullptr;
  void (*c128)(Complex<double>, std::byte*) = nullptr;
  bool modulus = false;
};

struct Op : Rules {
  std::span<const ops::NodeBuilder, kNumScalarKinds> row;
};

namespace un = ops::unary;

template <class K>
Op op(Rules rules) {
  return {rules, un::kRow<K>};
}

// One line per operation.
const Op kOps[] = {
    op<un::AbsKernel>({"xxxx----xxxxx-", "Abs", abs_int, ::fabsf, ::fabs, nullptr, abs_complex<float>,
                       abs_complex<double>, true}),
    op<un::NegKernel>({"xxxx----xxxxx-", "Neg", neg_int, neg_f32, neg_f64, neg_f16, neg_complex<float>,
                       neg_complex<double>}),
    op<un::SignKernel>({"xxxxxxxxxxx---", "Sign", sign_int, sign_f32, sign_f64}),
    op<un::SquareKernel>({"xxxxxxxxxxxxx-", "Square", square_int, square_f32, square_f64, nullptr,
                          square_complex<float>, square_complex<double>}),
    op<un::SqrtKernel>({"--------xxx---", "Sqrt", nullptr, ::sqrtf, ::sqrt}),
    op<un::ExpKernel>({"--------xxx---", "Exp", nullptr, ::expf, ::exp}),
    op<un::LnKernel>({"--------xxx---", "Ln", nullptr, ::logf, ::log}),
    op<un::SinKernel>({"--------xxx---", "Sin", nullptr, ::sinf, ::sin}),
    op<un::CosKernel>({"--------xxx---", "Cos", nullptr, ::cosf, ::cos}),
    op<un::TanKernel>({"--------xxx---", "Tan", nullptr, ::tanf, ::tan}),
    op<un::AsinKernel>({"--------xxx---", "Asin", nullptr, ::asinf, ::asin}),
    op<un::AcosKernel>({"--------xxx---", "Acos", nullptr, ::acosf, ::acos}),
    op<un::AtanKernel>({"--------xxx---", "Atan", nullptr, ::atanf, ::atan}),
    op<un::FloorKernel>({"--------xxx---", "Floor", nullptr, floor_f32, floor_f64}),
    op<un::CeilKernel>({"--------xxx---", "Ceil", nullptr, ceil_f32, ceil_f64}),
    op<un::RoundKernel>({"--------xxx---", "Round", nullptr, round_f32, round_f64}),
};

const Op& op_named(std::string_view name) {
  for (const Op& op : kOps) {
    if (op.name == name) return op;
  }
  ADD_FAILURE() << "no operation " << name;
  std::abort();
}

std::optional<ArrayStorageAny> make_unary(const Op& op, ArrayStorageAny source) {
  return ops::build_kind(op.row, std::move(source));
}

// `op` of one element x into `out` (the output element's bytes).
template <class T>
void reference(const Op& op, T x, std::byte* out) {
  if constexpr (std::is_integral_v<T>) {
    if (op.integer) return put(wrap<T>(op.integer(static_cast<__int128>(x))), out);
  } else if constexpr (std::is_same_v<T, f16>) {
    if (op.half) return put(op.half(x), out);
    if (op.f32) return put(f16(op.f32(x.to_f32())), out);
  } else if constexpr (std::is_same_v<T, float>) {
    if (op.f32) return put(op.f32(x), out);
  } else if constexpr (std::is_same_v<T, double>) {
    if (op.f64) return put(op.f64(x), out);
  } else if constexpr (std::is_same_v<T, Complex<float>>) {
    if (op.c64) return op.c64(x, out);
  } else if constexpr (std::is_same_v<T, Complex<double>>) {
    if (op.c128) return op.c128(x, out);
  }
  ADD_FAILURE() << fmt::format("{} has no reference for {}", op.name, kind_of<T>);
}

// The natural output size of `op` over `kind`.
std::size_t out_size(const Op& op, ScalarKind kind) {
  const std::size_t size = natural_size(kind);
  const bool complex = kind == ScalarKind::ComplexF32 || kind == ScalarKind::ComplexF64;
  return op.modulus && complex ? size / 2 : size;
}

// Inputs of T that break kernels: the edge values, random bit patterns (every class of float:
// NaNs with payloads, subnormals, infinities) and random values of moderate size.
template <class T>
std::vector<T> samples(std::size_t n_random) {
  std::vector<T> v = edge_values<T>();
  std::mt19937_64 rng(kind_of<T> == ScalarKind::F64 ? 7 : 3);
  for (std::size_t i = 0; i < n_random; ++i) {
    T x;
    const std::uint64_t bits[2] = {rng(), rng()};
    std::memcpy(&x, bits, sizeof(T));
    v.push_back(x);
  }
  if constexpr (std::is_floating_point_v<T>) {
    std::uniform_real_distribution<T> moderate(-20, 20);
    for (std::size_t i = 0; i < n_random; ++i) v.push_back(moderate(rng));
  }
  return v;
}

template <class T>
std::vector<std::byte> expected_of(const Op& op, const std::vector<T>& xs) {
  const std::size_t os = out_size(op, kind_of<T>);
  std::vector<std::byte> out(xs.size() * os);
  for (std::size_t i = 0; i < xs.size(); ++i) reference(op, xs[i], out.data() + i * os);
  return out;
}

testing::UnaryBuild unary_build(const Op& op) {
  return [&op](ArrayStorageAny a) { return make_unary(op, std::move(a)); };
}

// ---- the tables ----

TEST(UnaryTable, KindsWithANode) {
  for (const Op& op : kOps) {
    for (std::size_t k = 0; k < kNumScalarKinds; ++k) {
      const auto kind = static_cast<ScalarKind>(k);
      SCOPED_TRACE(fmt::format("{} over {}", op.name, kind));
      const ArrayStorageAny source = visit(kind, [](auto ty) {
        using T = typename decltype(ty)::type;
        return plain_array<T>(std::vector<T>(6), {2, 3});
      });
      auto node = make_unary(op, source);
      ASSERT_EQ(node.has_value(), op.kinds[k] == 'x');
      ASSERT_EQ(op.row[k] != nullptr, op.kinds[k] == 'x');
      if (!node) continue;
      const bool modulus = op.modulus && (kind == ScalarKind::ComplexF32 || kind == ScalarKind::ComplexF64);
      const ScalarKind out = modulus ? (kind == ScalarKind::ComplexF32 ? ScalarKind::F32 : ScalarKind::F64) : kind;
      EXPECT_EQ(node->dtype(), Dtype::new_scalar(out));
      EXPECT_THAT(node->shape(), ::testing::ElementsAre(2, 3));
      EXPECT_FLOAT_EQ(node->spec().cost(), source.spec().cost() + 1.0f);
      EXPECT_EQ(node->spec().flags(), 0);
      const auto info = node->storage().info();
      EXPECT_EQ(info.name(), op.name);
      ASSERT_EQ(info.children().size(), 1u);
      EXPECT_EQ(info.children()[0]->info().name(), "IntoType");
    }
  }
}

// ---- values ----

// Every rule on every kind it has, over edge values and random samples, equals the reference in
// all four loop variants and across group and block edges.
TEST(UnaryValues, EveryRuleInEveryLoopVariant) {
  for (const Op& op : kOps) {
    for_each_element_type([&](auto ty) {
      using T = typename decltype(ty)::type;
      if (op.row[static_cast<std::size_t>(kind_of<T>)] == nullptr) return;
      if constexpr (!std::is_same_v<T, Bool>) {
        std::vector<T> xs = samples<T>(3000);
        if constexpr (std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>) {
          // Which NaN payload a complex product carries depends on the order the compiler gives
          // the multiplications' operands, so complex NaN inputs stay out of this bit-for-bit check.
          std::erase_if(xs, [](const T& x) { return x.re != x.re || x.im != x.im; });
        }
        const auto all = expected_of(op, xs);
        const std::string what = fmt::format("{} over {}", op.name, kind_of<T>);
        // The whole sample set in one read, then lengths around the group and block sizes.
        check_loops(unary_build(op), Ty<T>::dtype(), out_size(op, kind_of<T>), bytes_of(xs), all, xs.size(), what);
        for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 129u}) {
          const std::vector<T> part(xs.end() - static_cast<std::ptrdiff_t>(n), xs.end());
          check_loops(unary_build(op), Ty<T>::dtype(), out_size(op, kind_of<T>), bytes_of(part), expected_of(op, part), n,
                      what);
        }
      }
    });
  }
}

TEST(UnaryValues, EveryHalfPrecisionValue) {
  std::vector<f16> all(65536);
  for (std::size_t b = 0; b < all.size(); ++b) all[b] = f16::from_bits(static_cast<std::uint16_t>(b));
  const auto input = bytes_of(all);
  for (const Op& op : kOps) {
    if (op.row[static_cast<std::size_t>(ScalarKind::F16)] == nullptr) continue;
    check_loops(unary_build(op), Ty<f16>::dtype(), 2, input, expected_of(op, all), all.size(),
                fmt::format("{} over every f16", op.name));
  }
}

// Reads the one element of `op` over a one-element array of `kind` holding `in` (raw bits).
std::uint64_t apply_bits(const Op& op, ScalarKind kind, std::uint64_t in) {
  std::vector<std::byte> bytes(natural_size(kind));
  std::memcpy(bytes.data(), &in, bytes.size());
  auto node = make_unary(op, testing::spread_array(Dtype::new_scalar(kind), bytes, 1, 1));
  EXPECT_TRUE(node.has_value());
  if (!node) return 0;
  ReadContext ctx;
  const IndexRange region[] = {{0, 1}};
  auto buf = node->read_data(region, ctx, nullptr);
  EXPECT_TRUE(buf.has_value());
  std::uint64_t out = 0;
  std::memcpy(&out, buf->data().data(), node->dtype().itemsize());
  return out;
}

constexpr std::uint64_t kAnyNaN = ~std::uint64_t{0};

bool is_nan_bits(ScalarKind kind, std::uint64_t b) {
  if (kind == ScalarKind::F16) return (b & 0x7fffu) > 0x7c00u;
  if (kind == ScalarKind::F32) return (b & 0x7fffffffu) > 0x7f800000u;
  return (b & 0x7fffffffffffffffu) > 0x7ff0000000000000u;
}

TEST(UnarySpecialValues, PinnedBitPatterns) {
  using K = ScalarKind;
  struct Row {
    std::string_view op;
    ScalarKind kind;
    std::uint64_t in, out;  // raw bits; kAnyNaN: any NaN
  };
  const Row rows[] = {
      // Integer minima wrap to themselves; signs and squares wrap in the element's width.
      {"Abs", K::I8, 0x80, 0x80},
      {"Abs", K::I8, 0x81, 0x7f},
      {"Neg", K::I8, 0x80, 0x80},
      {"Neg", K::I8, 0, 0},
      {"Abs", K::I16, 0x8000, 0x8000},
      {"Neg", K::I16, 0x8000, 0x8000},
      {"Abs", K::I32, 0x80000000, 0x80000000},
      {"Neg", K::I32, 0x80000000, 0x80000000},
      {"Abs", K::I64, 0x8000000000000000, 0x8000000000000000},
      {"Neg", K::I64, 0x8000000000000000, 0x8000000000000000},
      {"Sign", K::I8, 0x80, 0xff},
      {"Sign", K::I64, 0x8000000000000000, 0xffffffffffffffff},
      {"Sign", K::I32, 0x7fffffff, 1},
      {"Sign", K::U8, 0xff, 1},
      {"Sign", K::U64, 0x100000000, 1},
      {"Sign", K::U16, 0, 0},
      {"Square", K::I8, 15, 0xe1},  // -31
      {"Square", K::I8, 0x80, 0},
      {"Square", K::I8, 16, 0},
      {"Square", K::U8, 255, 1},
      {"Square", K::I16, 255, 0xfe01},  // -511
      {"Square", K::U16, 0xffff, 1},
      {"Square", K::I32, 0x10000, 0},
      {"Square", K::I64, 0x100000000, 0},
      {"Square", K::U64, 0x100000001, 0x200000001},
      // f32 / f64 sign-bit rules keep NaN payloads and signalling NaNs.
      {"Abs", K::F32, 0x80000000, 0},
      {"Neg", K::F32, 0, 0x80000000},
      {"Neg", K::F64, 0x8000000000000000, 0},
      {"Abs", K::F32, 0xff800000, 0x7f800000},
      {"Neg", K::F64, 0x7ff0000000000000, 0xfff0000000000000},
      {"Abs", K::F32, 0xffc00001, 0x7fc00001},
      {"Abs", K::F32, 0x7f800001, 0x7f800001},
      {"Neg", K::F32, 0x7f800001, 0xff800001},
      {"Abs", K::F64, 0xfff0000000000001, 0x7ff0000000000001},
      // f16 absolute value quiets NaNs; negation flips bit 15 only.
      {"Abs", K::F16, 0x8000, 0x0000},
      {"Abs", K::F16, 0xfc00, 0x7c00},
      {"Abs", K::F16, 0x8001, 0x0001},
      {"Abs", K::F16, 0xfbff, 0x7bff},
      {"Abs", K::F16, 0xfe00, 0x7e00},
      {"Abs", K::F16, 0x7c01, 0x7e01},
      {"Abs", K::F16, 0xfc01, 0x7e01},
      {"Neg", K::F16, 0x0000, 0x8000},
      {"Neg", K::F16, 0x7c01, 0xfc01},
      {"Neg", K::F16, 0xfe00, 0x7e00},
      // Sign: zeros give +-1, every NaN the positive quiet NaN without payload.
      {"Sign", K::F32, 0, 0x3f800000},
      {"Sign", K::F32, 0x80000000, 0xbf800000},
      {"Sign", K::F32, 1, 0x3f800000},
      {"Sign", K::F32, 0xff800001, 0x7fc00000},
      {"Sign", K::F64, 0xfff8000000000005, 0x7ff8000000000000},
      {"Sign", K::F64, 0xfff0000000000000, 0xbff0000000000000},
      {"Sign", K::F16, 0x0000, 0x3c00},
      {"Sign", K::F16, 0x8000, 0xbc00},
      {"Sign", K::F16, 0x0001, 0x3c00},
      {"Sign", K::F16, 0xfc00, 0xbc00},
      {"Sign", K::F16, 0x7c01, 0x7e00},
      {"Sign", K::F16, 0xfe00, 0x7e00},
      // Squares: signed zero, overflow, underflow, f16 ties to even.
      {"Square", K::F32, 0x80000000, 0},
      {"Square", K::F32, 0x5f8ac723, 0x7f800000},  // 2e19
      {"Square", K::F32, 0x19416d9a, 0},           // 1e-23
      {"Square", K::F32, 0x1a000000, 0},           // 2^-75: the tie at half the smallest subnormal
      {"Square", K::F16, 0x5bff, 0x7bfe},          // 255.875
      {"Square", K::F16, 0x5c00, 0x7c00},          // 256
      {"Square", K::F16, 0x0001, 0x0000},
      {"Square", K::F16, 0x3de0, 0x4050},  // 1.46875 -> 2.15625
      {"Square", K::F16, 0x7c01, 0x7e01},
      // Square root, exponential, logarithm.
      {"Sqrt", K::F32, 0x80000000, 0x80000000},
      {"Sqrt", K::F64, 0xbff0000000000000, kAnyNaN},
      {"Sqrt", K::F32, 0x7f800000, 0x7f800000},
      {"Sqrt", K::F64, 0x4010000000000000, 0x4000000000000000},
      {"Sqrt", K::F16, 0x4000, 0x3da8},
      {"Sqrt", K::F16, 0x7bff, 0x5bff},
      {"Sqrt", K::F16, 0x8000, 0x8000},
      {"Sqrt", K::F16, 0xbc00, kAnyNaN},
      {"Sqrt", K::F16, 0x7c01, 0x7e01},
      {"Exp", K::F64, 0, 0x3ff0000000000000},
      {"Exp", K::F32, 0xff800000, 0},
      {"Exp", K::F32, 0x42b20000, 0x7f800000},  // 89
      {"Exp", K::F64, 0x4086300000000000, 0x7ff0000000000000},  // 710
      {"Exp", K::F16, 0x498b, 0x7bf7},  // 11.0859375: finite
      {"Exp", K::F16, 0x498c, 0x7c00},  // 11.09375
      {"Exp", K::F16, 0xcc55, 0x0001},  // -17.328125
      {"Exp", K::F16, 0xcc56, 0x0000},  // -17.34375
      {"Exp", K::F16, 0x7c01, 0x7e01},
      {"Ln", K::F32, 0, 0xff800000},
      {"Ln", K::F64, 0x8000000000000000, 0xfff0000000000000},
      {"Ln", K::F32, 0xbf800000, kAnyNaN},
      {"Ln", K::F64, 0x3ff0000000000000, 0},
      {"Ln", K::F32, 0x7f800000, 0x7f800000},
      {"Ln", K::F16, 0x4000, 0x398c},
      {"Ln", K::F16, 0x7bff, 0x498c},
      {"Ln", K::F16, 0x7c01, 0x7e01},
      // Trigonometry: signed zeros, pi/2 and pi rounded to the element type, domain errors.
      {"Sin", K::F16, 0x8000, 0x8000},
      {"Cos", K::F16, 0x8000, 0x3c00},
      {"Tan", K::F16, 0x8000, 0x8000},
      {"Asin", K::F16, 0x8000, 0x8000},
      {"Acos", K::F16, 0x8000, 0x3e48},
      {"Atan", K::F16, 0x8000, 0x8000},
      {"Acos", K::F16, 0xbc00, 0x4248},
      {"Asin", K::F16, 0x3c00, 0x3e48},
      {"Atan", K::F16, 0x7c00, 0x3e48},
      {"Atan", K::F16, 0xfc00, 0xbe48},
      {"Sin", K::F16, 0x3e48, 0x3c00},
      {"Cos", K::F16, 0x4248, 0xbc00},
      {"Tan", K::F16, 0x3e48, 0x6809},  // 2066
      {"Sin", K::F16, 0x0001, 0x0001},
      {"Cos", K::F16, 0x0001, 0x3c00},
      {"Acos", K::F16, 0x0001, 0x3e48},
      {"Acos", K::F32, 0xbf800000, 0x40490fdb},
      {"Atan", K::F32, 0x7f800000, 0x3fc90fdb},
      {"Acos", K::F64, 0xbff0000000000000, 0x400921fb54442d18},
      {"Asin", K::F32, 0x3fc00000, kAnyNaN},  // 1.5
      {"Acos", K::F64, 0xc000000000000000, kAnyNaN},  // -2
      {"Asin", K::F16, 0x3e00, kAnyNaN},
      {"Sin", K::F32, 0x7f800000, kAnyNaN},
      {"Cos", K::F64, 0xfff0000000000000, kAnyNaN},
      {"Tan", K::F16, 0x7c00, kAnyNaN},
      // Rounding: signed zeros, halves away from zero, the largest value below one half.
      {"Floor", K::F32, 0x80000000, 0x80000000},
      {"Floor", K::F32, 1, 0},
      {"Floor", K::F32, 0x80000001, 0xbf800000},
      {"Ceil", K::F32, 0xbe99999a, 0x80000000},  // -0.3
      {"Ceil", K::F32, 1, 0x3f800000},
      {"Round", K::F32, 0x3effffff, 0},
      {"Round", K::F32, 0x3f000000, 0x3f800000},
      {"Round", K::F32, 0xbf000000, 0xbf800000},
      {"Round", K::F32, 0xbe99999a, 0x80000000},
      {"Round", K::F32, 0x4a800001, 0x4a800002},  // 2^22 + 0.5
      {"Round", K::F32, 0x4b000001, 0x4b000001},  // 2^23 + 1
      {"Round", K::F64, 0x3fdfffffffffffff, 0},
      {"Round", K::F64, 0x4320000000000001, 0x4320000000000002},  // 2^51 + 0.5
      {"Round", K::F64, 0x4330000000000001, 0x4330000000000001},  // 2^52 + 1
      {"Floor", K::F64, 0xbfe0000000000000, 0xbff0000000000000},
      {"Ceil", K::F64, 0xbfe0000000000000, 0x8000000000000000},
      {"Floor", K::F16, 0xb800, 0xbc00},
      {"Ceil", K::F16, 0xb800, 0x8000},
      {"Round", K::F16, 0x3800, 0x3c00},
      {"Round", K::F16, 0x3e00, 0x4000},
      {"Round", K::F16, 0x4100, 0x4200},
      {"Round", K::F16, 0x7bff, 0x7bff},
      {"Floor", K::F16, 0x7c01, 0x7e01},
      {"Ceil", K::F64, 0xfff0000000000000, 0xfff0000000000000},
      {"Round", K::F32, 0x7f800000, 0x7f800000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("{} over {} of {:#x}", r.op, r.kind, r.in));
    const std::uint64_t got = apply_bits(op_named(r.op), r.kind, r.in);
    if (r.out == kAnyNaN) {
      EXPECT_TRUE(is_nan_bits(r.kind, got)) << std::hex << got;
    } else {
      EXPECT_EQ(got, r.out) << std::hex << got;
    }
  }
}

// `op` of the one element x.
template <class Out, class In>
Out apply_one(const Op& op, In x) {
  auto node = make_unary(op, plain_array<In>({x}, {1}));
  EXPECT_TRUE(node.has_value());
  return node ? read_all<Out>(*node)[0] : Out{};
}

template <class C>
C read_one(const Op& op, Complex<C> x) {
  return apply_one<C>(op, x);
}
template <class C>
Complex<C> read_complex(const Op& op, Complex<C> x) {
  return apply_one<Complex<C>>(op, x);
}

TEST(UnarySpecialValues, ComplexModulusSquareAndNegation) {
  const float inf = INFINITY, nan = NAN;
  EXPECT_EQ(read_one(op_named("Abs"), Complex<float>{3, 4}), 5.0f);
  const float big = read_one(op_named("Abs"), Complex<float>{2e38f, 2e38f});
  EXPECT_TRUE(std::isfinite(big));
  EXPECT_NEAR(big, 2.828427e38f, 1e32f);
  EXPECT_EQ(read_one(op_named("Abs"), Complex<float>{inf, nan}), inf);
  EXPECT_EQ(read_one(op_named("Abs"), Complex<float>{nan, -inf}), inf);
  EXPECT_TRUE(std::isnan(read_one(op_named("Abs"), Complex<float>{nan, 1})));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(read_one(op_named("Abs"), Complex<float>{-0.0f, -0.0f})), 0u);
  EXPECT_EQ(read_one(op_named("Abs"), Complex<double>{-INFINITY, NAN}), INFINITY);
  EXPECT_TRUE(std::isnan(read_one(op_named("Abs"), Complex<double>{NAN, 0.5})));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read_one(op_named("Abs"), Complex<double>{-0.0, -0.0})), 0u);

  EXPECT_EQ(read_complex(op_named("Square"), Complex<float>{3, 4}), (Complex<float>{-7, 24}));
  // re * re is rounded to single precision before the subtraction (no fused multiply-add).
  EXPECT_EQ(read_complex(op_named("Square"), Complex<float>{1.000244140625f, 1}),
            (Complex<float>{0.00048828125f, 2.00048828125f}));
  const auto inf_sq = read_complex(op_named("Square"), Complex<float>{inf, 0});
  EXPECT_EQ(inf_sq.re, inf);
  EXPECT_TRUE(std::isnan(inf_sq.im));
  const auto inf_im = read_complex(op_named("Square"), Complex<double>{0, INFINITY});
  EXPECT_EQ(inf_im.re, -INFINITY);
  EXPECT_TRUE(std::isnan(inf_im.im));
  const auto over = read_complex(op_named("Square"), Complex<float>{1e20f, 1e20f});
  EXPECT_TRUE(std::isnan(over.re));
  EXPECT_EQ(over.im, inf);

  const auto neg = read_complex(op_named("Neg"), Complex<double>{1, -0.0});
  EXPECT_EQ(neg.re, -1.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(neg.im), 0u);
  const double payload = std::bit_cast<double>(0x7ff0000000000123u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read_complex(op_named("Neg"), Complex<double>{payload, 0}).re),
            0xfff0000000000123u);
}

// ---- the logarithm with a base ----

TEST(LogWithBase, TreeSpecAndDtypes) {
  const ArrayStorageAny source = plain_array<double>({1, 2, 4}, {3});
  auto plain = make_log(source, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->storage().info().name(), "Ln");
  auto scaled = make_log(source, 1.0 / std::log(2.0));
  ASSERT_TRUE(scaled.has_value());
  const storage::ArrayStorage* node = &scaled->storage();
  for (const char* name : {"Map", "Op1", "Ln", "IntoType"}) {
    ASSERT_EQ(node->info().name(), name);
    ASSERT_EQ(node->info().children().size(), 1u);
    node = node->info().children()[0];
  }
  EXPECT_FLOAT_EQ(scaled->spec().cost(), source.spec().cost() + 2.0f);
  EXPECT_EQ(scaled->spec().flags(), 0);
  EXPECT_EQ(&scaled->spec().shared(), &source.spec().shared());
  EXPECT_EQ(scaled->dtype(), Ty<double>::dtype());
  EXPECT_THAT(scaled->shape(), ::testing::ElementsAre(3));
  EXPECT_EQ(scaled->as_compact(), nullptr);
  EXPECT_THAT(read_all<double>(*scaled), ::testing::ElementsAre(0.0, 1.0, 2.0));
  for (ScalarKind kind : {ScalarKind::I32, ScalarKind::ComplexF64, ScalarKind::Bool}) {
    const ArrayStorageAny other = visit(kind, [](auto ty) {
      using T = typename decltype(ty)::type;
      return plain_array<T>(std::vector<T>(2), {2});
    });
    EXPECT_FALSE(make_log(other, 2.0).has_value());
    EXPECT_FALSE(make_log(other, std::nullopt).has_value());
  }
}

// The node checks the caller's buffer before it reads its input, and passes the input's read
// error on unchanged.
TEST(LogWithBase, ReadChecksComeBeforeTheInput) {
  auto log = std::make_shared<testing::SpecStorage::Log>();
  const ArrayStorageAny source = ArrayStorageAny::make(
      testing::SpecStorage(testing::VecStorage(Ty<double>::dtype(), DimDyn{2, 3}, std::vector<std::byte>(48)),
                           storage::BlockShape{2, 3}, storage::ReadSize{48, 48}, log));
  auto node = make_log(source, 2.0);
  ASSERT_TRUE(node.has_value());
  ReadContext ctx;
  const IndexRange region[] = {{0, 2}, {0, 3}};
  std::vector<std::byte> mem(48);
  storage::StridedBuf one_stride = storage::StridedBuf::writable(mem, {8});
  EXPECT_THAT(node->read_data(region, ctx, &one_stride),
              testing::IsError(ErrorKind::InvalidArgument, "out buffer has 1 strides but array has 2 dimensions"));
  storage::StridedBuf read_only = storage::StridedBuf::read_only(mem, {24, 8});
  EXPECT_THAT(node->read_data(region, ctx, &read_only),
              testing::IsError(ErrorKind::InvalidArgument,
                               "out buffer must be a writable destination, not a read-only view"));
  EXPECT_TRUE(log->reads.empty());
  log->fail_at = 1;
  EXPECT_THAT(node->read_data(region, ctx, nullptr), testing::IsError(ErrorKind::Io, "IO error: gone"));
}

TEST(LogWithBase, FactorsOfUnusualBases) {
  const ArrayStorageAny source = plain_array<double>({0.0, 0.5, 1.0, 2.0}, {4});
  const double inf = INFINITY;
  struct Case {
    double base;
    std::vector<double> want;  // NaN: any NaN
  };
  const Case cases[] = {
      {2.0, {-inf, -1.0, 0.0, 1.0}},
      {0.5, {inf, 1.0, -0.0, -1.0}},
      {1.0, {-inf, -inf, NAN, inf}},
      {0.0, {NAN, 0.0, -0.0, -0.0}},
      {inf, {NAN, -0.0, 0.0, 0.0}},
      {-2.0, {NAN, NAN, NAN, NAN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto node = make_log(source, 1.0 / std::log(c.base));
    ASSERT_TRUE(node.has_value());
    const auto got = read_all<double>(*node);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(c.want[i])) << i;
      }
    }
  }
}

TEST(LogWithBase, EveryTypeRoundsAsSpecified) {
  const double f2 = 1.0 / std::log(2.0), f10 = 1.0 / std::log(10.0);
  EXPECT_EQ(read_all<double>(*make_log(plain_array<double>({8.0}, {1}), f2))[0], 2.9999999999999996);
  EXPECT_EQ(read_all<double>(*make_log(plain_array<double>({100.0}, {1}), f10))[0], 1.9999999999999998);
  EXPECT_EQ(read_all<float>(*make_log(plain_array<float>({8.0f}, {1}), f2))[0], 3.0f);
  EXPECT_EQ(read_all<f16>(*make_log(plain_array<f16>({f16(8.0f)}, {1}), f2))[0].bits(), 0x4200);

  // Every loop variant equals the per-element rule: the logarithm rounded to T, times the factor
  // rounded to T (f16: through f32, then the product rounded once).
  for (const double factor : {f2, f10, -0.7}) {
    for (std::size_t n : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 8193u}) {
      SCOPED_TRACE(n);
      const auto build = [factor](ArrayStorageAny a) { return make_log(std::move(a), factor); };
      const auto halves = samples<f16>(n);
      std::vector<f16> h(halves.begin(), halves.begin() + static_cast<std::ptrdiff_t>(n));
      std::vector<f16> hw(n);
      const f16 hf(factor);
      for (std::size_t i = 0; i < n; ++i) hw[i] = f16(f16(logf(h[i].to_f32())).to_f32() * hf.to_f32());
      check_loops(build, Ty<f16>::dtype(), 2, bytes_of(h), bytes_of(hw), n, "f16");
      const auto singles = samples<float>(n);
      std::vector<float> s(singles.end() - static_cast<std::ptrdiff_t>(n), singles.end()), sw(n);
      for (std::size_t i = 0; i < n; ++i) sw[i] = logf(s[i]) * static_cast<float>(factor);
      check_loops(build, Ty<float>::dtype(), 4, bytes_of(s), bytes_of(sw), n, "f32");
      const auto doubles = samples<double>(n);
      std::vector<double> d(doubles.end() - static_cast<std::ptrdiff_t>(n), doubles.end()), dw(n);
      for (std::size_t i = 0; i < n; ++i) dw[i] = log(d[i]) * factor;
      check_loops(build, Ty<double>::dtype(), 8, bytes_of(d), bytes_of(dw), n, "f64");
    }
  }
  EXPECT_EQ(f16(f2).bits(), 0x3dc5);
  EXPECT_EQ(f16(f10).bits(), 0x36f3);
}

// A NaN factor (a negative or NaN base) beside NaN logarithms: where the logarithm is a NaN it
// is the result, elsewhere the factor's NaN is, in every loop variant and at every position.
TEST(LogWithBase, ANanLogarithmWinsOverANanFactor) {
  const auto rule = [](auto l, auto f) {
    using C = decltype(l);
    using Bits = std::conditional_t<sizeof(C) == 4, std::uint32_t, std::uint64_t>;
    const auto quiet = [](C x) {
      return std::bit_cast<C>(std::bit_cast<Bits>(x) | Bits(1) << (std::numeric_limits<C>::digits - 2));
    };
    return l != l ? quiet(l) : f != f ? quiet(f) : C(l * f);
  };
  const double payload = std::bit_cast<double>(0x7ff8700000000000ull);  // payload bits kept by f32 and f16
  for (const double factor : {1.0 / std::log(-2.0), payload, -payload}) {
    for (std::size_t n : {1u, 3u, 4u, 5u, 17u, 33u, 63u, 64u, 65u, 130u}) {
      SCOPED_TRACE(n);
      const auto build = [factor](ArrayStorageAny a) { return make_log(std::move(a), factor); };
      std::vector<double> d(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double cycle[] = {std::bit_cast<double>(0x7ff8000000000001ull), std::bit_cast<double>(0xfff4000000000002ull),
                                2.0, -1.0, NAN, -NAN, 0.5};
        d[i] = cycle[(i * 3) % 7];
      }
      std::vector<double> dw(n);
      for (std::size_t i = 0; i < n; ++i) dw[i] = rule(log(d[i]), factor);
      check_loops(build, Ty<double>::dtype(), 8, bytes_of(d), bytes_of(dw), n, "f64");
      std::vector<float> s(n), sw(n);
      for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(d[i]), sw[i] = rule(logf(s[i]), static_cast<float>(factor));
      check_loops(build, Ty<float>::dtype(), 4, bytes_of(s), bytes_of(sw), n, "f32");
      std::vector<f16> h(n), hw(n);
      const f16 hf(factor);
      for (std::size_t i = 0; i < n; ++i) {
        h[i] = f16(s[i]);
        hw[i] = f16(rule(f16(logf(h[i].to_f32())).to_f32(), hf.to_f32()));
      }
      check_loops(build, Ty<f16>::dtype(), 2, bytes_of(h), bytes_of(hw), n, "f16");
    }
  }
}

TEST(LogWithBase, EveryHalfPrecisionValue) {
  std::vector<f16> all(65536), want(all.size());
  for (std::size_t b = 0; b < all.size(); ++b) all[b] = f16::from_bits(static_cast<std::uint16_t>(b));
  for (const double factor : {1.0 / std::log(2.0), 1.0 / std::log(10.0), -1.0 / std::log(3.0)}) {
    const f16 hf(factor);
    for (std::size_t i = 0; i < all.size(); ++i) want[i] = f16(f16(logf(all[i].to_f32())).to_f32() * hf.to_f32());
    check_loops([factor](ArrayStorageAny a) { return make_log(std::move(a), factor); }, Ty<f16>::dtype(), 2,
                bytes_of(all), bytes_of(want), all.size(), fmt::format("log of every f16 times {}", factor));
  }
}

}  // namespace
}  // namespace kol
