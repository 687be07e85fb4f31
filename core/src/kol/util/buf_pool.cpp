#include "kol/util/buf_pool.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kol {

namespace {

// Free buffers that a request looks at, latest first, so that the search stays constant-time.
constexpr std::size_t kLookedAt = 64;
constexpr std::size_t kFittedLookedAt = 16;

// The buffers pools gave up at the ends of their reads, latest last, for any pool's next request.
class Reserve {
 public:
  // Its list never grows, so that offering a buffer never allocates; without room for it (no
  // memory), nothing is reserved.
  Reserve() noexcept {
    try {
      buffers_.reserve(kHeld);
    } catch (...) {
    }
  }

  // Takes `raw` when it has room; else leaves it to the caller.
  bool offer(RawAlignedBytes& raw) noexcept {
    const std::lock_guard lock(mutex_);
    if (buffers_.size() == buffers_.capacity() || bytes_ + raw.capacity() > BufferPool::kReserveBytes) return false;
    bytes_ += raw.capacity();
    buffers_.push_back(std::move(raw));
    return true;
  }
  // The latest given up of those that fit a request of `len` (as `get_fitted` fits) in the class
  // of `class_align`, among the last `kLookedAt`, or none.
  std::optional<RawAlignedBytes> take(std::size_t len, std::size_t class_align) noexcept {
    const std::lock_guard lock(mutex_);
    const std::size_t n = buffers_.size();
    for (std::size_t i = n; i-- > n - std::min(n, kLookedAt);) {
      const std::size_t cap = buffers_[i].capacity();
      if (buffers_[i].alignment().get() != class_align || cap < len || cap > BufferPool::fit_limit(len)) continue;
      std::optional<RawAlignedBytes> found(std::move(buffers_[i]));
      buffers_.erase(buffers_.begin() + static_cast<std::ptrdiff_t>(i));
      bytes_ -= cap;
      return found;
    }
    return std::nullopt;
  }
  std::size_t bytes() noexcept {
    const std::lock_guard lock(mutex_);
    return bytes_;
  }
  // Frees every buffer held (outside the lock); returns their bytes.
  std::size_t release() noexcept {
    std::vector<RawAlignedBytes> gone;
    try {
      gone.reserve(kHeld);
    } catch (...) {
    }
    const std::lock_guard lock(mutex_);
    gone.swap(buffers_);
    return std::exchange(bytes_, 0);
  }

 private:
  // Buffers held at most, so that a search stays short.
  static constexpr std::size_t kHeld = 1024;
  std::mutex mutex_;
  std::vector<RawAlignedBytes> buffers_;
  std::size_t bytes_ = 0;
};

// Never destroyed: pools may be dropped by other static objects' destructors at exit.
Reserve& reserve() {
  static Reserve* const r = new Reserve();
  return *r;
}

}  // namespace

std::pair<std::vector<RawAlignedBytes>*, std::size_t> BufferPool::get_pool(Alignment alignment) {
  const std::size_t a = alignment.get();
  if (a <= kSmallClassAlign) return {&small_, kSmallClassAlign};
  auto it = std::find_if(large_.begin(), large_.end(), [&](const auto& entry) { return entry.first >= alignment; });
  if (it == large_.end() || it->first != alignment) it = large_.emplace(it, alignment, std::vector<RawAlignedBytes>{});
  return {&it->second, a};
}

RawAlignedBytes BufferPool::make(std::size_t len, std::size_t class_align) {
  std::optional<RawAlignedBytes> reserved = reserve().take(len, class_align);
  RawAlignedBytes raw = reserved ? *std::move(reserved) : RawAlignedBytes(len, RuntimeAlign(class_align));
  owned_ += raw.capacity();
  peak_owned_ = std::max(peak_owned_, owned_);
  ++allocations_;
  lent();
  return raw;
}

PoolBuf BufferPool::take(std::vector<RawAlignedBytes>& list, std::size_t i) {
  free_bytes_ -= list[i].capacity();
  if (list[i].capacity() == largest_) largest_known_ = false;
  PoolBuf found(std::move(list[i]), this);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  lent();
  return found;
}

PoolBuf BufferPool::get(std::size_t len, Alignment alignment) {
  auto [list, class_align] = get_pool(alignment);
  // The latest given back that is large enough; a few are looked at, so that buffers of other
  // sizes given back in between (a read's kept blocks between its pieces) do not make every
  // request drop one and allocate anew.
  const std::size_t n = list->size();
  for (std::size_t i = n; i-- > n - std::min(n, kLookedAt);) {
    if ((*list)[i].capacity() >= len) return take(*list, i);
  }
  // The latest is released here, before the replacement is allocated.
  if (n != 0) {
    free_bytes_ -= list->back().capacity();
    if (list->back().capacity() == largest_) largest_known_ = false;
    forget(list->back());
    list->pop_back();
  }
  return PoolBuf(make(len, class_align), this);
}

PoolBuf BufferPool::get_fitted(std::size_t len, Alignment alignment) {
  auto [list, class_align] = get_pool(alignment);
  const std::size_t limit = fit_limit(len);
  const std::size_t n = list->size();
  for (std::size_t i = n; i-- > n - std::min(n, kFittedLookedAt);) {
    const std::size_t cap = (*list)[i].capacity();
    if (cap >= len && cap <= limit) return take(*list, i);
  }
  return PoolBuf(make(len, class_align), this);
}

void BufferPool::put(RawAlignedBytes raw) noexcept {
  const std::size_t cap = raw.capacity();
  if (cap > kFreeBytesMax) {
    forget(raw);
    return;  // freed as `raw` goes
  }
  // The room only grows with the largest free buffer, so the first test settles most puts without
  // looking at the free lists. A trim leaves a slack of an eighth of the room, so that the puts
  // after it do not each rank every free buffer again (tens of thousands, where a read of narrow
  // blocks gives its decoded blocks back).
  if (free_bytes_ + cap > room(cap) && free_bytes_ + cap > room(std::max(cap, largest_free()))) {
    trim_to([&](std::size_t largest) {
      const std::size_t r = room(std::max(largest, cap));
      return r - r / kTrimSlack - cap;
    });
  }
  try {
    auto [list, class_align] = get_pool(Alignment::checked(raw.alignment().get()));
    (void)class_align;
    list->push_back(std::move(raw));
    free_bytes_ += cap;
    largest_ = std::max(largest_, cap);
  } catch (...) {
    // No memory to grow the free list: the buffer is freed instead of kept (push_back leaves `raw`
    // untouched when it throws).
    forget(raw);
  }
}

std::size_t BufferPool::largest_free() noexcept {
  if (largest_known_) return largest_;
  std::size_t largest = 0;
  for (const RawAlignedBytes& raw : small_) largest = std::max(largest, raw.capacity());
  for (const auto& [a, list] : large_) {
    for (const RawAlignedBytes& raw : list) largest = std::max(largest, raw.capacity());
  }
  largest_ = largest;
  largest_known_ = true;
  return largest;
}

std::size_t BufferPool::trim(std::size_t keep_bytes) noexcept {
  if (free_bytes_ <= keep_bytes) return 0;
  return trim_to([&](std::size_t) { return keep_bytes; });
}

std::size_t BufferPool::trim_to_reserve(std::size_t keep_bytes) noexcept {
  read_peak_lent_ = owned_ - free_bytes_;
  if (free_bytes_ <= keep_bytes) return 0;
  return trim_to([&](std::size_t) { return keep_bytes; }, true);
}

std::size_t BufferPool::reserve_bytes() noexcept { return reserve().bytes(); }

std::size_t BufferPool::release_reserve() noexcept { return reserve().release(); }

template <class Keep>
std::size_t BufferPool::trim_to(Keep keep, bool to_reserve) noexcept {
  const std::size_t held = free_bytes_;
  ++trims_;
  largest_known_ = false;
  auto each_list = [&](auto&& f) {
    f(small_);
    for (auto& [a, list] : large_) f(list);
  };
  const auto free_one = [&](RawAlignedBytes& raw) {
    forget(raw);
    // Given to the reserve, or freed: either leaves an empty buffer to drop below.
    if (!to_reserve || !reserve().offer(raw)) raw = RawAlignedBytes(raw.alignment());
  };
  try {
    std::vector<RawAlignedBytes*> all;
    each_list([&](std::vector<RawAlignedBytes>& list) {
      for (RawAlignedBytes& raw : list) all.push_back(&raw);
    });
    std::sort(all.begin(), all.end(),
              [](const RawAlignedBytes* a, const RawAlignedBytes* b) { return a->capacity() > b->capacity(); });
    // Largest first: each buffer met is the largest of those left.
    std::size_t left = held;
    for (RawAlignedBytes* raw : all) {
      if (left <= keep(raw->capacity())) break;
      left -= raw->capacity();
      free_one(*raw);
    }
  } catch (...) {
    // No memory to rank the buffers: every free one is freed, which keeps the bound.
    each_list([&](std::vector<RawAlignedBytes>& list) {
      for (RawAlignedBytes& raw : list) free_one(raw);
    });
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
