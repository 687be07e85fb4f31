// The bitwise and logical operations from Python: the module functions `bitwise_and`,
// `bitwise_or`, `bitwise_xor`, `bitwise_not`, `bitwise_left_shift`, `bitwise_right_shift`,
// `bitwise_rotate_left`, `bitwise_rotate_right`, `count_ones`, `count_zeros`, `leading_zeros`,
// `trailing_zeros`, `reverse_bits`, `swap_bytes`, `logical_and`, `logical_or`, `logical_xor` and
// `logical_not`, and through the first six the operators `& | ^ ~ << >>` of `kol.Array` (in both
// forms, operands in written order). None is a method. Two-operand calls broadcast their operands;
// the binary tables promote under the safe rules (so `u8 & 1` is i16 and `u64` beside a signed
// operand is refused), the one-operand bit tables take the integer types (and bool for
// `bitwise_not`) exactly, and the logical tables cast every numeric operand to bool.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::bitwise {

extern const OpDef kBitwiseAndOp, kBitwiseOrOp, kBitwiseXorOp, kBitwiseNotOp, kBitwiseLeftShiftOp,
    kBitwiseRightShiftOp, kBitwiseRotateLeftOp, kBitwiseRotateRightOp, kCountOnesOp, kCountZerosOp, kLeadingZerosOp,
    kTrailingZerosOp, kReverseBitsOp, kSwapBytesOp, kLogicalAndOp, kLogicalOrOp, kLogicalXorOp, kLogicalNotOp;

inline constexpr const OpDef* kDefinitions[] = {
    &kBitwiseAndOp, &kBitwiseOrOp, &kBitwiseXorOp, &kBitwiseNotOp, &kBitwiseLeftShiftOp, &kBitwiseRightShiftOp,
    &kBitwiseRotateLeftOp, &kBitwiseRotateRightOp, &kCountOnesOp, &kCountZerosOp, &kLeadingZerosOp,
    &kTrailingZerosOp, &kReverseBitsOp, &kSwapBytesOp, &kLogicalAndOp, &kLogicalOrOp, &kLogicalXorOp,
    &kLogicalNotOp};

}  // namespace kol::py::ops::bitwise
