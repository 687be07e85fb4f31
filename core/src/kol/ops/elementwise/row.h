// The builder tables of the families over one kind, as the binding layer reaches them: one
// `KernelRow` per operation, indexed by element kind, null where the operation has no node for the
// kind, and the lookups that build a row's node over handles. Builders take handles whose dtypes
// are the natural dtypes of the row's kind and return the handle of the new lazy node; nothing is
// read. The rows are filled by `kind_row` and `same_kind_row` (make_node.h) and defined once
// (row_def.h).
#pragma once

#include <array>
#include <optional>
#include <span>

#include "kol/dtype.h"
#include "kol/error.h"
#include "kol/storage/any.h"

namespace kol::ops {

// The builder's signature, as dispatch tables hold it.
using NodeBuilder = storage::ArrayStorageAny (*)(storage::ArrayStorageAny);

using NodeBuilder2 = Result<storage::ArrayStorageAny> (*)(storage::ArrayStorageAny, storage::ArrayStorageAny);

// One operation's builder table, indexed by element kind, typed by the kernel it was built from:
// whoever names the row also names what the kernel accepts (the row has a builder for a kind
// exactly when `Kernel` accepts it, `Accepts` in accepts.h), so the two cannot drift apart.
template <class Builder, class K>
struct KernelRow : std::array<Builder, kNumScalarKinds> {
  using Kernel = K;
};

// The row of the operation whose kernel is `K` in the family `Family`: a tag giving the row's type
// (`Family::Row<K>`) and, where the family's nodes are defined, its builder table
// (`Family::make<K>()`). Its one definition (row_def.h) is instantiated by
// `template struct RowOf<Family, K>;` in namespace `kol::ops`, in the translation unit of the
// kernel's group, so a row named nowhere is a link error. A class's static member rather than a
// variable template: g++ 12 refuses an `extern` variable template instantiated later.
template <class Family, class K>
struct RowOf {
  static const typename Family::template Row<K> row;
};

// The families whose node of a kernel is its `NamedNode1` and whose row is its `kind_row` (one
// operand), or its `NamedNode2` and its `same_kind_row` (two operands of one kind); `make` is
// defined in make_node.h.
struct NamedRows1 {
  template <class K> using Row = KernelRow<NodeBuilder, K>;
  template <class K> static constexpr Row<K> make();
};
struct NamedRows2 {
  template <class K> using Row = KernelRow<NodeBuilder2, K>;
  template <class K> static constexpr Row<K> make();
};

// The node of a one-operand row over `source`; nullopt when its dtype is not a plain scalar or
// the row has no builder for its kind.
std::optional<storage::ArrayStorageAny> build_kind(std::span<const NodeBuilder, kNumScalarKinds> row,
                                                   storage::ArrayStorageAny source);

// The node of a table row indexed by the operands' common kind, over `a` and `b`; nullopt when
// their dtypes differ, are not plain scalars, or the row has no builder for their kind.
std::optional<Result<storage::ArrayStorageAny>> build_same_kind(
    std::span<const NodeBuilder2, kNumScalarKinds> row, storage::ArrayStorageAny a, storage::ArrayStorageAny b);

}  // namespace kol::ops
