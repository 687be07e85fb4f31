// The printable storage tree of the string form of `kol.Array`: node names with their inputs in
// angle brackets, e.g. "Sqrt<Compact>". Transparent wrappers (the type-erased handle, "View",
// "IntoDim" and "IntoType" with exactly one child) print as their child; at most 8 named nodes are
// printed, the first child list reached after the eighth being replaced by "...".
#pragma once

#include <fmt/format.h>

#include "kol/storage/core_trait.h"

namespace kol::py::array {

// Appends the tree of `storage` to `out`; `counter` counts the named nodes printed so far and is
// shared by the whole walk (start it at 0).
void format_storage(const storage::ArrayStorage& storage, fmt::memory_buffer& out, int& counter);

}  // namespace kol::py::array
