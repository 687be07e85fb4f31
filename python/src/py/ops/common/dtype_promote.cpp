/*
 * Reduces an operand to what entry selection needs; for an array that is its dtype alone, so no
 * element is read.
 */
#include "py/ops/common/dtype_promote.h"

#include <variant>

#include "py/array/array.h"

namespace kol::py::ops::common {

using kol::ops::OperandKey;

std::optional<OperandKey> operand_key(const operand::Operand& op) {
  const auto& v = op.variant();
  if (const auto* s = std::get_if<operand::Operand::Scalar>(&v)) {
    OperandKey key{s->value.rank(), s->precision, 0};
    if (const auto* u = std::get_if<operand::Scalar::U64>(&s->value.value)) key.value_bits = u->value;
    // Keeps the two's complement bits, so -1 is stored as 2**64 - 1 and has meaning only together
    // with the signed class.
    if (const auto* i = std::get_if<operand::Scalar::I64>(&s->value.value)) key.value_bits = static_cast<std::uint64_t>(i->value);
    return key;
  }
  const Dtype& dtype = std::holds_alternative<operand::Operand::PyArray>(v)
                           ? py::array::storage_of(std::get<operand::Operand::PyArray>(v).object.get()).dtype()
                           : std::get<operand::Operand::Array>(v).array.dtype();
  // Without a key, dispatch refuses the call before it scans the table.
  if (!dtype.is_plain_scalar()) return std::nullopt;
  return OperandKey::of_kind(dtype.scalar_kind());
}

}  // namespace kol::py::ops::common
