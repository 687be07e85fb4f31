// Operand broadcasting: brings the operands of a call to one shape by NumPy's rule (shapes aligned
// at their last dim, missing leading dims of length 1, length-1 dims stretched). Arrays get lazy
// views (InsertDim for the missing leading dims, then Broadcast for the stretched ones); scalars
// only get their shape set and become constants of that shape when materialised; operands that
// already have the common shape are left exactly as they are. Nothing is read or copied.
#pragma once

#include <array>
#include <span>

#include "py/ops/common/operand.h"
#include "py/util/error.h"

namespace kol::py::ops::common {

// In place; RuntimeError "operands could not be broadcast together" for shapes that do not
// broadcast (no operand changed then).
PyStatus broadcast_operands_dyn(std::span<operand::Operand> operands);

template <std::size_t N>
PyStatus broadcast_operands(std::array<operand::Operand, N>& operands) {
  return broadcast_operands_dyn(std::span<operand::Operand>(operands));
}

// The shape of an operand as broadcasting sees it.
std::span<const std::uint64_t> operand_shape(const operand::Operand& op);

}  // namespace kol::py::ops::common
