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
    const IndexRange r = region[d];
    if (!(r.begin <= r.end && r.end <= shape[d])) [[unlikely]] return std::unexpected(check_range_fail(d, r, shape[d]));
  }
  return {};
}

}  // namespace kol
