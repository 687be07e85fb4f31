/*
 * Maps a whole file read-only and hands out checked ranges of it: `open` turns a path into a
 * shared mapping, and `make` pairs such a mapping with a pointer into its bytes.
 */
#include "kol/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kol {

namespace {

// Reads errno, so call it straight after the failing call. In `open` the error is built before
// `Fd` closes the descriptor, which could overwrite errno.
Error errno_error() { return Error::io(std::error_code(errno, std::generic_category())); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::shared_ptr<const Mmap>> Mmap::open(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno_error());
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_error());
  if (st.st_size < 0) return std::unexpected(Error::io("negative file size"));
  const auto len = static_cast<std::uint64_t>(st.st_size);
  if (len > SIZE_MAX) return std::unexpected(Error::io("file too large to map"));
  // mmap rejects a length of zero, so an empty file gets a null pointer, which the destructor
  // skips.
  if (len == 0) return std::shared_ptr<const Mmap>(new Mmap(nullptr, 0));
  void* p = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (p == MAP_FAILED) return std::unexpected(errno_error());
  // The mapping outlives the descriptor; the unique owner unmaps if make_shared throws.
  std::unique_ptr<Mmap> m(new Mmap(static_cast<const std::byte*>(p), static_cast<std::size_t>(len)));
  return std::shared_ptr<const Mmap>(std::move(m));
}

Mmap::~Mmap() {
  if (ptr_ != nullptr) ::munmap(const_cast<std::byte*>(ptr_), len_);
}

Result<MmapView> MmapView::make(std::shared_ptr<const Mmap> map, std::uint64_t offset, std::uint64_t len) {
  const std::size_t size = map->bytes().size();
  // Subtracting after the first test avoids overflow in offset + len. With size 100, offset 90 and
  // length 20 fail (20 > 10), while offset 100 and length 0 pass.
  if (offset > size || len > size - offset) [[unlikely]] {
    return make_error(ErrorKind::InvalidArchive,
                      fmt::format("Mapped range at offset {} of length {} exceeds the mapped file of {} bytes",
                                  offset, len, size));
  }
  // Must be computed before `map` is moved from in the return.
  const std::byte* p = map->bytes().data() == nullptr ? nullptr : map->bytes().data() + offset;
  return MmapView(std::move(map), p, static_cast<std::size_t>(len));
}

}  // namespace kol
