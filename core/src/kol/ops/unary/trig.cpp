// The trigonometric nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kSinRow = kind_row<SinKernel, Sin>();
constinit const UnaryRow kCosRow = kind_row<CosKernel, Cos>();
constinit const UnaryRow kTanRow = kind_row<TanKernel, Tan>();
constinit const UnaryRow kAsinRow = kind_row<AsinKernel, Asin>();
constinit const UnaryRow kAcosRow = kind_row<AcosKernel, Acos>();
constinit const UnaryRow kAtanRow = kind_row<AtanKernel, Atan>();

}  // namespace kol::ops::unary::detail
