// The archive streams over Python file objects: `PyReader` (a source for the archive reader, over
// the object's read, seek and tell) and `PyWriter` (a sink for the archive writer, over write,
// seek, tell and an optional flush). Every exception the object raises becomes an input/output
// failure whose text is the exception rendered as "{type name}: {text}"; so do answers that break
// the file protocol (more bytes than asked for, a byte count beyond the buffer, a position that is
// not an unsigned 64-bit int, a seek that lands elsewhere than asked). The stream keeps the
// exception itself, and the entry point raises the failure through `raise_failure`: an exception
// that is not an Exception (KeyboardInterrupt, SystemExit) or is a MemoryError passes unchanged,
// any other becomes the failure's __cause__.
//
// Contracts. Both hold strong references to the bound methods and to the kept exception, and must
// be used, moved and dropped attached to the interpreter, by one thread. `PyWriter` copies
// everything it is given into 8192-byte chunks of its own and hands each full chunk (and the rest
// at a seek, tell or flush) to `write` as a read-only memoryview, which it releases after the call. A chunk whose view cannot
// be released (the callee kept an export of it) or that is referenced elsewhere is abandoned to
// its holders and replaced, so no Python object ever sees its bytes change or freed; the failed
// release is reported as an input/output failure. Positions are checked around every seek: a sink
// whose writes do not land where it was told to write (a file opened for appending) is refused
// instead of producing a corrupt archive.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kol/archive/read_stream.h"
#include "kol/archive/write_stream.h"
#include "kol/error.h"
#include "py/util/error.h"
#include "py/util/pyref.h"

namespace kol::py::archive {

// The exception that a stream's object raised, kept from the failing call until the entry point
// raises the error that the failure became.
class KeptException {
 public:
  // Takes the pending exception off the thread (precondition: one is set) and returns its text,
  // "{type name}: {text}". The first one is kept, unless a later one is not an Exception and the
  // kept one is: an interrupt is never dropped for an ordinary failure.
  [[gnu::cold]] std::string take();
  // Raises the failure of the work done through the stream: the kept exception unchanged when it
  // is not an Exception or is a MemoryError; otherwise `type` with `message`, whose __cause__ is
  // the kept exception when there is one. Returns the failure marker.
  [[gnu::cold]] std::unexpected<PyErrorSet> raise(PyObject* type, std::string_view message);

 private:
  PyRef exception_;
};

class PyReader final : public kol::archive::ReadStream {
 public:
  // The object's "read", "seek" and "tell" (looked up in that order): TypeError "Object must have a
  // '{name}' method" when a lookup fails (the lookup's own exception is dropped).
  static PyResult<PyReader> make(PyObject* obj);

  // Calls read(n) for n = dst.size() (nothing for an empty dst). None is end of data; bytes and
  // bytearray are copied; any other result must be a sequence of ints in 0..255 (a str is refused).
  // More than n bytes: "IO error: read() returned {} bytes for a request of {}".
  Result<std::size_t> read(std::span<std::byte> dst) override;
  // Moves relative to the current position, seek(pos - current, 1); a None result is replaced by
  // tell(). The position reached must be `pos`.
  Status seek(std::uint64_t pos) override;
  // tell() on first use, then tracked through reads and seeks.
  Result<std::uint64_t> position() override;

  // The exception of `error` (`error_type`), the core error of a read through this stream, as
  // `KeptException::raise` makes it.
  std::unexpected<PyErrorSet> raise_failure(const Error& error) {
    return kept_.raise(error_type(error), error.message());
  }

 private:
  PyReader(PyRef read, PyRef seek, PyRef tell) : read_(std::move(read)), seek_(std::move(seek)), tell_(std::move(tell)) {}
  Result<std::uint64_t> tell();
  // The pending exception as the input/output failure "IO error: {type name}: {text}", kept.
  [[gnu::cold]] std::unexpected<Error> py_failure() { return std::unexpected(Error::io(kept_.take())); }

  PyRef read_, seek_, tell_;
  KeptException kept_;
  std::optional<std::uint64_t> pos_;
};

class PyWriter final : public kol::archive::WriteStream {
 public:
  static constexpr std::size_t kChunkSize = 8192;

  // The object's "write", "seek" and "tell" (in that order; TypeError "Object must have a '{name}'
  // method" when a lookup fails), then its optional "flush" (absent when the lookup fails).
  static PyResult<PyWriter> make(PyObject* obj);

  PyWriter(PyWriter&&) noexcept = default;
  ~PyWriter() override = default;

  // `type` with `message`, the failure of a write through this stream, as `KeptException::raise`
  // makes it.
  std::unexpected<PyErrorSet> raise_failure(PyObject* type, std::string_view message) {
    return kept_.raise(type, message);
  }

 protected:
  // Copies a prefix of `bytes` into the chunk and hands the chunk over when it is full.
  kol::archive::IoResult<std::size_t> raw_write(std::span<const std::byte> bytes) override;
  // Hands the chunk over, checks that the object's position is where the bytes written since the
  // last known position end, then seek(position, 0) (None: tell()); the position reached must be
  // `position`.
  kol::archive::IoResult<std::uint64_t> raw_seek(std::uint64_t position) override;
  kol::archive::IoResult<std::uint64_t> raw_tell() override;
  // Hands the chunk over, then calls flush() when the object has it.
  kol::archive::IoStatus raw_flush() override;

 private:
  PyWriter(PyRef write, PyRef seek, PyRef tell, PyRef flush)
      : WriteStream(0),  // the chunk is the buffer; the base class passes every write through
        write_(std::move(write)),
        seek_(std::move(seek)),
        tell_(std::move(tell)),
        flush_(std::move(flush)) {}

  // Writes chunk[0, filled) through write(), completing partial writes; the chunk is empty after.
  kol::archive::IoStatus hand_over();
  // tell() as an unsigned position.
  kol::archive::IoResult<std::uint64_t> tell();
  // tell() compared with the position the written bytes must have reached.
  kol::archive::IoResult<std::uint64_t> tell_checked();
  // The pending exception as an input/output failure with its text, kept.
  [[gnu::cold]] std::unexpected<kol::archive::IoFailure> py_failure() {
    return std::unexpected(kol::archive::IoFailure{kept_.take()});
  }

  PyRef write_, seek_, tell_, flush_;
  KeptException kept_;
  PyRef chunk_;  // a bytearray of kChunkSize bytes, made on first need, replaced when abandoned
  std::size_t filled_ = 0;
  // The object's position after the last seek or tell, and the bytes handed over since then.
  std::optional<std::uint64_t> known_pos_;
  std::uint64_t written_since_ = 0;
};

}  // namespace kol::py::archive
