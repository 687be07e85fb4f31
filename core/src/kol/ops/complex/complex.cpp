// The component nodes, and with them their loops.
#include "kol/ops/complex/complex.h"

#include "kol/element_type.h"
#include "kol/ops/complex/kernels.h"
#include "kol/ops/elementwise/op1.h"

namespace kol::ops::complex {

template <ElementType T> using Real = Op1<IntoTypeOf<T>, RealKernel, "Real">;
template <ElementType T> using Imaginary = Op1<IntoTypeOf<T>, ImaginaryKernel, "Imaginary">;

constinit const ComplexRow kRealRow = kind_row<RealKernel, Real>();
constinit const ComplexRow kImaginaryRow = kind_row<ImaginaryKernel, Imaginary>();

}  // namespace kol::ops::complex
