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

RawAlignedBytes BufferPool::make(std::size_t len, std::size_t class_align) {
  RawAlignedBytes raw(len, RuntimeAlign(class_align));
  owned_ += raw.capacity();
  peak_owned_ = std::max(peak_owned_, owned_);
  return raw;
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
  if (n != 0) {
    forget(list->back());
    list->pop_back();
  }
  return PoolBuf(make(len, class_align), this);
}

PoolBuf BufferPool::get_fitted(std::size_t len, Alignment alignment) {
  // Free buffers looked at, from the most recently released: the search stays constant-time.
  constexpr std::size_t kLooked = 16;
  auto [list, class_align] = get_pool(alignment);
  const std::size_t limit = fit_limit(len);
  for (std::size_t k = 0; k < std::min(list->size(), kLooked); ++k) {
    const auto it = list->end() - 1 - static_cast<std::ptrdiff_t>(k);
    if (it->capacity() < len || it->capacity() > limit) continue;
    RawAlignedBytes fit = std::move(*it);
    list->erase(it);
    return PoolBuf(std::move(fit), this);
  }
  return PoolBuf(make(len, class_align), this);
}

void BufferPool::put(RawAlignedBytes raw) noexcept {
  try {
    auto [list, class_align] = get_pool(Alignment::checked(raw.alignment().get()));
    (void)class_align;
    list->push_back(std::move(raw));
  } catch (...) {
    // No memory to grow the free list: the buffer is freed instead of kept (push_back leaves `raw`
    // untouched when it throws).
    forget(raw);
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
    while (drop < list.size() && spare > bytes) {
      spare -= list[drop].capacity();
      forget(list[drop++]);
    }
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
