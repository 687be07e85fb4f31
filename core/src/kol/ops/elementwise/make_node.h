// `make_node<Node>`: the one builder of a named unary node over a handle (`make_node2<Node>` of a
// named two-operand node over two handles), as the dispatch entries
// of every family call it. `Node` is an `Op1` over the typed view of its input type; the caller
// (a dispatch entry whose element type matched, or cast the operand to, `Node::In`) guarantees the
// handle's dtype, so a refused typed view is a broken invariant. Families instantiate the builders
// of their nodes in their own translation units and declare them `extern` in their headers, so
// that callers compile no node code.
#pragma once

#include <utility>

#include "kol/ops/elementwise/op1.h"
#include "kol/ops/elementwise/op2.h"
#include "kol/storage/any.h"
#include "kol/util/assert.h"

namespace kol::ops {

template <class Node>
storage::ArrayStorageAny make_node(storage::ArrayStorageAny source) {
  auto view = IntoTypeOf<typename Node::In>::make(std::move(source));
  KOL_ASSERT(view.has_value(), "unary node source: {}", view.error());
  return storage::ArrayStorageAny::make(Node(std::move(*view)));
}

// The builder's signature, as dispatch tables hold it.
using NodeBuilder = storage::ArrayStorageAny (*)(storage::ArrayStorageAny);

// `Node` is an `Op2` over the typed views of its two input types; the one error is that of unequal
// shapes. With `kSwapped` the caller's `a` is stored second and `b` first (the greater-than tests
// run the less-than kernels so), `a` still being the caller's first operand in messages and trees.
template <class Node, bool kSwapped = false>
Result<storage::ArrayStorageAny> make_node2(storage::ArrayStorageAny a, storage::ArrayStorageAny b) {
  if constexpr (kSwapped) std::swap(a, b);
  auto va = IntoTypeOf<typename Node::A>::make(std::move(a));
  KOL_ASSERT(va.has_value(), "binary node first source: {}", va.error());
  auto vb = IntoTypeOf<typename Node::B>::make(std::move(b));
  KOL_ASSERT(vb.has_value(), "binary node second source: {}", vb.error());
  KOL_ASSIGN_OR_RETURN(Node node, Node::make(std::move(*va), std::move(*vb), typename Node::Kernel{}, kSwapped));
  return storage::ArrayStorageAny::make(std::move(node));
}

using NodeBuilder2 = Result<storage::ArrayStorageAny> (*)(storage::ArrayStorageAny, storage::ArrayStorageAny);

}  // namespace kol::ops
