#include "kol/util/buf_pool.h"

#include <algorithm>

namespace kol {

std::pair<std::vector<RawAlignedBytes>*, std::size_t> BufferPool::get_pool(Alignment alignment) {
  const std::size_t a = alignment.get();
  if (a <= kSmallClassAlign) return {&small_, kSmallClassAlign};
  auto it = std::find_if(large_.begin(), large_.end(), [&](const auto& entry) { return entry.first >= alignment; });
  if (it == large_.end() || it->first != alignment) it = large_.emplace(it, alignment, std::vector<RawAlignedBytes>{});
  return {&it->second, a};
}

PoolBuf BufferPool::get(std::size_t len, Alignment alignment) {
  auto [list, class_align] = get_pool(alignment);
  if (!list->empty()) {
    RawAlignedBytes popped = std::move(list->back());
    list->pop_back();
    if (popped.capacity() >= len) return PoolBuf(std::move(popped), this);
    // `popped` is released here, before the replacement is allocated.
  }
  return PoolBuf(RawAlignedBytes(len, RuntimeAlign(class_align)), this);
}

void BufferPool::put(RawAlignedBytes raw) noexcept {
  try {
    auto [list, class_align] = get_pool(Alignment::checked(raw.alignment().get()));
    (void)class_align;
    list->push_back(std::move(raw));
  } catch (...) {
    // No memory to grow the free list: the buffer is freed instead of kept (push_back leaves `raw`
    // untouched when it throws).
  }
}

std::vector<std::size_t> BufferPool::large_class_alignments() const {
  std::vector<std::size_t> out;
  for (const auto& [a, list] : large_) out.push_back(a.get());
  return out;
}

std::vector<std::size_t> BufferPool::free_capacities(Alignment alignment) const {
  const std::vector<RawAlignedBytes>* list = &small_;
  if (alignment.get() > kSmallClassAlign) {
    list = nullptr;
    for (const auto& [a, l] : large_) {
      if (a == alignment) list = &l;
    }
    if (list == nullptr) return {};
  }
  std::vector<std::size_t> out;
  for (const auto& raw : *list) out.push_back(raw.capacity());
  return out;
}

}  // namespace kol
