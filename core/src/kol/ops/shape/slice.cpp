/*
 * Builds a view of a start, end and step per dim and turns its reads into operand reads. User
 * items are resolved to non-negative bounds first, then pass through the second make, which checks
 * the bounds again and derives the view's shape and spec. A read takes one of three paths: a
 * shifted region when all steps are 1, one covering box seen through wider strides when the
 * operand is direct and no destination is given, or else one operand read per combination of
 * stepped positions. Planning walks the same regions through shifted and for_each_position.
 */
#include "kol/ops/shape/slice.h"

#include <fmt/format.h>

#include <algorithm>

#include "kol/ops/shape/view.h"

namespace kol::ops::shape {

namespace {

// A template because resolve_bound reports the signed value as the caller gave it, before
// wrapping, while make reports an unsigned bound that is already resolved.
template <class V>
[[gnu::cold, gnu::noinline]] Error bound_fail(const char* word, V given, std::uint64_t extent) {
  return Error(ErrorKind::InvalidIndex,
               fmt::format("slice {} {} is out of bounds for dim with size {}", word, given, extent));
}

[[gnu::cold, gnu::noinline]] Error order_fail(std::uint64_t start, std::uint64_t end) {
  return Error(ErrorKind::InvalidIndex, fmt::format("slice start {} must be <= end {}", start, end));
}

[[gnu::cold, gnu::noinline]] Error step_fail(std::int64_t step) {
  return Error(ErrorKind::InvalidIndex, fmt::format("slice step {} is not supported (must be >= 1)", step));
}

[[gnu::cold, gnu::noinline]] Error count_fail(std::size_t items, std::size_t ndim) {
  return Error(ErrorKind::InvalidIndex, fmt::format("slice has {} items but array has {} dims", items, ndim));
}

// One bound: absent gives `absent`; a given value wraps once and must land in [0, extent].
Result<std::uint64_t> resolve_bound(std::optional<std::int64_t> v, std::uint64_t absent, std::uint64_t extent,
                                    const char* word) {
  if (!v) return absent;
  const std::optional<std::uint64_t> p = wrap_position(*v, extent);
  // A bound equal to the extent passes, so a start there gives an empty slice rather than an
  // error.
  if (!p || *p > extent) [[unlikely]] return std::unexpected(bound_fail(word, *v, extent));
  return *p;
}

}  // namespace

Result<DimSlice> DimSlice::resolve(const SliceItem& item, std::uint64_t extent) {
  KOL_ASSIGN_OR_RETURN(const std::uint64_t start, resolve_bound(item.start, 0, extent, "start"));
  KOL_ASSIGN_OR_RETURN(const std::uint64_t end, resolve_bound(item.end, extent, extent, "end"));
  if (end < start) [[unlikely]] return std::unexpected(order_fail(start, end));
  // Tested while the step is still signed: the cast below would turn a negative step into a huge
  // positive one.
  if (item.step <= 0) [[unlikely]] return std::unexpected(step_fail(item.step));
  return DimSlice{start, end, static_cast<std::uint64_t>(item.step)};
}

Result<Slice> Slice::make(storage::ArrayStorageAny operand, std::span<const SliceItem> spec) {
  const std::span<const std::uint64_t> extents = operand.shape();
  if (spec.size() != extents.size()) [[unlikely]] return std::unexpected(count_fail(spec.size(), extents.size()));
  InlineVec<DimSlice, NDIM_MAX> slices;
  for (std::size_t d = 0; d < extents.size(); ++d) {
    KOL_ASSIGN_OR_RETURN(const DimSlice s, DimSlice::resolve(spec[d], extents[d]));
    slices.push_back(s);
  }
  return make(std::move(operand), slices.span());
}

Result<Slice> Slice::make(storage::ArrayStorageAny operand, std::span<const DimSlice> given) {
  const std::span<const std::uint64_t> extents = operand.shape();
  const std::size_t n = extents.size();
  if (given.size() != n) [[unlikely]] return std::unexpected(count_fail(given.size(), n));
  const InlineVec<DimSlice, NDIM_MAX> slices = InlineVec<DimSlice, NDIM_MAX>::from(given);
  bool unit_steps = true;
  DimDyn shape;
  for (std::size_t d = 0; d < n; ++d) {
    const DimSlice& s = slices[d];
    // These tests also cover callers that pass a DimSlice directly. start needs no bound test of
    // its own: end <= extent and start <= end together keep it in range.
    if (s.end > extents[d]) [[unlikely]] return std::unexpected(bound_fail("end", s.end, extents[d]));
    if (s.end < s.start) [[unlikely]] return std::unexpected(order_fail(s.start, s.end));
    if (s.step == 0) [[unlikely]] return std::unexpected(step_fail(0));
    unit_steps &= s.step == 1;
    shape.push_back(s.len());
  }

  // A block larger than what is left of a cut dim only inflates reads of the view.
  const storage::ArraySpecDynamic& src = operand.spec().dynamic();
  storage::BlockShape block = src.block_shape;
  for (std::size_t d = 0; d < n; ++d) {
    // Only cut dims shrink their block: 10 indices left of a dim of 100 with block 64 get block
    // 10, and an empty cut gets 1, never 0. An uncut dim keeps its block even where that exceeds
    // the extent.
    if (shape[d] != extents[d] && shape[d] < block[d]) {
      block[d] = static_cast<std::uint32_t>(std::max<std::uint64_t>(shape[d], 1));
    }
  }
  // Must be built before the operand is moved below, as src refers to the operand's own spec.
  storage::ArraySpecDynamic dyn =
      storage::ArraySpecDynamic::make(block, src.fixed_dims, src.cost, src.weights, src.layout_order);
  return Slice(std::move(operand), slices, shape, std::move(dyn), unit_steps);
}

Result<storage::StridedBuf> Slice::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                             storage::StridedBuf* out) const {
  KOL_TRY(storage::check_read_args(*this, region, out));
  const std::size_t n = region.size();

  if (unit_steps_) return storage::read_shared(operand_, shifted(region).span(), ctx, out);

  const bool empty = storage::region_empty(region);
  // The empty test is needed because the box is computed from region end - 1, which would
  // underflow for an empty range at 0.
  if (out == nullptr && !empty && (operand_.spec().flags() & storage::SPEC_FLAG_DIRECT) != 0) {
    // Memory that is cheap to read whole: one read of the covering box, seen with the steps.
    InlineVec<IndexRange, NDIM_MAX> cover;
    for (std::size_t d = 0; d < n; ++d) {
      const DimSlice& s = slices_[d];
      // The box ends just past the last position shown: start 2, step 3 and range [1, 4) show
      // operand indices 5, 8 and 11, so it is [5, 12).
      cover.push_back(IndexRange{s.start + region[d].begin * s.step, s.start + (region[d].end - 1) * s.step + 1});
    }
    KOL_ASSIGN_OR_RETURN(storage::StridedBuf buf, storage::read_shared(operand_, cover.span(), ctx, nullptr));
    KOL_ASSERT(buf.ndim() == n, "operand of {} dims returned {} strides", n, buf.ndim());
    storage::Strides strides = buf.strides();
    // One step of the view is `step` elements of the box, so widening the strides skips the
    // elements in between without moving data.
    for (std::size_t d = 0; d < n; ++d) strides[d] *= static_cast<std::size_t>(slices_[d].step);
    return std::move(buf).restrided(0, strides);
  }

  const Dtype& dt = dtype();
  const storage::Extents ext = storage::region_extents(region);
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf result,
                       storage::materialize_out_buf(out, ctx.pool(), ext.span(), dt.itemsize(), dt.alignment(),
                                                    spec_.layout_order.span()));
  // Returns only after the output exists, so an empty read still hands back a buffer of the right
  // extents. The walk below must not see an empty region.
  if (empty) return result;

  const storage::Strides strides = result.strides();
  KOL_TRY(for_each_position(region, [&](std::span<const IndexRange> source, std::span<const std::size_t> at) -> Status {
    std::size_t offset = 0;
    for (std::size_t d = 0; d < n; ++d) offset += offset_along(strides, d, at[d]);
    storage::StridedBuf into = result.view_mut(offset, strides);
    KOL_TRY(storage::read_shared(operand_, source, ctx, &into));
    return {};
  }));
  return result;
}

// Adds the start alone, which is the full mapping only for dims of step 1; for_each_position
// overwrites the entries of the other dims.
storage::Region Slice::shifted(std::span<const IndexRange> region) const {
  storage::Region inner;
  for (std::size_t d = 0; d < region.size(); ++d) {
    inner.push_back(IndexRange{slices_[d].start + region[d].begin, slices_[d].start + region[d].end});
  }
  return inner;
}

// One operand read per combination of positions on the stepped dims; the unit-step dims are read
// whole each time, straight into the destination. `f(source region, position on each dim)`.
template <class F>
Status Slice::for_each_position(std::span<const IndexRange> region, F&& f) const {
  const std::size_t n = region.size();
  storage::Region source = shifted(region);
  storage::Extents walk;
  // Unit-step dims count as one position, so their `at` stays 0 and adds nothing to the output
  // offset. Steps {2, 1} over a 3 by 5 region give 3 calls, each covering 5 elements. A stepped
  // dim of length 0 would never meet the carry test below, so callers turn empty regions away
  // first.
  for (std::size_t d = 0; d < n; ++d) walk.push_back(slices_[d].step == 1 ? 1 : region[d].len());
  storage::Extents at;
  at.resize(n, 0);
  while (true) {
    for (std::size_t d = 0; d < n; ++d) {
      const DimSlice& s = slices_[d];
      if (s.step == 1) continue;
      const std::uint64_t p = s.start + (region[d].begin + at[d]) * s.step;
      source[d] = IndexRange{p, p + 1};
    }
    KOL_TRY(f(source.span(), at.span()));
    // Counts like an odometer with the last dim fastest: a dim that reaches its length resets to 0
    // and carries into the one before it, and a carry out of dim 0 ends the walk.
    std::size_t d = n;
    while (d > 0 && ++at[d - 1] == walk[d - 1]) at[--d] = 0;
    if (d == 0) return {};
  }
}

void Slice::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  // There is no error to return from here, and the rank must match before slices_ is indexed by
  // the region's dims.
  if (region.size() != slices_.size()) return;
  if (unit_steps_) {
    planner.ask(operand_, shifted(region).span());
    return;
  }
  // Memory read whole is not planned; an empty region reads nothing.
  if (storage::region_empty(region) || (operand_.spec().flags() & storage::SPEC_FLAG_DIRECT) != 0) return;
  // The status can be dropped because this callback always succeeds and the walk has no other
  // source of failure.
  static_cast<void>(for_each_position(region, [&](std::span<const IndexRange> source, std::span<const std::size_t>) -> Status {
    planner.ask(operand_, source);
    return {};
  }));
}

}  // namespace kol::ops::shape
