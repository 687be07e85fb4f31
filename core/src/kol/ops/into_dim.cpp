/*
 * Builds the rank-mismatch error out of line, shared by every `IntoDim` rank.
 */
#include "kol/ops/into_dim.h"

#include <fmt/format.h>

namespace kol::ops {

Error into_dim_fail(std::span<const std::uint64_t> shape, std::size_t ndim) {
  // `ndim` is the rank asked for, not `shape.size()`.
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("Cannot convert array with shape {} to dimension with ndim={}", list_string(shape), ndim));
}

}  // namespace kol::ops
