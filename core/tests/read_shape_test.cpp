#include "kol/util/read_shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "kol/dimension.h"
#include "kol/util/assert.h"

namespace kol {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t k2p32 = 1ull << 32;

struct Case {
  const char* name;
  DimDyn shape, region, full;
  std::uint64_t min, max;
  std::vector<ScaleWeight> weights;  // empty: all zero
  std::vector<std::uint8_t> order;
  DimDyn expected;
};

DimDyn scaled(const Case& c) {
  DimDyn shape = c.shape;
  std::vector<ScaleWeight> weights = c.weights;
  if (weights.empty()) weights.assign(shape.ndim(), 0);
  scale_read_shape(shape.extents_mut(), c.region, c.full, c.min, c.max, weights, c.order);
  return shape;
}

TEST(ScaleReadShape, Table) {
  // min 8192 and max 32768: the default read sizes for 4-byte elements.
  const Case cases[] = {
      {"nothing to do; dim 1 widened", {8, 1000}, {1000, 1000}, {1000, 1000}, 8192, 32768, {}, {0, 1}, {8, 1000}},
      {"clamped to the region, grown, widened to full",
       {8, 1000}, {100, 50}, {1000, 1000}, 8192, 32768, {}, {0, 1}, {1000, 1000}},
      {"grown in reverse order up to min", {64, 64}, {1000, 1000}, {1000, 1000}, 8192, 32768, {}, {0, 1}, {64, 128}},
      {"shrunk in order down to max", {1000, 1000}, {1000, 1000}, {1000, 1000}, 8192, 32768, {}, {0, 1}, {32, 1000}},
      {"weighted dim grows to 2 * max", {8, 1000}, {1000, 1000}, {1000, 1000}, 8192, 32768, {65535, 0}, {1, 0},
       {64, 1000}},
      {"min = max = 1", {64, 64}, {1000, 1000}, {1000, 1000}, 1, 1, {}, {0, 1}, {1, 1}},
      {"zero extents count as 1; region 0 never widens", {0, 5}, {10, 0}, {10, 0}, 8, 8, {}, {0, 1}, {8, 1}},
      {"empty order: unchanged", {0, 70000}, {10, 10}, {10, 10}, 8, 8, {}, {}, {0, 70000}},
      {"dims outside the order keep their extent but count", {16, 4096}, {1000, 8192}, {1000, 8192}, 8192, 32768, {},
       {0}, {8, 4096}},
      {"a zero extent outside the order: nothing shrinks", {1000, 0}, {1000, 5}, {2000, 5}, 1, 10, {}, {0}, {2000, 0}},
      {"widened to the full extent only where the region is spanned",
       {16, 16, 16}, {16, 40, 3}, {64, 40, 3}, 64, 256, {}, {2, 1, 0}, {64, 16, 1}},
      // 2 * max wrapped would be 2^64 - 2 and stop one short of the region.
      {"weighted limit saturates at 2^64 - 1", {1}, {kMax64}, {kMax64}, 1, kMax64, {1}, {0}, {kMax64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt::format("{}", scaled(c)), fmt::format("{}", c.expected));
  }
}

// The product 2^32 * 2^32 wraps to 0 in 64 bits. Wrapping would take the piece for an empty one:
// no shrink, and both dims then widen to a piece of 2^64 elements. Saturated, the product counts
// as too large and the piece shrinks to max.
TEST(ScaleReadShape, ProductsSaturateInsteadOfWrapping) {
  const Case cases[] = {
      {"both dims in the order", {k2p32, k2p32}, {k2p32, k2p32}, {k2p32, k2p32}, 8192, 32768, {}, {0, 1},
       {1, 32768}},
      {"only dim 0 in the order", {k2p32, k2p32}, {k2p32, k2p32}, {k2p32, k2p32}, 8192, 32768, {}, {0},
       {1, k2p32}},
      // Wrapped, P = 0 would also let the weighted dim 2 grow to its whole region of 8.
      {"weighted dim grows only within 2 * max", {k2p32, k2p32, 1}, {k2p32, k2p32, 8}, {k2p32, k2p32, 8}, 1,
       kMax64 / 4, {0, 0, 65535}, {2, 0}, {(1ull << 30) - 1, k2p32, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt::format("{}", scaled(c)), fmt::format("{}", c.expected));
  }
}

TEST(ScaleReadShape, BrokenPreconditionsAreFatal) {
  DimDyn shape{4, 4};
  const DimDyn region{8, 8};
  const ScaleWeight weights[] = {0, 0};
  const std::uint8_t bad_dim[] = {2};
  EXPECT_THROW(scale_read_shape(shape.extents_mut(), region, region, 1, 8, weights, bad_dim), InternalError);
  EXPECT_THROW(scale_read_shape(shape.extents_mut(), DimDyn{8}, region, 1, 8, weights, std::span<const std::uint8_t>{}),
               InternalError);
}

}  // namespace
}  // namespace kol
