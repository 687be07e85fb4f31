// The trigonometric nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary {

constinit const UnaryRow<SinKernel> kSinRow = kind_row<SinKernel, Sin>();
constinit const UnaryRow<CosKernel> kCosRow = kind_row<CosKernel, Cos>();
constinit const UnaryRow<TanKernel> kTanRow = kind_row<TanKernel, Tan>();
constinit const UnaryRow<AsinKernel> kAsinRow = kind_row<AsinKernel, Asin>();
constinit const UnaryRow<AcosKernel> kAcosRow = kind_row<AcosKernel, Acos>();
constinit const UnaryRow<AtanKernel> kAtanRow = kind_row<AtanKernel, Atan>();

}  // namespace kol::ops::unary
