// The trigonometric nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kSinRow = row_of<SinKernel, Sin>();
constinit const UnaryRow kCosRow = row_of<CosKernel, Cos>();
constinit const UnaryRow kTanRow = row_of<TanKernel, Tan>();
constinit const UnaryRow kAsinRow = row_of<AsinKernel, Asin>();
constinit const UnaryRow kAcosRow = row_of<AcosKernel, Acos>();
constinit const UnaryRow kAtanRow = row_of<AtanKernel, Atan>();

}  // namespace kol::ops::unary::detail
