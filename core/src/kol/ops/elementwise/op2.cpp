/*
 * Builds the shape error of `Op2::make` in one non-template function shared by every node type.
 */
#include "kol/ops/elementwise/op2.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kol::ops::detail {

Error op2_shape_mismatch(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  // Shapes {2, 3} and {3} print as [2, 3] and [3].
  return Error(ErrorKind::InvalidArgument, fmt::format("Op2 shape mismatch between `a` [{}] and `b` [{}]",
                                                       fmt::join(a, ", "), fmt::join(b, ", ")));
}

}  // namespace kol::ops::detail
