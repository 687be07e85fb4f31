/*
 * Turns a user's partly filled parameters into the complete spec of one stored array, and sizes
 * piecewise reads from a finished spec. Setters, leaf defaults and values taken from a source
 * storage only fill or replace optional fields; nothing is checked against an array until
 * `into_spec` tunes a copy for one shape and dtype. The spec made there later supplies the block
 * shape, byte limits, weights and scale order that the read-shape query works from.
 */
#include "kol/storage/params.h"

#include <algorithm>

#include "kol/dtype.h"
#include "kol/storage/core_trait.h"
#include "kol/util/assert.h"
#include "kol/util/cache_size.h"
#include "kol/util/read_shape.h"

namespace kol::storage {

// Only the pinned dims decide whether defaults apply: with them set and no block shape, nothing is
// filled in, so `tune` still reports that combination as an error.
void ArrayParams::apply_leaf_defaults(std::size_t ndim) {
  if (block_shape_fixed_dims) return;
  block_shape_fixed_dims = DimBitmap::new_clear(ndim);
  if (!block_shape) {
    BlockShape ones;
    ones.resize(ndim, 1);
    block_shape = ones;
  }
}

Status ArrayParams::set_block_shape(std::span<const std::uint32_t> extents) {
  KOL_TRY(check_ndim(extents.size()));
  block_shape = BlockShape::from(extents);
  return {};
}

Status ArrayParams::set_block_shape_fixed_dims(std::span<const bool> flags) {
  KOL_ASSIGN_OR_RETURN(block_shape_fixed_dims, DimBitmap::from_flags(flags));
  return {};
}

ArrayParams& ArrayParams::set_read_size(std::uint64_t min, std::uint64_t max) {
  // The minimum is raised first because the maximum is clamped against it: (0, 0) becomes 1..1 and
  // (4096, 100) becomes 4096..4096.
  const std::uint64_t lo = std::max<std::uint64_t>(min, 1);
  read_size = ReadSize{lo, std::max(max, lo)};
  return *this;
}

ArrayParams& ArrayParams::set_codec(CodecKind) {
  if (!encoder) encoder.emplace();
  return *this;
}

Status ArrayParams::set_level(std::int32_t level) {
  if (!encoder) encoder.emplace();
  return encoder->set_level(level);
}

Status ArrayParams::set_filters(std::span<const codec::Filter> filters) {
  if (!encoder) encoder.emplace();
  return encoder->set_filters(filters);
}

Result<ArraySpecOwned> ArrayParams::into_spec(std::span<const std::uint64_t> shape, const Dtype& dtype,
                                              std::uint8_t flags) const {
  return into_spec(shape, dtype, flags, cache_sizes());
}

Result<ArraySpecOwned> ArrayParams::into_spec(std::span<const std::uint64_t> shape, const Dtype& dtype,
                                              std::uint8_t flags, const CacheSizes& caches) const {
  // Tuning works on a copy, so these params keep their unset fields and can be used again for
  // another shape.
  ArrayParams tuned = *this;
  KOL_TRY(tuned.tune(shape, dtype, caches));
  const std::size_t ndim = shape.size();
  const BlockShape& block = *tuned.block_shape;
  const DimBitmap fixed = *tuned.block_shape_fixed_dims;
  KOL_ASSERT(block.size() == ndim && fixed.size() == ndim && *tuned.block_size > 0 && tuned.read_size->min > 0,
             "tuning left block shape {} / fixed dims of length {} / block size {} / read minimum {} for ndim {}",
             list_string(block), fixed.size(), *tuned.block_size, tuned.read_size->min, ndim);
  for (std::size_t d = 0; d < ndim; ++d) {
    // An empty dim still needs a block extent of 1, hence the floor on the extent.
    KOL_ASSERT(block[d] >= 1 && block[d] <= std::max<std::uint64_t>(shape[d], 1),
               "tuning left block shape {} for array shape {}", list_string(block), list_string(shape));
  }

  auto shared = std::make_shared<ArraySpecShared>();
  shared->read_size = *tuned.read_size;
  shared->block_size = *tuned.block_size;
  // `tune` does not fill in the encoder, so it may still be unset here.
  shared->encoder = tuned.encoder.value_or(codec::EncoderParams{});

  Weights weights;
  DimOrder order;
  for (std::size_t d = 0; d < ndim; ++d) {
    weights.push_back(0);
    order.push_back(static_cast<std::uint8_t>(d));
  }
  return ArraySpecOwned{std::move(shared), ArraySpecDynamic::make(block, fixed, 1.0f, weights, order), flags};
}

void ArrayParams::override_from_storage(const ArrayStorage& storage) { override_from_spec(storage.spec()); }

// Values are copied out of the view, so the params do not depend on the storage afterwards. Fixed
// dims are taken only along with the block shape, since pins describe one particular block layout.
void ArrayParams::override_from_spec(const ArraySpec& spec) {
  if (!encoder) encoder = spec.encoder();
  if (!block_shape) {
    block_shape = BlockShape::from(spec.block_shape());
    block_shape_fixed_dims = spec.fixed_dims();
  }
  if (!block_size) block_size = spec.block_size();
  if (!read_size) read_size = spec.read_size();
}

void ArraySpec::read_shape_heuristic_into(std::span<std::uint64_t> out, std::span<const std::uint64_t> region,
                                          std::span<const std::uint64_t> full, std::uint64_t itemsize) const {
  const std::size_t ndim = out.size();
  const std::span<const std::uint32_t> block = block_shape();
  const std::span<const ScaleWeight> w = weights();
  KOL_ASSERT(block.size() >= ndim && w.size() >= ndim && itemsize > 0,
             "read shape of {} dims asked from a spec of {} block extents and {} weights (itemsize {})", ndim,
             block.size(), w.size(), itemsize);
  for (std::size_t d = 0; d < ndim; ++d) out[d] = block[d];
  const ReadSize reads = read_size();
  // Byte limits become element counts, rounded down: a minimum of 1000 bytes is 125 elements of 8
  // bytes, while items of 4096 bytes would give 0 and are raised to 1. Both limits get the same
  // treatment, so min <= max still holds.
  const std::uint64_t min = std::max<std::uint64_t>(reads.min / itemsize, 1);
  const std::uint64_t max = std::max<std::uint64_t>(reads.max / itemsize, 1);
  scale_read_shape(out, region, full, min, max, w.first(ndim), scale_order());
}

}  // namespace kol::storage
