/*
 * Serves a read along a cyclically shifted dim as one or two reads of the operand. The constructor
 * reduces the shift to a residue, and pieces() turns a region into operand regions split at the
 * wrap point. Both read_data and plan_reads go through pieces(), so the planner is asked for the
 * same regions that a read takes. pieces() checks nothing itself, so its callers settle the
 * region's rank first.
 */
#include "kol/ops/shape/roll.h"

#include "kol/ops/shape/view.h"

namespace kol::ops::shape {

Roll::Roll(storage::ArrayStorageAny operand, std::size_t dim, std::int64_t shift)
    : SameShapeView(std::move(operand)), dim_(dim), shift_(0) {
  KOL_ASSERT(dim < operand_.ndim(), "Roll of dim {} over {} dims", dim, operand_.ndim());
  // Taken from operand_, since the parameter has been moved from, and after the assert, since dim
  // indexes the shape.
  shift_ = roll_residue(shift, operand_.shape()[dim]);
}

InlineVec<Roll::Piece, 2> Roll::pieces(std::span<const IndexRange> region) const {
  const std::uint64_t b = region[dim_].begin;
  const std::uint64_t e = region[dim_].end;
  const std::uint64_t m = shape()[dim_];
  const std::uint64_t s = shift_;
  InlineVec<Piece, 2> pieces;
  storage::Region inner = storage::Region::from(region);
  // A range that is empty on the rolled dim ends here, as b == e passes one of the two tests.
  if (b >= s || e <= s) {
    inner[dim_] = b >= s ? IndexRange{b - s, e - s} : IndexRange{b + (m - s), e + (m - s)};
    pieces.push_back(Piece{inner, 0});
    return pieces;
  }
  if (storage::region_empty(region)) return pieces;
  // The tail of the operand's dim lands first, its head after it.
  inner[dim_] = IndexRange{b + (m - s), m};
  // With m = 10, s = 3 and range [1, 5), the tail is [8, 10) at 0 and the head [0, 2) at 2.
  pieces.push_back(Piece{inner, 0});
  inner[dim_] = IndexRange{0, e - s};
  pieces.push_back(Piece{inner, s - b});
  return pieces;
}

Result<storage::StridedBuf> Roll::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                            storage::StridedBuf* out) const {
  KOL_TRY(check_get_range(region, shape()));
  KOL_TRY(storage::check_out_buf(out, shape()));
  const InlineVec<Piece, 2> reads = pieces(region);
  // One piece: the operand's own read, with the destination given.
  if (reads.size() == 1) return storage::read_shared(operand_, reads[0].source.span(), ctx, out);

  const Dtype& dt = dtype();
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf buf,
                       storage::materialize_out_buf(out, ctx.pool(), storage::region_extents(region).span(),
                                                    dt.itemsize(), dt.alignment(), spec().layout_order()));
  const storage::Strides strides = buf.strides();
  for (const Piece& piece : reads) {
    storage::StridedBuf into = buf.view_mut(static_cast<std::size_t>(piece.at) * strides[dim_], strides);
    KOL_TRY(storage::read_shared(operand_, piece.source.span(), ctx, &into));
  }
  return buf;
}

void Roll::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  if (region.size() != ndim()) return;
  for (const Piece& piece : pieces(region)) planner.ask(operand_, piece.source.span());
}

}  // namespace kol::ops::shape
