// The arithmetic operations as the binding layer reaches them: one builder row per operation (a
// `KernelRow` over the operation's kernel, indexed by the operands' common element kind, built with
// `build_same_kind`) and the power's table indexed by (base kind, exponent kind), each defined in
// the translation unit of its kernel. Builders take two handles of one shape whose dtypes are the
// natural dtypes of the row's kinds and return the handle of the new lazy node; nothing is read.
// The only error is that of unequal shapes.
#pragma once

#include <array>
#include <optional>

#include "kol/error.h"
#include "kol/ops/binary/kernels.h"
#include "kol/ops/elementwise/row.h"
#include "kol/storage/any.h"

namespace kol::ops::binary {

template <class K> using ArithRow = KernelRow<NodeBuilder2, K>;

// [base kind][exponent kind], null where `PowKernel` is not invocable with the pair.
struct PowTable : std::array<std::array<NodeBuilder2, kNumScalarKinds>, kNumScalarKinds> {
  using Kernel = PowKernel;
};

extern const ArithRow<AddKernel> kAddRow;
extern const ArithRow<SubKernel> kSubRow;
extern const ArithRow<MulKernel> kMulRow;
extern const ArithRow<DivKernel> kDivRow;
extern const PowTable kPowTable;

// `base` raised to `exponent`; nullopt when the pair of dtypes has no power node.
std::optional<Result<storage::ArrayStorageAny>> make_pow(storage::ArrayStorageAny base,
                                                         storage::ArrayStorageAny exponent);

}  // namespace kol::ops::binary
