// The component rows, and with them their loops.
#include "kol/ops/complex/complex.h"

#include "kol/ops/elementwise/row_def.h"

namespace kol::ops {

template struct RowOf<NamedRows1, complex::RealKernel>;
template struct RowOf<NamedRows1, complex::ImaginaryKernel>;

}  // namespace kol::ops
