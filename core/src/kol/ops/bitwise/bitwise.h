// The bitwise nodes: `And`, `Or`, `Xor` over bool and the eight integer types (both operands of
// one type); `BitwiseShiftLeft`, `BitwiseShiftRight` (amount of the value's type) and
// `BitwiseRotateLeft`, `BitwiseRotateRight` (amount always u32) over the integers, each an `Op2`
// whose output type is the value's; and the unary `Not` (bool and the integers), `CountOnes`,
// `CountZeros`, `LeadingZeros`, `TrailingZeros` (u32 results), `ReverseBits` and `SwapBytes`, each
// an `Op1`. The logical operations are these nodes over bool.
//
// Builders: `make_node2<And<T>>` and the like for the binary nodes, `make_node<Not<T>>` for the
// unary ones, instantiated once in this folder's translation units (one per kernel group) and
// declared `extern` below, so that callers compile no node code.
#pragma once

#include <cstdint>

#include "kol/ops/bitwise/kernels.h"
#include "kol/ops/elementwise/make_node.h"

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

}  // namespace kol::ops::bitwise

// X(node template, element type) for each instance of one node template.
#define KOL_BITWISE_INTEGERS(X, N)                                                                   \
  X(N, ::std::int8_t) X(N, ::std::uint8_t) X(N, ::std::int16_t) X(N, ::std::uint16_t) X(N, ::std::int32_t) \
  X(N, ::std::uint32_t) X(N, ::std::int64_t) X(N, ::std::uint64_t)
#define KOL_BITWISE_BOOL_AND_INTEGERS(X, N) X(N, ::kol::Bool) KOL_BITWISE_INTEGERS(X, N)

// The builders of one group of nodes, declared (`KOL_BITWISE_PREFIX` is `extern`) or defined.
#define KOL_BITWISE_BUILDER2(N, T)                                                                          \
  KOL_BITWISE_PREFIX template ::kol::Result<::kol::storage::ArrayStorageAny>                               \
  kol::ops::make_node2<kol::ops::bitwise::N<T>>(::kol::storage::ArrayStorageAny, ::kol::storage::ArrayStorageAny);
#define KOL_BITWISE_BUILDER1(N, T) \
  KOL_BITWISE_PREFIX template ::kol::storage::ArrayStorageAny kol::ops::make_node<kol::ops::bitwise::N<T>>(::kol::storage::ArrayStorageAny);

#define KOL_BITWISE_LOGIC_NODES                        \
  KOL_BITWISE_BOOL_AND_INTEGERS(KOL_BITWISE_BUILDER2, And) \
  KOL_BITWISE_BOOL_AND_INTEGERS(KOL_BITWISE_BUILDER2, Or)  \
  KOL_BITWISE_BOOL_AND_INTEGERS(KOL_BITWISE_BUILDER2, Xor) \
  KOL_BITWISE_BOOL_AND_INTEGERS(KOL_BITWISE_BUILDER1, Not)
#define KOL_BITWISE_SHIFT_NODES                                 \
  KOL_BITWISE_INTEGERS(KOL_BITWISE_BUILDER2, BitwiseShiftLeft)  \
  KOL_BITWISE_INTEGERS(KOL_BITWISE_BUILDER2, BitwiseShiftRight) \
  KOL_BITWISE_INTEGERS(KOL_BITWISE_BUILDER2, BitwiseRotateLeft) \
  KOL_BITWISE_INTEGERS(KOL_BITWISE_BUILDER2, BitwiseRotateRight)
#define KOL_BITWISE_COUNT_NODES                             \
  KOL_BITWISE_INTEGERS(KOL_BITWISE_BUILDER1, CountOnes)     \
  KOL_BITWISE_INTEGERS(KOL_BITWISE_BUILDER1, CountZeros)    \
  KOL_BITWISE_INTEGERS(KOL_BITWISE_BUILDER1, LeadingZeros)  \
  KOL_BITWISE_INTEGERS(KOL_BITWISE_BUILDER1, TrailingZeros)
#define KOL_BITWISE_REVERSE_NODES                         \
  KOL_BITWISE_INTEGERS(KOL_BITWISE_BUILDER1, ReverseBits) \
  KOL_BITWISE_INTEGERS(KOL_BITWISE_BUILDER1, SwapBytes)

#define KOL_BITWISE_PREFIX extern
KOL_BITWISE_LOGIC_NODES
KOL_BITWISE_SHIFT_NODES
KOL_BITWISE_COUNT_NODES
KOL_BITWISE_REVERSE_NODES
#undef KOL_BITWISE_PREFIX
