/*
 * Picks a node builder from a table row by the operands' runtime scalar kind and moves the handles
 * into it; nullopt means no builder ran.
 */
#include "kol/ops/elementwise/make_node.h"

namespace kol::ops {

std::optional<storage::ArrayStorageAny> build_kind(std::span<const NodeBuilder, kNumScalarKinds> row,
                                                   storage::ArrayStorageAny source) {
  const Dtype& dtype = source.dtype();
  // Only a plain scalar's kind may index the row, so other dtypes leave first.
  if (!dtype.is_plain_scalar()) return std::nullopt;
  const NodeBuilder build = row[static_cast<std::size_t>(dtype.scalar_kind())];
  if (build == nullptr) return std::nullopt;
  return build(std::move(source));
}

std::optional<Result<storage::ArrayStorageAny>> build_same_kind(
    std::span<const NodeBuilder2, kNumScalarKinds> row, storage::ArrayStorageAny a, storage::ArrayStorageAny b) {
  const Dtype& da = a.dtype();
  const Dtype& db = b.dtype();
  // Nothing is promoted here: int32 with int64 gives nullopt, whereas a builder's own shape error
  // returns inside an engaged optional.
  if (!da.is_plain_scalar() || !db.is_plain_scalar() || da.scalar_kind() != db.scalar_kind()) return std::nullopt;
  const NodeBuilder2 build = row[static_cast<std::size_t>(da.scalar_kind())];
  if (build == nullptr) return std::nullopt;
  return build(std::move(a), std::move(b));
}

}  // namespace kol::ops
