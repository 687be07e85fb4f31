/*
 * Moves bytes from a descriptor, a memory span or another stream into caller spans, and keeps the
 * reported position in step with what was delivered. The two wrappers ask the inner stream for its
 * position once, when they are made, and afterwards work their own out from the counts they
 * receive. That holds only while nothing else moves the inner stream, and it is why an inner count
 * passes through read_checked before it is added to a position. Errors travel upward unchanged.
 */
#include "kol/archive/read_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstring>
#include <system_error>
#include <utility>

#include "kol/util/checked.h"

namespace kol::archive {

namespace {

// Reads errno when called, so it must run before another system call can overwrite the value.
[[gnu::cold, gnu::noinline]] Error errno_error() { return Error::io(std::error_code(errno, std::generic_category())); }

[[gnu::cold, gnu::noinline]] Error overlong_read_fail(std::size_t got, std::size_t asked) {
  return Error::io(fmt::format("invalid read: the source reported {} bytes for a buffer of {}", got, asked));
}

[[gnu::cold, gnu::noinline]] Error seek_overflow_fail(std::uint64_t start, std::uint64_t pos) {
  return Error::io(fmt::format("invalid seek to position {} from start {}: past the largest position", pos, start));
}

}  // namespace

Result<std::size_t> read_checked(ReadStream& stream, std::span<std::byte> dst) {
  KOL_ASSIGN_OR_RETURN(const std::size_t n, stream.read(dst));
  // A larger count must stop here, since callers pass it to subspan or add it to their position.
  if (n > dst.size()) [[unlikely]] return std::unexpected(overlong_read_fail(n, dst.size()));
  return n;
}

// A short read is normal and just shortens dst: 10 bytes may arrive as 4, 4 and 2. An empty dst
// succeeds without touching the stream.
Status ReadStream::read_exact(std::span<std::byte> dst) {
  while (!dst.empty()) {
    KOL_ASSIGN_OR_RETURN(const std::size_t n, read_checked(*this, dst));
    if (n == 0) return std::unexpected(Error::io("failed to fill whole buffer"));
    dst = dst.subspan(n);
  }
  return {};
}

// ---- FileReadStream ----

Result<FileReadStream> FileReadStream::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error());
  // The object takes the descriptor before fstat, so the early returns below close it through the
  // destructor. The error value is built first, so that close cannot change the errno it reports.
  FileReadStream f(fd, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error());
  if (st.st_size < 0) return std::unexpected(Error::io("negative file size"));
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  return f;
}

FileReadStream::FileReadStream(FileReadStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}

FileReadStream& FileReadStream::operator=(FileReadStream&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
  }
  return *this;
}

FileReadStream::~FileReadStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileReadStream::read(std::span<std::byte> dst) {
  // One system read moves at most SSIZE_MAX bytes; larger requests are served in parts by callers.
  const std::size_t want = std::min<std::size_t>(dst.size(), SSIZE_MAX);
  // A call interrupted by a signal has moved no bytes, so repeating it with the same arguments
  // loses nothing.
  for (;;) {
    const ssize_t n = ::read(fd_, dst.data(), want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_error());
  }
}

Status FileReadStream::seek(std::uint64_t pos) {
  // off_t is signed, so a larger position would turn negative in the cast.
  if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) [[unlikely]] {
    return std::unexpected(Error::io(fmt::format("invalid seek to position {}: past the largest file offset", pos)));
  }
  if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) return std::unexpected(errno_error());
  return {};
}

Result<std::uint64_t> FileReadStream::position() {
  const off_t p = ::lseek(fd_, 0, SEEK_CUR);
  if (p < 0) return std::unexpected(errno_error());
  return static_cast<std::uint64_t>(p);
}

// ---- MemoryReadStream ----

Result<std::size_t> MemoryReadStream::read(std::span<std::byte> dst) {
  // seek accepts a position past the end, and the subtraction below would wrap there.
  if (pos_ >= bytes_.size()) return 0;
  const std::size_t n = std::min<std::size_t>(dst.size(), bytes_.size() - static_cast<std::size_t>(pos_));
  if (n != 0) std::memcpy(dst.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

// ---- BufferedReader ----

Result<BufferedReader> BufferedReader::make(ReadStream& inner, std::size_t capacity) {
  KOL_ASSIGN_OR_RETURN(const std::uint64_t start, inner.position());
  return BufferedReader(inner, capacity, start);
}

Result<std::size_t> BufferedReader::read(std::span<std::byte> dst) {
  if (dst.empty()) return 0;
  if (pos_ == filled_) {
    // Empty buffer: the inner stream is at buf_start_ + filled_.
    buf_start_ += filled_;
    pos_ = filled_ = 0;
    if (dst.size() >= buf_.size()) {
      KOL_ASSIGN_OR_RETURN(const std::size_t n, read_checked(*inner_, dst));
      // The buffer stays empty, so buf_start_ alone carries the position: 8192 plus a read of
      // 10000 gives 18192.
      buf_start_ += n;
      return n;
    }
    KOL_ASSIGN_OR_RETURN(filled_, read_checked(*inner_, buf_));
    if (filled_ == 0) return 0;
  }
  // Hands out what is buffered even if dst is larger: with 100 bytes left and room for 300, it
  // returns 100 and leaves the rest to the next call.
  const std::size_t n = std::min(dst.size(), filled_ - pos_);
  std::memcpy(dst.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status BufferedReader::seek(std::uint64_t pos) {
  // The upper end is inclusive because the inner stream already stands there. With buf_start_ 1000
  // and filled_ 500, seeking to 1500 only marks the buffer as used up, while 1501 goes to the
  // inner stream.
  if (pos >= buf_start_ && pos - buf_start_ <= filled_) {
    pos_ = static_cast<std::size_t>(pos - buf_start_);
    return {};
  }
  // The buffered bytes are dropped only once the inner seek has succeeded.
  KOL_TRY(inner_->seek(pos));
  buf_start_ = pos;
  pos_ = filled_ = 0;
  return {};
}

// ---- LimitedReader ----

Result<LimitedReader> LimitedReader::make(ReadStream& inner, std::uint64_t limit) {
  KOL_ASSIGN_OR_RETURN(const std::uint64_t start, inner.position());
  return LimitedReader(inner, start, limit);
}

Result<std::size_t> LimitedReader::read(std::span<std::byte> dst) {
  const std::uint64_t left = remaining();
  if (left == 0 || dst.empty()) return 0;
  if (dst.size() > left) dst = dst.first(static_cast<std::size_t>(left));
  KOL_ASSIGN_OR_RETURN(const std::size_t n, read_checked(*inner_, dst));
  pos_ += n;
  return n;
}

Status LimitedReader::seek(std::uint64_t pos) {
  const auto abs = checked_add(start_, pos);
  if (!abs) [[unlikely]] return std::unexpected(seek_overflow_fail(start_, pos));
  KOL_TRY(inner_->seek(*abs));
  pos_ = pos;
  return {};
}

std::optional<std::uint64_t> LimitedReader::size() const {
  const std::optional<std::uint64_t> inner = inner_->size();
  if (!inner) return std::nullopt;
  // A start beyond the inner end leaves 0 bytes instead of wrapping. With an inner size of 100,
  // start 40 and limit 1000, the result is 60.
  const std::uint64_t avail = *inner > start_ ? *inner - start_ : 0;
  return std::min(avail, limit_);
}

}  // namespace kol::archive
