// Dispatch entries derived from what a core kernel accepts: the kinds of a table's walk order that
// the kernel takes exactly (`kol::ops::Accepts`: on one operand of the kind, or on N operands all
// of it), kept in that order, each an entry admitting its operands by the table's cast rule and building the node.
// `kRowEntries<Row, Rule, Order>` does this for a core row (`kol::ops::KernelRow`): the row is built
// from the same kernel, so every entry finds its builder, and a kind the kernel refuses cannot be
// named. `kKernelEntries` is the same over a kernel and a builder of the family's own (extra
// arguments), `kTypedEntries` over a builder per element type; `kAcceptedKinds` is the filtered
// order itself, for tables of another shape, and `kServedKinds` the order filtered by a trait of
// the element type (what a reduction row serves).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "kol/element_type.h"
#include "kol/ops/elementwise/accepts.h"
#include "kol/ops/elementwise/row.h"
#include "kol/util/assert.h"
#include "py/ops/common/dispatch.h"
#include "py/util/error.h"

namespace kol::py::ops::common {

// The walk orders of the tables.
// Every kind in the element types' fixed order: where the rule is exact the order decides nothing
// between classes, and within one class it runs from the narrowest type up.
inline constexpr auto kKindOrder = make_kind_table([](auto ty) { return kind_of<typename decltype(ty)::type>; });
// Unsigned before the signed type of one width, integers before floats, complex after the real
// floats, bool last (a bool operand goes anywhere under the safe rule, so it must come last).
inline constexpr std::array kPromotionOrder = {
    ScalarKind::U8,  ScalarKind::I8,  ScalarKind::U16, ScalarKind::I16, ScalarKind::U32, ScalarKind::I32,
    ScalarKind::U64, ScalarKind::I64, ScalarKind::F16, ScalarKind::F32, ScalarKind::F64,
    ScalarKind::ComplexF32, ScalarKind::ComplexF64, ScalarKind::Bool};
static_assert(std::ranges::is_permutation(kPromotionOrder, kKindOrder));

namespace detail {
template <std::size_t, class T> using Repeat = T;
}  // namespace detail

// Whether the kernel `K` accepts `N` operands of `kind` (`Accepts`, the rows' own test).
template <class K, std::size_t N>
constexpr bool kernel_accepts(ScalarKind kind) {
  constexpr auto kAccepts = make_kind_table([](auto ty) {
    using T = typename decltype(ty)::type;
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return kol::ops::Accepts<K, detail::Repeat<I, T>...>;
    }(std::make_index_sequence<N>{});
  });
  return kAccepts[static_cast<std::size_t>(kind)];
}

// Whether the element type of `kind` is one `Serves` admits (`Serves<T>::value`).
template <template <class> class Serves>
constexpr bool type_serves(ScalarKind kind) {
  constexpr auto kServes = make_kind_table([](auto ty) { return Serves<typename decltype(ty)::type>::value; });
  return kServes[static_cast<std::size_t>(kind)];
}

// The kinds of `Order` (an array of kinds) for which `Pred` holds, in that order.
template <const auto& Order, auto Pred>
inline constexpr auto kKindsWhere = [] {
  constexpr std::size_t kCount = std::ranges::count_if(Order, Pred);
  std::array<ScalarKind, kCount> kinds{};
  std::ranges::copy_if(Order, kinds.begin(), Pred);
  return kinds;
}();

// The kinds of `Order` that `K` accepts on `N` operands, in that order.
template <class K, std::size_t N, const auto& Order>
inline constexpr const auto& kAcceptedKinds = kKindsWhere<Order, &kernel_accepts<K, N>>;

// The kinds of `Order` whose element type `Serves` admits, in that order.
template <template <class> class Serves, const auto& Order>
inline constexpr const auto& kServedKinds = kKindsWhere<Order, &type_serves<Serves>>;

// One entry per kind of `Kinds`: all `N` operands admitted by `Rule` to the kind, built by `Build`.
template <std::size_t N, class Args, auto Build, CastRule Rule, const auto& Kinds>
inline constexpr auto kSameKindEntries = [] {
  std::array<OpFnDescriptor<N, Args>, Kinds.size()> entries{};
  for (std::size_t e = 0; e < Kinds.size(); ++e) {
    entries[e].kinds.fill(CastKind{Rule, Kinds[e]});
    entries[e].build = Build;
  }
  return entries;
}();

// One entry per kind of `Kinds`, built by the entry of that kind's element type,
// `Entry<T>::build` (for families whose builders convert their extra arguments to T).
template <std::size_t N, class Args, template <class> class Entry, CastRule Rule, const auto& Kinds>
inline constexpr auto kTypedEntries = []<std::size_t... E>(std::index_sequence<E...>) {
  std::array<OpFnDescriptor<N, Args>, Kinds.size()> entries{
      {{{}, &Entry<element_type_of<Kinds[E]>>::build}...}};
  for (std::size_t e = 0; e < Kinds.size(); ++e) entries[e].kinds.fill(CastKind{Rule, Kinds[e]});
  return entries;
}(std::make_index_sequence<Kinds.size()>{});

template <class K, std::size_t N, CastRule Rule, const auto& Order, class Args, auto Build>
inline constexpr const auto& kKernelEntries = kSameKindEntries<N, Args, Build, Rule, kAcceptedKinds<K, N, Order>>;

// The builder of a row's entries: the driver has cast the operands to the entry's kind, which the
// row's kernel accepts, so the row has a node for them.
template <const auto& Row>
PyResult<storage::ArrayStorageAny> build_row(std::array<storage::ArrayStorageAny, 1>&& arrays, const NoArgs&) {
  auto node = kol::ops::build_kind(Row, std::move(arrays[0]));
  KOL_ASSERT(node.has_value(), "unary entry without a node");
  return std::move(*node);
}
template <const auto& Row>
PyResult<storage::ArrayStorageAny> build_row(std::array<storage::ArrayStorageAny, 2>&& arrays, const NoArgs&) {
  auto node = kol::ops::build_same_kind(Row, std::move(arrays[0]), std::move(arrays[1]));
  KOL_ASSERT(node.has_value(), "binary entry without a node");
  return into_py_result(std::move(*node));
}

template <const auto& Row>
inline constexpr std::size_t kRowArity =
    std::is_same_v<typename std::remove_cvref_t<decltype(Row)>::value_type, kol::ops::NodeBuilder> ? 1 : 2;

template <const auto& Row, CastRule Rule, const auto& Order>
inline constexpr const auto& kRowEntries =
    kKernelEntries<typename std::remove_cvref_t<decltype(Row)>::Kernel, kRowArity<Row>, Rule, Order, NoArgs,
                   static_cast<typename OpFnDescriptor<kRowArity<Row>>::Build>(&build_row<Row>)>;

}  // namespace kol::py::ops::common
