#include "kol/util/buf_pool.h"

#include <algorithm>

namespace kol {

namespace {

// Free buffers that a request looks at, latest first.
constexpr std::size_t kLookedAt = 64;

}  // namespace

std::pair<std::vector<RawAlignedBytes>*, std::size_t> BufferPool::get_pool(Alignment alignment) {
  const std::size_t a = alignment.get();
  if (a <= kSmallClassAlign) return {&small_, kSmallClassAlign};
  auto it = std::find_if(large_.begin(), large_.end(), [&](const auto& entry) { return entry.first >= alignment; });
  if (it == large_.end() || it->first != alignment) it = large_.emplace(it, alignment, std::vector<RawAlignedBytes>{});
  return {&it->second, a};
}

PoolBuf BufferPool::get(std::size_t len, Alignment alignment) {
  auto [list, class_align] = get_pool(alignment);
  // The latest given back that is large enough; a few are looked at, so that buffers of other
  // sizes given back in between (a read's kept blocks between its pieces) do not make every
  // request drop one and allocate anew.
  const std::size_t n = list->size();
  for (std::size_t i = n; i-- > n - std::min(n, kLookedAt);) {
    if ((*list)[i].capacity() >= len) {
      PoolBuf found(std::move((*list)[i]), this);
      list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
      return found;
    }
  }
  // The latest is released here, before the replacement is allocated.
  if (n != 0) list->pop_back();
  return PoolBuf(RawAlignedBytes(len, RuntimeAlign(class_align)), this);
}

PoolBuf BufferPool::get_fit(std::size_t len, Alignment alignment) {
  auto [list, class_align] = get_pool(alignment);
  for (std::size_t i = list->size(); i-- > 0;) {
    const std::size_t cap = (*list)[i].capacity();
    if (cap >= len && cap / 2 <= len) {
      RawAlignedBytes found = std::move((*list)[i]);
      list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
      return PoolBuf(std::move(found), this);
    }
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

void BufferPool::trim(std::size_t bytes) noexcept {
  std::size_t spare = 0;
  for (const RawAlignedBytes& raw : small_) spare += raw.capacity();
  for (const auto& [a, list] : large_) {
    for (const RawAlignedBytes& raw : list) spare += raw.capacity();
  }
  const auto trim_list = [&](std::vector<RawAlignedBytes>& list) {
    std::size_t drop = 0;
    while (drop < list.size() && spare > bytes) spare -= list[drop++].capacity();
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  };
  trim_list(small_);
  for (auto& [a, list] : large_) trim_list(list);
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
