// The byte sources the archive reader reads from. `ReadStream` is the interface: read up to n bytes
// at the current position, read exactly n, move to an absolute position, report the position and,
// when the source knows it, its total size. Implementations: `FileReadStream` (an open file,
// unbuffered), `MemoryReadStream` (borrowed bytes), `BufferedReader` (a buffer in front of any
// other source, e.g. a file or a Python file object), and `LimitedReader`, which confines every read
// to one archive [start, start + limit) of another source and counts positions from its start.
//
// Every failure is an `Error` of kind Io, "IO error: {}" with the source's text; a read that ends
// before filling its destination in `read_exact` is "IO error: failed to fill whole buffer". A
// source whose `read` reports more bytes than asked for is broken; the readers here refuse such a
// count with an error instead of trusting it. Streams are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "kol/error.h"

namespace kol::archive {

class ReadStream {
 public:
  virtual ~ReadStream() = default;

  // Reads up to dst.size() bytes at the current position into the start of dst and returns the
  // count; 0 for a non-empty dst means end of stream.
  virtual Result<std::size_t> read(std::span<std::byte> dst) = 0;
  // Moves to the absolute position `pos`; a position past the end is allowed (reads there return 0).
  virtual Status seek(std::uint64_t pos) = 0;
  // The absolute position of the next read.
  virtual Result<std::uint64_t> position() = 0;
  // The source's total size in bytes when known (files, memory); nullopt when it is not (a Python
  // file object). Used to refuse lengths before allocating for them, never to cut reads short.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }

  // Reads exactly dst.size() bytes, or fails with "IO error: failed to fill whole buffer" when the
  // stream ends first (the bytes read so far are then in dst and the position after them).
  Status read_exact(std::span<std::byte> dst);
};

// One `read` of `stream` into `dst` whose count is checked against dst.size().
Result<std::size_t> read_checked(ReadStream& stream, std::span<std::byte> dst);

// A file opened for reading, read through the system's read calls without a buffer of its own.
// Owns the descriptor (closed on destruction); movable.
class FileReadStream final : public ReadStream {
 public:
  // Opens `path` read-only and takes its size; failures are "IO error: {}" with the system's text.
  static Result<FileReadStream> open(const std::filesystem::path& path);

  FileReadStream(FileReadStream&& o) noexcept;
  FileReadStream& operator=(FileReadStream&& o) noexcept;
  FileReadStream(const FileReadStream&) = delete;
  FileReadStream& operator=(const FileReadStream&) = delete;
  ~FileReadStream() override;

  Result<std::size_t> read(std::span<std::byte> dst) override;
  Status seek(std::uint64_t pos) override;
  Result<std::uint64_t> position() override;
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  FileReadStream(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;  // at open; the file must not change while it is read
};

// Borrowed bytes read as a stream; the bytes must outlive it. Never fails.
class MemoryReadStream final : public ReadStream {
 public:
  explicit MemoryReadStream(std::span<const std::byte> bytes) : bytes_(bytes) {}

  Result<std::size_t> read(std::span<std::byte> dst) override;
  Status seek(std::uint64_t pos) override {
    pos_ = pos;
    return {};
  }
  Result<std::uint64_t> position() override { return pos_; }
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::span<const std::byte> bytes_;
  std::uint64_t pos_ = 0;
};

// A read buffer of fixed capacity in front of another stream, which it borrows (the inner stream
// must outlive it and is not used by anyone else meanwhile). Reads of at least the capacity with
// an empty buffer go straight to the inner stream; a seek to a position inside the buffered bytes
// only moves within the buffer.
class BufferedReader final : public ReadStream {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  // Takes the inner stream's position as its own; its failure is returned.
  static Result<BufferedReader> make(ReadStream& inner, std::size_t capacity = kDefaultCapacity);

  Result<std::size_t> read(std::span<std::byte> dst) override;
  Status seek(std::uint64_t pos) override;
  Result<std::uint64_t> position() override { return buf_start_ + pos_; }
  std::optional<std::uint64_t> size() const override { return inner_->size(); }

 private:
  BufferedReader(ReadStream& inner, std::size_t capacity, std::uint64_t start)
      : inner_(&inner), buf_(capacity == 0 ? 1 : capacity), buf_start_(start) {}

  ReadStream* inner_;
  std::vector<std::byte> buf_;
  std::uint64_t buf_start_;  // absolute position of buf_[0]
  std::size_t pos_ = 0;      // next byte in buf_
  std::size_t filled_ = 0;   // valid bytes in buf_
};

// The bytes [start, start + limit) of another stream, borrowed, with positions counted from start
// (0 to limit). A read never passes the limit: at the limit it returns end of stream. A position
// past the limit is allowed; reads there return 0.
class LimitedReader final : public ReadStream {
 public:
  // `start` is the inner stream's current position.
  static Result<LimitedReader> make(ReadStream& inner, std::uint64_t limit);

  Result<std::size_t> read(std::span<std::byte> dst) override;
  Status seek(std::uint64_t pos) override;
  Result<std::uint64_t> position() override { return pos_; }
  // min(limit, inner size - start) when the inner size is known.
  std::optional<std::uint64_t> size() const override;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t start() const { return start_; }
  // The position relative to start, and the bytes left before the limit.
  std::uint64_t offset() const { return pos_; }
  std::uint64_t remaining() const { return pos_ < limit_ ? limit_ - pos_ : 0; }

 private:
  LimitedReader(ReadStream& inner, std::uint64_t start, std::uint64_t limit)
      : inner_(&inner), start_(start), limit_(limit) {}

  ReadStream* inner_;
  std::uint64_t start_;
  std::uint64_t limit_;
  std::uint64_t pos_ = 0;
};

}  // namespace kol::archive
