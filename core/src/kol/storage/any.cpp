#include "kol/storage/any.h"

namespace kol::storage {

namespace {

// The records of this thread awaiting destruction, linked through `next_dead_`, and whether a
// destruction is under way on it (the one that deletes them).
struct DeadRecords {
  AnyInner* head = nullptr;
  bool draining = false;
};
constinit thread_local DeadRecords dead_records;

constinit std::atomic<std::uint64_t> next_seq{1};

}  // namespace

AnyInner::AnyInner() : seq_(next_seq.fetch_add(1, std::memory_order_relaxed)) {}

AnyMeta AnyMeta::make(const ArrayStorage& s) {
  const std::span<const std::uint64_t> shape = s.shape();
  if (shape.size() > NDIM_MAX) assert_dim_fail(shape.size(), 0);
  return AnyMeta{s.dtype(), s.spec().to_owned(), DimDyn(shape)};
}

void ArrayStorageAny::destroy(AnyInner* inner) noexcept {
  DeadRecords& dead = dead_records;
  if (dead.draining) {
    inner->next_dead_ = dead.head;
    dead.head = inner;
    return;
  }
  dead.draining = true;
  while (inner != nullptr) {
    delete inner;  // may add the records it held to the list
    inner = dead.head;
    if (inner != nullptr) dead.head = inner->next_dead_;
  }
  dead.draining = false;
}

}  // namespace kol::storage
