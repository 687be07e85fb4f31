// The seekable, buffered byte sink archives are written to. `WriteStream` is the buffering layer
// shared by every sink; a sink implements four raw operations (write some bytes, seek to an
// absolute position, tell the position, flush) and the layer turns them into whole writes of any
// length, exact positions and seeks. Implementations here: `BufferedFileWriter` (an operating-
// system file) and `MemoryWriteStream` (a growable byte vector, with failure injection for tests);
// the Python binding adds a file-object sink on the same interface.
//
// Failures are `IoFailure` values: the sink's own text and, for an operating-system failure, its
// errno (0 otherwise), so the binding can raise the matching OSError. The archive code turns them
// into the core error of kind Io, "IO error: {}" (`io_error`). After a failure the stream's
// position and the bytes not yet handed to the sink are unspecified; the archive writer stops at
// the first one. A stream is used by one thread at a time; nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kol/error.h"

namespace kol::archive {

struct IoFailure {
  std::string text;
  int os_errno = 0;  // errno of an operating-system failure, 0 for every other failure

  // The operating system's text for `err` ("No such file or directory"), with `err` kept.
  [[gnu::cold, gnu::noinline]] static IoFailure from_errno(int err);
};

template <class T>
using IoResult = Expected<T, IoFailure>;
using IoStatus = IoResult<void>;

// Kind Io, "IO error: {}" with the failure's text.
[[gnu::cold, gnu::noinline]] Error io_error(const IoFailure& failure);

// Runs an IoResult expression; on failure returns its `io_error` from the enclosing function.
#define KOL_IO_TRY(expr)                                                       \
  do {                                                                         \
    auto&& kol_io_result_ = (expr);                                            \
    if (!kol_io_result_) [[unlikely]]                                          \
      return std::unexpected(::kol::archive::io_error(kol_io_result_.error())); \
  } while (0)
#define KOL_IO_ASSIGN_OR_RETURN(lhs, expr) KOL_IO_ASSIGN_OR_RETURN_IMPL(KOL_CONCAT(kol_io_result_, __LINE__), lhs, expr)
#define KOL_IO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                                        \
  auto tmp = (expr);                                                                        \
  if (!tmp) [[unlikely]] return std::unexpected(::kol::archive::io_error(tmp.error())); \
  lhs = std::move(*tmp)

class WriteStream {
 public:
  static constexpr std::size_t kDefaultBufferSize = 8192;

  // Buffered bytes are not handed over here (the raw operations are gone by then): a sink that
  // wants them written on destruction does it in its own destructor.
  virtual ~WriteStream() = default;
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;

  // Writes all of `bytes` at the current position. Bytes that fit the buffer's free room are
  // copied there; otherwise the buffer is handed to the sink first, and a write at least as long
  // as the buffer goes to the sink directly, without a copy.
  IoStatus write(std::span<const std::byte> bytes) {
    if (bytes.size() <= cap_ - len_) [[likely]] {
      if (!bytes.empty()) std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
      len_ += bytes.size();
      return {};
    }
    return write_slow(bytes);
  }
  // Writes `n` zero bytes.
  IoStatus write_zeros(std::uint64_t n);
  // Hands the buffered bytes to the sink (the sink's own flush is not called).
  IoStatus flush_buffer();
  // The buffer, then the sink's own flush (a file object's flush method, for instance).
  IoStatus flush();
  // Flushes the buffer and moves to `position`, counted from the sink's position 0; returns it.
  // Moving past the end is allowed: a later write leaves the gap to the sink (zeros or a hole).
  IoResult<std::uint64_t> seek(std::uint64_t position);
  // Flushes the buffer and returns the absolute position.
  IoResult<std::uint64_t> position();

  std::size_t buffer_capacity() const { return cap_; }
  std::size_t buffered() const { return len_; }

 protected:
  // A buffer of `buffer_size` bytes (0: every write goes to the sink directly).
  explicit WriteStream(std::size_t buffer_size);
  WriteStream(WriteStream&& other) noexcept
      : buf_(std::move(other.buf_)), cap_(std::exchange(other.cap_, 0)), len_(std::exchange(other.len_, 0)) {}
  WriteStream& operator=(WriteStream&&) = delete;

  // The raw operations of a sink.
  // Writes a prefix of `bytes` (non-empty) and returns its length; 0 means the sink takes no more.
  virtual IoResult<std::size_t> raw_write(std::span<const std::byte> bytes) = 0;
  virtual IoResult<std::uint64_t> raw_seek(std::uint64_t position) = 0;
  virtual IoResult<std::uint64_t> raw_tell() = 0;
  virtual IoStatus raw_flush() = 0;

 private:
  IoStatus write_slow(std::span<const std::byte> bytes);
  // Loops `raw_write` until every byte is taken.
  IoStatus write_all_raw(std::span<const std::byte> bytes);

  std::unique_ptr<std::byte[]> buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

// How `BufferedFileWriter::open` treats the file; every mode creates a missing file (0666 before
// the process's file-creation mask).
enum class OpenMode : std::uint8_t {
  Truncate,   // an existing file is emptied
  Append,     // an existing file is kept and the stream starts at its end
  CreateNew,  // an existing file is refused (EEXIST)
};

class BufferedFileWriter final : public WriteStream {
 public:
  // Append mode does not open with O_APPEND, which would send the writer's patches of earlier
  // bytes to the end of the file: it opens for writing without truncation and seeks to the end.
  // Failures carry the operating system's text and errno.
  static IoResult<BufferedFileWriter> open(const std::filesystem::path& path, OpenMode mode,
                                           std::size_t buffer_size = kDefaultBufferSize);
  // append = false: OpenMode::Truncate; append = true: OpenMode::Append.
  static IoResult<BufferedFileWriter> open(const std::filesystem::path& path, bool append,
                                           std::size_t buffer_size = kDefaultBufferSize) {
    return open(path, append ? OpenMode::Append : OpenMode::Truncate, buffer_size);
  }

  BufferedFileWriter(BufferedFileWriter&& other) noexcept : WriteStream(std::move(other)), fd_(std::exchange(other.fd_, -1)) {}
  // Hands the buffered bytes to the file (a failure is dropped: call `close` to see it) and closes.
  ~BufferedFileWriter() override;

  // Flushes the buffer and closes the file, reporting the first failure; the stream is unusable
  // afterwards (further operations fail with EBADF).
  IoStatus close();

 protected:
  IoResult<std::size_t> raw_write(std::span<const std::byte> bytes) override;
  IoResult<std::uint64_t> raw_seek(std::uint64_t position) override;
  IoResult<std::uint64_t> raw_tell() override;
  IoStatus raw_flush() override { return {}; }

 private:
  BufferedFileWriter(int fd, std::size_t buffer_size) : WriteStream(buffer_size), fd_(fd) {}
  int fd_;
};

// A growable byte vector with a cursor. Bytes skipped by a seek past the end read as zeros once
// something is written after them. For tests it can fail every raw write once a byte budget is
// spent (the write that crosses it takes the bytes up to the budget first), and can accept at most
// a given number of bytes per raw write, to exercise partial writes.
class MemoryWriteStream final : public WriteStream {
 public:
  // Starts at the end of `initial`.
  explicit MemoryWriteStream(std::size_t buffer_size = kDefaultBufferSize, std::vector<std::byte> initial = {})
      : WriteStream(buffer_size), bytes_(std::move(initial)), cursor_(bytes_.size()) {}

  // Raw writes fail with "injected write failure" after `n` more bytes.
  void fail_after(std::uint64_t n) { budget_ = n; }
  void set_max_write(std::size_t n) { max_write_ = n; }

  // The bytes handed to the sink so far (the buffer is not included: flush it first).
  const std::vector<std::byte>& bytes() const { return bytes_; }
  std::size_t raw_flushes() const { return flushes_; }

 protected:
  IoResult<std::size_t> raw_write(std::span<const std::byte> bytes) override;
  IoResult<std::uint64_t> raw_seek(std::uint64_t position) override {
    cursor_ = position;
    return position;
  }
  IoResult<std::uint64_t> raw_tell() override { return cursor_; }
  IoStatus raw_flush() override {
    ++flushes_;
    return {};
  }

 private:
  std::vector<std::byte> bytes_;
  std::uint64_t cursor_;
  std::uint64_t budget_ = UINT64_MAX;
  std::size_t max_write_ = SIZE_MAX;
  std::size_t flushes_ = 0;
};

}  // namespace kol::archive
