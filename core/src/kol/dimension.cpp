/*
 * Checks shapes and read regions against u64 arithmetic and shape bounds, and builds the errors
 * those checks report. Bad input comes back as an Error through Status or Result, while
 * num_elements and assert_dim_fail end in an internal failure, because their callers must already
 * have validated the dims.
 */
#include "kol/dimension.h"

#include "kol/util/checked.h"

namespace kol {

std::uint64_t num_elements(std::span<const std::uint64_t> extents) {
  auto n = checked_product(extents);
  KOL_ASSERT(n.has_value(), "element count of shape {} overflows u64", list_string(extents));
  return *n;
}

Status check_get_range(std::span<const IndexRange> region, std::span<const std::uint64_t> shape) {
  if (region.size() != shape.size()) [[unlikely]] return std::unexpected(get_range_fail_ndim(shape.size(), region.size()));
  for (std::size_t d = 0; d < region.size(); ++d) {
    // Testing begin <= end first means a reversed range is rejected, so len() cannot wrap for a
    // region that passes. Empty ranges pass even at the very end: with extent 5, 5..5 is accepted
    // and 4..6 is not.
    const IndexRange r = region[d];
    if (!(r.begin <= r.end && r.end <= shape[d])) [[unlikely]] return std::unexpected(check_range_fail(d, r, shape[d]));
  }
  return {};
}

Error check_dim_fail(std::size_t ndim) {
  return Error(ErrorKind::TooManyDimensions, fmt::format("Too many dimensions: {} (max={})", ndim, NDIM_MAX));
}

Error get_range_fail_ndim(std::size_t shape_ndim, std::size_t region_ndim) {
  return Error(ErrorKind::InvalidIndex,
               fmt::format("Index has different number of dimensions {} than shape {}", region_ndim, shape_ndim));
}

Error check_range_fail(std::size_t dim, IndexRange range, std::uint64_t extent) {
  return Error(ErrorKind::InvalidIndex,
               fmt::format("Index range {} out of bounds for shape dimension {} with size {}", range, dim, extent));
}

Error shape_overflow_fail(std::span<const std::uint64_t> extents, std::uint64_t itemsize) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("shape has overflowed u64 product with itemsize {}: {}", itemsize, list_string(extents)));
}

void assert_dim_fail(std::size_t ndim, std::size_t expected) {
  // Rank 0 is no fixed rank, so it marks the dynamic type, and the text is the same as the one
  // check_ndim reports.
  if (expected == 0) internal_failure(std::string(check_dim_fail(ndim).message()));
  internal_failure_fmt("ndim {} does not match expected {} for this dimension type", ndim, expected);
}

Result<std::uint64_t> check_shape_overflow(std::span<const std::uint64_t> extents, std::uint64_t itemsize) {
  auto product = checked_product(extents);
  // The item size is multiplied in only if the extents alone fit. One extent of 2^62 passes the
  // first step, but with itemsize 4 it reaches 2^64 and fails here.
  if (product) product = checked_mul(*product, itemsize);
  if (!product) [[unlikely]] return std::unexpected(shape_overflow_fail(extents, itemsize));
  return *product;
}

}  // namespace kol
