// The arithmetic operations as the binding layer reaches them: one builder table per operation,
// indexed by the operands' common element kind (null where the operation has no node for that
// kind), and the power's table indexed by (base kind, exponent kind). Builders take two handles of
// one shape whose dtypes are the natural dtypes of the row's kinds and return the handle of the new
// lazy node; nothing is read. The only error is that of unequal shapes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kol/dtype.h"
#include "kol/error.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/storage/any.h"

namespace kol::ops::binary {

enum class ArithOp : std::uint8_t { Add, Sub, Mul, Div };

using ArithRow = std::array<NodeBuilder2, kNumScalarKinds>;
using PowTable = std::array<ArithRow, kNumScalarKinds>;  // [base kind][exponent kind]

const ArithRow& arith_row(ArithOp op);
const PowTable& pow_table();

// `op`'s node over `a` and `b`, or nullopt when the operation has no node for their dtypes (they
// differ, or their kind is outside the table, or one is a struct or sub-array dtype).
std::optional<Result<storage::ArrayStorageAny>> make_arith(ArithOp op, storage::ArrayStorageAny a,
                                                           storage::ArrayStorageAny b);
// `base` raised to `exponent`; nullopt when the pair of dtypes has no power node.
std::optional<Result<storage::ArrayStorageAny>> make_pow(storage::ArrayStorageAny base,
                                                         storage::ArrayStorageAny exponent);

// The tables, each defined in the translation unit of its kernel.
namespace detail {
extern const ArithRow kAddRow, kSubRow, kMulRow, kDivRow;
extern const PowTable kPowTable;
}  // namespace detail

}  // namespace kol::ops::binary
