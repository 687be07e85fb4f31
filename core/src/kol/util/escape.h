// Quoted debug form of a string: double quotes around it, with backslash escapes for a double
// quote, a backslash and control characters. Used by the debug forms of errors and dtypes.
#pragma once

#include <string>
#include <string_view>

namespace kol {

void append_quoted(std::string& out, std::string_view text);

inline std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace kol
