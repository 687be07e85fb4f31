// The Python class `kol.Array`: a Python object that owns one shared handle to an immutable
// storage (`kol::array::Array`) and a small cache behind a mutex: the NumPy dtype object that
// describes the storage's dtype (filled once, never replaced) and at most one `ReadContext`,
// lent to one reader at a time through `ContextGuard` and handed back when the guard drops.
//
// Contracts. Instances are made only by `wrap` (the class cannot be called from Python). The
// storage is never replaced and may be read from any thread; only the cache is mutable, and only
// under its lock, which is held for slot accesses alone: no Python call and no read ever runs
// under it. `numpy_dtype` must be called attached to the interpreter; `read_ctx` and dropping a
// guard may run detached. The type object is process-wide, made once on first need from the
// class's tables (`array_type` and `is_array` are defined with them, in py/array_class.cpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "kol/array/array.h"
#include "kol/codec/read_context.h"
#include "kol/error.h"

namespace kol::py::array {

struct Array;

// A read context lent by `Array::read_ctx` for one read. The caller keeps the array object alive
// for the guard's lifetime; dropping the guard returns the context to the array's cache (or frees
// it when the cache already holds one, or when the cache lock is poisoned).
class ContextGuard {
 public:
  ContextGuard(ContextGuard&& o) noexcept;
  ContextGuard& operator=(ContextGuard&&) = delete;
  ContextGuard(const ContextGuard&) = delete;
  ~ContextGuard();

  ReadContext& ctx() { return *ctx_; }

 private:
  friend struct Array;
  ContextGuard(const Array* owner, std::unique_ptr<ReadContext> ctx) : owner_(owner), ctx_(std::move(ctx)) {}

  const Array* owner_;
  std::unique_ptr<ReadContext> ctx_;
};

// The mutable part of an instance.
struct ArrayCache {
  PyObject* numpy_dtype = nullptr;  // strong reference once filled
  std::unique_ptr<ReadContext> read_ctx;
};

// The instance layout of `kol.Array`: the object header, then the two fields.
struct Array {
  PyObject ob_base;
  kol::array::Array storage;
  // A mutex with a poison flag: set when a failure unwinds while the lock is held, and sticky.
  struct Cache {
    mutable std::mutex mutex;
    mutable bool poisoned = false;
    mutable ArrayCache slots;
  } cache;

  // The cached NumPy dtype object as a new reference (built on first use), or nullptr with a
  // Python exception set (RuntimeError "Failed to acquire cache lock", or the conversion's error,
  // in which case a later call tries again). Attached only.
  PyObject* numpy_dtype() const;

  // A context for one read: the cached one, or a new one when the slot is empty. Fails with the
  // core error "Failed to acquire cache lock" (a RuntimeError once converted) when the lock is
  // poisoned; std::bad_alloc when a new context cannot be made. May run detached.
  Result<ContextGuard> read_ctx() const;

  // Number of contexts the cache holds (0 or 1); for tests and diagnostics.
  int cached_context_count() const;
  // The free bytes of the cached context's pool (0 without one); for tests and diagnostics.
  std::size_t cached_pooled_bytes() const;
};

// The type object of `kol.Array` (borrowed; lives for the process), made on first call; nullptr
// with a Python exception set when making it fails. Safe to call concurrently.
PyTypeObject* array_type();

// True when `o` is a `kol.Array` (the class has no subclasses).
bool is_array(PyObject* o);

// Unchecked views of an object known to be a `kol.Array`.
inline Array* as_array(PyObject* o) { return reinterpret_cast<Array*>(o); }
inline const kol::array::Array& storage_of(PyObject* o) { return as_array(o)->storage; }

// A new `kol.Array` holding `value` with an empty cache, or with its dtype slot filled with
// `numpy_dtype` (borrowed; the instance takes its own reference) when that is not null. The
// caller guarantees that `numpy_dtype` describes the value's dtype. nullptr with a Python
// exception set on failure (the type cannot be made, no memory).
PyObject* wrap(kol::array::Array value, PyObject* numpy_dtype = nullptr);

}  // namespace kol::py::array
