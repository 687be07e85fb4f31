// `make_node<Node>`: the one builder of a named unary node over a handle (`make_node2<Node>` of a
// named two-operand node over two handles), as the dispatch entries of every family call it, and
// the builder tables of families over one kind: one `KernelRow` per operation (`kind_row` and
// `build_kind` for one operand; `same_kind_row` and `build_same_kind` for two).
// `Node` is an `Op1` (an `Op2`) over the typed views of its input types; the caller (a dispatch
// entry whose element types matched, or cast the operands to, the node's inputs) guarantees the
// handles' dtypes, so a refused typed view is a broken invariant. Families instantiate their rows
// (`RowOf`, row.h) in their own translation units, so that callers compile no node code.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "kol/dtype.h"
#include "kol/element_type.h"
#include "kol/ops/elementwise/accepts.h"
#include "kol/ops/elementwise/op1.h"
#include "kol/ops/elementwise/op2.h"
#include "kol/ops/elementwise/row.h"
#include "kol/storage/any.h"
#include "kol/util/assert.h"

namespace kol::ops {

template <class Node>
storage::ArrayStorageAny make_node(storage::ArrayStorageAny source) {
  auto view = IntoTypeOf<typename Node::In>::make(std::move(source));
  KOL_ASSERT(view.has_value(), "unary node source: {}", view.error());
  return storage::ArrayStorageAny::make(Node(std::move(*view)));
}

// The node of a one-operand kernel that names itself (`K::kName`, what the storage tree prints):
// an `Op1` over the typed view of T with the kernel.
template <class K>
struct NamedNode1 {
  template <ElementType T>
  using Of = Op1<IntoTypeOf<T>, K, K::kName>;
};

// The builder table of a one-operand node family: `make_node<Node<T>>` for every kind T the kernel
// `K` accepts (`Accepts<K, T>`, accepts.h), null for the others.
template <class K, template <class> class Node>
constexpr KernelRow<NodeBuilder, K> kind_row() {
  return {make_kind_table([](auto ty) -> NodeBuilder {
    using T = typename decltype(ty)::type;
    if constexpr (Accepts<K, T>) {
      return &make_node<Node<T>>;
    } else {
      return nullptr;
    }
  })};
}

// The node of a two-operand kernel over one element type that names itself (`K::kName`): an
// `Op2` over two typed views of T with the kernel.
template <class K>
struct NamedNode2 {
  template <ElementType T>
  using Of = Op2<IntoTypeOf<T>, IntoTypeOf<T>, K, K::kName>;
};

// `Node` is an `Op2` over the typed views of its two input types; the one error is that of unequal
// shapes. `a` and `b` are in the caller's order; with `kSwapped` the node stores them exchanged
// (`Node::A` is then b's type) and reports shapes, hints and children in the caller's order.
// `make_node2_with` is the same over a kernel that holds data (tolerances).
template <class Node, bool kSwapped = false>
Result<storage::ArrayStorageAny> make_node2_with(storage::ArrayStorageAny a, storage::ArrayStorageAny b,
                                                 typename Node::Kernel kernel) {
  if constexpr (kSwapped) std::swap(a, b);
  auto va = IntoTypeOf<typename Node::A>::make(std::move(a));
  KOL_ASSERT(va.has_value(), "binary node first source: {}", va.error());
  auto vb = IntoTypeOf<typename Node::B>::make(std::move(b));
  KOL_ASSERT(vb.has_value(), "binary node second source: {}", vb.error());
  KOL_ASSIGN_OR_RETURN(Node node, Node::make(std::move(*va), std::move(*vb), std::move(kernel), kSwapped));
  return storage::ArrayStorageAny::make(std::move(node));
}

template <class Node, bool kSwapped = false>
Result<storage::ArrayStorageAny> make_node2(storage::ArrayStorageAny a, storage::ArrayStorageAny b) {
  return make_node2_with<Node, kSwapped>(std::move(a), std::move(b), typename Node::Kernel{});
}

// The builder table of a node family over two operands of one kind: `make_node2<Node<T>,
// kSwapped>` for every kind T the kernel `K` accepts on two T (`Accepts<K, T, T>`), null for the
// others.
template <class K, template <class> class Node, bool kSwapped = false>
constexpr KernelRow<NodeBuilder2, K> same_kind_row() {
  return {make_kind_table([](auto ty) -> NodeBuilder2 {
    using T = typename decltype(ty)::type;
    if constexpr (Accepts<K, T, T>) {
      return &make_node2<Node<T>, kSwapped>;
    } else {
      return nullptr;
    }
  })};
}

template <class K>
constexpr NamedRows1::Row<K> NamedRows1::make() {
  return kind_row<K, NamedNode1<K>::template Of>();
}

template <class K>
constexpr NamedRows2::Row<K> NamedRows2::make() {
  return same_kind_row<K, NamedNode2<K>::template Of>();
}

}  // namespace kol::ops
