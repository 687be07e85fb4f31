/*
 * Allocates, grows and frees the aligned buffers. A capacity of 0 marks a buffer that owns nothing
 * and whose pointer is only a placeholder, so freeing is decided by the capacity and not by the
 * pointer. Construction and growth both go through `allocate`, which checks the size limit and
 * advises on huge pages.
 */
#include "kol/util/aligned_vec.h"

#include <sys/mman.h>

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
// Any range of 4 MiB contains at least one whole aligned 2 MiB page, wherever it starts.
constexpr std::size_t kHugePageAdviceMin = std::size_t{4} << 20;

void advise_huge_pages(std::byte* p, std::size_t bytes) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  // Rounds inwards, so that the advice covers only whole huge pages inside the buffer: 4 MiB
  // starting at 3 MiB gives 4 to 6 MiB.
  const std::uintptr_t start = (a + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (a + bytes) & ~(kHugePage - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

std::byte* allocate(std::size_t bytes, RuntimeAlign align) {
  if (bytes > RawAlignedBytes::max_capacity(align)) allocation_failure("an aligned buffer", bytes);
  // The nothrow form returns null, so that failure is reported below with the byte count.
  auto* p = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{align.get()}, std::nothrow));
  if (p == nullptr) allocation_failure("an aligned buffer", bytes);
  if (bytes >= kHugePageAdviceMin) advise_huge_pages(p, bytes);
  return p;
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
  // Sized, aligned delete must get the same size and alignment as the allocation, so `cap_` holds
  // exactly the bytes asked for.
  if (cap_ != 0) ::operator delete(ptr_, cap_, std::align_val_t{align_.get()});
  ptr_ = placeholder(align_);
  cap_ = 0;
}

// With capacity 100, length 90 and 20 more bytes, 110 are required and doubling gives 200, which
// wins. The new buffer is allocated before the old one is released, because the copy reads the old
// bytes and a throwing allocation then leaves them in place.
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
