/*
 * Tunes the spec of a one-value array and serves its reads, with no state kept between calls. A
 * read is checked against the shape first, then ends in one of three ways: a view of the value
 * itself, a contiguous fill, or a strided copy into the destination.
 */
#include "kol/storage/region.h"
#include "kol/storage/scalar.h"

#include <bit>

#include "kol/util/cache_size.h"
#include "kol/util/iter/nd_copy.h"

namespace kol::storage::scalar_detail {

const CacheSizes& default_caches() { return cache_sizes(); }

Result<ArraySpecOwned> constant_spec(std::span<const std::uint64_t> shape, const Dtype& dtype, ArrayParams params,
                                     const CacheSizes& caches) {
  const std::size_t ndim = shape.size();
  KOL_TRY(check_ndim(ndim));
  params.apply_leaf_defaults(ndim);
  KOL_ASSIGN_OR_RETURN(ArraySpecOwned spec, params.into_spec(shape, dtype, SPEC_FLAG_DIRECT, caches));
  // Set after `into_spec`, so that it replaces whatever cost the tuning put there.
  spec.dynamic.cost = 0.0f;
  return spec;
}

Result<StridedBuf> read_constant(std::span<const std::byte> value, const Dtype& dtype,
                                 std::span<const std::uint64_t> shape, std::span<const IndexRange> region,
                                 StridedBuf* out) {
  KOL_TRY(check_get_range(region, shape));
  KOL_TRY(check_out_buf(out, shape));
  const std::size_t ndim = shape.size();
  if (out == nullptr) {
    Strides zeros;
    zeros.resize(ndim, 0);
    return StridedBuf::read_only(value, zeros);
  }

  const Extents extents = region_extents(region);
  // An empty region leaves before the strides are built, since a zero extent would turn the outer
  // ones to 0.
  for (const std::size_t e : extents) {
    if (e == 0) return StridedBuf::writable(out->data_mut(), out->strides());
  }
  // A constant has no limit on its extents, so the region's byte size is checked rather than
  // wrapped: a wrapped size would make the fill below write too little or the strides alias.
  const std::uint16_t itemsize = dtype.itemsize();
  KOL_ASSIGN_OR_RETURN(const std::uint64_t nbytes,
                       check_shape_overflow(std::span<const std::uint64_t>(extents.data(), extents.size()), itemsize));

  // Row-major strides of the region; with every extent >= 1 none exceeds nbytes.
  Strides row_major;
  row_major.resize(ndim, itemsize);
  // For extents {2, 3, 4} and 8-byte items this gives {96, 32, 8}; with rank 0 or 1 the body never
  // runs.
  for (std::size_t d = ndim; d-- > 1;) row_major[d - 1] = row_major[d] * extents[d];

  const std::span<std::byte> dst = out->data_mut();
  const bool aligned = itemsize == 1 || std::bit_cast<std::uintptr_t>(dst.data()) % dtype.alignment().get() == 0;
  // The strides must match exactly: a dim of extent 1 with another stride takes the copy, which
  // writes the same elements.
  if (aligned && out->strides() == row_major) {
    KOL_ASSERT(nbytes <= dst.size(), "constant fill of {} bytes into a destination of {}", nbytes, dst.size());
    fill_contiguous(value.data(), dst.data(), nbytes / itemsize, itemsize);
  } else {
    // Zero source strides make the copy read the same element for every position.
    Strides zeros;
    zeros.resize(ndim, 0);
    out->copy_from(value, zeros.span(), extents.span(), dtype);
  }
  return StridedBuf::writable(out->data_mut(), out->strides());
}

}  // namespace kol::storage::scalar_detail
