#include "kol/util/buf_pool.h"

#include <algorithm>
#include <vector>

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
    free_bytes_ -= popped.capacity();
    if (popped.capacity() >= len) return PoolBuf(std::move(popped), this);
    // `popped` is released here, before the replacement is allocated.
  }
  PoolBuf fresh(RawAlignedBytes(len, RuntimeAlign(class_align)), this);
  ++allocations_;
  return fresh;
}

void BufferPool::put(RawAlignedBytes raw) noexcept {
  try {
    auto [list, class_align] = get_pool(Alignment::checked(raw.alignment().get()));
    (void)class_align;
    const std::size_t cap = raw.capacity();
    list->push_back(std::move(raw));
    free_bytes_ += cap;
  } catch (...) {
    // No memory to grow the free list: the buffer is freed instead of kept (push_back leaves `raw`
    // untouched when it throws).
  }
}

std::size_t BufferPool::trim(std::size_t keep_bytes) noexcept {
  if (free_bytes_ <= keep_bytes) return 0;
  const std::size_t held = free_bytes_;
  auto each_list = [&](auto&& f) {
    f(small_);
    for (auto& [a, list] : large_) f(list);
  };
  try {
    std::vector<RawAlignedBytes*> all;
    each_list([&](std::vector<RawAlignedBytes>& list) {
      for (RawAlignedBytes& raw : list) all.push_back(&raw);
    });
    std::sort(all.begin(), all.end(),
              [](const RawAlignedBytes* a, const RawAlignedBytes* b) { return a->capacity() > b->capacity(); });
    std::size_t left = held;
    for (RawAlignedBytes* raw : all) {
      if (left <= keep_bytes) break;
      left -= raw->capacity();
      *raw = RawAlignedBytes(raw->alignment());  // frees it, leaving an empty buffer to drop below
    }
  } catch (...) {
    // No memory to rank the buffers: every free one is freed, which keeps the bound.
    each_list([](std::vector<RawAlignedBytes>& list) { list.clear(); });
  }
  // Empty buffers hold no memory; dropping them with the freed ones keeps the others' order.
  free_bytes_ = 0;
  each_list([&](std::vector<RawAlignedBytes>& list) {
    std::erase_if(list, [](const RawAlignedBytes& raw) { return raw.capacity() == 0; });
    for (const RawAlignedBytes& raw : list) free_bytes_ += raw.capacity();
  });
  return held - free_bytes_;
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
