#include "py/ops/common/operand.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "kol/element_type.h"
#include "kol/numeric.h"
#include "kol/storage/any.h"
#include "kol/storage/plain.h"
#include "kol/storage/scalar.h"
#include "kol/util/assert.h"
#include "py/array/array.h"
#include "py/util/dtype.h"
#include "py/util/numpy.h"
#include "kol/ops/cast/convert.h"
#include "py/ops/common/cast.h"

namespace kol::py::ops::common::operand {
namespace {

using storage::ArrayParams;

constexpr const char* kExpectedScalar = "expected a scalar value";

// True when the calling thread holds an attached thread state. Before 3.13 the "current" thread
// state may be the lock holder's whatever thread asks (3.11 keeps it in a process-wide slot), so
// it must also be this thread's own state; any doubt answers false, which only defers a release.
bool thread_is_attached() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder != nullptr && holder == PyGILState_GetThisThreadState();
#endif
}

// ---- the owner of wrapped NumPy memory ----

// Holds one reference to a NumPy array for a Plain storage. A release on an attached thread drops
// the reference at once; a detached one pushes the owner onto a lock-free list (the owner is its
// own node, so queueing allocates nothing and cannot fail) and asks the interpreter to drain the
// list from its pending calls; any later extraction drains it too.
class NumpyOwner final : public storage::PlainOwner {
 public:
  explicit NumpyOwner(PyObject* array) : array_(array) {}
  void release() noexcept override;

  static void drain() noexcept;

 private:
  ~NumpyOwner() = default;
  void dispose() noexcept {
    Py_DECREF(array_);
    delete this;
  }

  PyObject* array_;
  NumpyOwner* next_ = nullptr;

  static std::atomic<NumpyOwner*> deferred_;
};

std::atomic<NumpyOwner*> NumpyOwner::deferred_{nullptr};

int drain_pending_call(void*) {
  NumpyOwner::drain();
  return 0;
}

void NumpyOwner::release() noexcept {
  if (thread_is_attached()) {
    dispose();
    drain();
    return;
  }
  NumpyOwner* head = deferred_.load(std::memory_order_relaxed);
  do {
    next_ = head;
  } while (!deferred_.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
  // Only the push onto an empty list schedules a drain. After finalisation nothing is scheduled
  // and the reference is abandoned with the interpreter.
  if (head == nullptr && Py_IsInitialized()) (void)Py_AddPendingCall(drain_pending_call, nullptr);
}

void NumpyOwner::drain() noexcept {
  if (deferred_.load(std::memory_order_relaxed) == nullptr) [[likely]] return;
  NumpyOwner* node = deferred_.exchange(nullptr, std::memory_order_acquire);
  while (node != nullptr) {
    NumpyOwner* next = node->next_;
    node->dispose();
    node = next;
  }
}

// ---- NumPy lookups ----

// `numpy.asarray`, looked up once and kept for the life of the process. Racing first callers each
// look it up; the first to publish wins and the others drop theirs. (NumPy's scalar base type
// `generic` is reached through the C API table as PyGenericArrType_Type.)
std::atomic<PyObject*> g_asarray{nullptr};

PyObject* numpy_asarray() {
  PyObject* fn = g_asarray.load(std::memory_order_acquire);
  if (fn != nullptr) [[likely]] return fn;
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  PyRef found = PyRef::steal(PyObject_GetAttrString(numpy.get(), "asarray"));
  if (!found) return nullptr;
  PyObject* expected = nullptr;
  if (g_asarray.compare_exchange_strong(expected, found.get(), std::memory_order_acq_rel)) return found.release();
  return expected;
}

// ---- scalars ----

Operand weak(Scalar::Value v, const ArrayParams& params) {
  return Operand(Operand::Scalar{params, Scalar{v}, DimDyn(), kWeakPrecision});
}

// The width rank of each kind: log2 of its (component) byte width; bool 0.
constexpr auto kWidthRank = make_kind_table([]<class T>(Ty<T>) -> std::uint8_t {
  return static_cast<std::uint8_t>(std::countr_zero(kol::ops::cast::kIsComplex<T> ? sizeof(T) / 2 : sizeof(T)));
});

std::uint8_t width_rank(ScalarKind kind) { return kWidthRank[static_cast<std::size_t>(kind)]; }

// The precision of a scalar read from an element of a plain kind: its width rank, weak for bool.
std::uint8_t scalar_precision(ScalarKind kind) { return kind == ScalarKind::Bool ? kWeakPrecision : width_rank(kind); }

// A strong scalar (weak for bool) of a plain `kind` from the native bytes of one element.
Operand scalar_from_bytes(ScalarKind kind, const std::byte* bytes, const ArrayParams& params) {
  auto load = [bytes]<class T>(Ty<T>) {
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
  };
  Scalar::Value value = visit(kind, [&]<class T>(Ty<T> ty) -> Scalar::Value {
    const T v = load(ty);
    if constexpr (std::is_same_v<T, kol::Bool>) {
      return Scalar::Bool{v.byte != 0};
    } else if constexpr (std::is_same_v<T, f16>) {
      return Scalar::F64{static_cast<double>(v.to_f32())};
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      return Scalar::F64{static_cast<double>(v)};
    } else if constexpr (kol::ops::cast::kIsComplex<T>) {
      return Scalar::Complex{static_cast<double>(v.re), static_cast<double>(v.im)};
    } else if constexpr (std::is_signed_v<T>) {
      return Scalar::I64{static_cast<std::int64_t>(v)};
    } else {
      return Scalar::U64{static_cast<std::uint64_t>(v)};
    }
  });
  return Operand(Operand::Scalar{params, Scalar{value}, DimDyn(), scalar_precision(kind)});
}

// A strong scalar (weak for bool) from the Python value that `item()` of a 0-dim array of the
// plain `kind` returned.
PyResult<Operand> scalar_from_item(ScalarKind kind, PyObject* item, const ArrayParams& params) {
  auto strong = [&](Scalar::Value v) {
    return Operand(Operand::Scalar{params, Scalar{v}, DimDyn(), scalar_precision(kind)});
  };
  return visit(kind, [&]<class T>(Ty<T>) -> PyResult<Operand> {
    if constexpr (std::is_same_v<T, kol::Bool>) {
      const int truth = PyObject_IsTrue(item);
      if (truth < 0) return py_error();
      return strong(Scalar::Bool{truth != 0});
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      const long long v = PyLong_AsLongLong(item);
      if (v == -1 && PyErr_Occurred()) return py_error();
      return strong(Scalar::I64{v});
    } else if constexpr (std::is_integral_v<T>) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(item);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
      return strong(Scalar::U64{v});
    } else if constexpr (kol::ops::cast::kIsComplex<T>) {
      double parts[2];
      const char* names[2] = {"real", "imag"};
      for (int i = 0; i < 2; ++i) {
        PyRef part = PyRef::steal(PyObject_GetAttrString(item, names[i]));
        if (!part) return py_error();
        parts[i] = PyFloat_AsDouble(part.get());
        if (parts[i] == -1.0 && PyErr_Occurred()) return py_error();
        if constexpr (std::is_same_v<T, Complex<float>>) parts[i] = static_cast<double>(static_cast<float>(parts[i]));
      }
      return strong(Scalar::Complex{parts[0], parts[1]});
    } else {
      double v = PyFloat_AsDouble(item);
      if (v == -1.0 && PyErr_Occurred()) return py_error();
      if constexpr (!std::is_same_v<T, double>) v = static_cast<double>(static_cast<float>(v));
      return strong(Scalar::F64{v});
    }
  });
}

// The Python int `obj` as a weak signed, else unsigned, 64-bit scalar.
PyResult<Operand> weak_int(PyObject* obj, const ArrayParams& params) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return py_error();
  if (overflow == 0) return weak(Scalar::I64{v}, params);
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return weak(Scalar::U64{u}, params);
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return py_error();
    PyErr_Clear();
  }
  return raise(PyExc_OverflowError, "Integer value is too large to fit in 64 bits");
}

// ---- NumPy arrays ----

// Wraps a NumPy array (attached; `array` is a new reference the operand takes over).
PyResult<Operand> wrap_numpy(PyRef array, Dtype dtype, const ArrayParams& params) {
  auto* arr = reinterpret_cast<PyArrayObject*>(array.get());
  const int ndim = PyArray_NDIM(arr);
  if (ndim > static_cast<int>(NDIM_MAX)) {
    return raise_fmt(PyExc_ValueError, "Number of dimensions {} exceeds the maximum supported {}", ndim, NDIM_MAX);
  }
  for (int d = 0; d < ndim; ++d) {
    if (PyArray_STRIDES(arr)[d] < 0 && PyArray_DIMS(arr)[d] >= 2) {
      return raise(PyExc_ValueError, "Negative strides are not supported");
    }
  }
  if (has_non_native_byte_order(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)))) {
    // The core reads native elements only: NumPy converts the data (a copy, positive strides).
    PyObject* native = native_byte_order(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
    if (native == nullptr) return py_error();
    PyRef converted = PyRef::steal(PyArray_FromArray(arr, reinterpret_cast<PyArray_Descr*>(native), 0));
    if (!converted) return py_error();
    array = std::move(converted);
    arr = reinterpret_cast<PyArrayObject*>(array.get());
  }

  std::array<std::uint64_t, NDIM_MAX> shape{};
  std::array<std::ptrdiff_t, NDIM_MAX> strides{};
  for (int d = 0; d < ndim; ++d) {
    shape[d] = static_cast<std::uint64_t>(PyArray_DIMS(arr)[d]);
    // A dim of extent 0 or 1 never moves along its stride, whatever its sign.
    strides[d] = shape[d] < 2 ? 0 : static_cast<std::ptrdiff_t>(PyArray_STRIDES(arr)[d]);
  }
  const auto* data = static_cast<const std::byte*>(PyArray_DATA(arr));

  auto* owner = new NumpyOwner(array.get());
  (void)array.release();
  storage::PlainOwnerRef owner_ref = storage::PlainOwnerRef::adopt(owner);
  auto plain = storage::Plain::make(std::move(owner_ref), data, std::span(shape.data(), ndim),
                                    std::span(strides.data(), ndim), std::move(dtype), params);
  if (!plain) return raise_error(plain.error());
  return Operand(Operand::Array{kol::array::Array(storage::ArrayStorageAny::make(std::move(*plain)))});
}

// A NumPy scalar (an instance of `numpy.generic`) of a plain kind: its value read straight from
// the scalar, without the 0-dim array that `asarray` would make (same outcome). Empty for every
// other NumPy scalar, which goes the array way.
PyResult<std::optional<Operand>> from_numpy_scalar(PyObject* obj, const ArrayParams& params) {
  PyRef descr = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromScalar(obj)));
  if (!descr) return py_error();
  auto dtype = dtype_from_numpy(descr.get());
  if (!dtype) return py_error();
  if (!dtype->is_plain_scalar() || has_non_native_byte_order(descr.get())) return std::optional<Operand>();
  alignas(16) std::byte value[16];
  PyArray_ScalarAsCtype(obj, value);
  return std::optional<Operand>(scalar_from_bytes(dtype->scalar_kind(), value, params));
}

PyResult<Operand> extract(PyObject* obj, const ArrayParams& params, bool scalar_only) {
  if (!scalar_only && py::array::is_array(obj)) return Operand(Operand::PyArray{PyRef::borrow(obj)});
  // Exact built-in scalars are never NumPy scalars: they skip the isinstance test (same outcome).
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyBool_Type) return weak(Scalar::Bool{obj == Py_True}, params);
  if (type == &PyLong_Type) return weak_int(obj, params);
  if (type == &PyFloat_Type) return weak(Scalar::F64{PyFloat_AS_DOUBLE(obj)}, params);
  if (type == &PyComplex_Type) {
    const Py_complex c = PyComplex_AsCComplex(obj);
    return weak(Scalar::Complex{c.real, c.imag}, params);
  }
  if (!ensure_numpy()) return py_error();
  PyObject* asarray = numpy_asarray();
  if (asarray == nullptr) return py_error();

  // An exact ndarray is no NumPy scalar either.
  const int is_numpy_scalar =
      PyArray_CheckExact(obj) ? 0 : PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(&PyGenericArrType_Type));
  if (is_numpy_scalar < 0) return py_error();
  if (is_numpy_scalar) {
    auto op = from_numpy_scalar(obj, params);
    if (!op) return py_error();
    if (*op) return std::move(**op);
  } else {
    if (Py_IS_TYPE(obj, &PyBool_Type)) return weak(Scalar::Bool{obj == Py_True}, params);
    if (PyLong_Check(obj)) return weak_int(obj, params);
    if (PyFloat_Check(obj)) {
      const double v = PyFloat_AsDouble(obj);
      if (v == -1.0 && PyErr_Occurred()) return py_error();
      return weak(Scalar::F64{v}, params);
    }
    if (PyComplex_Check(obj)) {
      const Py_complex c = PyComplex_AsCComplex(obj);
      if (c.real == -1.0 && PyErr_Occurred()) return py_error();
      return weak(Scalar::Complex{c.real, c.imag}, params);
    }
    if (scalar_only) return raise(PyExc_TypeError, kExpectedScalar);
  }

  PyRef array;
  if (PyArray_Check(obj)) {
    array = PyRef::borrow(obj);
  } else {
    array = PyRef::steal(PyObject_CallOneArg(asarray, obj));
    if (!array) return py_error();
    if (!PyArray_Check(array.get())) {
      return raise_fmt(PyExc_TypeError, "numpy.asarray returned a '{}' object, not a NumPy array",
                       Py_TYPE(array.get())->tp_name);
    }
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(array.get());
  auto dtype = dtype_from_numpy(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
  if (!dtype) return py_error();
  if (PyArray_NDIM(arr) == 0 && dtype->is_plain_scalar()) {
    PyRef item = PyRef::steal(PyObject_CallMethod(array.get(), "item", nullptr));
    if (!item) return py_error();
    return scalar_from_item(dtype->scalar_kind(), item.get(), params);
  }
  return wrap_numpy(std::move(array), std::move(*dtype), params);
}

// ---- materialisation ----

template <ElementType T>
PyResult<kol::array::Array> constant(T value, const DimDyn& shape, ArrayParams params) {
  auto s = storage::Scalar<T>::make(value, shape.extents(), std::move(params));
  if (!s) return raise_error(s.error());
  return kol::array::Array(storage::ArrayStorageAny::make(std::move(*s)));
}

[[noreturn]] void bad_precision(std::size_t cls, std::uint8_t precision) {
  internal_failure_fmt("scalar of class {} with precision {}", cls, precision);
}

// The element type a scalar of promotion class `cls` and `precision` stands for (weak: the widest
// of its class).
ScalarKind scalar_element_kind(std::size_t cls, std::uint8_t p) {
  const std::uint8_t w = p == kWeakPrecision ? 3 : p;
  constexpr ScalarKind kUnsigned[] = {ScalarKind::U8, ScalarKind::U16, ScalarKind::U32, ScalarKind::U64};
  constexpr ScalarKind kSigned[] = {ScalarKind::I8, ScalarKind::I16, ScalarKind::I32, ScalarKind::I64};
  switch (cls) {
    case 0:
      if (p == 0 || p == kWeakPrecision) return ScalarKind::Bool;
      break;
    case 1:
      if (w <= 3) return kUnsigned[w];
      break;
    case 2:
      if (w <= 3) return kSigned[w];
      break;
    case 3:
      if (w >= 1 && w <= 3) return w == 1 ? ScalarKind::F16 : w == 2 ? ScalarKind::F32 : ScalarKind::F64;
      break;
    case 4:
      if (w == 2 || w == 3) return w == 2 ? ScalarKind::ComplexF32 : ScalarKind::ComplexF64;
      break;
  }
  bad_precision(cls, p);
}

// Calls f with the scalar's value as the widest element type of its class.
template <class F>
decltype(auto) visit_value(const Scalar::Value& value, F&& f) {
  return std::visit(
      [&](const auto& v) -> decltype(auto) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Scalar::Bool>) return f(kol::Bool(v.value));
        else if constexpr (std::is_same_v<V, Scalar::Complex>) return f(Complex<double>{v.re, v.im});
        else return f(v.value);
      },
      value);
}

// An element value held at the widest width of its class.
template <ElementType T>
Scalar::Value hold(T v) {
  if constexpr (std::is_same_v<T, kol::Bool>) return Scalar::Bool{v.value()};
  else if constexpr (std::is_same_v<T, f16>) return Scalar::F64{static_cast<double>(v.to_f32())};
  else if constexpr (std::is_floating_point_v<T>) return Scalar::F64{static_cast<double>(v)};
  else if constexpr (kol::ops::cast::kIsComplex<T>) return Scalar::Complex{static_cast<double>(v.re), static_cast<double>(v.im)};
  else if constexpr (std::is_signed_v<T>) return Scalar::I64{static_cast<std::int64_t>(v)};
  else return Scalar::U64{static_cast<std::uint64_t>(v)};
}

// A scalar as a constant storage of its element type. Its value fits that type: extraction and
// casts only make such scalars (an integer that does not fit is a broken invariant, never wrapped).
PyResult<kol::array::Array> materialize(Operand::Scalar&& s) {
  const ScalarKind kind = scalar_element_kind(s.value.class_index(), s.precision);
  return visit(kind, [&](auto ty) {
    using T = typename decltype(ty)::type;
    return visit_value(s.value.value, [&](auto x) -> PyResult<kol::array::Array> {
      using X = decltype(x);
      if constexpr (!kol::ops::cast::kCastSupported<X, T>) {
        bad_precision(s.value.class_index(), s.precision);
      } else {
        const T v = kol::ops::cast::convert<T>(x);
        if constexpr (std::is_integral_v<T> && std::is_integral_v<X>) {
          KOL_ASSERT(static_cast<X>(v) == x, "scalar {} does not fit {}", x, Ty<T>::dtype());
        }
        return constant(v, s.shape, std::move(s.params));
      }
    });
  });
}

}  // namespace

PyResult<Operand> Operand::from_any_with_params(PyObject* obj, const ArrayParams& params, bool scalar_only) {
  NumpyOwner::drain();
  return extract(obj, params, scalar_only);
}

PyResult<Scalar> Scalar::from_any(PyObject* obj) {
  auto op = Operand::from_any_with_params(obj, ArrayParams{}, true);
  if (!op) return py_error();
  auto* s = std::get_if<Operand::Scalar>(&op->variant());
  if (s == nullptr) return raise(PyExc_TypeError, kExpectedScalar);
  return s->value;
}

PyResult<kol::array::Array> Operand::into_array() && {
  if (auto* a = std::get_if<Array>(&v_)) return std::move(a->array);
  if (auto* p = std::get_if<PyArray>(&v_)) {
    kol::array::Array value = py::array::storage_of(p->object.get());
    p->object = PyRef();
    return value;
  }
  return materialize(std::move(std::get<Scalar>(v_)));
}

PyResult<Operand> Operand::cast(ScalarKind target) && {
  if (auto* p = std::get_if<PyArray>(&v_)) {
    if (py::array::storage_of(p->object.get()).dtype().is_natural(target)) return std::move(*this);
  }
  if (auto* s = std::get_if<Scalar>(&v_)) {
    return visit(target, [&](auto ty) {
      using T = typename decltype(ty)::type;
      return visit_value(s->value.value, [&](auto x) -> PyResult<Operand> {
        using X = decltype(x);
        if constexpr (!kol::ops::cast::kCastSupported<X, T>) {
          return raise_fmt(PyExc_TypeError, "Unsupported cast from {} to {}", Ty<X>::dtype(), Ty<T>::dtype());
        } else {
          s->value.value = hold(kol::ops::cast::convert<T>(x));
          s->precision = width_rank(target);
          return std::move(*this);
        }
      });
    });
  }
  auto array = std::move(*this).into_array();
  if (!array) return py_error();
  auto cast = common::cast_impl(array->storage(), Dtype::new_scalar(target));
  if (!cast) return py_error();
  return Operand(Array{kol::array::Array(std::move(*cast))});
}

PyObject* Operand::into_py_array() && {
  if (auto* p = std::get_if<PyArray>(&v_)) return p->object.release();
  auto value = std::move(*this).into_array();
  if (!value) return nullptr;
  return py::array::wrap(std::move(*value));
}

void drain_deferred_releases() { NumpyOwner::drain(); }

}  // namespace kol::py::ops::common::operand
