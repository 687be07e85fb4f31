/*
 * Adds length-1 dims to an operand by renumbering its dims, without touching its data. The factory
 * builds a map from each operand dim to its output index, and reads and plans use that map to drop
 * the new dims from a region. On the way back, the map spreads the operand's strides over the full
 * rank. Memoized reads and scoped plans are separate entry points that share this translation.
 */
#include "kol/ops/shape/insert_dim.h"

#include <fmt/format.h>

#include "kol/ops/shape/view.h"
#include "kol/storage/shared_read.h"

namespace kol::ops::shape {

namespace {

[[gnu::cold, gnu::noinline]] Error gap_fail(std::size_t gap, std::size_t ndim) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("dim {} out of bounds for array of ndim {} (gap indices must be in 0..={})", gap, ndim,
                           ndim));
}

}  // namespace

Result<InsertDim> InsertDim::make(storage::ArrayStorageAny operand, std::span<const std::size_t> gaps) {
  const std::size_t d = operand.ndim();
  const std::size_t n = gaps.size();
  // Comparing against the remaining room avoids overflow in d + n, and also guarantees that the
  // fixed-capacity vectors below are large enough.
  if (n > NDIM_MAX - d) [[unlikely]] return std::unexpected(check_dim_fail(d + n));
  for (const std::size_t q : gaps) {
    // A gap is a position between operand dims, so d itself is valid and appends after the last
    // one.
    if (q > d) [[unlikely]] return std::unexpected(gap_fail(q, d));
  }
  // A stable insertion sort into a copy. Repeated gaps are allowed and each yields its own new
  // dim.
  InlineVec<std::size_t, NDIM_MAX> sorted;
  for (const std::size_t q : gaps) {
    std::size_t pos = sorted.size();
    while (pos > 0 && sorted[pos - 1] > q) --pos;
    sorted.insert(pos, q);
  }

  const storage::ArraySpecDynamic& src = operand.spec().dynamic();
  DimDyn shape(operand.shape());
  storage::BlockShape block = src.block_shape;
  DimBitmap fixed = src.fixed_dims;
  InlineVec<bool, NDIM_MAX> inserted;
  inserted.resize(d, false);
  // With the gaps ascending, gap q_k + k is the final output index of the k-th new dim.
  for (std::size_t k = 0; k < n; ++k) {
    // Each earlier insertion shifts the later gaps by one. Shape [3, 4] with gaps {2, 0} sorts to
    // 0, 2 and inserts at 0 and 3, giving [1, 3, 4, 1]; gaps {1, 1} insert at 1 and 2, giving [3,
    // 1, 1, 4].
    const std::size_t o = sorted[k] + k;
    inserted.insert(o, true);
    shape.insert(o, 1);
    block.insert(o, 1);
    fixed.insert(o, false);
  }

  storage::DimOrder dim_map;
  storage::Weights weights;
  for (std::size_t o = 0, k = 0; o < d + n; ++o) {
    if (inserted[o]) {
      weights.push_back(0);
    } else {
      // Entry k is the output index of operand dim k: for [1, 3, 4, 1] the map is [1, 2].
      dim_map.push_back(static_cast<std::uint8_t>(o));
      weights.push_back(src.weights[k++]);
    }
  }
  KOL_ASSERT(dim_map.size() == d, "InsertDim maps {} of {} operand dims", dim_map.size(), d);

  storage::DimOrder order;
  // The operand's layout order is first rewritten in output numbering, so [1, 0] under the map [1,
  // 2] becomes [2, 1]; the new dims are placed afterwards.
  for (const std::uint8_t e : src.layout_order) order.push_back(dim_map[e]);
  for (std::size_t o = 0; o < d + n; ++o) {
    if (inserted[o]) storage::read_layout_order_insert_dont_care_dim(order, static_cast<std::uint8_t>(o));
  }

  storage::ArraySpecDynamic spec = storage::ArraySpecDynamic::make(block, fixed, src.cost, weights, order);
  // The flags are read out before the operand is moved into the result.
  const std::uint8_t flags = flags_kept_direct(operand.spec().flags());
  return InsertDim(std::move(operand), shape, std::move(spec), dim_map, flags);
}

Result<storage::StridedBuf> InsertDim::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                                 storage::StridedBuf* out) const {
  KOL_TRY(storage::check_out_buf(out, shape()));
  KOL_TRY(check_get_range(region, shape()));
  // Emptiness has to be settled on the full region: an empty range on an inserted dim would
  // disappear once operand_region drops that dim.
  if (storage::region_empty(region)) {
    const Dtype& dt = dtype();
    return storage::materialize_out_buf(out, ctx.pool(), storage::region_extents(region).span(), dt.itemsize(),
                                        dt.alignment(), spec_.layout_order.span());
  }

  if (out != nullptr) {
    const storage::Region inner = operand_region(region);
    storage::Strides strides;
    // The operand writes straight into the destination through a view of lower rank. Dropping the
    // strides of the new dims loses nothing, since their only index is 0.
    for (const std::uint8_t o : dim_map_) strides.push_back(out->strides()[o]);
    storage::StridedBuf into = out->view_mut(0, strides);
    KOL_TRY(storage::read_shared(operand_, inner.span(), ctx, &into));
    return out->view_mut(0, out->strides());
  }

  return read_view(region, ctx, false);
}

Result<storage::StridedBuf> InsertDim::read_memoized(std::span<const IndexRange> region,
                                                     ReadContext& ctx) const {
  KOL_TRY(check_get_range(region, shape()));
  // Empty regions take the ordinary path, which returns without asking the operand, so they never
  // reach the memo.
  if (storage::region_empty(region)) return read_data(region, ctx, nullptr);
  return read_view(region, ctx, true);
}

Result<storage::StridedBuf> InsertDim::read_view(std::span<const IndexRange> region, ReadContext& ctx,
                                                 bool memoized) const {
  const storage::Region inner = operand_region(region);
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf buf, memoized ? storage::read_memoized(operand_, inner.span(), ctx)
                                                         : storage::read_shared(operand_, inner.span(), ctx, nullptr));
  KOL_ASSERT(buf.ndim() == dim_map_.size(), "operand of {} dims returned {} strides", dim_map_.size(), buf.ndim());
  storage::Strides strides;
  // Inserted dims keep stride 0, the rest take the operand's: strides [16, 4] under the map [1, 2]
  // become [0, 16, 4, 0].
  strides.resize(shape_.ndim(), 0);
  for (std::size_t k = 0; k < dim_map_.size(); ++k) strides[dim_map_[k]] = buf.strides()[k];
  return std::move(buf).restrided(0, strides);
}

storage::Region InsertDim::operand_region(std::span<const IndexRange> region) const {
  storage::Region inner;
  for (const std::uint8_t o : dim_map_) inner.push_back(region[o]);
  return inner;
}

void InsertDim::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  if (region.size() == shape_.ndim()) planner.ask(operand_, operand_region(region).span());
}

// The scoped request is the counterpart of read_memoized, as plan_reads is of read_data.
void InsertDim::plan_memoized(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  if (region.size() == shape_.ndim()) planner.ask_scoped(operand_, operand_region(region).span());
}

}  // namespace kol::ops::shape
