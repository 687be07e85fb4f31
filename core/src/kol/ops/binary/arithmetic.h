// The arithmetic operations as the binding layer reaches them: one builder row per operation, named
// by its kernel (`kRow<AddKernel>`, a `KernelRow` indexed by the operands' common element kind,
// built with `build_same_kind`), and the power's table indexed by (base kind, exponent kind), each
// defined in the translation unit of its kernel (naming a kernel that has none is a link error).
// Builders take two handles of one shape whose dtypes are the natural dtypes of the row's kinds
// and return the handle of the new lazy node; nothing is read. The only error is that of unequal
// shapes.
#pragma once

#include <array>
#include <optional>

#include "kol/error.h"
#include "kol/ops/binary/kernels.h"
#include "kol/ops/elementwise/row.h"
#include "kol/storage/any.h"

namespace kol::ops::binary {

// [base kind][exponent kind], null where `PowKernel` is not invocable with the pair.
using PowTable = std::array<std::array<NodeBuilder2, kNumScalarKinds>, kNumScalarKinds>;

// The row of the operation whose kernel is `K` (`RowOf`, row.h).
template <class K> inline constexpr const auto& kRow = RowOf<NamedRows2, K>::row;

extern const PowTable kPowTable;

// `base` raised to `exponent`; nullopt when the pair of dtypes has no power node.
std::optional<Result<storage::ArrayStorageAny>> make_pow(storage::ArrayStorageAny base,
                                                         storage::ArrayStorageAny exponent);

}  // namespace kol::ops::binary
