/*
 * Turns an operation code into its builder row through a table of pointers, then hands that row
 * and both operands to the shared same-kind builder.
 */
#include "kol/ops/compare/compare.h"

#include <utility>

namespace kol::ops::compare {

namespace {

// Indexed by the numeric value of CompareOp, so the order must follow its enumerators: value 2
// selects kLessRow.
constexpr const CompareRow* kRows[] = {&detail::kEqualRow,   &detail::kNotEqualRow,     &detail::kLessRow,
                                       &detail::kLessEqualRow, &detail::kGreaterRow,    &detail::kGreaterEqualRow,
                                       &detail::kMaximumRow, &detail::kMinimumRow};

}  // namespace

const CompareRow& compare_row(CompareOp op) { return *kRows[static_cast<std::size_t>(op)]; }

std::optional<Result<storage::ArrayStorageAny>> make_compare(CompareOp op, storage::ArrayStorageAny a,
                                                             storage::ArrayStorageAny b) {
  return build_same_kind(compare_row(op), std::move(a), std::move(b));
}

}  // namespace kol::ops::compare
