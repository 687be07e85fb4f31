/*
 * Works out how a block grid cuts an element region, with the divisions done per dim up front. One
 * function precomputes the offset and size in the first and last block for the stepping code, the
 * other gives the half-open range of block indices to walk. Both run the same argument check
 * first, so the divisions never see a zero extent and the subtractions never wrap.
 */
#include "kol/util/iter/block.h"

#include <algorithm>

#include "kol/util/assert.h"

namespace kol {
namespace {

void check_block_args(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                      std::span<const std::uint64_t> block_shape) {
  KOL_ASSERT(end.size() == begin.size() && block_shape.size() == begin.size() && begin.size() <= NDIM_MAX,
             "assertion failed: begin, end and block shape lengths {}, {}, {} must agree (at most {})", begin.size(),
             end.size(), block_shape.size(), NDIM_MAX);
  for (std::size_t d = 0; d < begin.size(); ++d) {
    KOL_ASSERT(begin[d] <= end[d], "assertion failed: begin[dim] <= end[dim]");
    KOL_ASSERT(block_shape[d] != 0, "attempt to divide by zero");
  }
}

}  // namespace

NdIterExtBlockOffsetSize NdIterExtBlockOffsetSize::from_region(std::span<const std::uint64_t> begin,
                                                               std::span<const std::uint64_t> end,
                                                               std::span<const std::uint64_t> block_shape) {
  check_block_args(begin, end, block_shape);
  NdIterExtBlockOffsetSize ext;
  ext.block_shape = InlineVec<std::uint64_t, NDIM_MAX>::from(block_shape);
  for (std::size_t d = 0; d < begin.size(); ++d) {
    const std::uint64_t bg = begin[d], en = end[d], b = block_shape[d];
    DimInfo di;
    di.first_block = bg / b;
    di.first_offset = bg % b;
    // Clips at the region's end or the block's end, whichever comes first: begin 3, end 10, b 4
    // gives offset 3 and size min(7, 1) = 1.
    di.first_size = std::min(en - bg, b - di.first_offset);
    di.last_block = en / b;
    // A region that ends in its first block keeps the first offset: begin 5, end 7, b 4 gives
    // last_offset 1 and last_size 3 - 1 = 2.
    di.last_offset = di.last_block == di.first_block ? di.first_offset : 0;
    // With bg <= en this never goes below 0: in the shared block en % b >= bg % b.
    di.last_size = en % b - di.last_offset;
    ext.dims.push_back(di);
    ext.offset.push_back(di.first_offset);
    ext.size.push_back(di.first_size);
  }
  return ext;
}

void block_index_range(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                       std::span<const std::uint64_t> block_shape, InlineVec<std::uint64_t, NDIM_MAX>& first,
                       InlineVec<std::uint64_t, NDIM_MAX>& last) {
  check_block_args(begin, end, block_shape);
  first.clear();
  last.clear();
  for (std::size_t d = 0; d < begin.size(); ++d) {
    const std::uint64_t b = block_shape[d];
    // For begin 3, end 10, b 4 the range is 0 to 3, end exclusive: 10 / 4 = 2, plus 1 for the
    // remainder.
    const std::uint64_t lo = begin[d] / b;
    // ceil without overflow; begin = end collapses the range to floor(begin / b).
    const std::uint64_t hi = begin[d] == end[d] ? lo : end[d] / b + (end[d] % b != 0 ? 1 : 0);
    first.push_back(lo);
    last.push_back(hi);
  }
}

}  // namespace kol
