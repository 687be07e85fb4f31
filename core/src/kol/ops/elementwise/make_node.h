// `make_node<Node>`: the one builder of a named unary node over a handle, as the dispatch entries
// of every family call it. `Node` is an `Op1` over the typed view of its input type; the caller
// (a dispatch entry whose element type matched, or cast the operand to, `Node::In`) guarantees the
// handle's dtype, so a refused typed view is a broken invariant. Families instantiate the builders
// of their nodes in their own translation units and declare them `extern` in their headers, so
// that callers compile no node code.
#pragma once

#include <utility>

#include "kol/ops/elementwise/op1.h"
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

}  // namespace kol::ops
