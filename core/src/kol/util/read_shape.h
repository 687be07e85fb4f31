// Read-shape scaling: `scale_read_shape` chooses the shape of the rectangular pieces in which a
// large region is read. It starts from a storage's block shape and scales the dims named in a scale
// order so that one piece holds between `min` and `max` elements: clamp to the region, shrink in
// order while the piece is too large, grow in reverse order (dims with a nonzero weight up to
// 2 * max, others up to min), and widen each dim that spans the whole region to the full extent
// (callers clip pieces to the region). A pure function, no allocation.
//
// Element counts are unsigned 64-bit; every product saturates at the largest value instead of
// wrapping, so a piece whose element count does not fit is treated as too large, never as small.
#pragma once

#include <cstdint>
#include <span>

namespace kol {

// Fixed-point share of the work per dim, 65535 = 1.0. Read-shape scaling only tells zero from nonzero.
using ScaleWeight = std::uint16_t;

// `shape` (scaled in place), `region`, `full` and `weights` have one entry per dim; `order` holds
// at most 8 distinct dim numbers below ndim; `min` and `max` are at least 1. Dims missing from
// `order` keep their extent but count in the products. Broken preconditions are fatal assertions.
void scale_read_shape(std::span<std::uint64_t> shape, std::span<const std::uint64_t> region,
                      std::span<const std::uint64_t> full, std::uint64_t min, std::uint64_t max,
                      std::span<const ScaleWeight> weights, std::span<const std::uint8_t> order);

}  // namespace kol
