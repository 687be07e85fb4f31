#include <algorithm>
#include <array>
#include <bit>

#include "kol/dtype.h"
#include "kol/storage/params.h"
#include "kol/util/assert.h"
#include "kol/util/cache_size.h"
#include "kol/util/checked.h"

namespace kol::storage {
namespace {

constexpr std::uint64_t kMaxScaledExtent = std::uint64_t{1} << 30;
constexpr unsigned kMaxGranuleShift = 20;

[[gnu::cold, gnu::noinline]] Error fixed_dims_without_block_shape_fail() {
  return Error(ErrorKind::InvalidArgument, "block_shape_fixed_dims is specified but block_shape is not specified");
}

[[gnu::cold, gnu::noinline]] Error fixed_dims_length_fail(std::size_t ndim, std::size_t len) {
  return Error(ErrorKind::InvalidArgument,
               fmt::format("ndim does not match block_shape_fixed_dims length: expected {}, got {}", ndim, len));
}

[[gnu::cold, gnu::noinline]] Error block_shape_length_fail(std::size_t ndim, std::size_t len) {
  return Error(ErrorKind::InvalidArgument,
               fmt::format("ndim does not match block_shape length: expected {}, got {}", ndim, len));
}

[[gnu::cold, gnu::noinline]] Error block_shape_invalid_fail(const BlockShape& block,
                                                            std::span<const std::uint64_t> shape) {
  return Error(ErrorKind::InvalidArgument,
               fmt::format("block_shape {} is invalid for array shape {}", list_string(block), list_string(shape)));
}

std::uint64_t saturating_product(std::span<const std::uint32_t> extents) {
  std::uint64_t p = 1;
  for (std::uint32_t e : extents) p = saturating_mul<std::uint64_t>(p, e);
  return p;
}

// The new extent of one scalable dim: `old` its base extent (>= 1), `s` its array extent, `p` the
// product of the current block.
std::uint64_t scale_one(std::uint64_t old, std::uint64_t s, std::uint64_t target, std::uint64_t p) {
  if (s < 2) return 1;
  const std::uint64_t m = std::min({s, p == 0 ? 0 : target / p, kMaxScaledExtent});
  const std::uint64_t mr = m - m % old;
  if (mr == s) return s;
  const std::uint64_t r = std::max<std::uint64_t>(mr, 1);
  const std::uint64_t b = std::min(old, r);  // <= 2^30, so 16 * b and b << 20 fit
  const std::uint64_t n = std::min(r, s);
  std::uint64_t g = b;
  if (n >= 16 * b) {
    const unsigned k = std::min<unsigned>(static_cast<unsigned>(std::bit_width(n / (16 * b))), kMaxGranuleShift);
    g = b << k;
  }
  const std::uint64_t cnt = r / g;
  if (cnt < 2) return g;
  for (std::uint64_t c = cnt; c >= 2; --c) {
    const std::uint64_t candidate = c * g;  // <= r
    const std::uint64_t rem = s % candidate;
    const std::uint64_t waste = rem == 0 ? 0 : candidate - rem;
    if (waste <= s / 8) return candidate;
  }
  return g;
}

}  // namespace

BlockShape ArrayParams::scale_block_shape(std::span<const std::uint32_t> base, std::span<const bool> scalable,
                                          std::uint64_t target, std::span<const std::uint64_t> shape) {
  const std::size_t ndim = shape.size();
  KOL_ASSERT(base.size() >= ndim && scalable.size() >= ndim && base.size() <= NDIM_MAX,
             "scale_block_shape: base of {} and {} flags for {} dims", base.size(), scalable.size(), ndim);
  BlockShape block = BlockShape::from(base);
  // The running product is recomputed from the current extents rather than updated as
  // P / old * new: equal while nothing overflows, and still an upper bound once it saturates.
  std::uint64_t p = saturating_product(block);
  for (std::size_t d = ndim; d-- > 0;) {
    if (!scalable[d]) continue;
    const std::uint64_t old = block[d];
    KOL_ASSERT(old >= 1, "scale_block_shape: scalable dim {} has base extent 0", d);
    block[d] = static_cast<std::uint32_t>(scale_one(old, shape[d], target, p));
    p = saturating_product(block);
  }
  block.resize(ndim);
  return block;
}

Status ArrayParams::tune(std::span<const std::uint64_t> shape, const Dtype& dtype) {
  return tune(shape, dtype, cache_sizes());
}

Status ArrayParams::tune(std::span<const std::uint64_t> shape, const Dtype& dtype, const CacheSizes& caches) {
  const std::size_t ndim = shape.size();
  KOL_TRY(check_ndim(ndim));
  const std::uint64_t isz = dtype.itemsize();
  if (isz == 0) [[unlikely]] return std::unexpected(fail_check_dtype_size_nonzero(dtype));
  if (block_shape_fixed_dims && !block_shape) [[unlikely]] {
    return std::unexpected(fixed_dims_without_block_shape_fail());
  }

  DimBitmap pinned = DimBitmap::new_clear(ndim);
  if (block_shape_fixed_dims) {
    if (block_shape_fixed_dims->size() != ndim) [[unlikely]] {
      return std::unexpected(fixed_dims_length_fail(ndim, block_shape_fixed_dims->size()));
    }
    pinned = *block_shape_fixed_dims;
  } else if (block_shape) {
    for (std::size_t d = 0; d < ndim; ++d) pinned.set(d, true);
  }
  const unsigned all_bits = (1u << ndim) - 1u;
  const bool all_pinned = pinned.bits() == all_bits;

  // With every dim pinned by a given block shape and no block size, the block bytes follow from
  // the block (below); otherwise they are the given size or the L1 size.
  const bool bytes_from_block = !block_size && all_pinned && block_shape;
  const std::uint64_t block_bytes = block_size ? *block_size : caches.l1;
  const std::uint64_t target = block_bytes / isz;

  // Without a given block shape no dim is pinned, so the scaling below starts from all ones and
  // its result does not depend on a first scaling of the same ones.
  BlockShape block;
  if (block_shape) {
    block = *block_shape;
  } else {
    block.resize(ndim, 1);
  }
  if (block.size() != ndim) [[unlikely]] return std::unexpected(block_shape_length_fail(ndim, block.size()));

  if (!all_pinned) {
    std::array<std::uint32_t, NDIM_MAX> base{};
    std::array<bool, NDIM_MAX> scalable{};
    for (std::size_t d = 0; d < ndim; ++d) {
      scalable[d] = !pinned.get(d);
      base[d] = scalable[d] ? 1 : block[d];
    }
    block = scale_block_shape(std::span(base).first(ndim), std::span(scalable).first(ndim), target, shape);
  }

  for (std::size_t d = 0; d < ndim; ++d) {
    if (block[d] < 1 || block[d] > std::max<std::uint64_t>(shape[d], 1)) [[unlikely]] {
      return std::unexpected(block_shape_invalid_fail(block, shape));
    }
  }

  const std::uint64_t bytes = bytes_from_block ? saturating_mul(saturating_product(block), isz) : block_bytes;
  const std::uint64_t size = std::max<std::uint64_t>(bytes, 1);
  ReadSize reads;
  if (read_size) {
    reads = *read_size;
  } else {
    reads.min = std::max({std::uint64_t{caches.l1} / 2, std::uint64_t{caches.l2} / 16, size});
    reads.max = std::max(std::uint64_t{caches.l2} / 2, reads.min);
  }

  block_shape = block;
  block_size = size;
  block_shape_fixed_dims = pinned;
  read_size = reads;
  return {};
}

}  // namespace kol::storage
