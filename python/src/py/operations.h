// The one list of the module's operations: every definition the module registers as a function,
// in the module's order, each `MethodOpDef` with the place of its method among the class's
// per-operation methods (the class lists them in an order of its own). The module's registration
// list (module.cpp) and the class's method table (array_class.cpp) are both made from it. A new
// operation is one line here; the checks below make its method form and its place in the class
// agree at compile time.
//
// The functions go by group, alphabetical inside each group but the first: creation, persistence
// and cast; binary arithmetic; bitwise and logical; where; comparisons, extrema and isclose;
// shape; unary mathematics; float classification; reductions with clamp; struct fields and
// complex parts.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "py/archive/archive.h"
#include "py/ops/approx.h"
#include "py/ops/binary.h"
#include "py/ops/bitwise.h"
#include "py/ops/cast.h"
#include "py/ops/clamp.h"
#include "py/ops/compare.h"
#include "py/ops/complex.h"
#include "py/ops/creation.h"
#include "py/ops/logical1.h"
#include "py/ops/op_def.h"
#include "py/ops/reduce.h"
#include "py/ops/shape/dims.h"
#include "py/ops/shape/insert_dim.h"
#include "py/ops/shape/join.h"
#include "py/ops/shape/slice.h"
#include "py/ops/sub_dtype.h"
#include "py/ops/unary.h"
#include "py/ops/where.h"

namespace kol::py {

struct Operation {
  static constexpr std::size_t kNoMethod = ~std::size_t{0};

  const ops::OpDef* def;
  std::size_t method;    // the method's place among the class's per-operation methods, or kNoMethod
  bool has_method_form;  // `def` is declared a `MethodOpDef`
};

// An entry of the list; the definition's declared type says whether it has a method form.
template <class Def>
constexpr Operation operation(const Def& def, std::size_t method = Operation::kNoMethod) {
  static_assert(std::is_same_v<Def, ops::OpDef> || std::is_same_v<Def, ops::MethodOpDef>);
  return {&def, method, std::is_same_v<Def, ops::MethodOpDef>};
}

inline constexpr Operation kOperations[] = {
    operation(ops::creation::kCompactOp, 0),
    operation(archive::kReadArrayOp),
    operation(archive::kWriteArrayOp, 1),
    operation(ops::creation::kAsarrayOp),
    operation(ops::cast::kCastOp, 26),
    operation(ops::binary::kAddOp, 2),
    operation(ops::binary::kDivideOp, 5),
    operation(ops::binary::kFloorDivideOp),
    operation(ops::binary::kMultiplyOp, 4),
    operation(ops::binary::kPowerOp, 6),
    operation(ops::binary::kSubtractOp, 3),
    operation(ops::bitwise::kBitwiseAndOp),
    operation(ops::bitwise::kBitwiseLeftShiftOp),
    operation(ops::bitwise::kBitwiseNotOp),
    operation(ops::bitwise::kBitwiseOrOp),
    operation(ops::bitwise::kBitwiseRightShiftOp),
    operation(ops::bitwise::kBitwiseRotateLeftOp),
    operation(ops::bitwise::kBitwiseRotateRightOp),
    operation(ops::bitwise::kBitwiseXorOp),
    operation(ops::bitwise::kCountOnesOp),
    operation(ops::bitwise::kCountZerosOp),
    operation(ops::bitwise::kLeadingZerosOp),
    operation(ops::bitwise::kLogicalAndOp),
    operation(ops::bitwise::kLogicalNotOp),
    operation(ops::bitwise::kLogicalOrOp),
    operation(ops::bitwise::kLogicalXorOp),
    operation(ops::bitwise::kReverseBitsOp),
    operation(ops::bitwise::kSwapBytesOp),
    operation(ops::bitwise::kTrailingZerosOp),
    operation(ops::where::kWhereOp),
    operation(ops::compare::kEqualOp),
    operation(ops::compare::kGreaterOp),
    operation(ops::compare::kGreaterEqualOp),
    operation(ops::approx::kIscloseOp),
    operation(ops::compare::kLessOp),
    operation(ops::compare::kLessEqualOp),
    operation(ops::compare::kMaximumOp),
    operation(ops::compare::kMinimumOp),
    operation(ops::compare::kNotEqualOp),
    operation(ops::shape::kBroadcastOp, 31),
    operation(ops::shape::kConcatenateOp),
    operation(ops::shape::kFlattenOp, 28),
    operation(ops::shape::kFlipOp, 36),
    operation(ops::shape::kInsertDimOp, 51),
    operation(ops::shape::kPermuteDimsOp, 29),
    operation(ops::shape::kRemoveDimOp, 52),
    operation(ops::shape::kRepeatOp, 35),
    operation(ops::shape::kReshapeOp, 27),
    operation(ops::shape::kRollOp, 37),
    operation(ops::shape::kSliceOp, 32),
    operation(ops::shape::kSqueezeOp, 33),
    operation(ops::shape::kStackOp),
    operation(ops::shape::kSwapdimsOp, 30),
    operation(ops::shape::kTileOp, 38),
    operation(ops::shape::kUnsqueezeOp, 34),
    operation(ops::unary::kAbsoluteOp, 8),
    operation(ops::unary::kAcosOp, 43),
    operation(ops::unary::kAsinOp, 42),
    operation(ops::unary::kAtanOp, 44),
    operation(ops::unary::kCeilOp, 12),
    operation(ops::unary::kCosOp, 40),
    operation(ops::unary::kExpOp, 9),
    operation(ops::unary::kFloorOp, 13),
    operation(ops::unary::kLogOp, 45),
    operation(ops::unary::kNegativeOp, 7),
    operation(ops::unary::kRoundOp, 14),
    operation(ops::unary::kSignOp, 47),
    operation(ops::unary::kSinOp, 39),
    operation(ops::unary::kSqrtOp, 10),
    operation(ops::unary::kSquareOp, 11),
    operation(ops::unary::kTanOp, 41),
    operation(ops::logical1::kIsFiniteOp, 48),
    operation(ops::logical1::kIsInfiniteOp, 49),
    operation(ops::logical1::kIsNanOp, 50),
    operation(ops::reduce::kAllOp, 15),
    operation(ops::reduce::kAnyOp, 16),
    operation(ops::reduce::kArgmaxOp, 19),
    operation(ops::reduce::kArgminOp, 20),
    operation(ops::clamp::kClampOp, 46),
    operation(ops::reduce::kMaxOp, 17),
    operation(ops::reduce::kMeanOp, 22),
    operation(ops::reduce::kMinOp, 18),
    operation(ops::reduce::kProductOp, 23),
    operation(ops::reduce::kStdOp, 24),
    operation(ops::reduce::kSumOp, 21),
    operation(ops::reduce::kVarOp, 25),
    operation(ops::sub_dtype::kDtypeSubFieldOp),
    operation(ops::complex::kImagOp),
    operation(ops::complex::kRealOp),
};

inline constexpr std::size_t kMethodCount = [] {
  std::size_t n = 0;
  for (const Operation& o : kOperations) n += o.has_method_form ? 1 : 0;
  return n;
}();

static_assert(
    [] {
      for (const Operation& o : kOperations) {
        if (o.has_method_form != (o.method != Operation::kNoMethod)) return false;
      }
      return true;
    }(),
    "every MethodOpDef has a place among the class's methods, and no OpDef has one");

static_assert(
    [] {
      std::array<int, kMethodCount> taken{};
      for (const Operation& o : kOperations) {
        if (o.method != Operation::kNoMethod && (o.method >= kMethodCount || taken[o.method]++ != 0)) return false;
      }
      return true;
    }(),
    "the methods' places are 0 .. (number of methods - 1), each taken once");

// The list index of the operation whose method stands at each place of the class's order.
inline constexpr std::array<std::size_t, kMethodCount> kMethodOrder = [] {
  std::array<std::size_t, kMethodCount> order{};
  for (std::size_t i = 0; i < std::size(kOperations); ++i) {
    if (kOperations[i].method < kMethodCount) order[kOperations[i].method] = i;
  }
  return order;
}();

}  // namespace kol::py
