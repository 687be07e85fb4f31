// The walk over the nodes of a chain: every storage that a chain's nodes hold, children before
// nothing in particular (the order is unspecified). Nodes held by value belong to one parent; only
// handles share what they hold, so a storage held by several handles is entered once and the walk
// stays linear in the chain's distinct nodes however often they are named (`x = x + x` repeated).
// Iterative: chains may be deeper than the stack allows recursion.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kol/storage/any.h"

namespace kol::storage {

namespace chain_walk_detail {

// The held storages a walk has entered: open addressing over their addresses, at most half full.
class Seen {
 public:
  // Whether `held` is new (and adds it).
  bool insert(const ArrayStorage* held) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::size_t i = place(held);
    if (slots_[i] == held) return false;
    slots_[i] = held;
    ++count_;
    return true;
  }

 private:
  std::size_t place(const ArrayStorage* held) const {
    // Spread the address over the low bits: addresses of nodes share theirs.
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(held);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i] != nullptr && slots_[i] != held) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<const ArrayStorage*> old(std::max<std::size_t>(64, 2 * slots_.size()), nullptr);
    old.swap(slots_);
    for (const ArrayStorage* s : old) {
      if (s != nullptr) slots_[place(s)] = s;
    }
  }

  std::vector<const ArrayStorage*> slots_;  // a power of two of them, or none
  std::size_t count_ = 0;
};

}  // namespace chain_walk_detail

// Calls `enter(node)` for every node entered, which returns whether to go on (false ends the walk
// at once), and `again(handle)` for every handle whose held storage was entered before through
// another handle. Allocates only scratch vectors.
template <class Enter, class Again>
void walk_chain(const ArrayStorage& root, Enter&& enter, Again&& again) {
  chain_walk_detail::Seen seen;
  std::vector<const ArrayStorage*> stack{&root};
  while (!stack.empty()) {
    const ArrayStorage* node = stack.back();
    stack.pop_back();
    if (const auto* handle = dynamic_cast<const ArrayStorageAny*>(node)) {
      const ArrayStorage* held = &handle->storage();
      if (!seen.insert(held)) {
        again(*handle);
        continue;
      }
    }
    if (!enter(*node)) return;
    const ArrayStorageInfo info = node->info();
    for (const ArrayStorage* child : info.children()) stack.push_back(child);
  }
}

}  // namespace kol::storage
