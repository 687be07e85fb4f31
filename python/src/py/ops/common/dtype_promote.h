// The promotion key of an operand (its class, width, weakness and, for a weak integer, value),
// for the pure promotion functions of the core (kol/ops/promote.h).
#pragma once

#include <optional>

#include "kol/ops/promote.h"
#include "py/ops/common/operand.h"

namespace kol::py::ops::common {

// A scalar by its value variant and precision; an array by its storage's dtype: a plain scalar
// dtype gives its kind's key, any other dtype (struct, sub-array, unnatural layout) none.
std::optional<kol::ops::OperandKey> operand_key(const operand::Operand& op);

}  // namespace kol::py::ops::common
