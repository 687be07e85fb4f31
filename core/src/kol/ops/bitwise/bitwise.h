// The bitwise operations as the binding layer reaches them: one builder table per operation,
// indexed by the value's element kind (null where the operation has no node for that kind).
// `And`, `Or`, `Xor` take bool and the eight integer types, both operands of one type;
// `BitwiseShiftLeft`, `BitwiseShiftRight` the integers with an amount of the value's type;
// `BitwiseRotateLeft`, `BitwiseRotateRight` the integers with an amount always u32; each gives the
// value's type. The unary `Not` takes bool and the integers, `CountOnes`, `CountZeros`,
// `LeadingZeros`, `TrailingZeros` the integers (u32 results), `ReverseBits` and `SwapBytes` the
// integers. The logical operations are these nodes over bool. Builders take handles whose dtypes
// are the natural dtypes of the row's kinds and return the handle of the new lazy node; nothing
// is read. The only error is that of unequal shapes.
#pragma once

#include <array>

#include "kol/dtype.h"
#include "kol/ops/elementwise/make_node.h"

namespace kol::ops::bitwise {

using BitwiseRow = std::array<NodeBuilder, kNumScalarKinds>;
using BitwiseRow2 = std::array<NodeBuilder2, kNumScalarKinds>;

// The tables, each defined in the translation unit of its kernel group.
extern const BitwiseRow2 kAndRow, kOrRow, kXorRow;
extern const BitwiseRow2 kBitwiseShiftLeftRow, kBitwiseShiftRightRow, kBitwiseRotateLeftRow, kBitwiseRotateRightRow;
extern const BitwiseRow kNotRow;
extern const BitwiseRow kCountOnesRow, kCountZerosRow, kLeadingZerosRow, kTrailingZerosRow;
extern const BitwiseRow kReverseBitsRow, kSwapBytesRow;

}  // namespace kol::ops::bitwise
