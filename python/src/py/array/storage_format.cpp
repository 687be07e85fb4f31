/*
 * Appends a depth-first print of a storage tree: each node's name, then its children in angle
 * brackets, with one counter carried through the recursion to bound the output.
 */
#include "py/array/storage_format.h"

#include <string_view>

#include "kol/storage/any.h"

namespace kol::py::array {

void format_storage(const storage::ArrayStorage& storage, fmt::memory_buffer& out, int& counter) {
  constexpr int kMaxNamed = 8;
  const storage::ArrayStorageInfo info = storage.info();
  const std::string_view name = info.name();
  const auto children = info.children();
  // The type-erased handle is transparent, not every node named "Any": the `any` reduction bears
  // that name too and must show.
  const bool handle = name == "Any" && dynamic_cast<const storage::ArrayStorageAny*>(&storage) != nullptr;
  if (children.size() == 1 && (handle || name == "View" || name == "IntoDim" || name == "IntoType")) {
    format_storage(*children[0], out, counter);
    return;
  }
  out.append(name);
  ++counter;
  if (children.empty()) return;
  out.push_back('<');
  // This node may be the eighth; the marker then also closes the bracket just opened, so a chain
  // of nine ends its eighth name with "<...>".
  if (counter >= kMaxNamed) {
    out.append(std::string_view("...>"));
    return;
  }
  format_storage(*children[0], out, counter);
  for (std::size_t i = 1; i < children.size(); ++i) {
    out.append(std::string_view(", "));
    // Tested again for each sibling, since the child before it may have used up the count.
    if (counter >= kMaxNamed) {
      out.append(std::string_view("...>"));
      return;
    }
    format_storage(*children[i], out, counter);
  }
  out.push_back('>');
}

}  // namespace kol::py::array
