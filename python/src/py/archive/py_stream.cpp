/*
 * Adapts Python file objects to the C++ archive streams, for reading and for writing. Reads go
 * straight to the object and are copied into the caller's span, while writes gather in one
 * bytearray that is drained when it fills and before a seek, tell or flush reaches the object.
 * When a call into Python fails during stream work, the pending exception moves into the stream's
 * KeptException and only its text travels through the core as an ordinary failure. The entry point
 * later turns that failure back into a Python exception. Seeks and tells on the writer also settle
 * its byte accounting against the object's own position.
 */
#include "py/archive/py_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "py/util/args.h"

namespace kol::py::archive {

using kol::archive::IoFailure;
using kol::archive::IoResult;
using kol::archive::IoStatus;

namespace {

// Python's isinstance(e, Exception).
bool is_exception(PyObject* e) { return PyObject_TypeCheck(e, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) != 0; }

// Raised again as it is: an interrupt, or a MemoryError, which stays one wherever memory ran out.
bool passes_unchanged(PyObject* e) { return !is_exception(e) || PyErr_GivenExceptionMatches(e, PyExc_MemoryError); }

}  // namespace

// The text describes the exception just taken even when an older one stays kept, so a later
// failure's message and the final cause can come from different exceptions.
std::string KeptException::take() {
  PyRef e = take_exception();
  if (!e) return "?";
  std::string text = render_exception(e.get());
  if (!exception_ || (is_exception(exception_.get()) && !is_exception(e.get()))) exception_ = std::move(e);
  return text;
}

std::unexpected<PyErrorSet> KeptException::raise(PyObject* type, std::string_view message) {
  if (exception_ && passes_unchanged(exception_.get())) {
    restore_exception(std::move(exception_));
    return py_error();
  }
  py::raise(type, message);
  if (exception_) {
    // The cause can only be set on the exception object, so the one just raised is taken off the
    // thread, linked and put back as pending.
    PyRef failure = take_exception();
    PyException_SetCause(failure.get(), exception_.release());  // steals the reference
    restore_exception(std::move(failure));
  }
  return py_error();
}

namespace {

template <class... Args>
[[gnu::cold, gnu::noinline]] std::unexpected<IoFailure> io_failure(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(IoFailure{fmt::format(f, std::forward<Args>(args)...)});
}

template <class... Args>
[[gnu::cold, gnu::noinline]] std::unexpected<Error> io_error(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error::io(fmt::format(f, std::forward<Args>(args)...)));
}

// The bound method is fetched once and held, so replacing the attribute on the object later does
// not affect a stream already made.
PyResult<PyRef> lookup_method(PyObject* obj, const char* name) {
  PyObject* m = PyObject_GetAttrString(obj, name);
  if (m == nullptr) {
    PyErr_Clear();
    return raise_fmt(PyExc_TypeError, "Object must have a '{}' method", name);
  }
  return PyRef::steal(m);
}

// `result` of a seek or tell as a position; None asks `tell`. The Python error is left set.
PyResult<std::uint64_t> position_of(PyObject* result, PyObject* tell) {
  // Declared outside the branch because `result` may borrow from it until the conversion at the
  // end.
  PyRef told;
  if (result == Py_None) {
    told = PyRef::steal(PyObject_CallNoArgs(tell));
    if (!told) return py_error();
    result = told.get();
  }
  return extract_int<std::uint64_t>(result);
}

// An empty return means a Python exception is pending, from making the ints or from the call
// itself.
PyRef call_seek(PyObject* seek, long long offset, int whence) {
  PyRef off = PyRef::steal(PyLong_FromLongLong(offset));
  PyRef wh = PyRef::steal(PyLong_FromLong(whence));
  if (!off || !wh) return {};
  PyObject* args[] = {off.get(), wh.get()};
  return PyRef::steal(PyObject_Vectorcall(seek, args, 2, nullptr));
}

}  // namespace

// ---- PyReader ----

PyResult<PyReader> PyReader::make(PyObject* obj) {
  PyResult<PyRef> read = lookup_method(obj, "read");
  if (!read) return py_error();
  PyResult<PyRef> seek = lookup_method(obj, "seek");
  if (!seek) return py_error();
  PyResult<PyRef> tell = lookup_method(obj, "tell");
  if (!tell) return py_error();
  return PyReader(std::move(*read), std::move(*seek), std::move(*tell));
}

Result<std::uint64_t> PyReader::tell() {
  PyRef r = PyRef::steal(PyObject_CallNoArgs(tell_.get()));
  if (!r) return py_failure();
  PyResult<std::uint64_t> pos = extract_int<std::uint64_t>(r.get());
  if (!pos) return py_failure();
  return *pos;
}

// A failed tell leaves `pos_` empty, so the next call asks again.
Result<std::uint64_t> PyReader::position() {
  if (!pos_) {
    KOL_ASSIGN_OR_RETURN(std::uint64_t p, tell());
    pos_ = p;
  }
  return *pos_;
}

Result<std::size_t> PyReader::read(std::span<std::byte> dst) {
  if (dst.empty()) return 0;
  const std::size_t n = std::min<std::size_t>(dst.size(), static_cast<std::size_t>(PY_SSIZE_T_MAX));
  PyRef arg = PyRef::steal(PyLong_FromSize_t(n));
  if (!arg) return py_failure();
  PyRef r = PyRef::steal(PyObject_CallOneArg(read_.get(), arg.get()));
  if (!r) return py_failure();
  if (r.get() == Py_None) return 0;

  std::size_t len = 0;
  if (PyBytes_Check(r.get()) || PyByteArray_Check(r.get())) {
    const bool is_bytes = PyBytes_Check(r.get());
    len = static_cast<std::size_t>(is_bytes ? PyBytes_GET_SIZE(r.get()) : PyByteArray_GET_SIZE(r.get()));
    // Checked before the copy, which would otherwise run past the end of `dst`.
    if (len > n) return io_error("read() returned {} bytes for a request of {}", len, n);
    const char* p = is_bytes ? PyBytes_AS_STRING(r.get()) : PyByteArray_AS_STRING(r.get());
    if (len > 0) std::memcpy(dst.data(), p, len);
  } else {
    // A str is itself a sequence, so it must be refused before the general path. The TypeError is
    // set first because py_failure needs a pending exception to take.
    if (PyUnicode_Check(r.get())) {
      PyErr_SetString(PyExc_TypeError, "read() returned a 'str' object; a binary file object must return bytes");
      return py_failure();
    }
    // Any other answer must be a sequence of byte values.
    PyRef seq = PyRef::steal(PySequence_Fast(r.get(), "read() must return bytes or a sequence of ints"));
    if (!seq) return py_failure();
    len = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get()));
    if (len > n) return io_error("read() returned {} bytes for a request of {}", len, n);
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    for (std::size_t i = 0; i < len; ++i) {
      PyResult<std::uint8_t> b = extract_int<std::uint8_t>(items[i]);
      if (!b) return py_failure();
      dst[i] = static_cast<std::byte>(*b);
    }
  }
  // While the position is unknown nothing is counted: the first tell() will already include these
  // bytes.
  if (pos_) *pos_ += len;
  return len;
}

// The move is relative, so the current position is needed first: from 100 to 40 the object gets
// seek(-60, 1).
Status PyReader::seek(std::uint64_t pos) {
  KOL_ASSIGN_OR_RETURN(std::uint64_t cur, position());
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (pos > kMax || cur > kMax) return io_error("seek to position {} from {} is out of range", pos, cur);
  const long long delta = static_cast<long long>(pos) - static_cast<long long>(cur);  // both <= 2^63 - 1
  PyRef r = call_seek(seek_.get(), delta, 1);
  if (!r) return py_failure();
  PyResult<std::uint64_t> got = position_of(r.get(), tell_.get());
  if (!got) return py_failure();
  // Stored before the comparison, so tracking follows where the object says it is even when the
  // seek is reported as failed.
  pos_ = *got;
  if (*got != pos) return io_error("seek() moved to position {} instead of {}", *got, pos);
  return {};
}

// ---- PyWriter ----

PyResult<PyWriter> PyWriter::make(PyObject* obj) {
  PyResult<PyRef> write = lookup_method(obj, "write");
  if (!write) return py_error();
  PyResult<PyRef> seek = lookup_method(obj, "seek");
  if (!seek) return py_error();
  PyResult<PyRef> tell = lookup_method(obj, "tell");
  if (!tell) return py_error();
  // A missing flush is allowed: the lookup error is cleared and the empty reference makes
  // raw_flush skip the call.
  PyRef flush = PyRef::steal(PyObject_GetAttrString(obj, "flush"));
  if (!flush) PyErr_Clear();
  return PyWriter(std::move(*write), std::move(*seek), std::move(*tell), std::move(flush));
}

// On entry `filled_` is below kChunkSize, so non-empty input always makes progress. With 8000
// bytes held and 500 offered, 192 are taken, the chunk is handed over and the caller still has 308
// to offer.
IoResult<std::size_t> PyWriter::raw_write(std::span<const std::byte> bytes) {
  if (!chunk_) {
    chunk_ = PyRef::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kChunkSize)));
    if (!chunk_) return py_failure();
  }
  const std::size_t k = std::min(bytes.size(), kChunkSize - filled_);
  std::memcpy(PyByteArray_AS_STRING(chunk_.get()) + filled_, bytes.data(), k);
  filled_ += k;
  if (filled_ == kChunkSize) {
    if (IoStatus s = hand_over(); !s) return std::unexpected(std::move(s).error());
  }
  return k;
}

IoStatus PyWriter::hand_over() {
  // Emptied up front, so after a failure the rest of the chunk is dropped, not sent again by the
  // next seek, tell or flush.
  const std::size_t n = std::exchange(filled_, 0);
  if (n == 0) return {};
  IoStatus status;
  bool abandon = false;
  {
    // These views refer to the bytearray, so they must be gone when this block ends, before the
    // reference count is tested.
    PyRef full = PyRef::steal(PyMemoryView_FromObject(chunk_.get()));
    PyRef ro = full ? PyRef::steal(PyObject_CallMethod(full.get(), "toreadonly", nullptr)) : PyRef();
    if (!ro) return py_failure();
    std::size_t off = 0;
    // Each pass offers what is left: if write() takes 5000 of 8192 bytes, the next slice is [5000,
    // 8192).
    while (off < n) {
      PyRef view = PyRef::steal(PySequence_GetSlice(ro.get(), static_cast<Py_ssize_t>(off), static_cast<Py_ssize_t>(n)));
      if (!view) {
        status = py_failure();
        break;
      }
      PyRef result = PyRef::steal(PyObject_CallOneArg(write_.get(), view.get()));
      if (!result) {
        status = py_failure();  // the view is dropped as it is; its holders, if any, keep the chunk
        break;
      }
      // Releasing also makes a view the callee kept unusable, so it cannot read the chunk after it
      // is refilled.
      PyRef released = PyRef::steal(PyObject_CallMethod(view.get(), "release", nullptr));
      if (!released) {
        // write() kept an export of the view: the chunk is theirs now.
        abandon = true;
        status = py_failure();
        break;
      }
      std::size_t count = n - off;
      // None counts as the whole view written.
      if (result.get() != Py_None) {
        PyResult<std::uint64_t> c = extract_int<std::uint64_t>(result.get());
        if (!c) {
          status = py_failure();
          break;
        }
        // Compared at full 64-bit width before the cast, which keeps `off` from passing `n`.
        if (*c > n - off) {
          status = io_failure("write() reported {} bytes written for a buffer of {}", *c, n - off);
          break;
        }
        count = static_cast<std::size_t>(*c);
      }
      // Zero progress would offer the same slice forever.
      if (count == 0) {
        status = io_failure("failed to write whole buffer");
        break;
      }
      off += count;
      // Only accepted bytes are counted, so the position check stays right after a partial
      // failure.
      written_since_ += count;
    }
  }
  // Reused only when nothing but this writer refers to it: a view or object kept by the callee
  // would otherwise see later chunks.
  if (abandon || Py_REFCNT(chunk_.get()) != 1) chunk_ = PyRef();
  return status;
}

IoResult<std::uint64_t> PyWriter::tell() {
  PyRef r = PyRef::steal(PyObject_CallNoArgs(tell_.get()));
  if (!r) return py_failure();
  PyResult<std::uint64_t> pos = extract_int<std::uint64_t>(r.get());
  if (!pos) return py_failure();
  return *pos;
}

IoResult<std::uint64_t> PyWriter::tell_checked() {
  IoResult<std::uint64_t> told = tell();
  if (!told) return told;
  const std::uint64_t pos = *told;
  // The first tell has no baseline and only sets one. Otherwise, after a seek to 0 and 16 bytes
  // written, position 16 passes and 516 fails. A position below the baseline wraps to a huge
  // unsigned difference, which fails too.
  if (known_pos_ && pos - *known_pos_ != written_since_) {
    const std::uint64_t from = *known_pos_, n = written_since_;
    known_pos_.reset();
    return io_failure(
        "the file object is at position {} after {} bytes were written at position {}: its writes do not land "
        "where it was told to write (is it opened for appending?)",
        pos, n, from);
  }
  known_pos_ = pos;
  written_since_ = 0;
  return pos;
}

// Draining first makes the answer include bytes still held in the chunk.
IoResult<std::uint64_t> PyWriter::raw_tell() {
  if (IoStatus s = hand_over(); !s) return std::unexpected(std::move(s).error());
  return tell_checked();
}

IoResult<std::uint64_t> PyWriter::raw_seek(std::uint64_t position) {
  if (IoStatus s = hand_over(); !s) return std::unexpected(std::move(s).error());
  // Must run before the seek, which replaces the baseline and would hide misplaced writes. With
  // nothing written since, the extra tell() is saved.
  if (known_pos_ && written_since_ > 0) {
    if (IoResult<std::uint64_t> at = tell_checked(); !at) return at;
  }
  if (position > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
    return io_failure("seek to position {} is out of range", position);
  PyRef r = call_seek(seek_.get(), static_cast<long long>(position), 0);
  if (!r) return py_failure();
  PyResult<std::uint64_t> got = position_of(r.get(), tell_.get());
  if (!got) return py_failure();
  known_pos_ = *got;
  written_since_ = 0;
  if (*got != position) return io_failure("seek() moved to position {} instead of {}", *got, position);
  return *got;
}

// Unlike a seek or tell, this leaves the position unchecked, and the result of flush() is ignored
// unless it raises.
IoStatus PyWriter::raw_flush() {
  if (IoStatus s = hand_over(); !s) return s;
  if (flush_) {
    PyRef r = PyRef::steal(PyObject_CallNoArgs(flush_.get()));
    if (!r) return py_failure();
  }
  return {};
}

}  // namespace kol::py::archive
