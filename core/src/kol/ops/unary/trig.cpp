// The trigonometric rows.
#include "kol/ops/unary/nodes.h"

namespace kol::ops {

// Each line emits one kernel's row into this translation unit; without it, naming that kernel
// through `kRow` fails to link.
template struct RowOf<NamedRows1, unary::SinKernel>;
template struct RowOf<NamedRows1, unary::CosKernel>;
template struct RowOf<NamedRows1, unary::TanKernel>;
template struct RowOf<NamedRows1, unary::AsinKernel>;
template struct RowOf<NamedRows1, unary::AcosKernel>;
template struct RowOf<NamedRows1, unary::AtanKernel>;

}  // namespace kol::ops
