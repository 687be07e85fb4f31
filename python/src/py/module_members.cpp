// The module's registration list (module.h).
#include <span>

#include "py/module.h"
#include "py/archive/archive.h"
#include "py/array/array.h"
#include "py/creation.h"
#include "py/ops/arithmetic.h"
#include "py/ops/bitwise.h"
#include "py/ops/cast.h"
#include "py/ops/compare.h"
#include "py/ops/join.h"
#include "py/ops/shape.h"
#include "py/ops/shape_dims.h"
#include "py/ops/slice.h"
#include "py/ops/complex.h"
#include "py/ops/logical1.h"
#include "py/ops/sub_dtype.h"
#include "py/ops/where.h"
#include "py/ops/op1.h"
#include "py/ops/reduction.h"
#include "py/ops/tolerance.h"
#include "py/ops/op_def.h"
#include "py/type_hint.h"

namespace kol::py {

namespace {

// Follows the contract of `ModuleMember::make`: the result is a new reference that the caller must
// release, or nullptr with a Python exception set when the string cannot be built. The module
// argument stays unnamed because the value does not depend on it, but it must remain in the
// signature for the function to fit the `make` pointer. `KOL_VERSION` has to expand to a
// null-terminated char string in UTF-8, since `PyUnicode_FromString` decodes it as such. The entry
// in `kMembers` publishes the annotation `type_hint::kStr` separately, so a change of the returned
// type needs a change there too.
PyObject* make_version(PyObject*) { return PyUnicode_FromString(KOL_VERSION); }
// Works as `make_version` does, with a new str reference on each call and nothing cached here. The
// leading underscore of the attribute's name does not make it a private member: registration
// appends the name of each entry in the public list to `__all__`, so `from kol import *` brings in
// `_build_profile` as well. Keeping a name out of `__all__` takes a separate list added without
// that step, as is done for `_diagnostics`.
PyObject* make_build_profile(PyObject*) { return PyUnicode_FromString(KOL_BUILD_PROFILE); }

// In order: the class `Array`, the 89 module functions, then the attributes. The functions go by
// group, alphabetical inside each group but the first: creation, persistence and cast; binary
// arithmetic; bitwise and logical; where; comparisons, extrema and isclose; shape; unary
// mathematics; float classification; reductions with clamp; struct fields and complex parts.
const ModuleMember kMembers[] = {
    {"Array", array::make_array_class},
    ops::function_member<creation::kCompactOp>(),
    ops::function_member<archive::kReadArrayOp>(),
    ops::function_member<archive::kWriteArrayOp>(),
    ops::function_member<creation::kAsarrayOp>(),
    ops::function_member<ops::kCastOp>(),
    ops::function_member<ops::op2::kAddOp>(),
    ops::function_member<ops::op2::kDivideOp>(),
    ops::function_member<ops::op2::kFloorDivideOp>(),
    ops::function_member<ops::op2::kMultiplyOp>(),
    ops::function_member<ops::op2::kPowerOp>(),
    ops::function_member<ops::op2::kSubtractOp>(),
    ops::function_member<ops::bitwise::kBitwiseAndOp>(),
    ops::function_member<ops::bitwise::kBitwiseLeftShiftOp>(),
    ops::function_member<ops::bitwise::kBitwiseNotOp>(),
    ops::function_member<ops::bitwise::kBitwiseOrOp>(),
    ops::function_member<ops::bitwise::kBitwiseRightShiftOp>(),
    ops::function_member<ops::bitwise::kBitwiseRotateLeftOp>(),
    ops::function_member<ops::bitwise::kBitwiseRotateRightOp>(),
    ops::function_member<ops::bitwise::kBitwiseXorOp>(),
    ops::function_member<ops::bitwise::kCountOnesOp>(),
    ops::function_member<ops::bitwise::kCountZerosOp>(),
    ops::function_member<ops::bitwise::kLeadingZerosOp>(),
    ops::function_member<ops::bitwise::kLogicalAndOp>(),
    ops::function_member<ops::bitwise::kLogicalNotOp>(),
    ops::function_member<ops::bitwise::kLogicalOrOp>(),
    ops::function_member<ops::bitwise::kLogicalXorOp>(),
    ops::function_member<ops::bitwise::kReverseBitsOp>(),
    ops::function_member<ops::bitwise::kSwapBytesOp>(),
    ops::function_member<ops::bitwise::kTrailingZerosOp>(),
    ops::function_member<ops::kWhereOp>(),
    ops::function_member<ops::cmp::kEqualOp>(),
    ops::function_member<ops::cmp::kGreaterOp>(),
    ops::function_member<ops::cmp::kGreaterEqualOp>(),
    ops::function_member<ops::cmp::kIscloseOp>(),
    ops::function_member<ops::cmp::kLessOp>(),
    ops::function_member<ops::cmp::kLessEqualOp>(),
    ops::function_member<ops::cmp::kMaximumOp>(),
    ops::function_member<ops::cmp::kMinimumOp>(),
    ops::function_member<ops::cmp::kNotEqualOp>(),
    ops::function_member<ops::kBroadcastOp>(),
    ops::function_member<ops::kConcatenateOp>(),
    ops::function_member<ops::kFlattenOp>(),
    ops::function_member<ops::kFlipOp>(),
    ops::function_member<ops::kInsertDimOp>(),
    ops::function_member<ops::kPermuteDimsOp>(),
    ops::function_member<ops::kRemoveDimOp>(),
    ops::function_member<ops::kRepeatOp>(),
    ops::function_member<ops::kReshapeOp>(),
    ops::function_member<ops::kRollOp>(),
    ops::function_member<ops::kSliceOp>(),
    ops::function_member<ops::kSqueezeOp>(),
    ops::function_member<ops::kStackOp>(),
    ops::function_member<ops::kSwapdimsOp>(),
    ops::function_member<ops::kTileOp>(),
    ops::function_member<ops::kUnsqueezeOp>(),
    ops::function_member<ops::op1::kAbsoluteOp>(),
    ops::function_member<ops::op1::kAcosOp>(),
    ops::function_member<ops::op1::kAsinOp>(),
    ops::function_member<ops::op1::kAtanOp>(),
    ops::function_member<ops::op1::kCeilOp>(),
    ops::function_member<ops::op1::kCosOp>(),
    ops::function_member<ops::op1::kExpOp>(),
    ops::function_member<ops::op1::kFloorOp>(),
    ops::function_member<ops::op1::kLogOp>(),
    ops::function_member<ops::op1::kNegativeOp>(),
    ops::function_member<ops::op1::kRoundOp>(),
    ops::function_member<ops::op1::kSignOp>(),
    ops::function_member<ops::op1::kSinOp>(),
    ops::function_member<ops::op1::kSqrtOp>(),
    ops::function_member<ops::op1::kSquareOp>(),
    ops::function_member<ops::op1::kTanOp>(),
    ops::function_member<ops::logical1::kIsFiniteOp>(),
    ops::function_member<ops::logical1::kIsInfiniteOp>(),
    ops::function_member<ops::logical1::kIsNanOp>(),
    ops::function_member<ops::kAllOp>(),
    ops::function_member<ops::kAnyOp>(),
    ops::function_member<ops::kArgmaxOp>(),
    ops::function_member<ops::kArgminOp>(),
    ops::function_member<ops::cmp::kClampOp>(),
    ops::function_member<ops::kMaxOp>(),
    ops::function_member<ops::kMeanOp>(),
    ops::function_member<ops::kMinOp>(),
    ops::function_member<ops::kProductOp>(),
    ops::function_member<ops::kStdOp>(),
    ops::function_member<ops::kSumOp>(),
    ops::function_member<ops::kVarOp>(),
    ops::function_member<ops::sub_dtype::kDtypeSubFieldOp>(),
    ops::function_member<ops::complex::kImagOp>(),
    ops::function_member<ops::complex::kRealOp>(),
    {"__version__", make_version, nullptr, type_hint::kStr},
    {"_build_profile", make_build_profile, nullptr, type_hint::kStr},
};

}  // namespace

// The array converts to a span that takes its length from the array type, here 1 class + 89
// functions + 2 attributes = 92 entries, so adding a line to the table needs no count updated. The
// span owns nothing; it stays valid after the call because `kMembers` has static storage, and a
// local array in its place would leave it dangling. `kMembers` is const but not constexpr, so
// nothing here forces it to be filled at compile time: do not call this from another file's static
// initialiser, which may run before the entries are set. Callers rely on the order of the entries,
// which is the order of registration and of the descriptions.
std::span<const ModuleMember> module_members() { return kMembers; }

}  // namespace kol::py
