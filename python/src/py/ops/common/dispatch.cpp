/*
 * Composes the message for a call that no table entry admits. It only reads the operands, and
 * dispatch calls it before casting or moving them, so the names describe what the caller passed.
 */
#include "py/ops/common/dispatch.h"

#include <fmt/format.h>

#include <string_view>
#include <variant>

#include "kol/util/assert.h"
#include "py/array/array.h"

namespace kol::py::ops::common {
namespace {

// Names follow the class of the held value, so the Python int 3 is "int", while 2**63, which fits
// only unsigned 64 bits, is "uint".
std::string_view weak_name(kol::ops::Rank rank) {
  switch (rank) {
    case kol::ops::Rank::Bool: return "bool";
    case kol::ops::Rank::Unsigned: return "uint";
    case kol::ops::Rank::Signed: return "int";
    case kol::ops::Rank::Float: return "float";
    case kol::ops::Rank::Complex: return "Complex";
  }
  internal_failure_fmt("invalid class {}", static_cast<int>(rank));
}

}  // namespace

std::string operand_type_name(const operand::Operand& op) {
  const auto& v = op.variant();
  if (const auto* s = std::get_if<operand::Operand::Scalar>(&v)) {
    // A strong scalar by its kind's name, a weak one by its class.
    if (s->precision != kol::ops::kWeak) {
      // A class and width without a matching kind falls through to the class name.
      if (const auto kind = kol::ops::kind_of_class(s->value.rank(), s->precision)) {
        return std::string(scalar_kind_name(*kind));
      }
    }
    return std::string(weak_name(s->value.rank()));
  }
  const Dtype& dtype = std::holds_alternative<operand::Operand::PyArray>(v)
                           ? py::array::storage_of(std::get<operand::Operand::PyArray>(v).object.get()).dtype()
                           : std::get<operand::Operand::Array>(v).array.dtype();
  // Works for struct dtypes too, which have no promotion key and are refused for that reason.
  return dtype.display();
}

std::unexpected<PyErrorSet> unsupported_dtype_error(std::string_view name, std::span<const operand::Operand> operands) {
  std::string names;
  for (const operand::Operand& op : operands) {
    if (!names.empty()) names += ", ";
    names += operand_type_name(op);
  }
  return raise_error(Error(ErrorKind::UnsupportedDtype,
                           fmt::format("Op {} does not support operands with dtypes [{}]", name, names)));
}

}  // namespace kol::py::ops::common
