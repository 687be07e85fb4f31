// The region walk shared by everything that reads a large region piece by piece: the cells of a
// grid of `cell` extents anchored at index 0 of every dim (cell k along d covers
// [k * cell[d], (k + 1) * cell[d])), each clipped to [begin, end) and taken only where non-empty,
// visited in row-major order of their cell indices (last dim fastest). Materialisation cuts its
// destination this way, and the reduction engine cuts its source into stripes and tiles.
#pragma once

#include <cstdint>
#include <span>

#include "kol/dimension.h"
#include "kol/error.h"
#include "kol/util/inline_vec.h"
#include "kol/util/iter/nd.h"

namespace kol {

// Calls `f(piece)` (a span of one IndexRange per dim, valid during the call) for every piece and
// stops at the first failure, which it returns. A region with an empty range has no piece; a region
// of 0 dims has one (the empty range list). Preconditions as `block_walk`.
template <class F>
Status for_each_grid_piece(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                           std::span<const std::uint64_t> cell, F&& f) {
  const std::size_t n = begin.size();
  InlineVec<IndexRange, NDIM_MAX> piece;
  piece.resize(n);
  auto it = block_walk(begin, end, cell).build();
  for (; !it.done(); it.advance()) {
    const auto& px = it.ext();
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint64_t b = px.piece_begin(d, it.index()[d]);
      piece[d] = IndexRange{b, b + px.size[d]};
    }
    KOL_TRY(f(std::span<const IndexRange>(piece.span())));
  }
  return {};
}

}  // namespace kol
