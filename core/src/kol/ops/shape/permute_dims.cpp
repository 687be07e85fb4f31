/*
 * Translates between view order and operand order with two tables that undo each other. `make`
 * proves the dim list to be a permutation, fills both tables and reorders the shape and spec once.
 * Reads and plans then turn the requested region into the operand's order through
 * `operand_region`, and a read also translates strides, in whichever direction the buffer travels.
 */
#include "kol/ops/shape/permute_dims.h"

#include <fmt/format.h>

#include "kol/ops/shape/view.h"

namespace kol::ops::shape {

Error PermuteDims::length_error(std::size_t len, std::size_t ndim) {
  return Error(ErrorKind::InvalidShapeOperation, fmt::format("dims length {} does not match array ndim {}", len, ndim));
}

namespace {

[[gnu::cold, gnu::noinline]] Error duplicate_fail(std::size_t dim, std::span<const std::size_t> perm) {
  return Error(ErrorKind::InvalidShapeOperation, fmt::format("duplicate dim {} in dims {}", dim, list_string(perm)));
}

}  // namespace

// The equal length, the bound and the duplicate test together make `perm` a full permutation, so
// each slot of `inv` gets written. For perm [2,0,1], `inv` becomes [1,2,0], and a shape [4,5,6] is
// seen as [6,4,5].
Result<PermuteDims> PermuteDims::make(storage::ArrayStorageAny operand, std::span<const std::size_t> perm) {
  const std::span<const std::uint64_t> s = operand.shape();
  const std::size_t n = s.size();
  if (perm.size() != n) [[unlikely]] return std::unexpected(length_error(perm.size(), n));
  storage::DimOrder p;
  storage::DimOrder inv;
  inv.resize(n, 0);
  DimBitmap seen = DimBitmap::new_clear(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = perm[i];
    KOL_ASSERT(j < n, "PermuteDims given dim {} for {} dims", j, n);
    if (seen.get(j)) [[unlikely]] return std::unexpected(duplicate_fail(j, perm));
    seen.set(j, true);
    p.push_back(static_cast<std::uint8_t>(j));
    inv[j] = static_cast<std::uint8_t>(i);
  }

  const storage::ArraySpecDynamic& src = operand.spec().dynamic();
  // The loop below indexes these lists by operand dim, so each needs a full set of entries.
  KOL_ASSERT(src.fixed_dims.size() == n && src.weights.size() == n && src.block_shape.size() == n,
             "operand spec of {} dims has {} fixed bits, {} weights, {} block extents", n, src.fixed_dims.size(),
             src.weights.size(), src.block_shape.size());
  DimDyn shape;
  storage::BlockShape block;
  storage::Weights weights;
  DimBitmap fixed = DimBitmap::new_clear(n);
  for (std::size_t i = 0; i < n; ++i) {
    shape.push_back(s[p[i]]);
    block.push_back(src.block_shape[p[i]]);
    weights.push_back(src.weights[p[i]]);
    fixed.set(i, src.fixed_dims.get(p[i]));
  }
  storage::DimOrder order;
  // The entries are dim numbers, so they are renamed while their sequence stays. With `inv`
  // [1,2,0], the order [0,1,2] becomes [1,2,0].
  for (const std::uint8_t e : src.layout_order) order.push_back(inv[e]);
  storage::ArraySpecDynamic spec = storage::ArraySpecDynamic::make(block, fixed, src.cost, weights, order);
  return PermuteDims(std::move(operand), shape, std::move(spec), p, inv);
}

Result<storage::StridedBuf> PermuteDims::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                                   storage::StridedBuf* out) const {
  const std::size_t n = perm_.size();
  // The rank has to be settled before `operand_region`, which indexes the region through the
  // inverse table.
  KOL_TRY(check_region_rank(region, n));
  KOL_TRY(storage::check_out_buf(out, shape()));
  const storage::Region inner = operand_region(region);
  return forward_read(
      operand_, inner.span(), ctx, out,
      [&](const storage::Strides& view) {
        // Destination strides go into operand order: for perm [2,0,1], view strides [160,40,8]
        // become [40,8,160].
        storage::Strides strides;
        for (std::size_t j = 0; j < n; ++j) strides.push_back(view[inv_perm_[j]]);
        return strides;
      },
      [&](const storage::Strides& operand) {
        // The opposite direction, for a buffer the operand returns: [40,8,160] becomes [160,40,8]
        // again.
        storage::Strides strides;
        for (std::size_t i = 0; i < n; ++i) strides.push_back(operand[perm_[i]]);
        return strides;
      });
}

storage::Region PermuteDims::operand_region(std::span<const IndexRange> region) const {
  storage::Region inner;
  for (std::size_t j = 0; j < perm_.size(); ++j) inner.push_back(region[inv_perm_[j]]);
  return inner;
}

void PermuteDims::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  // A region of another rank is not planned, and `read_data` reports it.
  if (region.size() == perm_.size()) planner.ask(operand_, operand_region(region).span());
}

}  // namespace kol::ops::shape
