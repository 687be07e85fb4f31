// `NodeName`: a node's name as a template argument (what its storage tree prints), carried by the
// node type and, as `kName`, by the kernels of the families whose rows are named by kernel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kol::ops {

// A node's name as a template argument.
template <std::size_t N>
struct NodeName {
  char text[N];
  constexpr NodeName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {text, N - 1}; }
};

}  // namespace kol::ops
