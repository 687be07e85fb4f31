// The classification nodes, and with them their loops.
#include "kol/ops/logical1/logical1.h"

#include "kol/element_type.h"
#include "kol/ops/elementwise/op1.h"
#include "kol/ops/logical1/kernels.h"

namespace kol::ops::logical1 {

template <ElementType T> using IsNan = Op1<IntoTypeOf<T>, IsNanKernel, "IsNan">;
template <ElementType T> using IsFinite = Op1<IntoTypeOf<T>, IsFiniteKernel, "IsFinite">;
template <ElementType T> using IsInfinite = Op1<IntoTypeOf<T>, IsInfiniteKernel, "IsInfinite">;

constinit const Logical1Row kIsNanRow = kind_row<IsNanKernel, IsNan>();
constinit const Logical1Row kIsFiniteRow = kind_row<IsFiniteKernel, IsFinite>();
constinit const Logical1Row kIsInfiniteRow = kind_row<IsInfiniteKernel, IsInfinite>();

}  // namespace kol::ops::logical1
