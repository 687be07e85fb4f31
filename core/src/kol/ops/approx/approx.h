// The tolerance test as the binding layer reaches it: one builder table, indexed by the operands'
// common element kind (f16, f32, f64, Complex<f32>, Complex<f64>; null for the other kinds). A
// builder takes two handles of one shape, in the caller's order, whose dtypes are the natural
// dtype of the row's kind, and the kernel of that kind (the alternative of that kind) holding the
// tolerances already converted to the component type; it returns the `ApproxEq` node (bool
// elements). The only error is that of unequal shapes; nothing is read.
#pragma once

#include <array>

#include "kol/dtype.h"
#include "kol/error.h"
#include "kol/ops/approx/kernels.h"
#include "kol/ops/elementwise/kind_variant.h"
#include "kol/storage/any.h"

namespace kol::ops::approx {

using AnyApproxEqKernel = KindVariant<ApproxEqKernel>;

using ApproxEqBuilder = Result<storage::ArrayStorageAny> (*)(storage::ArrayStorageAny, storage::ArrayStorageAny,
                                                             const AnyApproxEqKernel&);
using ApproxEqRow = std::array<ApproxEqBuilder, kNumScalarKinds>;

// Defined in approx.cpp.
extern const ApproxEqRow kApproxEqRow;

}  // namespace kol::ops::approx
