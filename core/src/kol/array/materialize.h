// Region-by-region materialisation: reads one large region of a storage into one destination
// buffer, the outer read (`read_outer`) in one read or in pieces, each piece read straight into its
// window of the destination (with the destination's strides), so no intermediate copy of the
// result exists and lazy nodes below evaluate cache-sized regions. Pieces are the intersections of
// the region with a grid of piece-shape cells anchored at the array's origin, sized by the
// read-size hints of the storage or of a node of its chain, and visited in the order of the walk
// that storage/shared/piece_walk.h plans (`plan_outer_walk`): row-major, or in slabs along one dim;
// where the walk lays a node of the chain out first, the node's pieces are read into the
// destination before the root's, which take their parts of the node from there. Preconditions (the
// caller's): the region has the storage's ndim entries and lies within its shape; a given
// destination is writable, of the dtype's item size and covers the region.
#pragma once

#include <span>

#include "kol/storage/any.h"

namespace kol::array {

// The outer read of `region` of `src` in pieces, walked as `plan_outer_walk` plans them (row-major
// or in slabs, after the pieces of a node it lays out): fills `out` (or, without one, a fresh
// pooled buffer in the storage's layout order) and returns it. An empty region reads nothing. A piece's read error is
// returned unchanged and ends the walk; pieces before it stay written in a caller's destination.
Result<storage::StridedBuf> read_outer_in_pieces(const storage::ArrayStorageAny& src,
                                                 std::span<const IndexRange> region, storage::StridedBuf* out,
                                                 ReadContext& ctx);

// The outer read of `region` of `src` into `dst`, a reader's own destination (`numpy()`), walked
// as the region asks: in one read where the storage reads direct memory, is itself a block grid
// (which decodes every block once, straight into the destination, and needs the whole read's size
// to tell final output), or the region fits within its minimum read size; else in pieces, as
// `read_outer_in_pieces` walks them. The caller guarantees that the region's elements count
// within 64 bits. A pooled buffer handed back in place of `dst` is released.
Status read_outer(const storage::ArrayStorageAny& src, std::span<const IndexRange> region, storage::StridedBuf& dst,
                  ReadContext& ctx);

}  // namespace kol::array
