#include "kol/storage/shared/frontier.h"

#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kol {
namespace {

using storage::Region;

Region box(std::vector<IndexRange> ranges) { return Region::from(std::span<const IndexRange>(ranges)); }

// A read cut down by what the last band kept: only a prefix or a suffix along one dim, held whole
// along the others, is taken; a held region that covers the read gives all of it; anything else
// (a held region inside the read, one that covers too few columns, one that only touches the read)
// leaves the read whole, so that the rest is always a box and the parts tile the read with it.
TEST(FrontierTest, TrimTakesHeldPrefixesAndSuffixes) {
  struct Case {
    const char* name;
    std::vector<Region> held;
    Region read;
    std::vector<Region> parts;  // empty: not trimmed
    Region rest;
  };
  const Case cases[] = {
      {"prefix", {box({{0, 10}, {0, 4}})}, box({{5, 15}, {0, 4}}), {box({{5, 10}, {0, 4}})}, box({{10, 15}, {0, 4}})},
      {"suffix", {box({{10, 20}, {0, 8}})}, box({{5, 15}, {2, 4}}), {box({{10, 15}, {2, 4}})}, box({{5, 10}, {2, 4}})},
      {"along dim 1", {box({{0, 4}, {0, 10}})}, box({{1, 3}, {5, 15}}), {box({{1, 3}, {5, 10}})}, box({{1, 3}, {10, 15}})},
      {"both ends", {box({{0, 6}, {0, 4}}), box({{12, 20}, {0, 4}})}, box({{4, 14}, {0, 4}}),
       {box({{4, 6}, {0, 4}}), box({{12, 14}, {0, 4}})}, box({{6, 12}, {0, 4}})},
      {"all of it", {box({{0, 20}, {0, 8}})}, box({{5, 15}, {2, 4}}), {box({{5, 15}, {2, 4}})}, box({{5, 5}, {2, 2}})},
      {"too few columns", {box({{0, 10}, {0, 2}})}, box({{5, 15}, {0, 4}}), {}, {}},
      {"inside the read", {box({{6, 8}, {0, 4}})}, box({{4, 14}, {0, 4}}), {}, {}},
      {"touching only", {box({{0, 5}, {0, 4}})}, box({{5, 10}, {0, 4}}), {}, {}},
      {"nothing held", {}, box({{5, 10}, {0, 4}}), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<storage::Trimmed> t = storage::trim(c.held, c.read.span());
    if (c.parts.empty()) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->parts.size(), c.parts.size());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_THAT(t->parts[i].region.span(), testing::ElementsAreArray(c.parts[i].span()));
      EXPECT_TRUE(storage::region_contains(c.held[t->parts[i].from].span(), t->parts[i].region.span()));
    }
    EXPECT_THAT(t->rest.span(), testing::ElementsAreArray(c.rest.span()));
  }
}

}  // namespace
}  // namespace kol
