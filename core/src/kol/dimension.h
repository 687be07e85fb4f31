// Shapes: `DimDyn` (at most NDIM_MAX dims, rank known at run time) and `Dim<N>` (rank 1 to 4, fixed
// at compile time), both holding unsigned 64-bit extents inline. `IndexRange` is one dim of a read
// region (begin..end, end exclusive). Shapes and extent lists print in the list form "[2, 3, 4]".
//
// Conversions from spans of the wrong length are broken preconditions (`assert_dim_fail`); callers
// run `check_ndim` on counts that come from outside.
#pragma once

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>

#include "kol/error.h"
#include "kol/util/inline_vec.h"
#include "kol/util/ndim.h"

namespace kol {

struct IndexRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  constexpr std::uint64_t len() const { return end - begin; }
  friend constexpr bool operator==(const IndexRange&, const IndexRange&) = default;
};

// ---- failure constructors (cold; each returns the Error its check reports) ----
[[gnu::cold, gnu::noinline]] Error check_dim_fail(std::size_t ndim);
[[gnu::cold, gnu::noinline]] Error get_range_fail_ndim(std::size_t shape_ndim, std::size_t region_ndim);
[[gnu::cold, gnu::noinline]] Error check_range_fail(std::size_t dim, IndexRange range, std::uint64_t extent);
[[gnu::cold, gnu::noinline]] Error shape_overflow_fail(std::span<const std::uint64_t> extents, std::uint64_t itemsize);
// Fatal guards: a dim list of the wrong length converted to a dimension type. `expected` is the
// fixed rank, or 0 for the dynamic type (whose limit is NDIM_MAX).
[[noreturn, gnu::cold, gnu::noinline]] void assert_dim_fail(std::size_t ndim, std::size_t expected);

// ---- inline checks ----
inline Status check_ndim(std::size_t ndim) {
  if (ndim > NDIM_MAX) [[unlikely]] return std::unexpected(check_dim_fail(ndim));
  return {};
}

// Byte size of a shape: the extents multiplied in order, then the item size, every step checked.
Result<std::uint64_t> check_shape_overflow(std::span<const std::uint64_t> extents, std::uint64_t itemsize);

// Product of validated extents. Shapes are checked for overflow when a storage is made, so an
// overflow here is a broken invariant, not a wrap.
std::uint64_t num_elements(std::span<const std::uint64_t> extents);

class DimDyn {
 public:
  constexpr DimDyn() = default;
  constexpr DimDyn(std::initializer_list<std::uint64_t> extents) { from_span(std::span(extents.begin(), extents.size())); }
  explicit constexpr DimDyn(std::span<const std::uint64_t> extents) { from_span(extents); }
  // A per-dim table of `ndim` entries, all `fill`.
  static constexpr DimDyn filled(std::size_t ndim, std::uint64_t fill = 0) {
    if (ndim > NDIM_MAX) assert_dim_fail(ndim, 0);
    DimDyn d;
    d.v_.resize(ndim, fill);
    return d;
  }

  constexpr std::size_t ndim() const { return v_.size(); }
  constexpr std::span<const std::uint64_t> extents() const { return v_.span(); }
  constexpr std::span<std::uint64_t> extents_mut() { return v_.span(); }
  std::uint64_t size() const { return num_elements(extents()); }
  constexpr std::uint64_t operator[](std::size_t d) const { return v_[d]; }
  constexpr std::uint64_t& operator[](std::size_t d) { return v_[d]; }
  constexpr const std::uint64_t* begin() const { return v_.begin(); }
  constexpr const std::uint64_t* end() const { return v_.end(); }
  constexpr operator std::span<const std::uint64_t>() const { return v_.span(); }

  constexpr void push_back(std::uint64_t extent) {
    if (v_.size() >= NDIM_MAX) assert_dim_fail(v_.size() + 1, 0);
    v_.push_back(extent);
  }
  constexpr void insert(std::size_t d, std::uint64_t extent) {
    if (v_.size() >= NDIM_MAX) assert_dim_fail(v_.size() + 1, 0);
    v_.insert(d, extent);
  }
  constexpr void erase(std::size_t d) { v_.erase(d); }

  friend constexpr bool operator==(const DimDyn&, const DimDyn&) = default;

 private:
  constexpr void from_span(std::span<const std::uint64_t> extents) {
    if (extents.size() > NDIM_MAX) assert_dim_fail(extents.size(), 0);
    v_.extend(extents);
  }
  InlineVec<std::uint64_t, NDIM_MAX> v_;
};

template <std::size_t N>
class Dim {
  static_assert(N >= 1 && N <= 4, "fixed-rank shapes have 1 to 4 dims");

 public:
  static constexpr std::size_t kNdim = N;
  constexpr Dim() = default;
  explicit constexpr Dim(std::span<const std::uint64_t> extents) {
    if (extents.size() != N) assert_dim_fail(extents.size(), N);
    for (std::size_t i = 0; i < N; ++i) e_[i] = extents[i];
  }
  constexpr Dim(std::array<std::uint64_t, N> extents) : e_(extents) {}

  static constexpr std::size_t ndim() { return N; }
  constexpr std::span<const std::uint64_t> extents() const { return e_; }
  constexpr std::span<std::uint64_t> extents_mut() { return e_; }
  std::uint64_t size() const { return num_elements(extents()); }
  constexpr std::uint64_t operator[](std::size_t d) const { return e_[d]; }
  constexpr std::uint64_t& operator[](std::size_t d) { return e_[d]; }
  constexpr const std::uint64_t* begin() const { return e_.data(); }
  constexpr const std::uint64_t* end() const { return e_.data() + N; }
  constexpr operator std::span<const std::uint64_t>() const { return e_; }
  DimDyn to_dyn() const { return DimDyn(extents()); }

  friend constexpr bool operator==(const Dim&, const Dim&) = default;

 private:
  std::array<std::uint64_t, N> e_{};
};

// The region check every read runs before it writes anything: pair count, then each dim in order.
Status check_get_range(std::span<const IndexRange> region, std::span<const std::uint64_t> shape);

// Appends items in the list form: "[a, b, c]", "[]" when empty, to a character container (a
// std::string, an fmt::memory_buffer).
template <class T, class Out>
void format_list(Out& out, std::span<const T> items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) fmt::format_to(std::back_inserter(out), ", ");
    fmt::format_to(std::back_inserter(out), "{}", items[i]);
  }
  out.push_back(']');
}

template <class List>
std::string list_string(const List& items) {
  using T = std::remove_cvref_t<decltype(*std::begin(items))>;
  std::string out;
  format_list(out, std::span<const T>(std::begin(items), std::end(items)));
  return out;
}

}  // namespace kol

// `size()` of a shape is its element count, not its length. Without these, std::ranges::size
// (and so std::span's range constructor, which wins over the conversion operator for non-const
// and temporary shapes) would take the element count as the number of extents.
template <>
inline constexpr bool std::ranges::disable_sized_range<kol::DimDyn> = true;
template <std::size_t N>
inline constexpr bool std::ranges::disable_sized_range<kol::Dim<N>> = true;

template <class T>
struct kol_list_formatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class L>
  auto format(const L& list, fmt::format_context& ctx) const {
    std::string out;
    kol::format_list<T>(out, std::span<const T>(list.begin(), list.end()));
    return std::copy(out.begin(), out.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<kol::DimDyn> : kol_list_formatter<std::uint64_t> {};
template <std::size_t N>
struct fmt::formatter<kol::Dim<N>> : kol_list_formatter<std::uint64_t> {};
template <class T, std::size_t N>
struct fmt::formatter<kol::InlineVec<T, N>> : kol_list_formatter<T> {};

template <>
struct fmt::formatter<kol::IndexRange> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const kol::IndexRange& r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}..{}", r.begin, r.end);
  }
};
