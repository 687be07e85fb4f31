#include "py/ops/common/dispatch.h"

#include <fmt/format.h>

#include <variant>

#include "py/array/array.h"

namespace kol::py::ops::common {

std::string operand_type_name(const operand::Operand& op) {
  const auto& v = op.variant();
  if (const auto* s = std::get_if<operand::Operand::Scalar>(&v)) {
    static constexpr const char* kWeak[] = {"bool", "uint", "int", "float", "Complex"};
    static constexpr const char* kStrong[5][4] = {{"bool", "bool", "bool", "bool"},
                                                 {"u8", "u16", "u32", "u64"},
                                                 {"i8", "i16", "i32", "i64"},
                                                 {"float<?>", "f16", "f32", "f64"},
                                                 {"Complex<?>", "Complex<?>", "Complex<f32>", "Complex<f64>"}};
    const std::size_t cls = s->value.class_index();
    if (s->precision == operand::kWeakPrecision || s->precision > 3) return kWeak[cls];
    return kStrong[cls][s->precision];
  }
  const Dtype& dtype = std::holds_alternative<operand::Operand::PyArray>(v)
                           ? py::array::storage_of(std::get<operand::Operand::PyArray>(v).object.get()).dtype()
                           : std::get<operand::Operand::Array>(v).array.dtype();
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
