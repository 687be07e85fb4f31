// The trigonometric rows.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary {

template struct RowOf<SinKernel>;
template struct RowOf<CosKernel>;
template struct RowOf<TanKernel>;
template struct RowOf<AsinKernel>;
template struct RowOf<AcosKernel>;
template struct RowOf<AtanKernel>;

}  // namespace kol::ops::unary
