/*
 * Derives a reduction node's output shape, spec and reduced flags from its source and the dims to
 * reduce, and builds the errors for refused requests. The dims are checked first and become one
 * flag per source dim. A single pass then drops the flagged dims from the shape and the per-dim
 * spec lists together, which keeps them index-aligned. The layout order holds dim numbers, so it
 * is filtered and renumbered afterwards.
 */
#include "kol/ops/reduce/node.h"

#include <fmt/format.h>

namespace kol::ops::reduce {

namespace {

[[gnu::cold, gnu::noinline]] Error dim_out_of_bounds(std::size_t dim, std::size_t ndim) {
  return Error(ErrorKind::InvalidArgument, fmt::format("dim {} out of bounds for array of ndim {}", dim, ndim));
}
[[gnu::cold, gnu::noinline]] Error duplicate_dim(std::size_t dim) {
  return Error(ErrorKind::InvalidArgument, fmt::format("duplicate dim {}", dim));
}
[[gnu::cold, gnu::noinline]] Error empty_reduction() {
  return Error(ErrorKind::InvalidArgument, "reduction on empty dimension not supported");
}

}  // namespace

Result<ReductionLayout> reduction_layout(const storage::ArrayStorageAny& source, std::span<const std::size_t> dims,
                                         bool reject_empty) {
  const std::span<const std::uint64_t> e = source.shape();
  const std::size_t n = e.size();
  DimBitmap reduced = DimBitmap::new_clear(n);
  for (const std::size_t d : dims) {
    if (d >= n) [[unlikely]] return std::unexpected(dim_out_of_bounds(d, n));
    if (reduced.get(d)) [[unlikely]] return std::unexpected(duplicate_dim(d));
    reduced.set(d, true);
  }
  if (reject_empty) {
    for (std::size_t d = 0; d < n; ++d) {
      // Kept dims may be empty: shape [0, 3] passes when reducing dim 1 and fails when reducing
      // dim 0.
      if (reduced.get(d) && e[d] == 0) [[unlikely]] return std::unexpected(empty_reduction());
    }
  }

  const storage::ArraySpecDynamic& src = source.spec().dynamic();
  KOL_ASSERT(src.block_shape.size() == n && src.weights.size() == n && src.fixed_dims.size() == n &&
                 src.layout_order.size() == n,
             "source spec lists do not cover its {} dims", n);
  DimDyn shape;
  storage::BlockShape block;
  storage::Weights weights;
  DimBitmap fixed = DimBitmap::new_clear(0);
  std::uint64_t reduced_count = 1;
  InlineVec<std::uint8_t, NDIM_MAX> renumber;  // source dim -> output dim, for kept dims
  renumber.resize(n, 0);
  for (std::size_t d = 0, k = 0; d < n; ++d) {
    if (reduced.get(d)) {
      reduced_count *= e[d];  // wraps, as specified for the cost
      continue;
    }
    // k counts kept dims only: with 4 dims and dim 1 reduced, renumber ends as {0, 0, 1, 2}, and
    // the 0 left at dim 1 is not read.
    renumber[d] = static_cast<std::uint8_t>(k++);
    shape.push_back(e[d]);
    block.push_back(src.block_shape[d]);
    weights.push_back(src.weights[d]);
    fixed.push_back(src.fixed_dims.get(d));
  }
  storage::DimOrder order;
  // Relative order survives: with that renumbering, {3, 1, 0, 2} becomes {2, 0, 1}.
  for (const std::uint8_t d : src.layout_order) {
    KOL_ASSERT(d < n, "layout order entry {} beyond {} dims", d, n);
    if (!reduced.get(d)) order.push_back(renumber[d]);
  }
  // Reducing extents 3 and 5 gives a factor of 19; no reduced dims gives 5, and an empty reduced
  // dim 4.
  const double factor = static_cast<double>(reduced_count + 4);
  const auto cost = static_cast<float>(factor * static_cast<double>(src.cost));
  return ReductionLayout{shape, storage::ArraySpecDynamic::make(block, fixed, cost, weights, order), reduced};
}

}  // namespace kol::ops::reduce

namespace kol::ops::reduce {

Error unsupported_reduction(const char* op, const Dtype& dtype) {
  return Error(ErrorKind::UnsupportedDtype, fmt::format("Op {} does not support operands with dtypes [{}]", op, dtype));
}

}  // namespace kol::ops::reduce
