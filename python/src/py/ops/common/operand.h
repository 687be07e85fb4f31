// Operand extraction: how every array-like argument of a Python function becomes an `Operand`.
// A `kol.Array` is shared by reference (`Operand::PyArray`); a Python bool, int, float or complex
// becomes a weak scalar; a NumPy scalar, or a 0-dim NumPy array of a plain numeric dtype, a strong
// scalar of its NumPy width (a NumPy bool stays weak); anything else is turned into a NumPy array
// (by `numpy.asarray` unless it is one already) whose memory is wrapped in place by a `Plain`
// storage (`Operand::Array`). Scalars stay values until `into_array` materialises them as constant
// storages. Extraction reads no element data, except that a NumPy array stored in non-native byte
// order is first converted to native order by NumPy (a copy): the core only reads native elements.
//
// Refusals: OverflowError "Integer value is too large to fit in 64 bits", TypeError "expected a
// scalar value" (scalar-only extraction), ValueError "Number of dimensions {} exceeds the maximum
// supported {}" and "Negative strides are not supported" (only on dims of extent >= 2: NumPy makes
// valid arrays with negative strides on dims of extent 1, whose stride never moves), the dtype
// conversion's ValueError, RuntimeError for core errors of the wrap, and whatever NumPy raises.
//
// Ownership: an operand owns what it holds (an object reference, a storage handle, a params copy).
// The NumPy array behind a `Plain` storage is kept by an owner whose last reference may drop on any
// thread, attached to the interpreter or not: a release on a detached thread is queued and the
// reference is dropped by the next thread that extracts an operand or runs the interpreter's
// pending calls (`drain_deferred_releases`). Everything else here runs attached.
#pragma once

#include <Python.h>

#include <cstdint>
#include <variant>

#include "kol/array/array.h"
#include "kol/dimension.h"
#include "kol/storage/params.h"
#include "py/util/error.h"
#include "py/util/pyref.h"

namespace kol::py::ops::common::operand {

// The precision of a weak scalar (a Python value); strong scalars carry 0..3, the width rank of the
// NumPy type they came from (8-bit integers 0 ... 64-bit 3; f16 1, f32 2, f64 3; complex64 2,
// complex128 3).
inline constexpr std::uint8_t kWeakPrecision = 0xff;

// A scalar value at the widest width of its class. The variant index is the promotion class:
// 0 bool, 1 unsigned, 2 signed, 3 float, 4 complex.
struct Scalar {
  struct Bool {
    bool value;
  };
  struct U64 {
    std::uint64_t value;
  };
  struct I64 {
    std::int64_t value;
  };
  struct F64 {
    double value;
  };
  struct Complex {
    double re;
    double im;
  };
  using Value = std::variant<Bool, U64, I64, F64, Complex>;

  Value value;

  std::uint8_t class_index() const { return static_cast<std::uint8_t>(value.index()); }

  // The value of a Python bool, int, float or complex, or of a NumPy scalar of a plain kind.
  // TypeError "expected a scalar value" for anything else (a kol.Array, a 0-dim NumPy array, a
  // structured NumPy scalar); the errors of extraction otherwise.
  static PyResult<Scalar> from_any(PyObject* obj);
};

class Operand {
 public:
  struct Scalar {
    storage::ArrayParams params;  // used if the scalar is materialised
    operand::Scalar value;
    DimDyn shape;  // empty at extraction; broadcasting sets it
    std::uint8_t precision = kWeakPrecision;
  };
  struct PyArray {
    PyRef object;  // a `kol.Array`
  };
  struct Array {
    kol::array::Array array;
  };
  using Variant = std::variant<Scalar, PyArray, Array>;

  explicit Operand(Variant v) : v_(std::move(v)) {}

  // Extracts `obj` (attached). With `scalar_only`, only Python and NumPy scalars (and, through
  // NumPy, what converts to a 0-dim array of a plain kind) are accepted. `params` are copied into
  // a scalar operand and shape the spec of a wrapped NumPy array; a `kol.Array` ignores them.
  static PyResult<Operand> from_any_with_params(PyObject* obj, const storage::ArrayParams& params,
                                                bool scalar_only);

  // The operand as an array: the storage of a `kol.Array` (shared, its cache untouched), the
  // wrapped array, or a scalar materialised as a constant storage of its element type (chosen from
  // its class and precision) reporting `shape`. A core error of the constant storage (params that
  // do not fit the shape) is a RuntimeError.
  PyResult<kol::array::Array> into_array() &&;

  // The operand as an operand of element type `target`: a `kol.Array` already of that natural
  // dtype unchanged; another array under a lazy cast node (TypeError "Unsupported cast from {} to
  // {}" for a pair without one); a scalar by converting its value with the cast rules, held as a
  // strong scalar of the target's width (a complex scalar reaches only complex kinds and bool).
  PyResult<Operand> cast(ScalarKind target) &&;

  // A `kol.Array` object (new reference): the passed-in object itself for `PyArray`, else a new
  // object with an empty cache over `into_array`. nullptr with an exception set on failure.
  PyObject* into_py_array() &&;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  bool is_scalar() const { return std::holds_alternative<Scalar>(v_); }

 private:
  Variant v_;
};

// Drops the NumPy references whose release was queued by detached threads. Attached only; cheap
// when nothing is queued. Extraction calls it; entry points that free storages may call it too.
void drain_deferred_releases();

}  // namespace kol::py::ops::common::operand
