// IntoDim<View<ArrayStorageAny>, Dim<N>>: a borrowed handle whose rank N (1 to 4) is fixed at
// compile time, so that rank-specialised code can be instantiated once per rank. It takes no
// reference count: the caller keeps the handle alive while the view is used. Its constructor
// checks the handle's cached rank once; the extents stay in the handle's cached shape.
// `View<S>` is the borrowed-reference marker it is built from.
#pragma once

#include <cstdint>
#include <span>

#include "kol/dimension.h"
#include "kol/storage/any.h"

namespace kol::ops {

// A borrowed reference to a storage, valid while the storage lives.
template <class S>
class View {
 public:
  explicit View(const S& s) : s_(&s) {}
  const S& get() const { return *s_; }
  const S& operator*() const { return *s_; }
  const S* operator->() const { return s_; }

 private:
  const S* s_;
};

[[gnu::cold, gnu::noinline]] Error into_dim_fail(std::span<const std::uint64_t> shape, std::size_t ndim);

template <class V, class D>
class IntoDim;

template <std::size_t N>
class IntoDim<View<storage::ArrayStorageAny>, Dim<N>> {
 public:
  // InvalidShapeOperation "Cannot convert array with shape {} to dimension with ndim={}" when the
  // handle does not have N dims.
  static Result<IntoDim> make(View<storage::ArrayStorageAny> view) {
    if (view->shape().size() != N) [[unlikely]] return std::unexpected(into_dim_fail(view->shape(), N));
    return IntoDim(view);
  }

  const storage::ArrayStorageAny& storage() const { return view_.get(); }
  Dim<N> shape() const { return Dim<N>(view_->shape()); }

 private:
  explicit IntoDim(View<storage::ArrayStorageAny> view) : view_(view) {}

  View<storage::ArrayStorageAny> view_;
};

template <std::size_t N>
using IntoDimOf = IntoDim<View<storage::ArrayStorageAny>, Dim<N>>;

}  // namespace kol::ops
