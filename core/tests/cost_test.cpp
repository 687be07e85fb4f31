/*
 * Checks the cost arithmetic behind storage layout: shares become 16-bit weights, weights are
 * sorted into a scale order, and the hints or block layouts of several inputs merge into one.
 * Adding or combining an operation charges an extra cost of 1, and a dim's weight becomes its
 * cost-weighted part of the new total, rounded to whole steps out of 65535. Table rows run through
 * a loop, with SCOPED_TRACE identifying the failing row. Broken preconditions must throw
 * InternalError instead of giving a result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kol/storage/params.h"
#include "kol/util/assert.h"

namespace kol::storage {
namespace {

CostHints hints(float cost, Weights weights, DimOrder order) { return CostHints{cost, weights, order}; }

// Bit d of pinned_bits pins dim d, so the rightmost binary digit is dim 0: {16, 2, 9} with 0b110
// pins the extents 2 and 9.
BlockLayout layout(BlockShape block, std::uint8_t pinned_bits) {
  BlockLayout b{block, DimBitmap::new_clear(block.size())};
  for (std::size_t d = 0; d < block.size(); ++d) b.fixed_dims.set(d, (pinned_bits >> d) & 1u);
  return b;
}

TEST(ScaleWeight, FromShare) {
  struct Case {
    double share;
    ScaleWeight expected;
  };
  // Shares scale by 65535 and saturate at both ends. NaN and infinity have their own rows because
  // converting either to an integer is undefined in C++, so they must be dealt with before the
  // cast. One third gives exactly 21845.
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {-1.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1.0, 65535},
      {2.0, 65535},
      {std::numeric_limits<double>::infinity(), 65535},
      {0.5, 32768},              // 32767.5: halves away from zero
      {2.5 / 65535.0, 3},        // 2.5 exactly: halves away from zero, not to even
      {1.0 / 3.0, 21845},
      {0.4 / 65535.0, 1},        // rounds to 0, raised to 1
      {1e-300, 1},               // any positive share keeps a nonzero weight
      {65534.4 / 65535.0, 65534},
      {65534.6 / 65535.0, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    EXPECT_EQ(scale_weight_from_share(c.share), c.expected);
  }
}

TEST(ScaleOrder, StableSortByAscendingWeight) {
  struct Case {
    Weights weights;
    DimOrder layout;
    DimOrder expected;
  };
  // Sorting starts from the layout order, not from dim numbers: with weights {7, 7, 1, 7} and
  // layout {3, 1, 2, 0}, dim 2 comes first and 3, 1, 0 follow in the order they had.
  const Case cases[] = {
      {{5, 0, 5}, {0, 1, 2}, {1, 0, 2}},
      {{3, 2, 1}, {0, 1, 2}, {2, 1, 0}},
      {{0, 0, 0}, {2, 0, 1}, {2, 0, 1}},  // equal weights keep the layout order
      {{7, 7, 1, 7}, {3, 1, 2, 0}, {2, 3, 1, 0}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(list_string(c.layout));
    EXPECT_EQ(list_string(scale_order_from_weights(c.weights, c.layout)), list_string(c.expected));
  }
  const ArraySpecDynamic d = ArraySpecDynamic::make({4, 4, 4}, DimBitmap::new_clear(3), 1.0f, {5, 0, 5}, {0, 1, 2});
  EXPECT_EQ(list_string(d.scale_order), "[1, 0, 2]");
  EXPECT_EQ(list_string(d.layout_order), "[0, 1, 2]");
}

TEST(AddElementwiseCost, DilutesWeightsAndRederivesScaleOrder) {
  struct Case {
    const char* name;
    float cost;
    Weights weights;
    DimOrder layout;
    float expected_cost;
    Weights expected_weights;
    DimOrder expected_scale;
  };
  // The old cost over the new one scales the weights: cost 1 becomes 2, so 65535 * 1/2 = 32767.5
  // rounds to 32768. A zero cost wipes out the weights, and the scale order then falls back to the
  // layout order {1, 0}. Weight 1 at cost 1 gives 0.5, which rounds up to 1.
  const Case cases[] = {
      {"32767.5 rounds up; weighted dim moves last", 1.0f, {65535, 0}, {0, 1}, 2.0f, {32768, 0}, {1, 0}},
      {"ratio 2/3 in single precision", 2.0f, {65535}, {0}, 3.0f, {43690}, {0}},
      {"chain over constants only", 0.0f, {65535, 7}, {1, 0}, 1.0f, {0, 0}, {1, 0}},
      {"weight 1 on cost 1 stays 1", 1.0f, {1, 0}, {0, 1}, 2.0f, {1, 0}, {1, 0}},
      {"weight 1 on cost 1000 stays 1", 1000.0f, {1}, {0}, 1001.0f, {1}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArraySpecDynamic d = ArraySpecDynamic::make(BlockShape(), DimBitmap(), c.cost, c.weights, c.layout);
    d.add_elementwise_cost(1.0f);
    EXPECT_EQ(d.cost, c.expected_cost);
    EXPECT_EQ(list_string(d.weights), list_string(c.expected_weights));
    EXPECT_EQ(list_string(d.scale_order), list_string(c.expected_scale));
    EXPECT_EQ(list_string(d.layout_order), list_string(c.layout));
  }
}

TEST(CombineHints, Elementwise) {
  {
    // The total cost is 1 + 1 + 1 = 3, so dim 0 keeps 65535 * 1/3 = 21845.
    const CostHints in[] = {hints(1.0f, {65535, 0}, {0, 1}), hints(1.0f, {0, 0}, {1, 0})};
    const CostHints out = combine_elementwise_hints(in);
    EXPECT_EQ(out.cost, 3.0f);
    EXPECT_EQ(list_string(out.weights), "[21845, 0]");
    EXPECT_EQ(list_string(out.layout_order), "[0, 1]");  // equal costs: the first input wins
  }
  {
    // A costlier second input: its order wins; weights add cost-weighted shares.
    const CostHints in[] = {hints(1.0f, {65535, 0}, {0, 1}), hints(2.0f, {0, 65535}, {1, 0})};
    const CostHints out = combine_elementwise_hints(in);
    EXPECT_EQ(out.cost, 4.0f);
    EXPECT_EQ(list_string(out.weights), "[16384, 32768]");  // 16383.75 and 32767.5
    EXPECT_EQ(list_string(out.layout_order), "[1, 0]");
  }
  {
    // A free input leaves just the operation's own cost of 1, and its full weight counts for
    // nothing.
    const CostHints in[] = {hints(0.0f, {65535}, {0})};
    const CostHints out = combine_elementwise_hints(in);
    EXPECT_EQ(out.cost, 1.0f);
    EXPECT_EQ(list_string(out.weights), "[0]");
  }
}

TEST(CombineHints, Select) {
  struct Case {
    const char* name;
    std::vector<CostHints> in;
    std::vector<double> shares;
    float cost;
    const char* weights;
    const char* order;
  };
  // Shares are divided by their sum before they weight the costs. Shares 2 and 6 become 0.25 and
  // 0.75: the cost is 1 + 0.25 + 0.75 = 2, and dim 0 gets 65535 * 0.25 / 2 = 8191.875, rounded to
  // 8192.
  const Case cases[] = {
      {"shares 2 and 6", {hints(1.0f, {65535}, {0}), hints(1.0f, {0}, {0})}, {2, 6}, 2.0f, "[8192]", "[0]"},
      {"shares 0 and 0", {hints(1.0f, {65535}, {0}), hints(1.0f, {0}, {0})}, {0, 0}, 1.0f, "[0]", "[0]"},
      // Unclamped, the sum 1e-320 would give the first input the whole share: cost 2, weight 32768.
      {"subnormal share sum raised to the smallest normal", {hints(1.0f, {65535}, {0}), hints(1.0f, {0}, {0})},
       {1e-320, 0}, 1.0f, "[1]", "[0]"},
      // 10922.5 rounds away from zero; the order follows the costlier input, whatever the shares.
      {"costs 3 and 1, shares 1 and 1",
       {hints(3.0f, {65535, 0}, {0, 1}), hints(1.0f, {0, 65535}, {1, 0})}, {1, 1}, 3.0f, "[32768, 10923]", "[0, 1]"},
      {"costlier input with the smaller share still sets the order",
       {hints(1.0f, {0, 0}, {0, 1}), hints(4.0f, {0, 0}, {1, 0})}, {1, 0}, 2.0f, "[0, 0]", "[1, 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CostHints out = combine_select_hints(c.in, c.shares);
    EXPECT_EQ(out.cost, c.cost);
    EXPECT_EQ(list_string(out.weights), c.weights);
    EXPECT_EQ(list_string(out.layout_order), c.order);
  }
}

TEST(CombineHints, MaxCostLayoutOrder) {
  // The last two inputs tie at cost 3, and the earlier one supplies the order.
  const CostHints in[] = {hints(2.0f, {0, 0}, {0, 1}), hints(3.0f, {0, 0}, {1, 0}), hints(3.0f, {0, 0}, {0, 1})};
  EXPECT_EQ(list_string(max_cost_layout_order(in)), "[1, 0]");
}

TEST(CombineBlockLayout, LargestExtentPinnedOnlyWhenAllAgree) {
  struct Case {
    const char* name;
    std::vector<BlockLayout> in;
    const char* block;
    std::uint8_t bits;
  };
  // Extents combine per dim by maximum. In the three-input row dim 0 has 4, 16 and 16, so its pin
  // is dropped, while dims 1 and 2 agree and take their pins from the last input.
  const Case cases[] = {
      {"dim 0 agrees but nobody pins it; dim 1 disagrees", {layout({8, 1000}, 0b00), layout({8, 500}, 0b10)},
       "[8, 1000]", 0b00},
      {"agreeing dims pinned by one input", {layout({8, 1000}, 0b01), layout({8, 1000}, 0b00)}, "[8, 1000]", 0b01},
      {"a smaller extent unpins; agreeing dims pinned by any input",
       {layout({4, 2, 9}, 0b000), layout({16, 2, 9}, 0b001), layout({16, 2, 9}, 0b110)}, "[16, 2, 9]", 0b110},
      {"no dims", {layout({}, 0)}, "[]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockLayout out = combine_block_layout(c.in);
    EXPECT_EQ(list_string(out.block_shape), c.block);
    EXPECT_EQ(out.fixed_dims.bits(), c.bits);
    EXPECT_EQ(out.fixed_dims.size(), c.in[0].block_shape.size());
  }
}

TEST(LayoutOrder, InsertDontCareDim) {
  struct Case {
    DimOrder order;
    std::uint8_t dim;
    const char* expected;
  };
  // In these rows the new dim goes in front of the first larger entry, or last when there is none:
  // 1 lands before 2 in both {2, 0} and {0, 2}, and 5 ends up last.
  const Case cases[] = {
      {{2, 0}, 1, "[1, 2, 0]"},
      {{0, 2}, 1, "[0, 1, 2]"},
      {{0, 1}, 5, "[0, 1, 5]"},
      {{}, 3, "[3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    DimOrder order = c.order;
    read_layout_order_insert_dont_care_dim(order, c.dim);
    EXPECT_EQ(list_string(order), c.expected);
  }
}

TEST(CostHintsPreconditions, AreInternalFailures) {
  EXPECT_THROW(combine_elementwise_hints({}), InternalError);
  const CostHints ragged[] = {hints(1.0f, {0, 0}, {0, 1}), hints(1.0f, {0}, {0})};
  EXPECT_THROW(combine_elementwise_hints(ragged), InternalError);
  const double one_share[] = {1.0};
  EXPECT_THROW(combine_select_hints(ragged, one_share), InternalError);
  EXPECT_THROW(combine_block_layout({}), InternalError);
  // The order names dim 1, but a single weight means that dim 0 is the one valid dim.
  EXPECT_THROW(scale_order_from_weights(Weights{0}, DimOrder{1}), InternalError);
  DimOrder full{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_THROW(read_layout_order_insert_dont_care_dim(full, 3), InternalError);
}

}  // namespace
}  // namespace kol::storage
