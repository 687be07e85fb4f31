// The bitwise operations as the binding layer reaches them: one builder row per operation, named
// by its kernel (`kRow<AndKernel>`, a `KernelRow` indexed by the value's element kind, null where
// the operation has no node for it), each instantiated in the translation unit of its kernel group
// (naming a kernel that has none is a link error). `And`, `Or`, `Xor` take bool and the eight
// integer types, both operands of one type; `BitwiseShiftLeft`, `BitwiseShiftRight` the integers
// with an amount of the value's type; `BitwiseRotateLeft`, `BitwiseRotateRight` the integers with
// an amount always u32; each gives the value's type. The unary `Not` takes bool and the integers,
// `CountOnes`, `CountZeros`, `LeadingZeros`, `TrailingZeros` the integers (u32 results),
// `ReverseBits` and `SwapBytes` the integers. The logical operations are these nodes over bool.
// Builders take handles whose dtypes are the natural dtypes of the row's kinds and return the
// handle of the new lazy node; nothing is read. The only error is that of unequal shapes.
#pragma once

#include <cstdint>
#include <type_traits>

#include "kol/ops/bitwise/kernels.h"
#include "kol/ops/elementwise/accepts.h"
#include "kol/ops/elementwise/row.h"

namespace kol::ops::bitwise {

// A kernel of one operand or of two (every bitwise kernel serves u8 or none of its kind).
template <class K>
inline constexpr bool kUnary = Accepts<K, std::uint8_t>;

// The family of the bitwise rows (`RowOf`, row.h); `make` is defined in nodes.h.
struct BitwiseRows {
  template <class K> using Row = KernelRow<std::conditional_t<kUnary<K>, NodeBuilder, NodeBuilder2>, K>;
  template <class K> static constexpr Row<K> make();
};

// The row of the operation whose kernel is `K`.
template <class K> inline constexpr const auto& kRow = RowOf<BitwiseRows, K>::row;

}  // namespace kol::ops::bitwise
