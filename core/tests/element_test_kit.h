// Shared tools for the tests of the operation families: the typed-test list of the 14 element
// types (from the one element-type list), edge values per type, a Plain array over a vector, and
// the checks of unary and two-operand nodes through all four loop variants.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "kol/element_type.h"
#include "kol/error.h"
#include "kol/storage/any.h"
#include "kol/storage/plain.h"
#include "kol/storage/scalar.h"
#include "kol/util/cache_size.h"

namespace kol::testing {

namespace detail {
template <class... T>
struct TypesAfterVoid;
template <class... T>
struct TypesAfterVoid<void, T...> {
  using type = ::testing::Types<T...>;
};
}  // namespace detail

// Every element type, in kind order: `TYPED_TEST_SUITE(Suite, AllElementTypes)`.
#define KOL_X(e, t, n) , t
using AllElementTypes = detail::TypesAfterVoid<void KOL_FOR_EACH_SCALAR_KIND(KOL_X)>::type;
#undef KOL_X

// Values that break careless kernels, per type: zeros of both signs, the limits, subnormals,
// infinities and NaNs with payloads (f16 as raw patterns); every entry distinct in its bits.
template <class T>
std::vector<T> edge_values() {
  if constexpr (std::is_same_v<T, Bool>) {
    return {Bool(false), Bool(true)};
  } else if constexpr (std::is_integral_v<T>) {
    using L = std::numeric_limits<T>;
    std::vector<T> v = {T(0), T(1), L::max(), L::min(), T(L::max() - 1), T(L::max() / 2), T(L::max() / 2 + 1), T(100)};
    if constexpr (std::is_signed_v<T>) v.insert(v.end(), {T(-1), T(L::min() + 1), T(-100)});
    return v;
  } else if constexpr (std::is_same_v<T, f16>) {
    std::vector<T> v;
    for (std::uint16_t b : {0x0000, 0x8000, 0x0001, 0x8001, 0x03ff, 0x0400, 0x3c00, 0xbc00, 0x3bff, 0x3e00, 0x7bff,
                            0xfbff, 0x7c00, 0xfc00, 0x7e00, 0xfe00, 0x7c01, 0x7fff, 0x5bf8, 0xd800})
      v.push_back(f16::from_bits(b));
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    using L = std::numeric_limits<T>;
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    constexpr Bits kQuiet = Bits(1) << (L::digits - 2);
    const Bits inf = std::bit_cast<Bits>(L::infinity());
    return {T(0),      -T(0),         T(1),           T(-1),          T(0.5),          T(-0.75),      T(2.9),
            T(-2.9),   T(127.5),      T(128),         T(-128.5),      T(-129),         T(255.5),      T(256),
            T(32767.5), T(32768),     T(65504),       T(65520),       T(65535.5),      T(65536),      T(1e10),
            T(-1e10),  L::max(),      L::lowest(),    L::min(),       L::denorm_min(), -L::denorm_min(),
            L::infinity(), -L::infinity(), std::bit_cast<T>(inf | kQuiet), std::bit_cast<T>(inf | kQuiet | 5),
            std::bit_cast<T>(inf | 1),  // signalling, lowest payload bit
            -std::bit_cast<T>(inf | kQuiet),
            T(2147483647.75), T(2147483648.0), T(-2147483648.75), T(-2147483649.0), T(4294967295.75), T(4294967296.0),
            T(9223372036854775808.0), -T(9223372036854775808.0), T(18446744073709551616.0), T(1e300 > L::max() ? 1e38 : 1e300)};
  } else {
    using C = decltype(T::re);
    std::vector<T> v;
    const auto reals = edge_values<C>();
    for (std::size_t i = 0; i < reals.size(); ++i) v.push_back(T{reals[i], reals[(i * 7 + 3) % reals.size()]});
    v.push_back(T{C(0), C(0)});
    v.push_back(T{-C(0), C(0)});
    v.push_back(T{C(0), -C(0)});
    v.push_back(T{C(0), std::numeric_limits<C>::denorm_min()});
    return v;
  }
}

// The kit's arrays are tuned for these caches, not the machine's, so that their blocks, read sizes
// and so the tiles of a fold (and a float fold's last bits) are the same on every machine.
inline constexpr CacheSizes kKitCaches{};

// A C-contiguous array of `values` with `shape` (product = size), held by a Plain storage that
// owns the vector; `params` shape its spec.
template <class T>
storage::ArrayStorageAny plain_array(std::vector<T> values, std::vector<std::uint64_t> shape,
                                     storage::ArrayParams params = {}) {
  struct Owner final : storage::PlainOwner {
    std::vector<T> v;
    void release() noexcept override { delete this; }
  };
  auto* owner = new Owner;
  owner->v = std::move(values);
  std::vector<std::ptrdiff_t> strides(shape.size());
  std::ptrdiff_t s = sizeof(T);
  for (std::size_t d = shape.size(); d-- > 0;) {
    strides[d] = s;
    s *= static_cast<std::ptrdiff_t>(shape[d]);
  }
  const auto* data = reinterpret_cast<const std::byte*>(owner->v.data());
  auto p = storage::Plain::make(storage::PlainOwnerRef::adopt(owner), data, shape, strides, Ty<T>::dtype(),
                                std::move(params), kKitCaches);
  EXPECT_TRUE(p.has_value());
  return storage::ArrayStorageAny::make(std::move(*p));
}

inline std::vector<IndexRange> full_region(std::span<const std::uint64_t> shape) {
  std::vector<IndexRange> r;
  for (std::uint64_t e : shape) r.push_back({0, e});
  return r;
}

// Reads all of a 1-d array of T, optionally into a caller buffer with `out_step` elements between
// outputs (the bytes between them must survive).
template <class T>
std::vector<T> read_all(const storage::ArrayStorageAny& a, std::size_t out_step = 0) {
  ReadContext ctx;
  const std::uint64_t n = a.shape().empty() ? 1 : a.shape()[0];
  const auto region = full_region(a.shape());
  std::vector<T> out(n);
  if (out_step == 0) {
    auto buf = a.read_data(region, ctx, nullptr);
    EXPECT_TRUE(buf.has_value());
    for (std::size_t k = 0; k < n; ++k) {
      std::memcpy(&out[k], buf->data().data() + (a.shape().empty() ? 0 : k * buf->strides()[0]), sizeof(T));
    }
    return out;
  }
  std::vector<std::byte> mem(n * out_step * sizeof(T) + 1, std::byte{0x5a});
  storage::StridedBuf dst = storage::StridedBuf::writable(std::span(mem).subspan(0, mem.size() - 1), {out_step * sizeof(T)});
  auto buf = a.read_data(region, ctx, &dst);
  EXPECT_TRUE(buf.has_value());
  for (std::size_t k = 0; k < n; ++k) {
    std::memcpy(&out[k], mem.data() + k * out_step * sizeof(T), sizeof(T));
    for (std::size_t b = sizeof(T); b < out_step * sizeof(T); ++b) {
      EXPECT_EQ(mem[k * out_step * sizeof(T) + b], std::byte{0x5a}) << "a byte between outputs changed";
    }
  }
  return out;
}

// A 1-d Plain array whose elements are `values`, `step` elements apart in memory (step 1:
// contiguous), so that reads see a strided input.
template <class T>
storage::ArrayStorageAny strided_array(const std::vector<T>& values, std::size_t step) {
  std::vector<T> spread(values.size() * step);
  for (std::size_t k = 0; k < values.size(); ++k) spread[k * step] = values[k];
  struct Owner final : storage::PlainOwner {
    std::vector<T> v;
    void release() noexcept override { delete this; }
  };
  auto* owner = new Owner;
  owner->v = std::move(spread);
  const std::uint64_t shape[] = {values.size()};
  const std::ptrdiff_t strides[] = {static_cast<std::ptrdiff_t>(step * sizeof(T))};
  auto p = storage::Plain::make(storage::PlainOwnerRef::adopt(owner), reinterpret_cast<const std::byte*>(owner->v.data()),
                                shape, strides, Ty<T>::dtype(), {}, kKitCaches);
  EXPECT_TRUE(p.has_value());
  return storage::ArrayStorageAny::make(std::move(*p));
}

// The bytes of `v`, back to back.
template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& v) {
  std::vector<std::byte> b(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Bit equality, for values that include NaNs.
template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// A 1-d Plain array of `n` elements of `dtype` at `step` items apart in a copy of `bytes` (which
// holds them back to back).
inline storage::ArrayStorageAny spread_array(const Dtype& dtype, const std::vector<std::byte>& bytes, std::size_t n,
                                             std::size_t step) {
  struct Owner final : storage::PlainOwner {
    std::vector<std::byte> v;
    void release() noexcept override { delete this; }
  };
  const std::size_t size = dtype.itemsize();
  auto* owner = new Owner;
  owner->v.resize(std::max<std::size_t>(n * step * size, 1));
  for (std::size_t i = 0; i < n; ++i) std::memcpy(owner->v.data() + i * step * size, bytes.data() + i * size, size);
  const std::uint64_t shape[] = {n};
  const std::ptrdiff_t strides[] = {static_cast<std::ptrdiff_t>(step * size)};
  auto p = storage::Plain::make(storage::PlainOwnerRef::adopt(owner), owner->v.data(), shape, strides, dtype, {},
                                kKitCaches);
  EXPECT_TRUE(p.has_value());
  return storage::ArrayStorageAny::make(std::move(*p));
}

// Reads the `n` elements of the 1-d `node` as a pooled buffer and into caller buffers with 1 and 3
// elements between outputs; each read must give the `expected` bytes (`out_size` each) and leave the
// bytes between strided outputs alone.
inline void check_reads(const storage::ArrayStorageAny& node, std::size_t out_size,
                        const std::vector<std::byte>& expected, std::size_t n, const std::string& what) {
  for (std::size_t out_step : {0u, 1u, 3u}) {
    ReadContext ctx;
    const IndexRange region[] = {{0, n}};
    std::vector<std::byte> got(n * out_size);
    if (out_step == 0) {
      auto buf = node.read_data(region, ctx, nullptr);
      ASSERT_TRUE(buf.has_value());
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(got.data() + i * out_size, buf->data().data() + i * buf->strides()[0], out_size);
      }
    } else {
      std::vector<std::byte> mem(n * out_step * out_size, std::byte{0x5a});
      storage::StridedBuf dst = storage::StridedBuf::writable(mem, {out_step * out_size});
      ASSERT_TRUE(node.read_data(region, ctx, &dst).has_value());
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(got.data() + i * out_size, mem.data() + i * out_step * out_size, out_size);
        for (std::size_t b = out_size; b < out_step * out_size; ++b) {
          ASSERT_EQ(mem[i * out_step * out_size + b], std::byte{0x5a});
        }
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(std::memcmp(got.data() + i * out_size, expected.data() + i * out_size, out_size), 0)
          << what << " n=" << n << " i=" << i << " out_step=" << out_step;
    }
  }
}

// Builds a unary node over a source array (nullopt: no node).
using UnaryBuild = std::function<std::optional<storage::ArrayStorageAny>(storage::ArrayStorageAny)>;

// The node `build` makes over `n` elements of `source` (bytes back to back in `input`), read
// contiguously and strided on each side, must give the `expected` bytes (`out_size` each) and leave
// the bytes between strided outputs alone.
inline void check_loops(const UnaryBuild& build, const Dtype& source, std::size_t out_size,
                        const std::vector<std::byte>& input, const std::vector<std::byte>& expected, std::size_t n,
                        const std::string& what) {
  for (std::size_t in_step : {1u, 2u}) {
    auto node = build(spread_array(source, input, n, in_step));
    ASSERT_TRUE(node.has_value()) << what;
    check_reads(*node, out_size, expected, n, what + " in_step=" + std::to_string(in_step));
  }
}

// The node a builder table made: it has one, and its construction succeeded.
inline storage::ArrayStorageAny must(std::optional<Result<storage::ArrayStorageAny>> r) {
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << (r->has_value() ? "" : std::string(r->error().message()));
  return std::move(**r);
}

// A 1-d constant of `n` elements: read as a zero-stride operand.
template <class T>
storage::ArrayStorageAny constant(T value, std::uint64_t n) {
  const std::uint64_t shape[] = {n};
  auto s = storage::Scalar<T>::make(value, shape, {});
  EXPECT_TRUE(s.has_value());
  return storage::ArrayStorageAny::make(std::move(*s));
}

// Builds a two-operand node over two source arrays.
using Build2 = std::function<storage::ArrayStorageAny(storage::ArrayStorageAny, storage::ArrayStorageAny)>;

// The node over `a` and `b` (n elements each), read with both inputs contiguous and both strided,
// each into a pooled buffer and into contiguous and strided caller buffers, gives `expected`.
template <class A, class B, class Out>
void check_loops2(const Build2& build, const std::vector<A>& a, const std::vector<B>& b,
                  const std::vector<Out>& expected, const std::string& what) {
  const std::size_t n = a.size();
  for (std::size_t step : {1u, 2u}) {
    auto node = build(spread_array(Ty<A>::dtype(), bytes_of(a), n, step), spread_array(Ty<B>::dtype(), bytes_of(b), n, step));
    check_reads(node, sizeof(Out), bytes_of(expected), n, what + " step=" + std::to_string(step));
  }
}

// The builder of element type T in a builder table indexed by kind; a missing one fails the test.
template <class T, class Row>
auto of_kind(const Row& row) {
  const auto build = row[static_cast<std::size_t>(kind_of<T>)];
  if (build == nullptr) throw std::logic_error("no builder for the kind");
  return build;
}

// The kinds with a builder in a table indexed by kind, in kind order, as "i8 u8 bool".
template <class Row>
std::string row_kinds(const Row& row) {
  std::string kinds;
  for (std::size_t k = 0; k < std::size(row); ++k) {
    if (row[k] == nullptr) continue;
    if (!kinds.empty()) kinds += ' ';
    kinds += scalar_kind_name(static_cast<ScalarKind>(k));
  }
  return kinds;
}

}  // namespace kol::testing
