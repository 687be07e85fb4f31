/*
 * Turns a runtime `UnaryOp` and the source's dtype into a call of the matching node builder. The
 * operation picks a row and the scalar kind picks the builder within it.
 */
#include "kol/ops/unary/unary.h"

#include <utility>

namespace kol::ops::unary {

namespace {

// Indexed by the value of `UnaryOp`, so the entries must stand in the enumerators' order.
constexpr const UnaryRow* kRows[kNumUnaryOps] = {
    &detail::kAbsRow,  &detail::kNegRow,  &detail::kSignRow,  &detail::kSquareRow, &detail::kSqrtRow, &detail::kExpRow,
    &detail::kLnRow,   &detail::kSinRow,  &detail::kCosRow,   &detail::kTanRow,    &detail::kAsinRow, &detail::kAcosRow,
    &detail::kAtanRow, &detail::kFloorRow, &detail::kCeilRow, &detail::kRoundRow,
};

}  // namespace

const UnaryRow& unary_row(UnaryOp op) { return *kRows[static_cast<std::size_t>(op)]; }

std::optional<storage::ArrayStorageAny> make_unary(UnaryOp op, storage::ArrayStorageAny source) {
  const Dtype& dtype = source.dtype();
  if (!dtype.is_plain_scalar()) return std::nullopt;
  const UnaryBuilder build = unary_row(op)[static_cast<std::size_t>(dtype.scalar_kind())];
  // A null entry means the operation has no node over this scalar kind, reported as nullopt.
  if (build == nullptr) return std::nullopt;
  return build(std::move(source));
}

}  // namespace kol::ops::unary
