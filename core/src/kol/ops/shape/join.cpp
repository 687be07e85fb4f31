/*
 * Joins several arrays into one view, either along an existing dim or along a new one, and lets
 * the inputs fill the result themselves. Each `make` validates its inputs, derives the output
 * shape and one spec merged from theirs, and takes the handles over as its last step. A read gets
 * its buffer from `join_destination`, then `for_each_part` names the input, that input's region
 * and its landing place, and the input writes through a view of that place. The plan takes the
 * same walk, so planned and actual reads stay in step. Both callers must turn away empty regions
 * before the walk.
 */
#include "kol/ops/shape/join.h"

#include <fmt/format.h>

#include <algorithm>

#include "kol/ops/shape/view.h"
#include "kol/storage/region.h"
#include "kol/util/assert.h"
#include "kol/util/checked.h"

namespace kol::ops::shape {

namespace {

// The joins reach their inputs through these accessors: each input seen through its storage
// handle's cached dtype, shape and spec. An index at or beyond the count is a broken invariant.
namespace seq {

using Arrays = std::span<const array::Array>;

std::size_t count(Arrays a) { return a.size(); }

// The reference leads into the storage behind the handle, so it must not outlive the input
// sequence. The accessors below inherit both this limit and the index check.
const storage::ArrayStorageAny& storage(Arrays a, std::size_t i) {
  KOL_ASSERT(i < a.size(), "array {} of a sequence of {}", i, a.size());
  return a[i].storage();
}
const Dtype& dtype(Arrays a, std::size_t i) { return storage(a, i).dtype(); }
std::span<const std::uint64_t> shape(Arrays a, std::size_t i) { return storage(a, i).shape(); }
storage::ArraySpec spec(Arrays a, std::size_t i) { return storage(a, i).spec(); }

}  // namespace seq

// Both joins raise this, so a failed concatenation also speaks of stacking. It is kept cold and
// out of line so that the message formatting stays out of the validation loops.
[[gnu::cold, gnu::noinline]] Error shape_fail(std::span<const std::uint64_t> want, std::span<const std::uint64_t> got) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("cannot stack arrays of different shapes: {} != {}", list_string(want), list_string(got)));
}

[[gnu::cold, gnu::noinline]] Error dtype_fail(const Dtype& want, const Dtype& got) {
  return Error(ErrorKind::UnsupportedDtype, fmt::format("cannot stack arrays of different dtypes: {} != {}", want, got));
}

// The pointers are borrowed from the input handles and own nothing, so the list is usable only
// while the inputs live.
std::vector<const storage::ArrayStorage*> children_of(std::span<const array::Array> inputs) {
  std::vector<const storage::ArrayStorage*> c;
  c.reserve(inputs.size());
  for (const array::Array& a : inputs) c.push_back(&a.storage());
  return c;
}

// One entry per input in call order, because entry i is later paired with share i.
std::vector<storage::CostHints> hints_of(std::span<const array::Array> inputs) {
  std::vector<storage::CostHints> h;
  h.reserve(inputs.size());
  for (std::size_t i = 0; i < seq::count(inputs); ++i) h.push_back(seq::spec(inputs, i).dynamic().cost_hints());
  return h;
}

std::vector<storage::BlockLayout> layouts_of(std::span<const array::Array> inputs) {
  std::vector<storage::BlockLayout> l;
  l.reserve(inputs.size());
  for (std::size_t i = 0; i < seq::count(inputs); ++i) l.push_back(seq::spec(inputs, i).dynamic().block_layout());
  return l;
}

// The destination holds the region densely in row-major order and no dim before `dim` repeats
// (`outer` has no extent above 1): each input's part is then one dense run of it.
bool dense_parts(const storage::StridedBuf& out, std::span<const std::size_t> region_ext, std::size_t itemsize,
                 std::span<const std::uint64_t> outer) {
  // With 2 rows joined along columns, an input's part consists of one run per row with other
  // inputs' elements between them. With a single row, it is one run.
  for (const std::uint64_t e : outer) {
    if (e > 1) return false;
  }
  // The strides must equal the row-major ones for exactly this region. A caller's buffer with gaps
  // or another dim order fails the comparison, and its parts are then not treated as dense.
  return out.strides() == c_order_strides(region_ext, itemsize);
}

// The frame checks of a join's read, then its destination: the caller's, or a pooled buffer in the
// join's layout order. The inputs write into parts of it.
Result<storage::StridedBuf> join_destination(const storage::ArrayStorage& join, std::span<const IndexRange> region,
                                             ReadContext& ctx, storage::StridedBuf* out,
                                             const storage::ArraySpecDynamic& spec) {
  // The checks come before the allocation, so a refused region or destination takes no pooled
  // buffer, and the extents below are computed from ranges that passed.
  KOL_TRY(storage::check_read_args(join, region, out));
  const Dtype& dt = join.dtype();
  return storage::materialize_out_buf(out, ctx.pool(), storage::region_extents(region).span(), dt.itemsize(),
                                      dt.alignment(), spec.layout_order.span());
}

}  // namespace

// A single pass over the inputs checks them and builds the running ends. Mismatches return at
// once, while an overflow is only remembered, so a bad shape or dtype in a later input is reported
// first.
Result<Concatenate> Concatenate::make(std::vector<array::Array> arrays, std::size_t dim) {
  if (arrays.empty()) [[unlikely]] return make_error(ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays");
  const std::size_t n = seq::shape(arrays, 0).size();
  if (dim >= n) [[unlikely]] {
    return make_error(ErrorKind::InvalidShapeOperation,
                      fmt::format("concat dim {} out of bounds for arrays with ndim {}", dim, n));
  }
  const Dtype& dtype = seq::dtype(arrays, 0);
  DimDyn shape(seq::shape(arrays, 0));
  // The joined extent restarts at 0 because the loop adds input 0 as well. Inputs [2,3], [4,3] and
  // [1,3] on dim 0 give offsets 2, 6, 7 and shape [7,3].
  shape[dim] = 0;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(arrays.size());
  bool overflow = false;
  for (std::size_t i = 0; i < seq::count(arrays); ++i) {
    const std::span<const std::uint64_t> s = seq::shape(arrays, i);
    bool same = s.size() == n;
    // The joined dim is exempt from the comparison. Testing `same` first keeps `s[d]` from being
    // read when the ranks differ.
    for (std::size_t d = 0; same && d < n; ++d) same = d == dim || s[d] == shape[d];
    // The wanted shape shows the sum so far: after [2,3] and [4,3], an input [1,5] is reported as
    // [6,3] against [1,5].
    if (!same) [[unlikely]] return std::unexpected(shape_fail(shape.extents(), s));
    if (!(seq::dtype(arrays, i) == dtype)) [[unlikely]] return std::unexpected(dtype_fail(dtype, seq::dtype(arrays, i)));
    // An extent past 2^64 is reported as the shape overflow below (saturated), never wrapped.
    const std::optional<std::uint64_t> end = checked_add(shape[dim], s[dim]);
    // The flag has to stick. A saturated end followed by an input of extent 0 adds without
    // overflow, so the last sum alone would not reveal the earlier one.
    overflow |= !end;
    shape[dim] = end.value_or(UINT64_MAX);
    offsets.push_back(shape[dim]);
  }
  if (overflow) [[unlikely]] return std::unexpected(shape_overflow_fail(shape.extents(), dtype.itemsize()));
  KOL_TRY(check_shape_overflow(shape.extents(), dtype.itemsize()));

  std::vector<double> shares;
  shares.reserve(arrays.size());
  // An input's share is its extent along the joined dim, so inputs of extents 2 and 6 enter the
  // combined hints as 2.0 and 6.0.
  for (std::size_t i = 0; i < seq::count(arrays); ++i) shares.push_back(static_cast<double>(seq::shape(arrays, i)[dim]));
  const std::vector<storage::CostHints> hints = hints_of(arrays);
  const std::vector<storage::BlockLayout> layouts = layouts_of(arrays);
  storage::ArraySpecDynamic spec = storage::ArraySpecDynamic::make(storage::combine_block_layout(layouts),
                                                                   storage::combine_select_hints(hints, shares));
  // The inputs are moved only here. On each earlier return the by-value vector is destroyed with
  // the call, which releases the handles.
  return Concatenate(std::move(arrays), std::move(offsets), dim, shape, std::move(spec));
}

storage::ArrayStorageInfo Concatenate::info() const {
  const std::vector<const storage::ArrayStorage*> c = children_of(inputs_);
  return storage::ArrayStorageInfo("Concatenate", std::span<const storage::ArrayStorage* const>(c));
}

// Skips inputs whose end equals `b`, and with them leading inputs of extent 0: for offsets 2, 2, 5
// and b = 2 the result is 2. When `b` is at or past the last end, the result is the input count
// and the caller's loop does not run. Both branches rely on the offsets never falling.
std::size_t Concatenate::first_after(std::uint64_t b) const {
  if (offsets_.size() <= 32) {
    std::size_t k = 0;
    while (k < offsets_.size() && offsets_[k] <= b) ++k;
    return k;
  }
  return static_cast<std::size_t>(std::partition_point(offsets_.begin(), offsets_.end(),
                                                       [b](std::uint64_t end) { return end <= b; }) -
                                  offsets_.begin());
}

template <class F>
Status Concatenate::for_each_part(std::span<const IndexRange> region, F&& f) const {
  const std::uint64_t b = region[dim_].begin;
  const std::uint64_t e = region[dim_].end;
  // One region is reused for all inputs and only its joined range changes, so `f` must not keep
  // the span after it returns.
  storage::Region part = storage::Region::from(region);
  for (std::size_t k = first_after(b); k < inputs_.size(); ++k) {
    const std::uint64_t start = k == 0 ? 0 : offsets_[k - 1];
    if (start >= e) break;
    const std::uint64_t lo = std::max(b, start);
    part[dim_] = IndexRange{lo - start, std::min(offsets_[k], e) - start};
    KOL_TRY(f(k, std::span<const IndexRange>(part.span()), lo - b));
  }
  return {};
}

Result<storage::StridedBuf> Concatenate::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                                   storage::StridedBuf* out) const {
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf result, join_destination(*this, region, ctx, out, spec_));
  // An empty region still yields a destination of the right extents, but no input is asked.
  if (storage::region_empty(region)) return result;
  const Dtype& dt = dtype();
  const storage::Extents ext = storage::region_extents(region);

  const std::size_t dim = dim_;
  const storage::Strides strides = result.strides();
  InlineVec<std::uint64_t, NDIM_MAX> outer;
  for (std::size_t d = 0; d < dim; ++d) outer.push_back(ext[d]);
  const bool dense = dense_parts(result, ext.span(), dt.itemsize(), outer.span());
  storage::Extents part_ext = ext;
  KOL_TRY(for_each_part(region, [&](std::size_t k, std::span<const IndexRange> part, std::uint64_t at) -> Status {
    // Only the extent along the joined dim differs between parts; the others stay those of the
    // region.
    part_ext[dim] = static_cast<std::size_t>(part[dim].len());
    storage::StridedBuf into =
        join_part_view(result, offset_along(strides, dim, at), dense, part_ext.span(), strides, dt.itemsize());
    // The returned buffer is dropped, since the input has written through `into`, which lies
    // inside the result.
    KOL_TRY(storage::read_shared(inputs_[k].storage(), part, ctx, &into));
    return {};
  }));
  return result;
}

void Concatenate::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  // A plan has no way to report an error, so a region of the wrong rank is passed over here and
  // left for the read to refuse. The test also protects the indexing by `dim_` in the walk.
  if (region.size() != shape_.ndim() || storage::region_empty(region)) return;
  // The callback does not fail, so the status carries nothing.
  static_cast<void>(for_each_part(region, [&](std::size_t k, std::span<const IndexRange> part, std::uint64_t) -> Status {
    planner.ask(inputs_[k].storage(), part);
    return {};
  }));
}

// Inputs are compared with input 0 before `dim` is looked at, so a shape or dtype mismatch wins
// over a bad `dim`.
Result<Stack> Stack::make(std::vector<array::Array> arrays, std::size_t dim) {
  if (arrays.empty()) [[unlikely]] return make_error(ErrorKind::InvalidShapeOperation, "cannot stack zero arrays");
  const std::span<const std::uint64_t> first = seq::shape(arrays, 0);
  const Dtype& dtype = seq::dtype(arrays, 0);
  for (std::size_t i = 1; i < seq::count(arrays); ++i) {
    if (!std::ranges::equal(seq::shape(arrays, i), first)) [[unlikely]] {
      return std::unexpected(shape_fail(first, seq::shape(arrays, i)));
    }
    if (!(seq::dtype(arrays, i) == dtype)) [[unlikely]] return std::unexpected(dtype_fail(dtype, seq::dtype(arrays, i)));
  }
  const std::size_t n = first.size();
  // `dim` equal to the rank is accepted and puts the new dim last.
  if (dim > n) [[unlikely]] {
    return make_error(ErrorKind::InvalidShapeOperation, fmt::format("dim out of bounds: dim {} >= array ndim {}", dim, n));
  }
  // This must precede the insert below, which would otherwise take the shape past NDIM_MAX dims.
  if (n >= NDIM_MAX) [[unlikely]] return std::unexpected(check_dim_fail(n + 1));
  DimDyn shape(first);
  // Four inputs of shape [2,3] stacked at dim 1 give [2,4,3].
  shape.insert(dim, arrays.size());
  KOL_TRY(check_shape_overflow(shape.extents(), dtype.itemsize()));

  // The new dim selects whole inputs: block extent 1, never pinned, no weight, and in the layout
  // order where it disturbs least.
  storage::BlockLayout layout = storage::combine_block_layout(layouts_of(arrays));
  layout.block_shape.insert(dim, 1);
  layout.fixed_dims.insert(dim, false);
  // Each input fills exactly one index of the new dim, so all weigh the same.
  const std::vector<double> shares(arrays.size(), 1.0);
  storage::CostHints hints = storage::combine_select_hints(hints_of(arrays), shares);
  hints.weights.insert(dim, 0);
  // Renumbering comes before the new dim is inserted, or the new entry would be shifted too. With
  // dim 1, the order [1,0] becomes [2,0], which leaves 1 free for the new dim.
  for (std::uint8_t& o : hints.layout_order) {
    if (o >= dim) ++o;
  }
  storage::read_layout_order_insert_dont_care_dim(hints.layout_order, static_cast<std::uint8_t>(dim));
  storage::ArraySpecDynamic spec = storage::ArraySpecDynamic::make(layout, hints);
  return Stack(std::move(arrays), dim, shape, std::move(spec));
}

storage::ArrayStorageInfo Stack::info() const {
  const std::vector<const storage::ArrayStorage*> c = children_of(inputs_);
  return storage::ArrayStorageInfo("Stack", std::span<const storage::ArrayStorage* const>(c));
}

// An index along the new dim is an input number, so the range 1..3 there calls `f` for input 1
// landing at 0 and input 2 landing at 1. Both get the same region, with the new dim taken out.
template <class F>
Status Stack::for_each_part(std::span<const IndexRange> region, F&& f) const {
  storage::Region inner = storage::Region::from(region);
  inner.erase(dim_);
  for (std::uint64_t j = 0; j < region[dim_].len(); ++j) {
    KOL_TRY(f(static_cast<std::size_t>(region[dim_].begin + j), std::span<const IndexRange>(inner.span()), j));
  }
  return {};
}

Result<storage::StridedBuf> Stack::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                             storage::StridedBuf* out) const {
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf result, join_destination(*this, region, ctx, out, spec_));
  if (storage::region_empty(region)) return result;
  const Dtype& dt = dtype();
  const storage::Extents ext = storage::region_extents(region);

  const std::size_t dim = dim_;
  const storage::Strides strides = result.strides();
  // The outer extents are those of the whole view, so one index picked from a longer outer dim
  // does not count as dense here.
  const bool dense = dense_parts(result, ext.span(), dt.itemsize(), shape_.extents().first(dim));
  // The inputs lack the new dim, so it leaves both extents and strides. These then serve every
  // input, and only the offset moves.
  storage::Extents inner_ext = ext;
  inner_ext.erase(dim);
  storage::Strides inner_strides = strides;
  inner_strides.erase(dim);
  KOL_TRY(for_each_part(region, [&](std::size_t k, std::span<const IndexRange> inner, std::uint64_t at) -> Status {
    storage::StridedBuf into = join_part_view(result, offset_along(strides, dim, at), dense, inner_ext.span(),
                                              inner_strides, dt.itemsize());
    KOL_TRY(storage::read_shared(inputs_[k].storage(), inner, ctx, &into));
    return {};
  }));
  return result;
}

// The guard matches that of `Concatenate`: `erase` and the indexing by `dim_` need a region of the
// view's rank.
void Stack::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  if (region.size() != shape_.ndim() || storage::region_empty(region)) return;
  static_cast<void>(for_each_part(region, [&](std::size_t k, std::span<const IndexRange> inner, std::uint64_t) -> Status {
    planner.ask(inputs_[k].storage(), inner);
    return {};
  }));
}

}  // namespace kol::ops::shape
