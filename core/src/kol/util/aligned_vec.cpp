#include "kol/util/aligned_vec.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "kol/util/alloc_failure.h"

namespace kol {

namespace {

// Large buffers ask for transparent huge pages, as NumPy does for its arrays: a memory-bound
// kernel streaming through tens of MiB of 4 KiB pages loses about 15% to TLB misses. Advice only;
// its result does not matter.
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kHugePageAdviceMin = std::size_t{4} << 20;

void advise_huge_pages(std::byte* p, std::size_t bytes) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = (a + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (a + bytes) & ~(kHugePage - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Buffers of `kMappedMin` bytes or more are mapped from the system and unmapped when freed, so
// that what a read frees of its large buffers leaves the process at once. From the C library's
// heap they would stay resident once freed: it serves mid-size requests from its heap after such
// chunks have been freed (its mmap threshold rises with each), and returns heap pages only when
// asked to trim, which walks the whole heap and makes the next read fault its pages in again.
// Sanitizer builds allocate every buffer through the allocator, whose checks then cover it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMapsLarge = false;
#else
constexpr bool kMapsLarge = true;
#endif
constexpr std::size_t kMappedMin = std::size_t{64} << 10;

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

bool mapped(std::size_t bytes, RuntimeAlign align) {
  return kMapsLarge && bytes >= kMappedMin && align.get() <= page_size();
}

std::size_t mapped_length(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;  // bytes <= max_capacity: no wrap
}

std::byte* allocate(std::size_t bytes, RuntimeAlign align) {
  if (bytes > RawAlignedBytes::max_capacity(align)) allocation_failure("an aligned buffer", bytes);
  std::byte* p = nullptr;
  if (mapped(bytes, align)) {
    void* m = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) p = static_cast<std::byte*>(m);
  } else {
    p = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{align.get()}, std::nothrow));
  }
  if (p == nullptr) allocation_failure("an aligned buffer", bytes);
  if (bytes >= kHugePageAdviceMin) advise_huge_pages(p, bytes);
  return p;
}

void deallocate(std::byte* p, std::size_t bytes, RuntimeAlign align) noexcept {
  if (mapped(bytes, align)) {
    (void)::munmap(p, mapped_length(bytes));
  } else {
    ::operator delete(p, bytes, std::align_val_t{align.get()});
  }
}

}  // namespace

std::size_t RawAlignedBytes::max_capacity(RuntimeAlign align) {
  constexpr auto kLimit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) + 1;
  return kLimit - align.get();
}

RawAlignedBytes::RawAlignedBytes(std::size_t capacity, RuntimeAlign align) : ptr_(placeholder(align)), align_(align) {
  if (capacity != 0) {
    ptr_ = allocate(capacity, align);
    cap_ = capacity;
  }
}

void RawAlignedBytes::release() noexcept {
  if (cap_ != 0) deallocate(ptr_, cap_, align_);
  ptr_ = placeholder(align_);
  cap_ = 0;
}

void RawAlignedBytes::grow_amortized(std::size_t len, std::size_t additional) {
  KOL_ASSERT(len <= cap_, "grow_amortized: length {} beyond capacity {}", len, cap_);
  std::size_t required;
  if (__builtin_add_overflow(len, additional, &required)) allocation_failure("an aligned buffer beyond 2^64 bytes");
  std::size_t doubled;
  if (__builtin_mul_overflow(cap_, std::size_t{2}, &doubled)) doubled = std::numeric_limits<std::size_t>::max();
  const std::size_t new_cap = std::max({required, doubled, std::size_t{8}});
  std::byte* fresh = allocate(new_cap, align_);
  if (len != 0) std::memcpy(fresh, ptr_, len);
  release();
  ptr_ = fresh;
  cap_ = new_cap;
}

}  // namespace kol
