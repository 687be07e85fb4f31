// Region-by-region materialisation: reads one large region of a storage into one destination
// buffer in pieces sized by the storage's own read-size hints, each piece read straight into its
// window of the destination (with the destination's strides), so no intermediate copy of the
// result exists and lazy nodes below evaluate cache-sized regions. Pieces are the intersections
// of the region with a grid of piece-shape cells anchored at the array's origin, visited in C
// order. Preconditions (the caller's): the region has the storage's ndim entries and lies within
// its shape; a given destination is writable, of the dtype's item size and covers the region.
#pragma once

#include <span>

#include "kol/storage/any.h"

namespace kol::array {

// Fills `out` (or, without one, a fresh pooled buffer in the storage's layout order) with
// `region` of `src` and returns it. An empty region reads nothing. A piece's read error is
// returned unchanged and ends the walk; pieces before it stay written in a caller's destination.
Result<storage::StridedBuf> to_ndarray_buf_slow_dyn(const storage::ArrayStorageAny& src,
                                                    std::span<const IndexRange> region, storage::StridedBuf* out,
                                                    ReadContext& ctx);

}  // namespace kol::array
