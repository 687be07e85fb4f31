// The selecting fold kernels (min, max, all, any, argmin, argmax) in the form `fold.h` runs. They
// start from the first element (no identity), move values as raw bits and create one value only:
// the canonical quiet NaN of float min and max, where any NaN meets another element.
//
// Rules that fix output bits:
//   min, max  step(a, b), a the earlier operand: a NaN operand gives the canonical NaN; f32 and
//             f64 keep the later operand on ties, f16 the earlier one (so the fold order decides
//             the sign of a zero result); integers compare over their full width.
//   bool      any nonzero byte is true and every state is 0 or 1: max and any OR the truths, min
//             and all AND them.
//   argmin, argmax  the state is (index, value); a NaN ranks above every number, then the better
//             value, then the lower index. A scan never compares indices (it meets indices in
//             increasing order); a merge does. The value keeps the bits of its element.
// f16 is never converted: NaN is (bits & 0x7fff) > 0x7c00 and order is taken on the patterns.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "kol/numeric.h"
#include "kol/ops/element_class.h"
#include "kol/ops/reduce/engine.h"
#include "kol/ops/reduce/select_heads.h"

namespace kol::ops::reduce {

// Order and NaN tests of the selecting kernels, per element type.
template <class T>
struct SelectOrder {
  static constexpr bool kHasNan = false;
  static bool is_nan(T) { return false; }
  static bool less(T a, T b) { return a < b; }
};

template <>
struct SelectOrder<Bool> {
  static constexpr bool kHasNan = false;
  static bool is_nan(Bool) { return false; }
  static bool less(Bool a, Bool b) { return !a.value() && b.value(); }
};

template <class T>
  requires BinaryFloat<T>
struct SelectOrder<T> {
  static constexpr bool kHasNan = true;
  static bool is_nan(T x) { return x != x; }
  static bool less(T a, T b) { return a < b; }
};

template <>
struct SelectOrder<f16> {
  static constexpr bool kHasNan = true;
  static bool is_nan(f16 x) { return (x.bits() & 0x7fffu) > 0x7c00u; }
  // A signed key ordered as the values: -0 and +0 both map to 0.
  static std::int32_t key(f16 x) {
    const std::int32_t magnitude = x.bits() & 0x7fff;
    return (x.bits() & 0x8000u) != 0 ? -magnitude : magnitude;
  }
  static bool less(f16 a, f16 b) { return key(a) < key(b); }
};

template <class T>
T canonical_nan() {
  if constexpr (std::is_same_v<T, f16>) {
    return f16::from_bits(0x7e00);
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(0x7fc00000u);
  } else {
    return std::bit_cast<double>(0x7ff8000000000000ull);
  }
}

// ---- Min and Max (and All, Any over bool) ----

template <class T, bool kMax>
struct MinMaxFold {
  using In = T;
  using State = T;
  using Order = SelectOrder<T>;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 128 / sizeof(T);
  static constexpr bool kSplit = false;
  static constexpr bool kFirstRowCopies = true;
  static constexpr bool kBlockGroups = true;

  // b better than a.
  static bool better(T a, T b) { return kMax ? Order::less(a, b) : Order::less(b, a); }
  // A selection, then the NaN override; no branch, so that the lanes of a group vectorise.
  static T step(T a, T b) {
    T r;
    if constexpr (std::is_same_v<T, f16> || !Order::kHasNan) {
      r = better(a, b) ? b : a;  // ties keep the earlier operand
    } else {
      r = better(b, a) ? a : b;  // ties keep the later operand
    }
    if constexpr (std::is_same_v<T, f16>) {
      if (Order::is_nan(a) | Order::is_nan(b)) r = canonical_nan<T>();
    } else if constexpr (Order::kHasNan) {
      if (std::isunordered(a, b)) r = canonical_nan<T>();
    }
    return r;
  }
  State start(In x) const { return x; }
  void scan(State& s, In x) const { s = step(s, x); }
  State merge(State a, State b) const { return step(a, b); }

#if defined(__SSE2__)
  std::optional<State> head(const std::byte* p, const FoldInnerLoopArgs&, std::size_t, std::size_t len) const
    requires BinaryFloat<T>
  {
    bool nan = false;
    const T r = heads::min_max_head<T, kMax>(p, len, nan);
    return nan ? canonical_nan<T>() : r;
  }
#endif
};

// Bool: the states hold 0 or 1 whatever nonzero bytes the input holds, so the first row
// normalises instead of copying.
template <bool kMax>
struct MinMaxFold<Bool, kMax> {
  using In = Bool;
  using State = Bool;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 128;
  static constexpr bool kSplit = false;
  static std::uint8_t truth(Bool x) { return x.byte != 0 ? 1 : 0; }
  static Bool step(Bool a, std::uint8_t b) { return Bool::from_byte(kMax ? (a.byte | b) : (a.byte & b)); }
  State start(In x) const { return Bool::from_byte(truth(x)); }
  void scan(State& s, In x) const { s = step(s, truth(x)); }
  State merge(State a, State b) const { return step(a, b.byte); }
  // The lane fold ORs (max) or ANDs (min) the truths of the bytes: any byte nonzero, no byte zero.
  std::optional<State> head(const std::byte* p, const FoldInnerLoopArgs&, std::size_t, std::size_t len) const {
    return Bool::from_byte(kMax ? heads::any_nonzero(p, len) : !heads::any_zero(p, len));
  }
};

using AllFold = MinMaxFold<Bool, false>;
using AnyFold = MinMaxFold<Bool, true>;

// ---- ArgMin and ArgMax ----

template <class T>
struct ArgState {
  std::uint64_t index = 0;
  T value{};
};

template <class T, bool kMax>
struct ArgFold {
  using In = T;
  using State = ArgState<T>;
  using Order = SelectOrder<T>;
  static_assert(sizeof(State) == 16 && alignof(State) == 8);
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 16;
  static constexpr bool kSplit = false;
  static constexpr bool kUsesIndex = true;
  static constexpr bool kBlockGroups = true;

  static bool better(T a, T b) { return kMax ? Order::less(a, b) : Order::less(b, a); }

  State start(In x, std::uint64_t index) const { return State{index, x}; }
  // (index, x) replaces the candidate when it ranks higher; an equal value keeps the earlier one.
  void scan(State& s, In x, std::uint64_t index) const {
    bool take = better(s.value, x);
    if constexpr (Order::kHasNan) take = !Order::is_nan(s.value) && (Order::is_nan(x) || take);
    s.index = take ? index : s.index;
    s.value = take ? x : s.value;
  }
  // The higher-ranked of a stored (or lower-lane) candidate s and a later one r, whatever the
  // order of their indices; equal ranks keep s.
  State merge(const State& s, const State& r) const {
    if constexpr (Order::kHasNan) {
      const bool sn = Order::is_nan(s.value), rn = Order::is_nan(r.value);
      if (sn || rn) {
        if (sn && rn) return r.index < s.index ? r : s;
        return sn ? s : r;
      }
    }
    if (better(s.value, r.value)) return r;
    if (better(r.value, s.value)) return s;
    return r.index < s.index ? r : s;
  }

#if defined(__SSE2__)
  // The lane fold's result is the highest-ranked element of the head, since its indices increase
  // along the run; with an index step of 0 they are all equal and the lane fold's tie-breaks pick
  // among equal values by lane, so that case keeps the lane fold.
  std::optional<State> head(const std::byte* p, const FoldInnerLoopArgs& run, std::size_t first,
                            std::size_t len) const
    requires BinaryFloat<T>
  {
    if (run.index_step == 0) return std::nullopt;
    const std::size_t i = heads::arg_extreme<T, kMax>(p, len);
    T x;
    std::memcpy(&x, p + i * sizeof(T), sizeof(T));
    return State{run.position + (first + i) * run.index_step, x};
  }
#endif
};

}  // namespace kol::ops::reduce
