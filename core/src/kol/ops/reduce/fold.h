// The fold walk every reduction kernel runs through: `fold_one_cell` (a run into one state, its
// head through `fold_pairwise` with N independent lanes and a halving combine, long heads split
// above 2048 elements where the kernel says so, the tail one by one), `fold_multi_cell` (element i
// into state i; the first row writes states without reading them) and `fold_multi_cell_contiguous`.
// `tile_closure<K>` picks one of the six routines per run. These orders fix every rounding of the
// floating-point kernels, so they are part of the results.
//
// A kernel K supplies (all members const, no allocation, no failure):
//   using In;     the source element type, loaded with memcpy (strided inputs may be unaligned)
//   using State;  the per-output accumulator (and the running value of a run)
//   kLanesStrided, kLanesContiguous (powers of two), kSplit (bool)
//   start(x) -> State            the state of one element (fold of the identity with x)
//   scan(State&, x)              one more element, the state the earlier operand
//   merge(a, b) -> State         a the earlier or stored operand
// and, for kernels that need the reduced index of an element (argmin, argmax), `kUsesIndex = true`
// with start(x, index) and scan(state, x, index). `kFirstRowCopies = true` declares that start(x)
// is x bit for bit (In == State), so a contiguous first row is one block copy. `kBlockGroups = true`
// has a contiguous lane fold copy each group of N elements as one block before the N scans: the
// form in which GCC vectorises selections such as f64 max, while the accumulating kernels are
// faster without it. A kernel may also fold a whole contiguous head itself,
// `head(const std::byte* first_elem, const FoldInnerLoopArgs& run, std::size_t first, std::size_t len)
// -> std::optional<State>`, for rules the compiler does not vectorise; it must give exactly the lane
// fold's state, or nullopt to have the lane fold run.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "kol/ops/reduce/engine.h"
#include "kol/util/assert.h"

namespace kol::ops::reduce {

namespace fold_detail {

template <class T>
[[gnu::always_inline]] inline T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
[[gnu::always_inline]] inline void store(std::byte* p, const T& v) {
  std::memcpy(p, &v, sizeof(T));
}
inline const std::byte* at(const std::byte* p, std::size_t off) { return p + static_cast<std::ptrdiff_t>(off); }
inline std::byte* at(std::byte* p, std::size_t off) { return p + static_cast<std::ptrdiff_t>(off); }

template <class K>
constexpr bool uses_index() {
  if constexpr (requires { K::kUsesIndex; }) {
    return K::kUsesIndex;
  } else {
    return false;
  }
}
template <class K>
constexpr bool block_groups() {
  if constexpr (requires { K::kBlockGroups; }) {
    return K::kBlockGroups;
  } else {
    return false;
  }
}
template <class K>
constexpr bool first_row_copies() {
  if constexpr (requires { K::kFirstRowCopies; }) {
    return K::kFirstRowCopies;
  } else {
    return false;
  }
}

template <class K>
[[gnu::always_inline]] inline typename K::State start(const K& k, typename K::In x, std::uint64_t index) {
  if constexpr (uses_index<K>()) {
    return k.start(x, index);
  } else {
    (void)index;
    return k.start(x);
  }
}
template <class K>
[[gnu::always_inline]] inline void scan(const K& k, typename K::State& s, typename K::In x, std::uint64_t index) {
  if constexpr (uses_index<K>()) {
    k.scan(s, x, index);
  } else {
    (void)index;
    k.scan(s, x);
  }
}

}  // namespace fold_detail

// The state of elements [first, first + len) of a one-cell run (len a multiple of N, at least N).
template <class K, std::size_t N, bool kContiguous>
typename K::State fold_pairwise(const K& k, const FoldInnerLoopArgs& run, std::size_t first, std::size_t len) {
  using In = typename K::In;
  using State = typename K::State;
  static_assert(N >= 1 && (N & (N - 1)) == 0, "lane count must be a power of two");
  if constexpr (K::kSplit) {
    if (len > 2048) {
      const std::size_t c = (len >> 1) & ~(N - 1);
      const State a = fold_pairwise<K, N, kContiguous>(k, run, first, c);
      const State b = fold_pairwise<K, N, kContiguous>(k, run, first + c, len - c);
      return k.merge(a, b);
    }
  }
  const std::size_t step = kContiguous ? sizeof(In) : run.input_stride;
  const std::byte* const base = run.input.data();
  if constexpr (kContiguous && requires(const std::byte* p) {
                  { k.head(p, run, first, len) } -> std::same_as<std::optional<State>>;
                }) {
    if (const std::optional<State> s = k.head(fold_detail::at(base, first * sizeof(In)), run, first, len)) return *s;
  }
  const auto elem = [&](std::size_t i) { return fold_detail::load<In>(fold_detail::at(base, i * step)); };
  const auto index = [&](std::size_t i) { return run.position + i * run.index_step; };
  State lanes[N];
  for (std::size_t j = 0; j < N; ++j) lanes[j] = fold_detail::start(k, elem(first + j), index(first + j));
  for (std::size_t g = N; g < len; g += N) {
    if constexpr (kContiguous && fold_detail::block_groups<K>()) {
      // The group as one block: a copy the compiler keeps in vector registers.
      In xs[N];
      std::memcpy(xs, fold_detail::at(base, (first + g) * sizeof(In)), sizeof(xs));
      for (std::size_t j = 0; j < N; ++j) fold_detail::scan(k, lanes[j], xs[j], index(first + g + j));
    } else {
      for (std::size_t j = 0; j < N; ++j) fold_detail::scan(k, lanes[j], elem(first + g + j), index(first + g + j));
    }
  }
  for (std::size_t w = N / 2; w >= 1; w /= 2) {
    for (std::size_t i = 0; i < w; ++i) lanes[i] = k.merge(lanes[i], lanes[i + w]);
  }
  return lanes[0];
}

template <class K, bool kContiguous>
void fold_one_cell(const K& k, const FoldInnerLoopArgs& run) {
  using In = typename K::In;
  using State = typename K::State;
  constexpr std::size_t N = kContiguous ? K::kLanesContiguous : K::kLanesStrided;
  const std::size_t n = run.n;
  KOL_ASSERT(n != 0, "one-cell fold of an empty run");
  const std::size_t step = kContiguous ? sizeof(In) : run.input_stride;
  const std::byte* const base = run.input.data();
  const std::size_t head = n & ~(N - 1);
  State acc;
  std::size_t i;
  if (head != 0) {
    acc = fold_pairwise<K, N, kContiguous>(k, run, 0, head);
    i = head;
  } else {
    acc = fold_detail::start(k, fold_detail::load<In>(base), run.position);
    i = 1;
  }
  for (; i < n; ++i) {
    fold_detail::scan(k, acc, fold_detail::load<In>(fold_detail::at(base, i * step)), run.position + i * run.index_step);
  }
  std::byte* const s = run.states.data();
  if (run.position == 0) {
    fold_detail::store(s, acc);
  } else {
    fold_detail::store(s, k.merge(fold_detail::load<State>(s), acc));
  }
}

namespace fold_detail {

// Element i (at input + i * in_step) into state i (at states + i * state_step).
template <class K, bool kFirst>
[[gnu::always_inline]] inline void rows(const K& k, const std::byte* input, std::size_t in_step, std::byte* states,
                                        std::size_t state_step, std::uint64_t position, std::size_t n) {
  using In = typename K::In;
  using State = typename K::State;
  for (std::size_t i = 0; i < n; ++i) {
    const In x = load<In>(at(input, i * in_step));
    std::byte* const s = at(states, i * state_step);
    if constexpr (kFirst) {
      store(s, start(k, x, position));
    } else {
      State st = load<State>(s);
      scan(k, st, x, position);
      store(s, st);
    }
  }
}

}  // namespace fold_detail

template <class K, bool kFirst>
void fold_multi_cell_contiguous(const K& k, const std::byte* input, std::byte* states, std::uint64_t position,
                                std::size_t n) {
  using In = typename K::In;
  using State = typename K::State;
  if constexpr (kFirst && fold_detail::first_row_copies<K>()) {
    static_assert(sizeof(In) == sizeof(State));
    if (n != 0) std::memcpy(states, input, n * sizeof(In));
  } else {
    fold_detail::rows<K, kFirst>(k, input, sizeof(In), states, sizeof(State), position, n);
  }
}

template <class K, bool kContiguous, bool kFirst>
void fold_multi_cell(const K& k, const FoldInnerLoopArgs& run) {
  if constexpr (kContiguous) {
    fold_multi_cell_contiguous<K, kFirst>(k, run.input.data(), run.states.data(), run.position, run.n);
  } else {
    fold_detail::rows<K, kFirst>(k, run.input.data(), run.input_stride, run.states.data(), run.state_stride,
                                 run.position, run.n);
  }
}

// The tile closure of kernel K: one of the six routines per run, chosen by the flags and by
// whether a multi-cell run is the first row (position 0 on all 64 bits).
template <class K>
void fold_run(const K& k, const FoldInnerLoopArgs& run, FoldInnerLoopFlags flags) {
  if (flags.one_cell) {
    if (flags.contiguous) return fold_one_cell<K, true>(k, run);
    return fold_one_cell<K, false>(k, run);
  }
  const bool first = run.position == 0;
  if (flags.contiguous) {
    if (first) return fold_multi_cell<K, true, true>(k, run);
    return fold_multi_cell<K, true, false>(k, run);
  }
  if (first) return fold_multi_cell<K, false, true>(k, run);
  return fold_multi_cell<K, false, false>(k, run);
}

}  // namespace kol::ops::reduce
