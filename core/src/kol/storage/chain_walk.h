// The walk over the nodes of a chain: every storage that a chain's nodes hold, children before
// nothing in particular (the order is unspecified). Nodes held by value belong to one parent; only
// handles share what they hold, so a storage held by several handles is entered once and the walk
// stays linear in the chain's distinct nodes however often they are named (`x = x + x` repeated).
// Iterative: chains may be deeper than the stack allows recursion.
#pragma once

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "kol/storage/any.h"

namespace kol::storage {

// Calls `enter(node)` for every node entered, which returns whether to go on (false ends the walk
// at once), and `again(handle)` for every handle whose held storage was entered before through
// another handle. Allocates only small scratch vectors.
template <class Enter, class Again>
void walk_chain(const ArrayStorage& root, Enter&& enter, Again&& again) {
  std::vector<const ArrayStorage*> seen;           // held storages entered; linear search while few
  std::unordered_set<const ArrayStorage*> seen_set;  // and a hash set once there are many
  constexpr std::size_t kFew = 64;
  const auto first_time = [&](const ArrayStorage* held) {
    if (!seen_set.empty()) return seen_set.insert(held).second;
    if (std::ranges::find(seen, held) != seen.end()) return false;
    seen.push_back(held);
    if (seen.size() > kFew) seen_set.insert(seen.begin(), seen.end());
    return true;
  };
  std::vector<const ArrayStorage*> stack{&root};
  while (!stack.empty()) {
    const ArrayStorage* node = stack.back();
    stack.pop_back();
    if (const auto* handle = dynamic_cast<const ArrayStorageAny*>(node)) {
      const ArrayStorage* held = &handle->storage();
      if (!first_time(held)) {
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
