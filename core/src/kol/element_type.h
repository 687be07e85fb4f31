// The two ways generic code carries an element type: `TypeDyn` (known at run time, a Dtype) and
// `Ty<T>` (fixed at compile time, one of the 14 element types). `visit` is the one switch from a
// runtime kind to a compile-time type; no other code switches on kinds. Per-kind data is a
// constexpr table built from the type list (`element_type_at`, `make_kind_table`), never a second
// hand-written list of kinds.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "kol/dtype.h"
#include "kol/numeric.h"

namespace kol {

template <class T>
struct ScalarKindOf;
#define KOL_X(e, t, n)                                        \
  template <>                                                 \
  struct ScalarKindOf<t> {                                    \
    static constexpr ScalarKind value = ScalarKind::e;        \
  };
KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X

template <class T>
concept ElementType = requires { ScalarKindOf<T>::value; };

template <ElementType T>
inline constexpr ScalarKind kind_of = ScalarKindOf<T>::value;

template <ScalarKind K>
struct ElementTypeOf;
#define KOL_X(e, t, n)                    \
  template <>                             \
  struct ElementTypeOf<ScalarKind::e> {   \
    using type = t;                       \
  };
KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X

// The element types as a compile-time list in kind order: element_type_at<I> for I < kind_count.
inline constexpr std::size_t kind_count = kNumScalarKinds;
template <ScalarKind K>
using element_type_of = typename ElementTypeOf<K>::type;
template <std::size_t I>
  requires(I < kind_count)
using element_type_at = element_type_of<static_cast<ScalarKind>(I)>;

// Marker for one element type; its dtype is the process-wide natural dtype of T's kind.
template <ElementType T>
struct Ty {
  using type = T;
  static constexpr ScalarKind kind = kind_of<T>;
  static const Dtype& dtype() {
    static const Dtype d = Dtype::new_scalar(kind);
    return d;
  }
};

class TypeDyn {
 public:
  explicit TypeDyn(Dtype dtype) : dtype_(std::move(dtype)) {}
  const Dtype& dtype() const { return dtype_; }

 private:
  Dtype dtype_;
};

// Calls f(Ty<T>{}) for the element type of `kind` and returns its result.
template <class F>
decltype(auto) visit(ScalarKind kind, F&& f) {
  switch (kind) {
#define KOL_X(e, t, n) \
  case ScalarKind::e:  \
    return std::forward<F>(f)(Ty<t>{});
    KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X
  }
  internal_failure_fmt("invalid scalar kind {}", static_cast<int>(kind));
}

// A table of one entry per kind, indexed by the kind's number: entry k is f(Ty<T>{}) for the
// element type T of kind k. Usable in constant expressions when f is.
template <class F>
constexpr auto make_kind_table(F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{f(Ty<element_type_at<I>>{})...};
  }(std::make_index_sequence<kind_count>{});
}

// Calls f(Ty<T>{}) once for each element type, in the fixed order.
template <class F>
void for_each_element_type(F&& f) {
#define KOL_X(e, t, n) f(Ty<t>{});
  KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X
}

}  // namespace kol
