/*
 * Gathers small writes in one buffer and passes them to a sink in the order they were made. Bytes
 * collect until a write does not fit the free room; `write_slow` then empties the buffer through
 * `write_all_raw`, which repeats `raw_write` until everything is taken. Seeking, telling the
 * position and flushing empty the buffer first, so the sink's own position is then also the
 * stream's. The two sinks below supply the raw operations, one over a file descriptor and one over
 * a byte vector.
 */
#include "kol/archive/write_stream.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace kol::archive {

IoFailure IoFailure::from_errno(int err) { return IoFailure{std::generic_category().message(err), err}; }

Error io_error(const IoFailure& failure) { return Error::io(failure.text); }

WriteStream::WriteStream(std::size_t buffer_size)
    : buf_(buffer_size == 0 ? nullptr : std::make_unique_for_overwrite<std::byte[]>(buffer_size)), cap_(buffer_size) {}

IoStatus WriteStream::write_all_raw(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    IoResult<std::size_t> n = raw_write(bytes);
    if (!n) return std::unexpected(std::move(n).error());
    // A sink that takes nothing would keep this loop running forever, so zero progress is a
    // failure, with no errno.
    if (*n == 0) return std::unexpected(IoFailure{"failed to write whole buffer"});
    // A sink reporting more than it was given is the sink's fault; never step past the span.
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

IoStatus WriteStream::flush_buffer() {
  if (len_ == 0) return {};
  const std::size_t n = std::exchange(len_, 0);
  // The buffer is emptied before the write: after a failure its bytes are dropped, so nothing is
  // written twice or at a later position.
  return write_all_raw(std::span<const std::byte>(buf_.get(), n));
}

// Reached only when `bytes` exceed the free room. With a capacity of 8192 and 8000 bytes buffered,
// a write of 300 sends the 8000 out and starts a new buffer with the 300. With capacity 0 the size
// test below always holds, so the null buffer is never copied into.
IoStatus WriteStream::write_slow(std::span<const std::byte> bytes) {
  if (IoStatus s = flush_buffer(); !s) return s;
  if (bytes.size() >= cap_) return write_all_raw(bytes);
  std::memcpy(buf_.get(), bytes.data(), bytes.size());
  len_ = bytes.size();
  return {};
}

IoStatus WriteStream::write_zeros(std::uint64_t n) {
  static constexpr std::byte kZeros[256] = {};
  while (n > 0) {
    // Cuts the run into pieces of the static zero block: 600 bytes go out as 256, 256 and 88. The
    // minimum is taken in 64 bits, before the narrowing to `size_t`.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof kZeros));
    if (IoStatus s = write(std::span<const std::byte>(kZeros, k)); !s) return s;
    n -= k;
  }
  return {};
}

IoStatus WriteStream::flush() {
  if (IoStatus s = flush_buffer(); !s) return s;
  return raw_flush();
}

IoResult<std::uint64_t> WriteStream::seek(std::uint64_t position) {
  if (IoStatus s = flush_buffer(); !s) return std::unexpected(std::move(s).error());
  return raw_seek(position);
}

IoResult<std::uint64_t> WriteStream::position() {
  if (IoStatus s = flush_buffer(); !s) return std::unexpected(std::move(s).error());
  return raw_tell();
}

// ---- BufferedFileWriter ----

IoResult<BufferedFileWriter> BufferedFileWriter::open(const std::filesystem::path& path, OpenMode mode,
                                                     std::size_t buffer_size) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (mode == OpenMode::Truncate) flags |= O_TRUNC;
  // Reading is allowed too for a new file, as the Python layer's file mode asks.
  if (mode == OpenMode::CreateNew) flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoFailure::from_errno(errno));
  // The writer owns the descriptor from here on, so a failed seek below closes it through the
  // destructor. The errno is captured in the return value before that destructor runs.
  BufferedFileWriter w(fd, buffer_size);
  if (mode == OpenMode::Append && ::lseek(fd, 0, SEEK_END) < 0) return std::unexpected(IoFailure::from_errno(errno));
  return w;
}

BufferedFileWriter::~BufferedFileWriter() {
  // A writer that was closed or moved from holds -1 and has nothing to release.
  if (fd_ < 0) return;
  (void)flush_buffer();
  ::close(fd_);
}

IoStatus BufferedFileWriter::close() {
  IoStatus s = flush_buffer();
  // Cleared before the close, so the destructor cannot close the same descriptor number again. The
  // file is closed even when the flush failed, and the flush's failure is then the one returned.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && s) s = std::unexpected(IoFailure::from_errno(errno));
  return s;
}

IoResult<std::size_t> BufferedFileWriter::raw_write(std::span<const std::byte> bytes) {
  // One call writes at most what `write` can report without implementation-defined truncation.
  const std::size_t want = std::min<std::size_t>(bytes.size(), 0x7ffff000);
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoFailure::from_errno(errno));
  }
}

IoResult<std::uint64_t> BufferedFileWriter::raw_seek(std::uint64_t position) {
  // `off_t` is signed; a larger position would turn negative in the cast below.
  if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoFailure::from_errno(EINVAL));
  }
  const off_t r = ::lseek(fd_, static_cast<off_t>(position), SEEK_SET);
  if (r < 0) return std::unexpected(IoFailure::from_errno(errno));
  return static_cast<std::uint64_t>(r);
}

IoResult<std::uint64_t> BufferedFileWriter::raw_tell() {
  const off_t r = ::lseek(fd_, 0, SEEK_CUR);
  if (r < 0) return std::unexpected(IoFailure::from_errno(errno));
  return static_cast<std::uint64_t>(r);
}

// ---- MemoryWriteStream ----

IoResult<std::size_t> MemoryWriteStream::raw_write(std::span<const std::byte> bytes) {
  if (budget_ == 0) return std::unexpected(IoFailure{"injected write failure"});
  // With a budget of 10 and a maximum of 4, a 12-byte write is taken as 4, 4 and 2 bytes, and the
  // next call fails.
  std::size_t n = std::min(bytes.size(), max_write_);
  if (n > budget_) n = static_cast<std::size_t>(budget_);
  budget_ -= n;
  if (cursor_ > SIZE_MAX - n) return std::unexpected(IoFailure{"position beyond the memory stream's reach"});
  const std::size_t at = static_cast<std::size_t>(cursor_);
  // Growing fills with zeros, which is what makes a skipped gap read as zeros: with 10 bytes held
  // and the cursor at 16, writing 4 gives 20 bytes, 10 to 15 being zero. A write inside the vector
  // overwrites in place and never shrinks it.
  if (bytes_.size() < at + n) bytes_.resize(at + n);
  std::memcpy(bytes_.data() + at, bytes.data(), n);
  cursor_ += n;
  return n;
}

}  // namespace kol::archive
