// The named bitwise nodes: each an `Op2` (`Op1`) over the typed views of its inputs with its
// kernel, under the name its storage tree prints; each operation's builder table is
// `same_kind_row` (`kind_row`) of its kernel, the rotations' `rotation_row`. Included only by the
// translation units that instantiate the nodes (one per kernel group, so the build parallelises).
#pragma once

#include <cstdint>
#include <type_traits>

#include "kol/element_type.h"
#include "kol/ops/bitwise/bitwise.h"
#include "kol/ops/bitwise/kernels.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op1.h"
#include "kol/ops/elementwise/op2.h"

namespace kol::ops::bitwise {

template <ElementType T> using And = Op2<IntoTypeOf<T>, IntoTypeOf<T>, AndKernel, "And">;
template <ElementType T> using Or = Op2<IntoTypeOf<T>, IntoTypeOf<T>, OrKernel, "Or">;
template <ElementType T> using Xor = Op2<IntoTypeOf<T>, IntoTypeOf<T>, XorKernel, "Xor">;
template <ElementType T>
using BitwiseShiftLeft = Op2<IntoTypeOf<T>, IntoTypeOf<T>, BitwiseShiftLeftKernel, "BitwiseShiftLeft">;
template <ElementType T>
using BitwiseShiftRight = Op2<IntoTypeOf<T>, IntoTypeOf<T>, BitwiseShiftRightKernel, "BitwiseShiftRight">;
template <ElementType T>
using BitwiseRotateLeft = Op2<IntoTypeOf<T>, IntoTypeOf<std::uint32_t>, BitwiseRotateLeftKernel, "BitwiseRotateLeft">;
template <ElementType T>
using BitwiseRotateRight =
    Op2<IntoTypeOf<T>, IntoTypeOf<std::uint32_t>, BitwiseRotateRightKernel, "BitwiseRotateRight">;

template <ElementType T> using Not = Op1<IntoTypeOf<T>, NotKernel, "Not">;
template <ElementType T> using CountOnes = Op1<IntoTypeOf<T>, CountOnesKernel, "CountOnes">;
template <ElementType T> using CountZeros = Op1<IntoTypeOf<T>, CountZerosKernel, "CountZeros">;
template <ElementType T> using LeadingZeros = Op1<IntoTypeOf<T>, LeadingZerosKernel, "LeadingZeros">;
template <ElementType T> using TrailingZeros = Op1<IntoTypeOf<T>, TrailingZerosKernel, "TrailingZeros">;
template <ElementType T> using ReverseBits = Op1<IntoTypeOf<T>, ReverseBitsKernel, "ReverseBits">;
template <ElementType T> using SwapBytes = Op1<IntoTypeOf<T>, SwapBytesKernel, "SwapBytes">;

// The builder table of a rotation: indexed by the value's kind, the amount always u32.
template <class K, template <class> class Node>
constexpr BitwiseRow2 rotation_row() {
  return make_kind_table([](auto ty) -> NodeBuilder2 {
    using T = typename decltype(ty)::type;
    if constexpr (std::is_invocable_v<const K&, T, std::uint32_t>) {
      return &make_node2<Node<T>>;
    } else {
      return nullptr;
    }
  });
}

}  // namespace kol::ops::bitwise
