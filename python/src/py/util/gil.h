// DetachGuard: detaches the calling thread from the interpreter for long work (decoding, compaction,
// file I/O) and re-attaches it when the guard goes out of scope, also during unwinding. While
// detached, the thread must not touch any Python object, reference count or PyRef, and must not
// raise a Python exception: collect core `Error`s and convert them after re-attaching.
// `detached(f)` runs `f` under such a guard and returns its result.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

namespace kol::py {

class DetachGuard {
 public:
  // Precondition: the calling thread is attached.
  DetachGuard() : state_(PyEval_SaveThread()) {}
  ~DetachGuard() { PyEval_RestoreThread(state_); }
  DetachGuard(const DetachGuard&) = delete;
  DetachGuard& operator=(const DetachGuard&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
auto detached(F&& f) -> std::invoke_result_t<F&> {
  DetachGuard guard;
  return f();
}

}  // namespace kol::py
