// The walk over the nodes of a chain: every storage that a chain's nodes hold, children before
// nothing in particular (the order is unspecified). Nodes held by value belong to one parent; only
// handles share what they hold, so a storage held by several handles is entered once and the walk
// stays linear in the chain's distinct nodes however often they are named (`x = x + x` repeated).
// Iterative: chains may be deeper than the stack allows recursion.
#pragma once

#include <cstdint>
#include <vector>

#include "kol/storage/any.h"
#include "kol/util/id_table.h"

namespace kol::storage {

// Calls `enter(node)` for every node entered, which returns whether to go on (false ends the walk
// at once), and `again(handle)` for every handle whose held storage was entered before through
// another handle. Allocates only scratch vectors.
template <class Enter, class Again>
void walk_chain(const ArrayStorage& root, Enter&& enter, Again&& again) {
  // Held storages entered, found by their addresses.
  std::vector<const ArrayStorage*> entered;
  IdTable entered_ids;
  const auto first_time = [&](const ArrayStorage* held) {
    const std::uint64_t hash = IdTable::spread(reinterpret_cast<std::uintptr_t>(held));
    if (entered_ids.find(hash, [&](std::uint32_t id) { return entered[id] == held; }) != IdTable::kNone) return false;
    entered_ids.add(hash, static_cast<std::uint32_t>(entered.size()));
    entered.push_back(held);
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
