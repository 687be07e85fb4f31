// NdIterUnordered<N>: the set-up and walk of an n-d region shared by 1 to 3 strided operands
// (an output and its inputs, a destination and its source, ...) when the order in which elements
// are touched does not matter. `new_with` drops length-1 dims, orders the rest largest stride
// outermost (by the voting operands), merges neighbouring dims that form one evenly strided run in
// every operand, and reports per operand whether all its strides are multiples of its alignment
// and whether its innermost run is contiguous. `walk` then calls a callable once per innermost run
// with the byte offset of every operand; every element is covered exactly once, runs follow the
// merged dims in row-major order.
//
// Only integer arithmetic on offsets happens here; memory is never touched. Strides and offsets are
// pointer-width unsigned and wrap, so a negative stride passed in two's complement walks backwards;
// callers turn an offset into an address with signed (ptrdiff_t) pointer arithmetic. Nothing
// allocates, nothing reports an error: broken preconditions are internal failures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "kol/util/assert.h"
#include "kol/util/inline_vec.h"
#include "kol/util/iter/nd.h"
#include "kol/util/iter/strides.h"
#include "kol/util/ndim.h"

namespace kol {

// Item size and alignment (a power of two) of one operand's element, in bytes.
struct ElemLayout {
  std::uint16_t itemsize = 1;
  std::uint16_t alignment = 1;
};

using NdStrides = InlineVec<std::size_t, NDIM_MAX>;

template <std::size_t N>
using NdOffsets = std::array<std::size_t, N>;

// A borrowed, dynamically dispatched run callable: `f(offsets, count, inner_strides)`. It refers
// to the caller's callable, which must outlive it.
template <std::size_t N>
class NdRunFnMut {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, NdRunFnMut>)
  NdRunFnMut(F& f) noexcept  // NOLINT: implicit by design, like a function reference
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, const NdOffsets<N>& off, std::size_t n, const NdOffsets<N>& st) {
          (*static_cast<F*>(o))(off, n, st);
        }) {}
  void operator()(const NdOffsets<N>& offsets, std::size_t count, const NdOffsets<N>& strides) const {
    call_(obj_, offsets, count, strides);
  }

 private:
  void* obj_;
  void (*call_)(void*, const NdOffsets<N>&, std::size_t, const NdOffsets<N>&);
};

namespace nd_walk_detail {

template <std::size_t N, std::size_t K, std::size_t L, class F>
[[gnu::always_inline]] inline void fixed_level(const std::array<std::size_t, K>& ext,
                                               const std::array<NdOffsets<N>, K>& st, NdOffsets<N> off,
                                               std::size_t inner, const NdOffsets<N>& inner_st, F& f) {
  for (std::size_t i = ext[L]; i != 0; --i) {
    if constexpr (L + 1 == K) {
      f(static_cast<const NdOffsets<N>&>(off), inner, inner_st);
    } else {
      fixed_level<N, K, L + 1>(ext, st, off, inner, inner_st, f);
    }
    for (std::size_t n = 0; n < N; ++n) off[n] += st[L][n];
  }
}

}  // namespace nd_walk_detail

// The walk proper over `shape` with K dims before the last (the outer dims): exactly 1, 2 or 3
// (2 and 3 are checked), or, for K = std::dynamic_extent, at most NDIM_MAX. Calls
// `f(offsets, inner extent, inner strides)` once per outer index in row-major order, offsets
// starting at 0; nothing is called when an outer extent is 0. F is a callable compiled into the
// walk or an `NdRunFnMut<N>` passed by value.
template <std::size_t N, std::size_t K, class F>
void nd_iter_unordered_nd_walk_impl(std::span<const std::size_t> shape,
                                    const std::array<std::span<const std::size_t>, N>& strides, F&& f) {
  KOL_ASSERT(!shape.empty(), "unordered walk over an empty shape");
  const std::size_t outer = shape.size() - 1;
  for (std::size_t i = 0; i < N; ++i) KOL_DEBUG_ASSERT(strides[i].size() >= shape.size());
  NdOffsets<N> inner_st;
  for (std::size_t i = 0; i < N; ++i) inner_st[i] = strides[i][outer];
  const std::size_t inner = shape[outer];

  if constexpr (K != std::dynamic_extent) {
    static_assert(K >= 1 && K <= 3, "one to three fixed outer dims");
    if constexpr (K >= 2) {
      if (outer != K) internal_failure_fmt("ndim {} does not match expected {} for this dimension type", outer, K);
    } else {
      KOL_DEBUG_ASSERT(outer == K);
    }
    std::array<std::size_t, K> ext;
    std::array<NdOffsets<N>, K> st;
    for (std::size_t d = 0; d < K; ++d) {
      ext[d] = shape[d];
      if (ext[d] == 0) return;
      for (std::size_t i = 0; i < N; ++i) st[d][i] = strides[i][d];
    }
    nd_walk_detail::fixed_level<N, K, 0>(ext, st, NdOffsets<N>{}, inner, inner_st, f);
  } else {
    if (outer > NDIM_MAX) internal_failure("assertion failed: ndim <= NDIM_MAX");
    // The ordered iterator over the outer box, with one running offset per operand.
    using Ext = NdIterExtStridesOffsetMulti<std::size_t, N>;
    std::array<std::span<const std::size_t>, N> outer_st;
    for (std::size_t i = 0; i < N; ++i) outer_st[i] = strides[i].first(outer);
    InlineVec<std::uint64_t, NDIM_MAX> begin;
    begin.resize(outer, 0);
    const std::span<const std::uint64_t> end(shape.data(), outer);
    NdIter<Ext> it(begin.span(), end, Ext(outer_st, NdOffsets<N>{}));
    it.for_each([&](std::span<const std::uint64_t>, const Ext& ext) {
      f(static_cast<const NdOffsets<N>&>(ext.offsets), inner, inner_st);
    });
  }
}

// The dynamic walks exist once per N and outer type, compiled in nd_iter_unordered.cpp.
#define KOL_ND_WALK_EXTERN(N)                                                                             \
  extern template void nd_iter_unordered_nd_walk_impl<N, 2, NdRunFnMut<N>>(                               \
      std::span<const std::size_t>, const std::array<std::span<const std::size_t>, N>&, NdRunFnMut<N>&&); \
  extern template void nd_iter_unordered_nd_walk_impl<N, 3, NdRunFnMut<N>>(                               \
      std::span<const std::size_t>, const std::array<std::span<const std::size_t>, N>&, NdRunFnMut<N>&&); \
  extern template void nd_iter_unordered_nd_walk_impl<N, std::dynamic_extent, NdRunFnMut<N>>(             \
      std::span<const std::size_t>, const std::array<std::span<const std::size_t>, N>&, NdRunFnMut<N>&&);
KOL_ND_WALK_EXTERN(1)
KOL_ND_WALK_EXTERN(2)
KOL_ND_WALK_EXTERN(3)
#undef KOL_ND_WALK_EXTERN

template <std::size_t N>
struct NdIterUnordered {
  static_assert(N >= 1 && N <= 3, "one to three operands");

  // Merged extents, outermost first; 1 to 8 entries. With two or more, every entry is >= 2.
  NdStrides shape;
  // strides[i][d]: byte stride of operand i along merged dim d (same length as `shape`).
  std::array<NdStrides, N> strides;
  // Every merged stride of operand i is a multiple of its alignment.
  std::array<bool, N> aligned{};
  // The innermost merged stride of operand i equals its item size.
  std::array<bool, N> contiguous{};

  // `strides[i]` must have the length of `shape` (internal failure otherwise); at most 8 dims may
  // have an extent of 2 or more. Only operands with `order_by[i]` vote on the dim order; every
  // operand must agree for dims to merge.
  static NdIterUnordered new_with(std::span<const std::size_t> shape,
                                  const std::array<std::span<const std::size_t>, N>& strides,
                                  const std::array<ElemLayout, N>& layouts, const std::array<bool, N>& order_by);

  std::size_t ndim() const { return shape.size(); }
  std::size_t inner_len() const { return shape.back(); }
  NdOffsets<N> inner_strides() const {
    NdOffsets<N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = strides[i].back();
    return r;
  }

  // Covers the region run by run. One and two merged dims run the callable compiled in; deeper
  // walks call it through `NdRunFnMut` (one shared walk per N and depth).
  template <class F>
  void walk(F&& f) const {
    dispatch<false>(f);
  }
  // The same, with the callable compiled into the walk at every depth.
  template <class F>
  void walk_static(F&& f) const {
    dispatch<true>(f);
  }

 private:
  std::array<std::span<const std::size_t>, N> stride_spans() const {
    std::array<std::span<const std::size_t>, N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = strides[i].span();
    return r;
  }

  template <bool kStatic, class F>
  void dispatch(F& f) const {
    const std::size_t n = shape.size();
    if (n == 1) {
      f(NdOffsets<N>{}, shape[0], inner_strides());
      return;
    }
    const auto st = stride_spans();
    if (n == 2) return nd_iter_unordered_nd_walk_impl<N, 1>(shape.span(), st, f);
    if constexpr (kStatic) {
      if (n == 3) return nd_iter_unordered_nd_walk_impl<N, 2>(shape.span(), st, f);
      if (n == 4) return nd_iter_unordered_nd_walk_impl<N, 3>(shape.span(), st, f);
      return nd_iter_unordered_nd_walk_impl<N, std::dynamic_extent>(shape.span(), st, f);
    } else {
      if (n == 3) return nd_iter_unordered_nd_walk_impl<N, 2>(shape.span(), st, NdRunFnMut<N>(f));
      if (n == 4) return nd_iter_unordered_nd_walk_impl<N, 3>(shape.span(), st, NdRunFnMut<N>(f));
      return nd_iter_unordered_nd_walk_impl<N, std::dynamic_extent>(shape.span(), st, NdRunFnMut<N>(f));
    }
  }
};

extern template struct NdIterUnordered<1>;
extern template struct NdIterUnordered<2>;
extern template struct NdIterUnordered<3>;

}  // namespace kol
