// The one list of the module's operations, and the class's order of their methods: `kOperations`
// names every definition the module registers as a function, in the module's order, and
// `kClassMethods` every `MethodOpDef` among them once more, in the order of the class's
// per-operation methods. The module's registration list (module.cpp) and the class's method table
// (array_class.cpp) are made from them. A new operation is one line in `kOperations` (and one in
// `kClassMethods` for a `MethodOpDef`); the checks below make both lists agree at compile time
// with the families' arrays of definitions, and a failing check names the definition it is about.
//
// The functions go by group, alphabetical inside each group but the first: creation, persistence
// and cast; binary arithmetic; bitwise and logical; where; comparisons, extrema and isclose;
// shape; unary mathematics; float classification; reductions with clamp; struct fields and
// complex parts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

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
  const ops::OpDef* def;
  bool has_method_form;  // `def` is declared a `MethodOpDef`
};

// An entry of the list; the definition's declared type says whether it has a method form.
template <class Def>
constexpr Operation operation(const Def& def) {
  static_assert(std::is_same_v<Def, ops::OpDef> || std::is_same_v<Def, ops::MethodOpDef>);
  return {&def, std::is_same_v<Def, ops::MethodOpDef>};
}

inline constexpr Operation kOperations[] = {
    operation(ops::creation::kCompactOp),
    operation(archive::kReadArrayOp),
    operation(archive::kWriteArrayOp),
    operation(ops::creation::kAsarrayOp),
    operation(ops::cast::kCastOp),
    operation(ops::binary::kAddOp),
    operation(ops::binary::kDivideOp),
    operation(ops::binary::kFloorDivideOp),
    operation(ops::binary::kMultiplyOp),
    operation(ops::binary::kPowerOp),
    operation(ops::binary::kSubtractOp),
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
    operation(ops::shape::kBroadcastOp),
    operation(ops::shape::kConcatenateOp),
    operation(ops::shape::kFlattenOp),
    operation(ops::shape::kFlipOp),
    operation(ops::shape::kInsertDimOp),
    operation(ops::shape::kPermuteDimsOp),
    operation(ops::shape::kRemoveDimOp),
    operation(ops::shape::kRepeatOp),
    operation(ops::shape::kReshapeOp),
    operation(ops::shape::kRollOp),
    operation(ops::shape::kSliceOp),
    operation(ops::shape::kSqueezeOp),
    operation(ops::shape::kStackOp),
    operation(ops::shape::kSwapdimsOp),
    operation(ops::shape::kTileOp),
    operation(ops::shape::kUnsqueezeOp),
    operation(ops::unary::kAbsoluteOp),
    operation(ops::unary::kAcosOp),
    operation(ops::unary::kAsinOp),
    operation(ops::unary::kAtanOp),
    operation(ops::unary::kCeilOp),
    operation(ops::unary::kCosOp),
    operation(ops::unary::kExpOp),
    operation(ops::unary::kFloorOp),
    operation(ops::unary::kLogOp),
    operation(ops::unary::kNegativeOp),
    operation(ops::unary::kRoundOp),
    operation(ops::unary::kSignOp),
    operation(ops::unary::kSinOp),
    operation(ops::unary::kSqrtOp),
    operation(ops::unary::kSquareOp),
    operation(ops::unary::kTanOp),
    operation(ops::logical1::kIsFiniteOp),
    operation(ops::logical1::kIsInfiniteOp),
    operation(ops::logical1::kIsNanOp),
    operation(ops::reduce::kAllOp),
    operation(ops::reduce::kAnyOp),
    operation(ops::reduce::kArgmaxOp),
    operation(ops::reduce::kArgminOp),
    operation(ops::clamp::kClampOp),
    operation(ops::reduce::kMaxOp),
    operation(ops::reduce::kMeanOp),
    operation(ops::reduce::kMinOp),
    operation(ops::reduce::kProductOp),
    operation(ops::reduce::kStdOp),
    operation(ops::reduce::kSumOp),
    operation(ops::reduce::kVarOp),
    operation(ops::sub_dtype::kDtypeSubFieldOp),
    operation(ops::complex::kImagOp),
    operation(ops::complex::kRealOp),
};

// The per-operation methods of `kol.Array` in the class's order: from the creation and
// persistence methods through arithmetic, the first unary methods, reductions, cast and the shape
// methods to the later unary methods and the dim insertion and removal.
inline constexpr const ops::MethodOpDef* kClassMethods[] = {
    &ops::creation::kCompactOp,
    &archive::kWriteArrayOp,
    &ops::binary::kAddOp,
    &ops::binary::kSubtractOp,
    &ops::binary::kMultiplyOp,
    &ops::binary::kDivideOp,
    &ops::binary::kPowerOp,
    &ops::unary::kNegativeOp,
    &ops::unary::kAbsoluteOp,
    &ops::unary::kExpOp,
    &ops::unary::kSqrtOp,
    &ops::unary::kSquareOp,
    &ops::unary::kCeilOp,
    &ops::unary::kFloorOp,
    &ops::unary::kRoundOp,
    &ops::reduce::kAllOp,
    &ops::reduce::kAnyOp,
    &ops::reduce::kMaxOp,
    &ops::reduce::kMinOp,
    &ops::reduce::kArgmaxOp,
    &ops::reduce::kArgminOp,
    &ops::reduce::kSumOp,
    &ops::reduce::kMeanOp,
    &ops::reduce::kProductOp,
    &ops::reduce::kStdOp,
    &ops::reduce::kVarOp,
    &ops::cast::kCastOp,
    &ops::shape::kReshapeOp,
    &ops::shape::kFlattenOp,
    &ops::shape::kPermuteDimsOp,
    &ops::shape::kSwapdimsOp,
    &ops::shape::kBroadcastOp,
    &ops::shape::kSliceOp,
    &ops::shape::kSqueezeOp,
    &ops::shape::kUnsqueezeOp,
    &ops::shape::kRepeatOp,
    &ops::shape::kFlipOp,
    &ops::shape::kRollOp,
    &ops::shape::kTileOp,
    &ops::unary::kSinOp,
    &ops::unary::kCosOp,
    &ops::unary::kTanOp,
    &ops::unary::kAsinOp,
    &ops::unary::kAcosOp,
    &ops::unary::kAtanOp,
    &ops::unary::kLogOp,
    &ops::clamp::kClampOp,
    &ops::unary::kSignOp,
    &ops::logical1::kIsFiniteOp,
    &ops::logical1::kIsInfiniteOp,
    &ops::logical1::kIsNanOp,
    &ops::shape::kInsertDimOp,
    &ops::shape::kRemoveDimOp,
};

// The arrays of definitions of every family header, each under the title of its group in the
// API reference (docs/api.md), where a group lists its functions and methods in the module's and
// the class's order and the groups come in the order of their first function.
struct Family {
  const char* title;
  std::span<const ops::OpDef* const> definitions;
};
inline constexpr Family kFamilies[] = {
    {"Creation and I/O", ops::creation::kDefinitions},
    {"Creation and I/O", archive::kDefinitions},
    {"Casting", ops::cast::kDefinitions},
    {"Arithmetic", ops::binary::kDefinitions},
    {"Bitwise and logical", ops::bitwise::kDefinitions},
    {"Selection", ops::where::kDefinitions},
    {"Comparison and extrema", ops::compare::kDefinitions},
    {"Comparison and extrema", ops::approx::kDefinitions},
    {"Shape views and joins", ops::shape::kDimsDefinitions},
    {"Shape views and joins", ops::shape::kInsertDimDefinitions},
    {"Shape views and joins", ops::shape::kJoinDefinitions},
    {"Shape views and joins", ops::shape::kSliceDefinitions},
    {"Unary mathematics", ops::unary::kDefinitions},
    {"Float classification", ops::logical1::kDefinitions},
    {"Reductions", ops::reduce::kDefinitions},
    {"Clamping", ops::clamp::kDefinitions},
    {"Struct fields and complex parts", ops::sub_dtype::kDefinitions},
    {"Struct fields and complex parts", ops::complex::kDefinitions},
};

// The title of the family whose array lists `def` (exactly one does: the checks below).
constexpr const char* group_of(const ops::OpDef* def) {
  for (const Family& family : kFamilies) {
    if (std::ranges::count(family.definitions, def) != 0) return family.title;
  }
  return nullptr;
}

namespace detail {

constexpr auto times_in_operations(const ops::OpDef* def) {
  return std::ranges::count(kOperations, def, &Operation::def);
}
constexpr auto times_in_class(const ops::OpDef* def) { return std::ranges::count(kClassMethods, def); }
constexpr auto times_in_families(const ops::OpDef* def) {
  std::ptrdiff_t n = 0;
  for (const Family& family : kFamilies) n += std::ranges::count(family.definitions, def);
  return n;
}

// One check per entry of each list, each a template over the entry's definition, so that the
// compiler's account of a failure ("In instantiation of ... [with ... Def = ...]") names it.
template <const ops::OpDef& Def>
constexpr void check_family_definition() {
  static_assert(times_in_operations(&Def) != 0, "a definition of a family header's array is missing from kOperations");
  static_assert(times_in_operations(&Def) <= 1,
                "a definition of a family header's array is listed more than once in kOperations");
}

template <const ops::OpDef& Def, bool HasMethodForm>
constexpr void check_operation() {
  static_assert(times_in_families(&Def) != 0, "an entry of kOperations is in no family header's array of definitions");
  static_assert(times_in_families(&Def) <= 1,
                "an entry of kOperations is listed more than once in the family headers' arrays of definitions");
  static_assert(!HasMethodForm || times_in_class(&Def) != 0, "a MethodOpDef of kOperations is missing from kClassMethods");
  static_assert(times_in_class(&Def) <= 1, "a MethodOpDef of kOperations is listed more than once in kClassMethods");
  static_assert(HasMethodForm || times_in_class(&Def) == 0,
                "an entry of kOperations declared without a method form is listed in kClassMethods");
}

template <const ops::MethodOpDef& Def>
constexpr void check_class_method() {
  static_assert(times_in_operations(&Def) != 0, "an entry of kClassMethods is missing from kOperations");
  static_assert(times_in_operations(&Def) <= 1, "an entry of kClassMethods is listed more than once in kOperations");
}

template <std::size_t F>
constexpr void check_family() {
  []<std::size_t... I>(std::index_sequence<I...>) {
    (check_family_definition<*kFamilies[F].definitions[I]>(), ...);
  }(std::make_index_sequence<kFamilies[F].definitions.size()>{});
}

inline constexpr bool kListsAgree = [] {
  []<std::size_t... F>(std::index_sequence<F...>) {
    (check_family<F>(), ...);
  }(std::make_index_sequence<std::size(kFamilies)>{});
  []<std::size_t... I>(std::index_sequence<I...>) {
    (check_operation<*kOperations[I].def, kOperations[I].has_method_form>(), ...);
  }(std::make_index_sequence<std::size(kOperations)>{});
  []<std::size_t... P>(std::index_sequence<P...>) {
    (check_class_method<*kClassMethods[P]>(), ...);
  }(std::make_index_sequence<std::size(kClassMethods)>{});
  return true;
}();
static_assert(kListsAgree);

}  // namespace detail

}  // namespace kol::py
