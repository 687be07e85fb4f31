// The comparisons and extrema as the binding layer reaches them: one builder table per operation,
// indexed by the operands' common element kind (null where the operation has no node for that
// kind). Builders take two handles of one shape, in the caller's order, whose dtypes are the
// natural dtype of the row's kind, and return the handle of the new lazy node; nothing is read.
// The tests give bool elements, the extrema the operands' type. The greater-than tests store
// their operands exchanged and run the less-than kernels; they still report shapes, spec and
// children in the caller's order. The only error is that of unequal shapes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kol/dtype.h"
#include "kol/error.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/storage/any.h"

namespace kol::ops::compare {

enum class CompareOp : std::uint8_t { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Maximum, Minimum };

using CompareRow = std::array<NodeBuilder2, kNumScalarKinds>;

const CompareRow& compare_row(CompareOp op);

// `op`'s node over `a` and `b`, or nullopt when the operation has no node for their dtypes (they
// differ, or their kind is outside the table, or one is a struct or sub-array dtype).
std::optional<Result<storage::ArrayStorageAny>> make_compare(CompareOp op, storage::ArrayStorageAny a,
                                                             storage::ArrayStorageAny b);

// The tables, each defined in the translation unit of its kernel.
namespace detail {
extern const CompareRow kEqualRow, kNotEqualRow, kLessRow, kLessEqualRow, kGreaterRow, kGreaterEqualRow,
    kMaximumRow, kMinimumRow;
}  // namespace detail

}  // namespace kol::ops::compare
