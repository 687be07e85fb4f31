// The block extension of the ordered n-d iterator (`NdIter`, iter/nd.h): it turns a walk over
// block indices into a walk over the pieces in which a block grid cuts an element region. At every
// item it holds, per dim, where the region starts inside the current block (`offset`) and how many
// positions of the region that block holds (`size`: the block extent clipped at both ends of the
// region). Item i thus stands for the piece [i * b + offset, i * b + offset + size) in each dim.
//
// The divisions that locate the first and last block of each dim run once, at set-up; stepping
// and wrapping only copy precomputed values. Set-up preconditions (checked, fatal when broken):
// begin, end and block shape of equal length, begin <= end, nonzero block extents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/util/inline_vec.h"
#include "kol/util/ndim.h"

namespace kol {

struct NdIterExtBlockOffsetSize {
  // Per dim: the block holding the region's first position and its in-block offset and clipped
  // size, and the same for the block holding the region's end (`last_block` = end / b). The last
  // block is only visited when the region's end is not a multiple of b; `last_size` is then nonzero.
  struct DimInfo {
    std::uint64_t first_block = 0;
    std::uint64_t first_offset = 0;
    std::uint64_t first_size = 0;
    std::uint64_t last_block = 0;
    std::uint64_t last_offset = 0;
    std::uint64_t last_size = 0;
    friend constexpr bool operator==(const DimInfo&, const DimInfo&) = default;
  };

  InlineVec<std::uint64_t, NDIM_MAX> block_shape;
  InlineVec<DimInfo, NDIM_MAX> dims;
  InlineVec<std::uint64_t, NDIM_MAX> offset;
  InlineVec<std::uint64_t, NDIM_MAX> size;

  // The extension for the element region [begin, end) cut by a grid of `block_shape`, in the state
  // of the region's first block in every dim.
  static NdIterExtBlockOffsetSize from_region(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                                              std::span<const std::uint64_t> block_shape);

  // First element position, along dim d, of the piece of block `block_index` (the current item's
  // block index in d).
  std::uint64_t piece_begin(std::size_t d, std::uint64_t block_index) const {
    return block_index * block_shape[d] + offset[d];
  }

  bool check_ndim(std::size_t ndim) const {
    return block_shape.size() == ndim && dims.size() == ndim && offset.size() == ndim && size.size() == ndim;
  }
  void on_step(std::size_t d, std::uint64_t i) {
    const DimInfo& di = dims.data()[d];
    if (i == di.last_block) {
      offset.data()[d] = di.last_offset;
      size.data()[d] = di.last_size;
    } else {
      offset.data()[d] = 0;
      size.data()[d] = block_shape.data()[d];
    }
  }
  void on_reset(std::size_t d, std::uint64_t i, std::uint64_t /*extent*/) {
    const DimInfo& di = dims.data()[d];
    if (i == di.first_block) {
      offset.data()[d] = di.first_offset;
      size.data()[d] = di.first_size;
    } else {
      offset.data()[d] = 0;
      size.data()[d] = block_shape.data()[d];
    }
  }
};

// The range of block indices that overlap [begin, end) per dim: floor(begin / b) to
// ceil(end / b); a dim with begin = end gives an empty range. Same preconditions as above.
void block_index_range(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                       std::span<const std::uint64_t> block_shape, InlineVec<std::uint64_t, NDIM_MAX>& first,
                       InlineVec<std::uint64_t, NDIM_MAX>& last);

}  // namespace kol
