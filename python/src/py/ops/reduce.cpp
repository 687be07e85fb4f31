/*
 * Connects the Python reductions to the lazy reduction rows of the core. A call goes through one
 * of two drivers: `reduce_over_dims` for a set of dims, `reduce_along_dim` for the two reductions
 * that give an index. A driver converts the arguments, makes the operand an array, normalises the
 * dims against its rank, dispatches through the operation's table and, with `keepdim`, puts the
 * length-1 dims back as a view over the result. The order matters, since dims cannot be normalised
 * before the rank is known. The tables differ in the element types they admit and in the argument
 * record they hand to their builder.
 */
#include "py/ops/reduce.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "kol/ops/reduce/reduce.h"
#include "kol/ops/reduce/select.h"
#include "kol/ops/shape/insert_dim.h"
#include "py/array/array.h"
#include "py/ops/common/dispatch.h"
#include "py/ops/common/entries.h"
#include "py/ops/common/operand.h"
#include "py/util/args.h"
#include "py/util/item_or_tuple.h"
#include "py/util/params.h"

namespace kol::py::ops::reduce {

using common::CastKind;
using common::CastRule;
using common::OpDescriptor;
using common::OpFnDescriptor;
using common::operand::Operand;
using storage::ArrayStorageAny;
using K = ScalarKind;

// The argument records: the normalised dims in the caller's order (repeats kept), and ddof.
struct DimsArgs {
  // For an array of 3 dims, `dim=(-1, 0)` is stored as {2, 0}.
  DimList<std::size_t> dims;
};
// `reduce_over_dims` recognises this record by its member `ddof`, so renaming the member would
// silently leave the default in use.
struct DimsDdofArgs {
  DimList<std::size_t> dims;
  double ddof = 0.0;
};
struct DimArgs {
  // Already normalised: counted from the front, never negative.
  std::size_t dim = 0;
};

namespace {

// The driver has cast the operand to the entry's kind, which the core row serves (its refusal
// would name the same operation).
template <const kol::ops::reduce::DimsRow& Row>
PyResult<ArrayStorageAny> build(std::array<ArrayStorageAny, 1>&& arrays, const DimsArgs& args) {
  // The one storage is moved into the row, while the dims are lent as a view of the caller's
  // record, which the driver still needs for `keepdim`. A refusal by the core becomes a Python
  // exception here.
  return into_py_result(Row(std::move(arrays[0]), args.dims.span()));
}
template <const kol::ops::reduce::DdofRow& Row>
PyResult<ArrayStorageAny> build_ddof(std::array<ArrayStorageAny, 1>&& arrays, const DimsDdofArgs& args) {
  return into_py_result(Row(std::move(arrays[0]), args.dims.span(), args.ddof));
}
template <const kol::ops::reduce::DimRow& Row>
PyResult<ArrayStorageAny> build_dim(std::array<ArrayStorageAny, 1>&& arrays, const DimArgs& args) {
  return into_py_result(Row(std::move(arrays[0]), args.dim));
}

// The walk orders of the tables: bool first, then each width unsigned before signed, then the
// floats; the arg reductions list the signed type first at 32 and 64 bits.
constexpr std::array kReductionOrder = {K::Bool, K::U8,  K::I8,  K::U16, K::I16,        K::U32,       K::I32,
                                        K::U64,  K::I64, K::F16, K::F32, K::F64,        K::ComplexF32, K::ComplexF64};
// The order cannot change which entry matches, because each kind occurs once and is admitted only
// exactly; it fixes only the sequence in which the entries stand.
constexpr std::array kArgOrder = {K::Bool, K::U8,  K::I8,  K::U16, K::I16,        K::I32,       K::U32,
                                  K::I64,  K::U64, K::F16, K::F32, K::F64,        K::ComplexF32, K::ComplexF64};
// A kind added to `kKindOrder` but forgotten in one of these lists would drop out of the tables
// unnoticed; the two assertions make that a build error.
static_assert(std::ranges::is_permutation(kReductionOrder, common::kKindOrder));
static_assert(std::ranges::is_permutation(kArgOrder, common::kKindOrder));

// One entry per kind of `Order` whose element type the core row serves (`Serves`, as its
// builders take it), each admitted exactly.
template <class Args, auto Build, template <class> class Serves, const auto& Order = kReductionOrder>
constexpr const auto& kServedEntries =
    common::kSameKindEntries<1, Args, Build, CastRule::Exact, common::kServedKinds<Serves, Order>>;

// The one entry of all and any: every element type, cast to bool.
template <class Args, auto Build>
constexpr std::array<OpFnDescriptor<1, Args>, 1> kToBoolEntry = {{{{CastKind{CastRule::AnyCast, K::Bool}}, Build}}};

using kol::ops::reduce::ServesAll;
using kol::ops::reduce::ServesOrdered;
using kol::ops::reduce::ServesProduct;

}  // namespace

namespace sum {
using DispatchArgs = DimsArgs;
// `ServesAll` admits bool and complex as well. The input is not widened by a cast here: an i32
// array reaches the row as i32, and the 64-bit result type is the row's doing.
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "sum", kServedEntries<DispatchArgs, &build<kol::ops::reduce::kSumRow>, ServesAll>};
}  // namespace sum
namespace mean {
using DispatchArgs = DimsArgs;
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "mean", kServedEntries<DispatchArgs, &build<kol::ops::reduce::kMeanRow>, ServesAll>};
}  // namespace mean
namespace product {
using DispatchArgs = DimsArgs;
// `ServesProduct` leaves out bool, the one difference from the types that `sum` takes.
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "product", kServedEntries<DispatchArgs, &build<kol::ops::reduce::kProductRow>, ServesProduct>};
}  // namespace product
namespace var {
using DispatchArgs = DimsDdofArgs;
// The record carries `ddof`, so the builder has to be `build_ddof`; `build` accepts a `DimsArgs`
// only.
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "var", kServedEntries<DispatchArgs, &build_ddof<kol::ops::reduce::kVarianceRow>, ServesAll>};
}  // namespace var
namespace std_ {
using DispatchArgs = DimsDdofArgs;
// The trailing underscore is needed: a nested namespace called `std` would be found before the
// standard one by every `std::` written below it in this namespace.
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "std", kServedEntries<DispatchArgs, &build_ddof<kol::ops::reduce::kStandardDeviationRow>, ServesAll>};
}  // namespace std_

// The selecting reductions: no complex types; all and any cast every input to bool.
namespace min {
using DispatchArgs = DimsArgs;
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "min", kServedEntries<DispatchArgs, &build<kol::ops::reduce::kMinRow>, ServesOrdered>};
}  // namespace min
namespace max {
using DispatchArgs = DimsArgs;
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "max", kServedEntries<DispatchArgs, &build<kol::ops::reduce::kMaxRow>, ServesOrdered>};
}  // namespace max
namespace argmin {
using DispatchArgs = DimArgs;
// Takes a single dim instead of a list, hence `DimArgs` and `build_dim`, and lists its entries in
// `kArgOrder`.
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "argmin", kServedEntries<DispatchArgs, &build_dim<kol::ops::reduce::kArgMinRow>, ServesOrdered, kArgOrder>};
}  // namespace argmin
namespace argmax {
using DispatchArgs = DimArgs;
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "argmax", kServedEntries<DispatchArgs, &build_dim<kol::ops::reduce::kArgMaxRow>, ServesOrdered, kArgOrder>};
}  // namespace argmax
namespace all {
using DispatchArgs = DimsArgs;
// One entry is enough, since `AnyCast` to bool admits every element type. The row then folds bools
// only: the i64 elements 2 and 0 arrive as true and false.
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "all", kToBoolEntry<DispatchArgs, &build<kol::ops::reduce::kAllRow>>};
}  // namespace all
namespace any {
using DispatchArgs = DimsArgs;
constinit const OpDescriptor<1, DispatchArgs> DISPATCH_TABLE = {
    "any", kToBoolEntry<DispatchArgs, &build<kol::ops::reduce::kAnyRow>>};
}  // namespace any

// The result of a reduction over `dims` (distinct, in range) with a length-1 dim back at the
// position of every reduced dim.
PyResult<ArrayStorageAny> keepdim_after_multi_reduction(ArrayStorageAny result, std::span<const std::size_t> dims) {
  // Works on a sorted copy, because the caller's order may be anything and the subtraction below
  // relies on ascending dims.
  DimList<std::size_t> sorted = DimList<std::size_t>::from(dims);
  std::sort(sorted.begin(), sorted.end());
  DimList<std::size_t> gaps;
  // A gap is a position in the reduced shape, which lacks the j smaller reduced dims, hence the `-
  // j`. For shape (2, 3, 4, 5) reduced over {3, 1} the result is (2, 4), the sorted dims {1, 3}
  // give the gaps {1, 2}, and the view has shape (2, 1, 4, 1). Neighbours share a gap: {1, 2}
  // gives {1, 1}. Distinct dims keep the difference from going below zero; {0, 0} would wrap
  // around at the second step.
  for (std::size_t j = 0; j < sorted.size(); ++j) gaps.push_back(sorted[j] - j);
  auto view = into_py_result(kol::ops::shape::InsertDim::make(std::move(result), gaps.span()));
  if (!view) return py_error();
  return ArrayStorageAny::make(std::move(*view));
}

namespace {

// The converted arguments of a set-family call, in conversion order.
struct SetArgs {
  // Empty means that every dim is reduced. That differs from a present but empty tuple, which
  // reduces none. The values are signed because they are not yet normalised.
  std::optional<ItemOrTuple<std::int32_t>> dim;
  bool keepdim = false;
  double ddof = 0.0;
};

// Converts `keepdim` and words the type errors itself. The value is read strictly as a bool, and
// the caller has already handled the omitted argument.
PyResult<bool> extract_keepdim(PyObject* o) {
  // None is caught first to get its own message; unlike `dim`, `keepdim` does not treat None as
  // omitted.
  if (o == Py_None) return raise(PyExc_TypeError, "'None' is not an instance of 'bool'");
  auto value = extract_bool(o);
  // Only a TypeError is replaced by the message that names the offending type. Any other exception
  // stays set and leaves through the return below.
  if (!value && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return raise_fmt(PyExc_TypeError, "'{}' object is not an instance of 'bool'", Py_TYPE(o)->tp_name);
  }
  return value;
}

// slots: array, dim, keepdim[, ddof].
PyResult<SetArgs> convert_set_args(std::span<PyObject* const> slots, bool with_ddof) {
  // Starts from the defaults, so an omitted argument simply leaves its field alone. The first
  // argument that fails to convert ends the call, which makes the order of the blocks the order in
  // which errors are reported.
  SetArgs args;
  if (PyObject* dim = none_as_null(slots[1])) {
    auto r = noted("dim", ItemOrTuple<std::int32_t>::extract(dim));
    if (!r) return py_error();
    args.dim.emplace(std::move(*r));
  }
  // A null slot means that `keepdim` was omitted; a passed None is not null and goes on to
  // `extract_keepdim`, which refuses it.
  if (slots[2] != nullptr) {
    auto r = noted("keepdim", extract_keepdim(slots[2]));
    if (!r) return py_error();
    args.keepdim = *r;
  }
  // `with_ddof` has to be tested first: the operations without `ddof` pass a span of three slots,
  // where `slots[3]` would lie past the end.
  if (with_ddof && slots[3] != nullptr) {
    auto r = noted("ddof", extract_f64(slots[3]));
    if (!r) return py_error();
    args.ddof = *r;
  }
  return args;
}

// The operand's storage: a `kol.Array` as it is, anything else made an array with default params.
PyResult<ArrayStorageAny> operand_storage(PyObject* value) {
  // Null stands for no params given, so an operand that has to be wrapped gets the default spec.
  auto params = resolve_array_params(nullptr);
  if (!params) return py_error();
  auto operand = Operand::from_any_with_params(value, *params, false);
  if (!operand) return py_error();
  PyRef object = PyRef::steal(std::move(*operand).into_py_array());
  if (!object) return py_error();
  // The storage handle is returned by value, so the caller does not depend on `object`, whose
  // reference is dropped on return.
  return py::array::storage_of(object.get()).storage();
}

// The driver of the reductions over a set of dims, shared by nine bodies. `Args` is the record of
// the table, and `with_ddof` must be true exactly when the operation's parameter list has the
// fourth slot. It returns a new reference, or nullptr with an exception set by the step that
// failed.
template <class Args>
PyObject* reduce_over_dims(const OpDescriptor<1, Args>& table, std::span<PyObject* const> slots, bool with_ddof) {
  // Converted before the operand, so a bad `dim` or `keepdim` is reported without first making an
  // array from the input.
  auto args = convert_set_args(slots, with_ddof);
  if (!args) return nullptr;
  auto source = operand_storage(slots[0]);
  if (!source) return nullptr;
  // Read now, because the storage is moved into the operand further down.
  const std::size_t ndim = source->ndim();
  Args record;
  if (args->dim) {
    // A single int and a tuple come out as the same kind of list here, so `dim=1` and `dim=(1,)`
    // take the same path from this point on.
    auto given = std::move(*args->dim).into_dim_array();
    if (!given) return nullptr;
    // Negative dims count from the end: with 3 dims, -1 becomes 2.
    auto dims = normalize_dims(given->span(), ndim);
    if (!dims) return nullptr;
    record.dims = *dims;
  } else {
    // With no `dim` every dim is listed, so 3 dims give {0, 1, 2}. A 0-dim array gives an empty
    // list.
    for (std::size_t d = 0; d < ndim; ++d) record.dims.push_back(d);
  }
  // Decided at compile time for each record type: `DimsArgs` has no such member, and the
  // assignment is discarded for it.
  if constexpr (requires { record.ddof; }) record.ddof = args->ddof;

  // The operand is always a `kol.Array` by now, so the table chooses by its element type alone.
  // `record` is used again below and must not be moved from.
  auto result = table.dispatch_args({Operand(Operand::Array{kol::array::Array(std::move(*source))})}, record);
  if (!result) return nullptr;
  ArrayStorageAny handle = result->storage();
  // The core drops the reduced dims; they come back as a view on top, so the lazy reduction itself
  // is the same with and without `keepdim`. `record.dims` still holds the dims that were reduced,
  // in the caller's order.
  if (args->keepdim) {
    auto kept = keepdim_after_multi_reduction(std::move(handle), record.dims.span());
    if (!kept) return nullptr;
    handle = std::move(*kept);
  }
  return py::array::wrap(kol::array::Array(std::move(handle)));
}

// These bodies only pair a table with the driver. The flag is false where the parameter list is
// `kDimsParams`, whose span ends at slot 2.
PyObject* sum_body(std::span<PyObject* const> slots) { return reduce_over_dims(sum::DISPATCH_TABLE, slots, false); }
PyObject* mean_body(std::span<PyObject* const> slots) { return reduce_over_dims(mean::DISPATCH_TABLE, slots, false); }
PyObject* product_body(std::span<PyObject* const> slots) {
  return reduce_over_dims(product::DISPATCH_TABLE, slots, false);
}
// True here and in `std_body`: both belong to definitions with `kDdofParams`, which supply the
// fourth slot.
PyObject* var_body(std::span<PyObject* const> slots) { return reduce_over_dims(var::DISPATCH_TABLE, slots, true); }
PyObject* std_body(std::span<PyObject* const> slots) { return reduce_over_dims(std_::DISPATCH_TABLE, slots, true); }
PyObject* min_body(std::span<PyObject* const> slots) { return reduce_over_dims(min::DISPATCH_TABLE, slots, false); }
PyObject* max_body(std::span<PyObject* const> slots) { return reduce_over_dims(max::DISPATCH_TABLE, slots, false); }
PyObject* all_body(std::span<PyObject* const> slots) { return reduce_over_dims(all::DISPATCH_TABLE, slots, false); }
PyObject* any_body(std::span<PyObject* const> slots) { return reduce_over_dims(any::DISPATCH_TABLE, slots, false); }

// argmin and argmax: slots array, dim (one int or None), keepdim.
PyObject* reduce_along_dim(const OpDescriptor<1, DimArgs>& table, std::span<PyObject* const> slots) {
  // Stays empty for None and for an omitted argument alike. Only one int is accepted, so a tuple
  // fails in the conversion even if it holds a single dim.
  std::optional<std::int32_t> dim;
  if (PyObject* d = none_as_null(slots[1])) {
    auto r = noted("dim", extract_int<std::int32_t>(d));
    if (!r) return nullptr;
    dim = *r;
  }
  bool keepdim = false;
  if (slots[2] != nullptr) {
    auto r = noted("keepdim", extract_keepdim(slots[2]));
    if (!r) return nullptr;
    keepdim = *r;
  }
  auto source = operand_storage(slots[0]);
  if (!source) return nullptr;
  // Settles the empty case as well: without a `dim` a 1-d array is reduced over dim 0, and arrays
  // of other ranks are refused. With 2 dims, `dim=-1` becomes 1.
  auto normalized = normalize_dim_optional(dim, source->ndim());
  if (!normalized) return nullptr;
  const DimArgs record{*normalized};
  auto result = table.dispatch_args({Operand(Operand::Array{kol::array::Array(std::move(*source))})}, record);
  if (!result) return nullptr;
  ArrayStorageAny handle = result->storage();
  if (keepdim) {
    // With one reduced dim no smaller one is missing from the result, so the dim is its own gap.
    // Shape (2, 3) reduced along dim 1 gives (2), and inserting at 1 gives (2, 1).
    const std::size_t at[] = {record.dim};
    auto view = into_py_result(kol::ops::shape::InsertDim::make(std::move(handle), at));
    if (!view) return nullptr;
    handle = ArrayStorageAny::make(std::move(*view));
  }
  return py::array::wrap(kol::array::Array(std::move(handle)));
}

PyObject* argmin_body(std::span<PyObject* const> slots) { return reduce_along_dim(argmin::DISPATCH_TABLE, slots); }
PyObject* argmax_body(std::span<PyObject* const> slots) { return reduce_along_dim(argmax::DISPATCH_TABLE, slots); }

using type_hint::kBool;
using type_hint::kFloatOrIndex;
using type_hint::kIndexOrNone;
using type_hint::kIndicesOrNone;
// The position in this list is the slot number that the bodies read: 0 the array, 1 `dim`, 2
// `keepdim`. Reordering it means changing the drivers and the slot maps too.
constexpr Param kDimsParams[] = {arg("array"), arg_opt("dim", kIndicesOrNone), kwarg_opt("keepdim", kBool)};
// `ddof` comes last so that slots 0 to 2 mean the same as in `kDimsParams`, which lets
// `convert_set_args` serve both lists.
constexpr Param kDdofParams[] = {arg("array"), arg_opt("dim", kIndicesOrNone), kwarg_opt("keepdim", kBool),
                                 kwarg_opt("ddof", kFloatOrIndex)};
// The function's list without the array, which self supplies.
constexpr Param kDimsMethodParams[] = {arg_opt("dim", kIndicesOrNone), kwarg_opt("keepdim", kBool)};
constexpr Param kDdofMethodParams[] = {arg_opt("dim", kIndicesOrNone), kwarg_opt("keepdim", kBool),
                                       kwarg_opt("ddof", kFloatOrIndex)};
// argmin and argmax take one dim at most.
constexpr Param kDimParams[] = {arg("array"), arg_opt("dim", kIndexOrNone), kwarg_opt("keepdim", kBool)};
// Same positions as `kDimsMethodParams` with another type hint for `dim`, so the arg reductions
// can share `kDimsSlots`.
constexpr Param kDimMethodParams[] = {arg_opt("dim", kIndexOrNone), kwarg_opt("keepdim", kBool)};
// For `a.sum(0, keepdim=True)` the method's arguments {0, True} go to slots 1 and 2, and the body
// sees {a, 0, True}.
constexpr std::uint8_t kDimsSlots[] = {1, 2};
// For `a.var(ddof=1)` the first two arguments are null and the body sees {a, null, null, 1}.
constexpr std::uint8_t kDdofSlots[] = {1, 2, 3};

constexpr MethodForm kSumMethod = {{"sum", kDimsMethodParams}, kDimsSlots,
                                   "sum($self, dim=None, *, keepdim=False)\n--\n\n"
                                   "Sums over the given dims (all when None), lazily. See [`kol.sum()`][kol.sum]."};
constexpr MethodForm kMeanMethod = {{"mean", kDimsMethodParams}, kDimsSlots,
                                    "mean($self, dim=None, *, keepdim=False)\n--\n\n"
                                    "Arithmetic mean over the given dims (all when None), lazily."
                                    " See [`kol.mean()`][kol.mean]."};
// The method is called `prod` while the module function is `product`; both run `product_body`.
constexpr MethodForm kProdMethod = {{"prod", kDimsMethodParams}, kDimsSlots,
                                    "prod($self, dim=None, *, keepdim=False)\n--\n\n"
                                    "Product over the given dims (all when None), lazily."
                                    " See [`kol.product()`][kol.product]."};
constexpr MethodForm kStdMethod = {{"std", kDdofMethodParams}, kDdofSlots,
                                   "std($self, dim=None, *, keepdim=False, ddof=0.0)\n--\n\n"
                                   "Standard deviation over the given dims (all when None), lazily."
                                   " See [`kol.std()`][kol.std]."};
constexpr MethodForm kVarMethod = {{"var", kDdofMethodParams}, kDdofSlots,
                                   "var($self, dim=None, *, keepdim=False, ddof=0.0)\n--\n\n"
                                   "Variance over the given dims (all when None), lazily. See [`kol.var()`][kol.var]."};

constexpr MethodForm kAllMethod = {{"all", kDimsMethodParams}, kDimsSlots,
                                   "all($self, dim=None, *, keepdim=False)\n--\n\n"
                                   "Whether every element is true (nonzero) over the given dims, lazily."
                                   " See [`kol.all()`][kol.all]."};
constexpr MethodForm kAnyMethod = {{"any", kDimsMethodParams}, kDimsSlots,
                                   "any($self, dim=None, *, keepdim=False)\n--\n\n"
                                   "Whether any element is true (nonzero) over the given dims, lazily."
                                   " See [`kol.any()`][kol.any]."};
constexpr MethodForm kMaxMethod = {{"max", kDimsMethodParams}, kDimsSlots,
                                   "max($self, dim=None, *, keepdim=False)\n--\n\n"
                                   "Largest element over the given dims (all when None), lazily."
                                   " See [`kol.max()`][kol.max]."};
constexpr MethodForm kMinMethod = {{"min", kDimsMethodParams}, kDimsSlots,
                                   "min($self, dim=None, *, keepdim=False)\n--\n\n"
                                   "Smallest element over the given dims (all when None), lazily."
                                   " See [`kol.min()`][kol.min]."};
constexpr MethodForm kArgmaxMethod = {{"argmax", kDimMethodParams}, kDimsSlots,
                                      "argmax($self, dim=None, *, keepdim=False)\n--\n\n"
                                      "Index of the first largest element along one dim, lazily."
                                      " See [`kol.argmax()`][kol.argmax]."};
constexpr MethodForm kArgminMethod = {{"argmin", kDimMethodParams}, kDimsSlots,
                                      "argmin($self, dim=None, *, keepdim=False)\n--\n\n"
                                      "Index of the first smallest element along one dim, lazily."
                                      " See [`kol.argmin()`][kol.argmin]."};

// Macros and not constants, because the docstrings are joined from adjacent string literals. The
// text stops after `keepdim`, so that the variance text can add its `ddof` line before the returns
// section.
#define KOL_REDUCE_ARGS                                                                            \
  "Args:\n"                                                                                        \
  "    array: Input array (a kol.Array, or anything NumPy can turn into an array).\n"              \
  "    dim: A dim or a tuple of dims to reduce (negative dims count from the end); None reduces\n" \
  "        every dim, an empty tuple none.\n"                                                     \
  "    keepdim: Keep every reduced dim as a dim of length 1.\n"
#define KOL_REDUCE_RETURNS                                                                            \
  "\nReturns:\n"                                                                                      \
  "    A lazy kol.Array with the kept dims of `array` in order. Nothing is read until the result\n" \
  "    is; a read folds the input tile by tile, so no intermediate of the input's size exists.\n"

// The identity for floats is -0.0 because adding it leaves every value unchanged, -0.0 included,
// whereas 0.0 + -0.0 gives 0.0.
constexpr const char* kSumDoc =
    "sum(array, dim=None, *, keepdim=False)\n--\n\n"
    "Sum of the elements over the given dims.\n\n"
    "Integer and bool inputs sum in 64 bits, wrapping on overflow: the result is i64 for signed\n"
    "inputs and u64 for unsigned and bool ones. Floating and complex inputs keep their dtype and\n"
    "sum pairwise (f16 through f32, rounded to f16 after every addition). A reduced dim of length 0\n"
    "gives 0 (-0.0 for floats).\n\n" KOL_REDUCE_ARGS KOL_REDUCE_RETURNS
    "\nExample:\n"
    "    >>> kol.sum(np.array([[1, 2], [3, 4]], dtype=np.int32), dim=0).numpy()\n"
    "    array([4, 6])\n";
// The 128-bit sum matters for large integers: two i64 elements of 2^62 add up to 2^63, one past
// the i64 maximum, and their mean still comes out as 2^62. In the example the sum is 7 and the
// count 3.
constexpr const char* kMeanDoc =
    "mean(array, dim=None, *, keepdim=False)\n--\n\n"
    "Arithmetic mean of the elements over the given dims.\n\n"
    "Integer and bool inputs give f64, summed exactly (in 128 bits) and divided once. Floating\n"
    "and complex inputs keep their dtype; f16 inputs are summed in f32 and divided in f32. Each\n"
    "complex component is divided by the count. A reduced dim of length 0 is refused.\n\n" KOL_REDUCE_ARGS
        KOL_REDUCE_RETURNS
    "\nExample:\n"
    "    >>> kol.mean(np.array([1, 2, 4])).numpy()\n"
    "    array(2.33333333)\n";
// An example of the wrapping: 2^32 times 2^32 is 2^64, which leaves 0 in 64 bits.
constexpr const char* kProductDoc =
    "product(array, dim=None, *, keepdim=False)\n--\n\n"
    "Product of the elements over the given dims.\n\n"
    "Integer inputs multiply in 64 bits, wrapping on overflow: the result is i64 for signed\n"
    "inputs and u64 for unsigned ones. Floating and complex inputs keep their dtype (f16 through\n"
    "f32, rounded after every multiplication). bool is refused. A reduced dim of length 0 gives 1.\n\n" KOL_REDUCE_ARGS
        KOL_REDUCE_RETURNS
    "\nExample:\n"
    "    >>> kol.product(np.array([2, 3, 7])).numpy()\n"
    "    array(42)\n";
// Shared by `var` and `std`. It names `KOL_REDUCE_ARGS`, which is expanded only where this macro
// is used, so the shared macros must stay defined until the last docstring.
#define KOL_VAR_TEXT                                                                                  \
  "Integer and bool inputs give f64; f16, f32 and f64 keep their dtype; complex inputs give their\n" \
  "real dtype (the mean squared modulus of the deviations). Elements are accumulated in f64 by\n"    \
  "Welford's method. The divisor is the number of reduced elements minus `ddof`; where it is not\n"  \
  "above 0 the result is NaN. A reduced dim of length 0 is refused.\n\n" KOL_REDUCE_ARGS             \
  "    ddof: Delta degrees of freedom (a float; 1.0 gives the unbiased estimate).\n" KOL_REDUCE_RETURNS
// In the example the mean is 40 / 8 = 5 and the squared deviations add up to 9 + 1 + 1 + 1 + 0 + 0
// + 4 + 16 = 32. With `ddof=0` that gives 32 / 8 = 4, with `ddof=1` 32 / 7, about 4.57.
constexpr const char* kVarDoc =
    "var(array, dim=None, *, keepdim=False, ddof=0.0)\n--\n\n"
    "Variance of the elements over the given dims.\n\n" KOL_VAR_TEXT
    "\nExample:\n"
    "    >>> kol.var(np.array([2.0, 4, 4, 4, 5, 5, 7, 9])).numpy()\n"
    "    array(4.)\n";
// Same data as for `var`: the square root of 4 is 2.
constexpr const char* kStdDoc =
    "std(array, dim=None, *, keepdim=False, ddof=0.0)\n--\n\n"
    "Standard deviation of the elements over the given dims: the square root of kol.var.\n\n" KOL_VAR_TEXT
    "\nExample:\n"
    "    >>> kol.std(np.array([2.0, 4, 4, 4, 5, 5, 7, 9])).numpy()\n"
    "    array(2.)\n";
#undef KOL_VAR_TEXT
#define KOL_MINMAX_TEXT                                                                                \
  "Bool, integer and float inputs keep their dtype (complex inputs are refused). Any NaN among the\n"  \
  "reduced elements gives NaN (the quiet NaN 0x7ff8000000000000 for f64, 0x7fc00000 for f32, 0x7e00\n" \
  "for f16) unless it is the only one; between -0.0 and +0.0 the fold order decides. A reduced dim\n"  \
  "of length 0 is refused.\n\n" KOL_REDUCE_ARGS KOL_REDUCE_RETURNS
constexpr const char* kMinDoc =
    "min(array, dim=None, *, keepdim=False)\n--\n\n"
    "Smallest element over the given dims.\n\n" KOL_MINMAX_TEXT
    "\nExample:\n"
    "    >>> kol.min(np.array([[3, 1], [2, 5]]), dim=1).numpy()\n"
    "    array([1, 2])\n";
constexpr const char* kMaxDoc =
    "max(array, dim=None, *, keepdim=False)\n--\n\n"
    "Largest element over the given dims.\n\n" KOL_MINMAX_TEXT
    "\nExample:\n"
    "    >>> kol.max(np.array([[3, 1], [2, 5]]), dim=0).numpy()\n"
    "    array([3, 5])\n";
#undef KOL_MINMAX_TEXT
#define KOL_LOGICAL_TEXT                                                                               \
  "Any input dtype is read as bool (zero is false, anything else true; for bool input any nonzero\n"  \
  "byte is true). The result is bool. A reduced dim of length 0 gives the identity.\n\n" KOL_REDUCE_ARGS \
      KOL_REDUCE_RETURNS
// In the example the row [1, 0] contains a zero and gives false, while [2, 3] becomes true, true
// and gives true.
constexpr const char* kAllDoc =
    "all(array, dim=None, *, keepdim=False)\n--\n\n"
    "Whether every element over the given dims is true (true over no element).\n\n" KOL_LOGICAL_TEXT
    "\nExample:\n"
    "    >>> kol.all(np.array([[1, 0], [2, 3]]), dim=1).numpy()\n"
    "    array([False,  True])\n";
constexpr const char* kAnyDoc =
    "any(array, dim=None, *, keepdim=False)\n--\n\n"
    "Whether any element over the given dims is true (false over no element).\n\n" KOL_LOGICAL_TEXT
    "\nExample:\n"
    "    >>> kol.any(np.array([[0, 0], [0, 3]]), dim=1).numpy()\n"
    "    array([False,  True])\n";
#undef KOL_LOGICAL_TEXT
// Has its own argument section, since `dim` is a single dim here and None is restricted.
#define KOL_ARG_TEXT                                                                                   \
  "Ties give the first occurrence; for float inputs a NaN ranks above every number, so the first NaN\n" \
  "wins; -0.0 and +0.0 are equal. Complex inputs are refused, and so is a dim of length 0. The\n"       \
  "result is u64.\n\n"                                                                                \
  "Args:\n"                                                                                             \
  "    array: Input array (a kol.Array, or anything NumPy can turn into an array).\n"                   \
  "    dim: The dim to reduce (negative dims count from the end); None is allowed for 1-d arrays only.\n" \
  "    keepdim: Keep the reduced dim as a dim of length 1.\n" KOL_REDUCE_RETURNS
// The example shows the tie rule: in [3, 1, 1] the 1 at index 1 wins over the one at index 2, and
// in [0, 5, 0] index 0 wins.
constexpr const char* kArgminDoc =
    "argmin(array, dim=None, *, keepdim=False)\n--\n\n"
    "Index of the smallest element along one dim.\n\n" KOL_ARG_TEXT
    "\nExample:\n"
    "    >>> kol.argmin(np.array([[3, 1, 1], [0, 5, 0]]), dim=1).numpy()\n"
    "    array([1, 0], dtype=uint64)\n";
// The NaN at index 1 ranks above 3.0, so the example gives 1 and not 2.
constexpr const char* kArgmaxDoc =
    "argmax(array, dim=None, *, keepdim=False)\n--\n\n"
    "Index of the largest element along one dim.\n\n" KOL_ARG_TEXT
    "\nExample:\n"
    "    >>> kol.argmax(np.array([1.0, np.nan, 3.0])).numpy()\n"
    "    array(1, dtype=uint64)\n";
#undef KOL_ARG_TEXT
#undef KOL_REDUCE_ARGS
#undef KOL_REDUCE_RETURNS

}  // namespace

// In each definition the parameter list, the body and the method form have to agree on the slots:
// the list fixes how many the body gets, and the form's map says which of them the method fills.
constinit const MethodOpDef kSumOp = {{"sum", kDimsParams}, kSumDoc, sum_body, &kSumMethod};
constinit const MethodOpDef kMeanOp = {{"mean", kDimsParams}, kMeanDoc, mean_body, &kMeanMethod};
constinit const MethodOpDef kProductOp = {{"product", kDimsParams}, kProductDoc, product_body, &kProdMethod};
// `kDdofParams` has to go with `var_body` and `kVarMethod`; with the shorter list the body would
// read a slot that is not there.
constinit const MethodOpDef kVarOp = {{"var", kDdofParams}, kVarDoc, var_body, &kVarMethod};
constinit const MethodOpDef kStdOp = {{"std", kDdofParams}, kStdDoc, std_body, &kStdMethod};
constinit const MethodOpDef kMinOp = {{"min", kDimsParams}, kMinDoc, min_body, &kMinMethod};
constinit const MethodOpDef kMaxOp = {{"max", kDimsParams}, kMaxDoc, max_body, &kMaxMethod};
constinit const MethodOpDef kAllOp = {{"all", kDimsParams}, kAllDoc, all_body, &kAllMethod};
constinit const MethodOpDef kAnyOp = {{"any", kDimsParams}, kAnyDoc, any_body, &kAnyMethod};
// `kDimParams` has the same three slots as `kDimsParams`, but the body behind it converts `dim` as
// one int.
constinit const MethodOpDef kArgminOp = {{"argmin", kDimParams}, kArgminDoc, argmin_body, &kArgminMethod};
constinit const MethodOpDef kArgmaxOp = {{"argmax", kDimParams}, kArgmaxDoc, argmax_body, &kArgmaxMethod};

}  // namespace kol::py::ops::reduce
