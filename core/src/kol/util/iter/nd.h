// The ordered n-d iterator `NdIter<Ext>`: visits every index of a box [begin, end) (at most
// NDIM_MAX dims of unsigned 64-bit bounds, end exclusive) in row-major order, last dim fastest,
// exactly product(end - begin) times; a 0-d box has one item, a box with some begin = end none.
// An extension rides along and is updated incrementally on every step and wrap of a dim, so an
// item costs a few additions: none (`NdIterExtNone`), running offsets (iter/strides.h), the block
// pieces of a region (iter/block.h), or two of them together (`NdIterExtPair`, first then second).
// `NdIterBuilder<Ext>` collects the box and the extension before the iterator is built.
//
// Extension contract: `check_ndim(ndim) -> bool` (all its per-dim vectors have length ndim),
// `on_step(d, i)` (dim d moved forward to index i) and `on_reset(d, i, extent)` (dim d wrapped
// back to its first index i; `extent` is the box's extent along d).
//
// Walking, fastest first: `for_each(f)` calls f(index, ext) per item; the cursor form is
// `for (; !it.done(); it.advance()) use(it.index(), it.ext());`; `next()` returns a view of the
// state for one item (valid until the following call). Everything is inline and allocation-free;
// the only failures are fatal assertions on broken preconditions at construction.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kol/util/assert.h"
#include "kol/util/inline_vec.h"
#include "kol/util/iter/block.h"
#include "kol/util/iter/strides.h"
#include "kol/util/ndim.h"

namespace kol {

struct NdIterExtNone {
  bool check_ndim(std::size_t) const { return true; }
  void on_step(std::size_t, std::uint64_t) {}
  void on_reset(std::size_t, std::uint64_t, std::uint64_t) {}
};

template <class A, class B>
struct NdIterExtPair {
  A first;
  B second;

  bool check_ndim(std::size_t ndim) const { return first.check_ndim(ndim) && second.check_ndim(ndim); }
  void on_step(std::size_t d, std::uint64_t i) {
    first.on_step(d, i);
    second.on_step(d, i);
  }
  void on_reset(std::size_t d, std::uint64_t i, std::uint64_t extent) {
    first.on_reset(d, i, extent);
    second.on_reset(d, i, extent);
  }
};

template <class E>
concept NdIterExt = requires(E e, const E ce, std::size_t d, std::uint64_t i) {
  { ce.check_ndim(d) } -> std::same_as<bool>;
  e.on_step(d, i);
  e.on_reset(d, i, i);
};

[[noreturn, gnu::cold, gnu::noinline]] void nd_iter_bad_box(std::size_t begin_len, std::size_t end_len);

template <NdIterExt Ext = NdIterExtNone>
class NdIter {
 public:
  using Index = InlineVec<std::uint64_t, NDIM_MAX>;

  // One item: the current index and the extension's current values.
  struct Item {
    std::span<const std::uint64_t> index;
    const Ext& ext;
  };

  // The iterator over [begin, end) with `ext` in its starting state.
  NdIter(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end, Ext ext = Ext{})
      : ext_(std::move(ext)) {
    const std::size_t n = begin.size();
    bool ok = end.size() == n && n <= NDIM_MAX && ext_.check_ndim(n);
    for (std::size_t d = 0; ok && d < n; ++d) ok = begin[d] <= end[d];
    if (!ok) [[unlikely]] nd_iter_bad_box(begin.size(), end.size());
    index_ = Index::from(begin);
    extents_.resize(n);
    for (std::size_t d = 0; d < n; ++d) {
      extents_.data()[d] = end[d] - begin[d];
      done_ = done_ || extents_.data()[d] == 0;
    }
    remaining_ = extents_;
  }
  static NdIter new_with_begin(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                               Ext ext = Ext{}) {
    return NdIter(begin, end, std::move(ext));
  }

  std::size_t ndim() const { return index_.size(); }
  std::span<const std::uint64_t> extents() const { return extents_.span(); }

  // ---- cursor form ----
  bool done() const { return done_; }
  std::span<const std::uint64_t> index() const { return index_.span(); }
  const Ext& ext() const { return ext_; }
  // Moves to the next item in row-major order; precondition: !done().
  void advance() {
    std::uint64_t* rem = remaining_.data();
    std::uint64_t* idx = index_.data();
    const std::uint64_t* ext = extents_.data();
    for (std::size_t d = index_.size(); d-- > 0;) {
      if (--rem[d] != 0) {
        ++idx[d];
        ext_.on_step(d, idx[d]);
        return;
      }
      rem[d] = ext[d];
      idx[d] -= ext[d] - 1;
      ext_.on_reset(d, idx[d], ext[d]);
    }
    done_ = true;
  }

  // ---- iterator form ----
  // The next item, or none once the iteration is over. The item views this iterator's state and
  // stays valid until the following call.
  std::optional<Item> next() {
    if (started_) {
      if (!done_) advance();
    } else {
      started_ = true;
    }
    if (done_) return std::nullopt;
    return Item{index_.span(), ext_};
  }

  // Calls f(index, ext) for every item that `next` has not returned yet (in the cursor form: from
  // the current one on), then leaves the iterator done.
  template <class F>
  void for_each(F&& f) {
    if (started_ && !done_) advance();
    started_ = true;
    if (done_) return;
    const std::span<const std::uint64_t> index = index_.span();
    if (index.empty()) {
      f(index, std::as_const(ext_));
      done_ = true;
      return;
    }
    // The innermost dim runs as a plain counted loop; the general carry only at its wraps.
    const std::size_t last = index.size() - 1;
    std::uint64_t* idx = index_.data() + last;
    for (;;) {
      for (std::uint64_t r = remaining_.data()[last];;) {
        f(index, std::as_const(ext_));
        if (--r == 0) break;
        ++*idx;
        ext_.on_step(last, *idx);
      }
      remaining_.data()[last] = 1;
      advance();
      if (done_) return;
    }
  }

 private:
  Index extents_;
  Index remaining_;
  Index index_;
  Ext ext_;
  bool done_ = false;
  bool started_ = false;
};

template <NdIterExt Ext = NdIterExtNone>
class NdIterBuilder {
 public:
  using Bounds = InlineVec<std::uint64_t, NDIM_MAX>;

  Ext ext{};
  Bounds begin;
  Bounds end;

  // A builder without extension over the box [begin, end).
  NdIterBuilder(std::span<const std::uint64_t> begin_, std::span<const std::uint64_t> end_)
    requires std::same_as<Ext, NdIterExtNone>
      : begin(Bounds::from(begin_)), end(Bounds::from(end_)) {}
  NdIterBuilder(std::span<const std::uint64_t> begin_, std::span<const std::uint64_t> end_, Ext ext_)
      : ext(std::move(ext_)), begin(Bounds::from(begin_)), end(Bounds::from(end_)) {}

  // The same box with the block extension of the element region [region_begin, region_end) cut
  // by `block_shape`. The box itself is normally the block-index range (see `block_walk`).
  NdIterBuilder<NdIterExtBlockOffsetSize> with_block_offset_size_ext(std::span<const std::uint64_t> region_begin,
                                                                    std::span<const std::uint64_t> region_end,
                                                                    std::span<const std::uint64_t> block_shape) const
    requires std::same_as<Ext, NdIterExtNone>
  {
    return {begin, end, NdIterExtBlockOffsetSize::from_region(region_begin, region_end, block_shape)};
  }

  // The same box with `e` in place of the current extension.
  template <NdIterExt E>
  NdIterBuilder<E> with_ext(E e) const {
    return {begin, end, std::move(e)};
  }
  // The same box with `first` updated before the current extension (a pair, first then this one).
  template <NdIterExt E>
  NdIterBuilder<NdIterExtPair<E, Ext>> with_leading_ext(E first) const {
    return {begin, end, NdIterExtPair<E, Ext>{std::move(first), ext}};
  }

  NdIter<Ext> build() const& { return NdIter<Ext>(begin, end, ext); }
  NdIter<Ext> build() && { return NdIter<Ext>(begin, end, std::move(ext)); }
};

NdIterBuilder(std::span<const std::uint64_t>, std::span<const std::uint64_t>) -> NdIterBuilder<NdIterExtNone>;

// The walk over the pieces in which a grid of `block_shape` cuts the region [begin, end): the box
// is the range of overlapping block indices, the extension the block extension of the region. A
// region inside one block gives one piece [begin, end); a dim with begin = end gives no piece.
inline NdIterBuilder<NdIterExtBlockOffsetSize> block_walk(std::span<const std::uint64_t> begin,
                                                          std::span<const std::uint64_t> end,
                                                          std::span<const std::uint64_t> block_shape) {
  InlineVec<std::uint64_t, NDIM_MAX> first, last;
  block_index_range(begin, end, block_shape, first, last);
  return {first, last, NdIterExtBlockOffsetSize::from_region(begin, end, block_shape)};
}

}  // namespace kol
