// The instances of `kol.Array`: the cache services and `wrap`. The class itself (type object,
// slots, properties, methods) is made with its tables, in py/array_class.cpp.
#include "py/array/array.h"

#include <exception>
#include <new>
#include <utility>

#include "py/util/dtype.h"
#include "py/util/pyref.h"

namespace kol::py::array {
namespace {

// Holds the cache lock; a C++ exception that unwinds through it poisons the cache for good.
class CacheLock {
 public:
  explicit CacheLock(const Array::Cache& c) : c_(c), lock_(c.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~CacheLock() {
    if (std::uncaught_exceptions() > exceptions_) c_.poisoned = true;
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  const Array::Cache& c_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

constexpr const char* kCacheLockMessage = "Failed to acquire cache lock";

}  // namespace

// ---- cache services ----

PyObject* Array::numpy_dtype() const {
  bool poisoned;
  {
    CacheLock lock(cache);
    poisoned = cache.poisoned;
    if (!poisoned && cache.slots.numpy_dtype != nullptr) {
      Py_INCREF(cache.slots.numpy_dtype);
      return cache.slots.numpy_dtype;
    }
  }
  if (poisoned) {
    PyErr_SetString(PyExc_RuntimeError, kCacheLockMessage);
    return nullptr;
  }
  // Built without the lock (it calls into NumPy); the first object stored wins.
  PyRef built = PyRef::steal(dtype_to_numpy(storage.dtype()));
  if (!built) return nullptr;
  PyObject* result = nullptr;
  {
    CacheLock lock(cache);
    if (!cache.poisoned) {
      if (cache.slots.numpy_dtype == nullptr) cache.slots.numpy_dtype = built.release();
      result = cache.slots.numpy_dtype;
      Py_INCREF(result);
    }
  }
  if (result == nullptr) PyErr_SetString(PyExc_RuntimeError, kCacheLockMessage);
  return result;  // `built`, when it lost the race, is dropped here, outside the lock
}

Result<ContextGuard> Array::read_ctx() const {
  std::unique_ptr<ReadContext> ctx;
  {
    CacheLock lock(cache);
    if (cache.poisoned) return make_error(ErrorKind::InvalidArgument, kCacheLockMessage);
    ctx = std::move(cache.slots.read_ctx);
  }
  // A new context is made outside the lock; std::bad_alloc propagates to the caller.
  if (!ctx) ctx = std::make_unique<ReadContext>();
  return ContextGuard(this, std::move(ctx));
}

int Array::cached_context_count() const {
  CacheLock lock(cache);
  return cache.slots.read_ctx ? 1 : 0;
}

std::size_t Array::cached_pooled_bytes() const {
  CacheLock lock(cache);
  return cache.slots.read_ctx ? cache.slots.read_ctx->pool().free_bytes() : 0;
}

ContextGuard::ContextGuard(ContextGuard&& o) noexcept : owner_(o.owner_), ctx_(std::move(o.ctx_)) {}

ContextGuard::~ContextGuard() {
  if (!ctx_) return;
  std::unique_ptr<ReadContext> freed;
  {
    CacheLock lock(owner_->cache);
    if (owner_->cache.poisoned) {
      freed = std::move(ctx_);
    } else {
      freed = std::exchange(owner_->cache.slots.read_ctx, std::move(ctx_));
    }
  }
  // `freed` (an older context, or ours when poisoned) is destroyed here, outside the lock.
}

// ---- instances ----

PyObject* wrap(kol::array::Array value, PyObject* numpy_dtype) {
  PyTypeObject* tp = array_type();
  if (tp == nullptr) return nullptr;
  // Zeroed, tracked by the collector (whose traversal reads nothing of the fields) and holding a
  // reference to the type.
  PyObject* obj = PyType_GenericAlloc(tp, 0);
  if (obj == nullptr) return nullptr;
  Array* a = as_array(obj);
  new (&a->storage) kol::array::Array(std::move(value));
  new (&a->cache) Array::Cache();
  if (numpy_dtype != nullptr) {
    Py_INCREF(numpy_dtype);
    a->cache.slots.numpy_dtype = numpy_dtype;
  }
  return obj;
}

}  // namespace kol::py::array
