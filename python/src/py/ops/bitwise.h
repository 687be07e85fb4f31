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

#include "py/ops/common/dispatch.h"
#include "py/ops/op_def.h"

namespace kol::py::ops::bitwise {

#define KOL_BITWISE_TABLE(N, Arity) \
  namespace N {                     \
  extern const common::OpDescriptor<Arity> DISPATCH_TABLE; \
  }
KOL_BITWISE_TABLE(bitwise_and, 2)
KOL_BITWISE_TABLE(bitwise_or, 2)
KOL_BITWISE_TABLE(bitwise_xor, 2)
KOL_BITWISE_TABLE(bitwise_left_shift, 2)
KOL_BITWISE_TABLE(bitwise_right_shift, 2)
KOL_BITWISE_TABLE(bitwise_rotate_left, 2)
KOL_BITWISE_TABLE(bitwise_rotate_right, 2)
KOL_BITWISE_TABLE(logical_and, 2)
KOL_BITWISE_TABLE(logical_or, 2)
KOL_BITWISE_TABLE(logical_xor, 2)
KOL_BITWISE_TABLE(bitwise_not, 1)
KOL_BITWISE_TABLE(count_ones, 1)
KOL_BITWISE_TABLE(count_zeros, 1)
KOL_BITWISE_TABLE(leading_zeros, 1)
KOL_BITWISE_TABLE(trailing_zeros, 1)
KOL_BITWISE_TABLE(reverse_bits, 1)
KOL_BITWISE_TABLE(swap_bytes, 1)
KOL_BITWISE_TABLE(logical_not, 1)
#undef KOL_BITWISE_TABLE

extern const OpDef kBitwiseAndOp, kBitwiseOrOp, kBitwiseXorOp, kBitwiseNotOp, kBitwiseLeftShiftOp,
    kBitwiseRightShiftOp, kBitwiseRotateLeftOp, kBitwiseRotateRightOp, kCountOnesOp, kCountZerosOp, kLeadingZerosOp,
    kTrailingZerosOp, kReverseBitsOp, kSwapBytesOp, kLogicalAndOp, kLogicalOrOp, kLogicalXorOp, kLogicalNotOp;

}  // namespace kol::py::ops::bitwise
