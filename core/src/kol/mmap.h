// Read-only memory maps of files. `Mmap` owns one mapping of a whole file, unmapped when the last
// shared reference goes; `MmapView` is a byte range inside a mapping that holds such a reference,
// so the bytes stay mapped as long as any view lives. A view is bounds-checked against its
// mapping when made and never reaches past it. The file must not change while it is mapped; the
// mapping does not guard against that. Maps and views may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kol/error.h"

namespace kol {

class Mmap {
 public:
  // Maps the whole file at `path` read-only (an empty file maps to an empty range). Failures of
  // open, stat or mmap are kind Io, "IO error: {}".
  static Result<std::shared_ptr<const Mmap>> open(const std::string& path);

  Mmap(const Mmap&) = delete;
  Mmap& operator=(const Mmap&) = delete;
  ~Mmap();

  std::span<const std::byte> bytes() const { return {ptr_, len_}; }

 private:
  Mmap(const std::byte* ptr, std::size_t len) : ptr_(ptr), len_(len) {}
  const std::byte* ptr_;
  std::size_t len_;
};

class MmapView {
 public:
  // The bytes [offset, offset + len) of `map`, or InvalidArchive when they do not lie inside it.
  static Result<MmapView> make(std::shared_ptr<const Mmap> map, std::uint64_t offset, std::uint64_t len);

  std::span<const std::byte> bytes() const { return {ptr_, len_}; }
  const std::shared_ptr<const Mmap>& map() const { return map_; }

 private:
  MmapView(std::shared_ptr<const Mmap> map, const std::byte* ptr, std::size_t len)
      : map_(std::move(map)), ptr_(ptr), len_(len) {}
  std::shared_ptr<const Mmap> map_;
  const std::byte* ptr_;
  std::size_t len_;
};

}  // namespace kol
