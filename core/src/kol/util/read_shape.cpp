/*
 * Fits a block shape between two element-count limits in four passes over the dims in `order`:
 * clamp, shrink, grow, widen. The running product `p` is refreshed after each change, so every dim
 * sees the effect of those before it. Widening comes last and leaves `p` alone, so the final piece
 * may exceed the limits.
 */
#include "kol/util/read_shape.h"

#include <algorithm>
#include <limits>

#include "kol/util/assert.h"
#include "kol/util/checked.h"
#include "kol/util/ndim.h"

namespace kol {
namespace {

// Passing the number of dims as `skip` excludes nothing and gives the full product.
std::uint64_t product_except(std::span<const std::uint64_t> shape, std::size_t skip) {
  std::uint64_t p = 1;
  for (std::size_t j = 0; j < shape.size(); ++j) {
    if (j != skip) p = saturating_mul(p, shape[j]);
  }
  return p;
}

}  // namespace

void scale_read_shape(std::span<std::uint64_t> shape, std::span<const std::uint64_t> region,
                      std::span<const std::uint64_t> full, std::uint64_t min, std::uint64_t max,
                      std::span<const ScaleWeight> weights, std::span<const std::uint8_t> order) {
  const std::size_t ndim = shape.size();
  KOL_ASSERT(region.size() == ndim && full.size() == ndim && weights.size() == ndim,
             "assertion failed: shape, region, full and weights lengths {}, {}, {}, {} must agree", ndim,
             region.size(), full.size(), weights.size());
  KOL_ASSERT(order.size() <= NDIM_MAX, "assertion failed: scale order of {} entries (at most {})", order.size(),
             NDIM_MAX);
  for (std::uint8_t d : order) KOL_ASSERT(d < ndim, "assertion failed: scale order dim {} out of {}", d, ndim);

  // Clamp: every scaled extent lies in 1..=max(region, 1), so the divisions below are safe.
  for (std::uint8_t d : order) {
    shape[d] = shape[d] == 0 ? 1 : std::min(shape[d], std::max<std::uint64_t>(region[d], 1));
  }

  // The product of the other dims is recomputed rather than taken as P / shape[d]: once P has
  // saturated, that quotient is no longer the product of anything.
  std::uint64_t p = product_except(shape, ndim);

  for (std::uint8_t d : order) {
    if (p <= max) break;
    const std::uint64_t o = std::max<std::uint64_t>(product_except(shape, d), 1);
    // With shape 100, 100 and max 1000, the first dim becomes 1000 / 100 = 10 and the loop stops.
    // If the other dims alone exceed max, this one drops to 1 and the next is tried.
    shape[d] = max < o ? 1 : std::min(shape[d], max / o);
    p = saturating_mul(shape[d], product_except(shape, d));
  }

  const std::uint64_t weighted_limit = saturating_mul<std::uint64_t>(2, max);
  for (std::size_t k = order.size(); k-- > 0;) {
    const std::uint8_t d = order[k];
    const std::uint64_t s = std::max<std::uint64_t>(region[d], 1);
    const std::uint64_t limit = weights[d] != 0 ? weighted_limit : min;
    const std::uint64_t b = shape[d];
    // Rounds up without forming s + b - 1, which could overflow.
    const std::uint64_t blocks = s / b + (s % b != 0 ? 1 : 0);
    // Grows by whole multiples: b = 10, s = 35, p = 100 and limit 250 give min(4, 2) = 2, so the
    // extent becomes 20. The floor of 1 keeps a dim from shrinking when `p` is already past the
    // limit.
    const std::uint64_t k_mul = std::max<std::uint64_t>(std::min(blocks, limit / std::max<std::uint64_t>(p, 1)), 1);
    shape[d] = std::min(saturating_mul(k_mul, b), s);
    p = saturating_mul(shape[d], product_except(shape, d));
  }

  for (std::uint8_t d : order) {
    if (shape[d] == region[d]) shape[d] = std::max<std::uint64_t>(full[d], 1);
  }
}

}  // namespace kol
