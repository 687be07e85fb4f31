// The walk of a large region in pieces (an outer read, a compaction) shaped by the block grids of
// the compressed storages the chain reads, so that each of their blocks is decoded a bounded
// number of times whatever the layouts. A piece that cuts a block keeps it decoded for the later
// pieces (ReadContext::keep_block), within `kept_blocks_bound`; the walk decides which pieces come
// when, so that what they share is still kept when they need it.
//
// The model. A probe read of a few elements, of a distinct extent along each dim, finds every
// compressed storage the chain reads and its block extents along each dim of the walked region
// (through elementwise nodes, transposes, flips, slices and broadcasts; storages read through a
// view that mixes dims are not modelled). For a walk in row-major order, a block reused by pieces
// that differ along dim d must stay kept while the walk goes over every faster dim: the blocks of
// that sweep are the walk's working set. When the working set of the given pieces' walk fits
// the bound it is kept as it is; otherwise the region is walked in slabs along one dim, each slab
// one piece thick along it and walked in row-major order: blocks longer along that dim than a
// slab are decoded once per slab, the others once, and the slab thickness is the largest whose
// working set fits the bound (the dim and thickness chosen for the fewest decoded bytes).
// The walk never changes what a piece reads, only which pieces there are and their order: the
// bytes of the read are those of any other walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kol/grid.h"
#include "kol/util/iter/nd.h"
#include "kol/storage/any.h"
#include "kol/storage/params.h"

namespace kol::storage {

// How a region is walked: pieces of `piece` extents on a grid anchored at 0; with a slab dim, in
// slabs along it (the slab dim outermost, each slab walked in row-major order); without one, in
// row-major order. `keep_cut_blocks`: whether a piece that cuts a block keeps it for the later
// ones (off when the model finds that no two pieces share a block); `block_copies`: the views
// through which the chain reads one compressed storage, at most (each copies a kept block's
// elements out once).
struct PieceWalk {
  InlineVec<std::uint64_t, NDIM_MAX> piece;
  std::optional<std::uint8_t> slab_dim;
  bool keep_cut_blocks = true;
  std::uint32_t block_copies = 1;
};

// What the pieces may be. `granule`: each piece extent is a multiple of it (or reaches the
// region's end); `max_elements`: the largest piece the walk may choose, in elements (the given
// piece may be larger); `order`: the dims in the order the pieces shrink (a spec's scale order).
struct PieceLimits {
  std::span<const std::uint64_t> granule;
  std::uint64_t max_elements = 1;
  std::span<const std::uint8_t> order;
};

// The walk of `outer` of `root` in pieces of `piece` (the read-size heuristic's), or in slabs
// where that decodes fewer bytes within the bound of `ctx`. The element size is the root's.
PieceWalk plan_piece_walk(const ArrayStorage& root, std::span<const IndexRange> outer,
                          std::span<const std::uint64_t> piece, const PieceLimits& limits, ReadContext& ctx);

// The walk of an outer read into a destination of its own (`numpy()`): as `plan_piece_walk`; where
// it decodes nothing, in the pieces of a node of the chain of the root's shape where those read far
// fewer regions down the chain per element than the root's own (a transposed reshape beside a
// constant, whose blocks, a leaf's default rows, set the root's pieces to rows that read a short
// run of the reshape's operand per row); or,
// where that walk decodes the same blocks in many slabs (an operand read transposed over row
// strips: each slab of its columns decodes every strip of the other operand again), a node of the
// chain laid out in the destination first. The node is of the root's shape and item size and is
// read at the root's own positions (`A.T` in `A.T + B`); read alone, in `laid_out_walk`, its walk
// decodes its blocks about once, and so does the root's, `walk`, which takes the node's reads
// inside each piece from the destination (storage/shared/read_memo.h, `LentResult`). Chosen where
// the two walks decode well under what the root's alone would, and weighed for the few aligned
// nodes nearest the root.
struct OuterWalk {
  PieceWalk walk;
  std::optional<ArrayStorageAny> laid_out;
  PieceWalk laid_out_walk;
};
// The pieces of each are those of its own spec (its read-size heuristic's, grown up to its largest
// read). Nothing is laid out unless `may_lay_out`.
OuterWalk plan_outer_walk(const ArrayStorage& root, std::span<const IndexRange> outer, bool may_lay_out,
                          ReadContext& ctx);

// The pieces of `walk` over [begin, end), in its order. Borrows `walk`, `begin` and `end`.
class PieceWalkIter {
 public:
  PieceWalkIter(const PieceWalk& walk, std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end);
  bool done() const { return done_; }
  // The current piece, valid until the next advance.
  std::span<const IndexRange> piece() const { return piece_.span(); }
  void advance();

 private:
  // Starts the slab from `slab_lo_` on (the whole region without a slab dim); false when it has
  // no piece.
  bool start_slab();
  void take_piece();

  const PieceWalk* walk_;
  std::span<const std::uint64_t> begin_, end_;
  std::uint64_t slab_lo_ = 0, slab_hi_ = 0;
  std::optional<NdIter<NdIterExtBlockOffsetSize>> it_;
  InlineVec<IndexRange, NDIM_MAX> piece_;
  bool done_ = false;
};

// Calls `f(piece)` for every piece of `walk` over [begin, end), in its order; stops at the first
// failure, which it returns.
template <class F>
Status for_each_walk_piece(const PieceWalk& walk, std::span<const std::uint64_t> begin,
                           std::span<const std::uint64_t> end, F&& f) {
  for (PieceWalkIter it(walk, begin, end); !it.done(); it.advance()) KOL_TRY(f(it.piece()));
  return {};
}

}  // namespace kol::storage
