#include "kol/ops/shape/roll.h"

#include "kol/ops/shape/view.h"

namespace kol::ops::shape {

Roll::Roll(storage::ArrayStorageAny operand, std::size_t dim, std::int64_t shift)
    : operand_(std::move(operand)), dim_(dim), shift_(0) {
  KOL_ASSERT(dim < operand_.ndim(), "Roll of dim {} over {} dims", dim, operand_.ndim());
  shift_ = roll_residue(shift, operand_.shape()[dim]);
}

Result<storage::StridedBuf> Roll::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                            storage::StridedBuf* out) const {
  KOL_TRY(check_get_range(region, shape()));
  KOL_TRY(storage::check_out_buf(out, shape()));
  const std::uint64_t b = region[dim_].begin;
  const std::uint64_t e = region[dim_].end;
  const std::uint64_t m = shape()[dim_];
  const std::uint64_t s = shift_;
  InlineVec<IndexRange, NDIM_MAX> inner = InlineVec<IndexRange, NDIM_MAX>::from(region);
  // One piece: the range lies on one side of the wrap point.
  if (b >= s || e <= s) {
    inner[dim_] = b >= s ? IndexRange{b - s, e - s} : IndexRange{b + (m - s), e + (m - s)};
    return storage::read_shared(operand_, inner.span(), ctx, out);
  }

  const Dtype& dt = dtype();
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf buf,
                       storage::materialize_out_buf(out, ctx.pool(), storage::region_extents(region).span(),
                                                    dt.itemsize(), dt.alignment(), spec().layout_order()));
  if (has_empty_range(region)) return buf;
  const storage::Strides strides = buf.strides();
  // The tail of the operand's dim lands first, its head after it.
  inner[dim_] = IndexRange{b + (m - s), m};
  {
    storage::StridedBuf into = buf.view_mut(0, strides);
    KOL_TRY(storage::read_shared(operand_, inner.span(), ctx, &into));
  }
  inner[dim_] = IndexRange{0, e - s};
  {
    storage::StridedBuf into = buf.view_mut(static_cast<std::size_t>(s - b) * strides[dim_], strides);
    KOL_TRY(storage::read_shared(operand_, inner.span(), ctx, &into));
  }
  return buf;
}

void Roll::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  if (region.size() != ndim() || has_empty_range(region)) return;
  const std::uint64_t b = region[dim_].begin;
  const std::uint64_t e = region[dim_].end;
  const std::uint64_t m = shape()[dim_];
  const std::uint64_t s = shift_;
  storage::Region inner = storage::Region::from(region);
  if (b >= s || e <= s) {
    inner[dim_] = b >= s ? IndexRange{b - s, e - s} : IndexRange{b + (m - s), e + (m - s)};
    planner.ask(operand_, inner.span());
    return;
  }
  inner[dim_] = IndexRange{b + (m - s), m};
  planner.ask(operand_, inner.span());
  inner[dim_] = IndexRange{0, e - s};
  planner.ask(operand_, inner.span());
}

}  // namespace kol::ops::shape
