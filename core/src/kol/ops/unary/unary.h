// The unary operations as the binding layer reaches them: one builder row per operation (a
// `KernelRow` over the operation's kernel, built with `build_kind`), each defined in the
// translation unit of its kernel group, and the builder of the logarithm with a base.
#pragma once

#include <optional>

#include "kol/ops/elementwise/row.h"
#include "kol/ops/unary/kernels.h"
#include "kol/storage/any.h"

namespace kol::ops::unary {

template <class K> using UnaryRow = KernelRow<NodeBuilder, K>;

extern const UnaryRow<AbsKernel> kAbsRow;
extern const UnaryRow<NegKernel> kNegRow;
extern const UnaryRow<SignKernel> kSignRow;
extern const UnaryRow<SquareKernel> kSquareRow;
extern const UnaryRow<SqrtKernel> kSqrtRow;
extern const UnaryRow<ExpKernel> kExpRow;
extern const UnaryRow<LnKernel> kLnRow;
extern const UnaryRow<SinKernel> kSinRow;
extern const UnaryRow<CosKernel> kCosRow;
extern const UnaryRow<TanKernel> kTanRow;
extern const UnaryRow<AsinKernel> kAsinRow;
extern const UnaryRow<AcosKernel> kAcosRow;
extern const UnaryRow<AtanKernel> kAtanRow;
extern const UnaryRow<FloorKernel> kFloorRow;
extern const UnaryRow<CeilKernel> kCeilRow;
extern const UnaryRow<RoundKernel> kRoundRow;

// The natural logarithm of `source` (f16, f32 or f64), times `factor` when one is given: then the
// node is the scaling closure over the logarithm node, run in one pass, with the factor rounded to
// the element type (for f16 through f32). nullopt for any other dtype.
std::optional<storage::ArrayStorageAny> make_log(storage::ArrayStorageAny source, std::optional<double> factor);

}  // namespace kol::ops::unary
