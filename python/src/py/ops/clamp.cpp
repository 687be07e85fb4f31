#include <Python.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "kol/ops/cast/convert.h"
#include "kol/ops/clamp/clamp.h"
#include "kol/ops/clamp/kernels.h"
#include "kol/ops/compare/kernels.h"
#include "py/array/array.h"
#include "py/ops/clamp.h"
#include "py/ops/common/dispatch.h"
#include "py/ops/common/entries.h"
#include "py/util/args.h"
#include "py/util/params.h"

namespace kol::py::ops::clamp {

// The bounds of one `clamp` call, as given; absent means no bound.
struct ClampArgs {
  std::optional<common::operand::Scalar> min;
  std::optional<common::operand::Scalar> max;
};

namespace {

using common::CastKind;
using common::OpFnDescriptor;
using common::operand::Scalar;
using K = ScalarKind;

enum class Side : std::uint8_t { Min, Max };

// A bound converted to T. A NaN bound is marked: on a float type it is the NaN itself; on bool and
// the integer types (which hold no NaN) it is the value that changes no element, T's lowest for
// `min` and T's highest for `max`. Either way it refuses a second bound.
template <class T>
struct Limit {
  T value;
  bool nan = false;
};

// T's range as 64-bit values, bool as 0 and 1.
template <class T>
consteval std::int64_t lowest() {
  if constexpr (std::is_same_v<T, Bool>) return 0;
  else return static_cast<std::int64_t>(std::numeric_limits<T>::min());
}
template <class T>
consteval std::uint64_t highest() {
  if constexpr (std::is_same_v<T, Bool>) return 1;
  else return static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}
template <class T>
constexpr std::int64_t kLowest = lowest<T>();
template <class T>
constexpr std::uint64_t kHighest = highest<T>();

template <class T>
T from_in_range(std::uint64_t bits) {
  if constexpr (std::is_same_v<T, Bool>) {
    return Bool(bits != 0);
  } else {
    return static_cast<T>(bits);
  }
}

// An integer bound saturated into T's range (never wrapped).
template <class T, class I>
T saturate(I v) {
  if (std::cmp_less(v, kLowest<T>)) return from_in_range<T>(static_cast<std::uint64_t>(kLowest<T>));
  if (std::cmp_greater(v, kHighest<T>)) return from_in_range<T>(kHighest<T>);
  return from_in_range<T>(static_cast<std::uint64_t>(v));
}

// A finite or infinite float bound on an integer type: `min` rounded up and `max` rounded down to
// an integer (so no element outside the bound survives), then saturated.
template <class T>
T saturate_float(double v, Side side) {
  const double r = side == Side::Min ? std::ceil(v) : std::floor(v);
  if (r <= static_cast<double>(kLowest<T>)) return from_in_range<T>(static_cast<std::uint64_t>(kLowest<T>));
  // kHighest + 1 is a power of two, exact as a double.
  if (r >= static_cast<double>(kHighest<T>) + 1.0) return from_in_range<T>(kHighest<T>);
  if (r < 0) return from_in_range<T>(static_cast<std::uint64_t>(static_cast<std::int64_t>(r)));
  return from_in_range<T>(static_cast<std::uint64_t>(r));
}

// A real bound in T. Float types take the value by the cast rules (to f16 through f32); bool and
// the integer types saturate.
template <class T>
Limit<T> convert_limit(const Scalar& s, Side side) {
  constexpr bool kFloat = kol::ops::Float<T>;
  return std::visit(
      [&](const auto& v) -> Limit<T> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Scalar::Complex>) {
          KOL_ASSERT(false, "complex clamp limit past its check");
          return {};
        } else if constexpr (std::is_same_v<V, Scalar::Bool>) {
          return {kol::ops::cast::convert<T>(Bool(v.value))};
        } else if constexpr (kFloat) {
          const T value = kol::ops::cast::convert<T>(v.value);
          if constexpr (std::is_same_v<V, Scalar::F64>) return {value, std::isnan(v.value)};
          return {value};
        } else if constexpr (std::is_same_v<V, Scalar::F64>) {
          if (std::isnan(v.value)) {
            return {from_in_range<T>(side == Side::Min ? static_cast<std::uint64_t>(kLowest<T>) : kHighest<T>), true};
          }
          return {saturate_float<T>(v.value, side)};
        } else {
          return {saturate<T>(v.value)};
        }
      },
      s.value);
}

bool is_complex(const std::optional<Scalar>& s) { return s && std::holds_alternative<Scalar::Complex>(s->value); }

template <class T>
struct ClampEntry {
  static PyResult<storage::ArrayStorageAny> build(std::array<storage::ArrayStorageAny, 1>&& arrays,
                                                  const ClampArgs& args) {
    if (is_complex(args.min) || is_complex(args.max)) {
      return noted(is_complex(args.min) ? "min" : "max",
                   raise(PyExc_TypeError, "clamp does not support complex limits; pass a real-valued min and max"));
    }
    kol::ops::clamp::ClampBounds<T> bounds;
    std::optional<Limit<T>> lo, hi;
    if (args.min) lo = convert_limit<T>(*args.min, Side::Min);
    if (args.max) hi = convert_limit<T>(*args.max, Side::Max);
    if (lo && hi && (lo->nan || hi->nan || !kol::ops::compare::LessEqualKernel{}(lo->value, hi->value).value())) {
      return raise(PyExc_ValueError, "min must be less than or equal to max");
    }
    if (lo) bounds.min = lo->value;
    if (hi) bounds.max = hi->value;
    return kol::ops::clamp::kClampRow[static_cast<std::size_t>(kind_of<T>)](std::move(arrays[0]), bounds);
  }
};

// What the clamp closures are built for, as a kernel: one element of a clampable type.
struct Clamps {
  template <kol::ops::clamp::Clampable T>
  void operator()(T) const;
};

}  // namespace

// Each type exactly: the result keeps the operand's type.
namespace clamp {
constinit const common::OpDescriptor<1, ClampArgs> DISPATCH_TABLE = {
    "clamp", common::kTypedEntries<1, ClampArgs, ClampEntry, common::CastRule::Exact,
                                   common::kAcceptedKinds<Clamps, 1, common::kKindOrder>>};
}  // namespace clamp

namespace {

// With no bound the operand comes back as it is (a `kol.Array` object itself); the bounds are
// taken before the dispatch, so a non-scalar bound is refused even on an unsupported dtype.
PyObject* clamp_body(std::span<PyObject* const> slots) {
  PyObject* const min_obj = none_as_null(slots[1]);
  PyObject* const max_obj = none_as_null(slots[2]);
  auto params = resolve_array_params(nullptr);
  if (!params) return nullptr;
  auto op = common::operand::Operand::from_any_with_params(slots[0], *params, false);
  if (!op) return nullptr;
  if (min_obj == nullptr && max_obj == nullptr) return std::move(*op).into_py_array();
  ClampArgs args;
  for (auto [name, obj, bound] : {std::tuple{"min", min_obj, &args.min}, std::tuple{"max", max_obj, &args.max}}) {
    if (obj == nullptr) continue;
    auto scalar = noted(name, common::operand::Scalar::from_any(obj));
    if (!scalar) return nullptr;
    bound->emplace(*scalar);
  }
  auto node = clamp::DISPATCH_TABLE.dispatch_args({std::move(*op)}, args);
  if (!node) return nullptr;
  return py::array::wrap(std::move(*node));
}

constexpr Param kParams[] = {arg("array"), arg_opt("min"), arg_opt("max")};
constexpr Param kMethodParams[] = {arg_opt("min"), arg_opt("max")};
constexpr std::uint8_t kMethodSlots[] = {1, 2};

constexpr const char* kClampDoc =
    "clamp(array, min=None, max=None)\n--\n\n"
    "Clamps each element to the range `[min, max]`.\n\n"
    "An element below `min` becomes `min`, an element above `max` becomes `max`; both tests are\n"
    "strict, so an element equal to a bound keeps its own bits (`-0.0` stays `-0.0` under\n"
    "`min=0.0`). A NaN element stays NaN, and a NaN bound alone changes nothing. With neither bound\n"
    "the input itself is returned (a kol.Array as the same object).\n\n"
    "The bounds are converted to the array's dtype once: on a float dtype to the nearest value\n"
    "(`f16` through `f32`); on an integer or bool dtype they saturate to its range (`min=-1` on a\n"
    "`u8` array changes nothing), a float `min` is rounded up and a float `max` down. When both\n"
    "are given, the converted bounds must satisfy `min <= max` (a NaN bound fails this).\n\n"
    "Supported dtypes: bool, all integer types, `f16`, `f32`, `f64`. The result has the input's\n"
    "dtype and shape.\n\n"
    "Args:\n"
    "    array: The input: a kol.Array, a NumPy array or scalar, or a Python scalar.\n"
    "    min: Optional lower bound, a real Python or NumPy scalar.\n"
    "    max: Optional upper bound, likewise.\n\n"
    "Returns:\n"
    "    A lazy [`kol.Array`][kol.Array]. No computation occurs until the result is read.\n\n"
    "Raises:\n"
    "    TypeError: a bound that is not a scalar, or a complex bound.\n"
    "    ValueError: both bounds given and `min <= max` does not hold.\n"
    "    RuntimeError: a complex or struct dtype with a bound.\n\n"
    "Examples:\n"
    "    >>> kol.clamp(np.array([-3, 0, 5, 10], dtype=np.int32), 0, 7).numpy()\n"
    "    array([0, 0, 5, 7], dtype=int32)\n"
    "    >>> kol.clamp(np.array([0, 9], dtype=np.uint8), min=-1).numpy()\n"
    "    array([0, 9], dtype=uint8)\n";

constexpr MethodForm kClampMethod = {
    {"clamp", kMethodParams},
    kMethodSlots,
    "clamp($self, min=None, max=None)\n--\n\n"
    "Clamps each element to `[min, max]`. See [`kol.clamp()`][kol.clamp].",
};

}  // namespace

constinit const MethodOpDef kClampOp = {{"clamp", kParams}, kClampDoc, clamp_body, &kClampMethod};

}  // namespace kol::py::ops::clamp
