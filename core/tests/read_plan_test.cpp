// The plan of one evaluation: how the regions that reads ask of a node become its boxes, and which
// boxes are kept for the read scope.
#include "kol/storage/shared/read_plan.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kol/storage/shared/scope_kept.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using storage::Region;
using ::testing::UnorderedElementsAreArray;

Region box(std::vector<IndexRange> ranges) { return Region::from(std::span<const IndexRange>(ranges)); }

struct Ask {
  Region region;
  bool scoped = false;  // through the scope's kept results (`ReadPlanner::ask_scoped`)
};

// A root whose reads are the asks it is given, of one node, whatever region is read of it.
class Asking final : public storage::ArrayStorage {
 public:
  Asking(storage::ArrayStorageAny node, std::vector<Ask> asks) : node_(std::move(node)), asks_(std::move(asks)) {}
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    return node_.read_data(region, ctx, out);
  }
  void plan_reads(std::span<const IndexRange>, storage::ReadPlanner& planner) const override {
    for (const Ask& a : asks_) {
      if (a.scoped) {
        planner.ask_scoped(node_, a.region.span());
      } else {
        planner.ask(node_, a.region.span());
      }
    }
  }
  std::span<const std::uint64_t> shape() const override { return node_.shape(); }
  const Dtype& dtype() const override { return node_.dtype(); }
  storage::ArraySpec spec() const override { return node_.spec(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("Asking", {&node_}); }

 private:
  storage::ArrayStorageAny node_;
  std::vector<Ask> asks_;
};

// A computed (not direct) i32 node of `shape`: its regions are planned.
storage::ArrayStorageAny computed_node(DimDyn shape) {
  return storage::ArrayStorageAny::make(VecStorage(Dtype::new_scalar(ScalarKind::I32), shape,
                                                   std::vector<std::byte>(shape.size() * 4), 0));
}

std::string describe(std::span<const IndexRange> region) {
  std::string s;
  for (const IndexRange& r : region) {
    s += (s.empty() ? "[" : "x[") + std::to_string(r.begin) + "," + std::to_string(r.end) + ")";
  }
  return s;
}

// The boxes of `node` in `plan`, each as "region:asks".
std::vector<std::string> boxes_of(storage::ReadPlan& plan, const storage::ArrayStorageAny& node) {
  std::vector<std::string> got;
  for (const storage::ReadPlan::Box& b : plan.box_list()) {
    if (b.node == &node.storage()) got.push_back(describe(b.region.span()) + ":" + std::to_string(b.asks));
  }
  return got;
}

std::vector<Ask> asks_of(std::vector<Region> regions) {
  std::vector<Ask> asks;
  for (Region& r : regions) asks.push_back(Ask{std::move(r)});
  return asks;
}

// One element at each (2i, 2j), i, j below 8: 64 regions none of which touches another.
std::vector<Region> sparse_points() {
  std::vector<Region> r;
  for (std::uint64_t i = 0; i < 8; ++i) {
    for (std::uint64_t j = 0; j < 8; ++j) r.push_back(box({{2 * i, 2 * i + 1}, {2 * j, 2 * j + 1}}));
  }
  return r;
}

// Two columns of row 0 at every sixth column, `n` of them, and four columns at 96: regions apart,
// the longest four long.
std::vector<Region> spaced_pairs(std::uint64_t n) {
  std::vector<Region> r;
  for (std::uint64_t k = 0; k < n; ++k) r.push_back(box({{0, 1}, {6 * k, 6 * k + 2}}));
  r.push_back(box({{0, 1}, {96, 100}}));
  return r;
}

// Rows 0 to 8 and columns 0 to 8, and one element at each (2i, 9 + 2j), i, j below 4: 17 regions
// apart.
std::vector<Region> block_and_points() {
  std::vector<Region> r = {box({{0, 8}, {0, 8}})};
  for (std::uint64_t i = 0; i < 4; ++i) {
    for (std::uint64_t j = 0; j < 4; ++j) r.push_back(box({{2 * i, 2 * i + 1}, {9 + 2 * j, 10 + 2 * j}}));
  }
  return r;
}

// How the asks of a node merge into boxes: identical asks are one box; overlapping asks merge
// where their cover computes no more than the two; touching ones merge only where their union is
// a box and one of them is kept (asked more than once); past four boxes a node is crowded and
// touching boxes merge whatever their asks, up to a cover of 1.5 times the two; past sixteen
// boxes apart they are rounded out to cells as long as the longest, each cell kept, and merge
// again; past 64 asks, runs end to end are joined first, and the rest rounded out to coarser
// cells until 64 remain.
TEST(ReadPlanTest, AsksMergeIntoBoxes) {
  const Region a = box({{0, 8}, {0, 8}});
  const std::vector<Region> far = {box({{20, 24}, {20, 24}}), box({{40, 44}, {40, 44}}), box({{56, 60}, {100, 104}})};
  const auto with_far = [&](std::vector<Region> r, std::size_t n) {
    r.insert(r.end(), far.begin(), far.begin() + static_cast<std::ptrdiff_t>(n));
    return r;
  };
  std::vector<Region> points = sparse_points();
  std::vector<Region> points_and_one = points;
  points_and_one.push_back(box({{16, 17}, {0, 1}}));
  std::vector<Region> run;
  for (std::uint64_t k = 0; k < 65; ++k) run.push_back(box({{0, 1}, {k, k + 1}}));
  const auto each_once = [](const std::vector<Region>& regions) {
    std::vector<std::string> v;
    for (const Region& r : regions) v.push_back(describe(r.span()) + ":1");
    return v;
  };
  struct Case {
    const char* name;
    std::vector<Ask> asks;
    std::vector<std::string> boxes;
  };
  const Case cases[] = {
      {"one region asked twice", asks_of({a, a}), {"[0,8)x[0,8):2"}},
      {"overlapping, the cover computes no more", asks_of({a, box({{4, 12}, {0, 8}})}), {"[0,12)x[0,8):2"}},
      {"a row band and a column band cross", asks_of({box({{0, 2}, {0, 64}}), box({{0, 64}, {0, 2}})}),
       {"[0,2)x[0,64):1", "[0,64)x[0,2):1"}},
      {"touching, both asked once", asks_of({a, box({{8, 16}, {0, 8}})}), {"[0,8)x[0,8):1", "[8,16)x[0,8):1"}},
      {"touching, one asked twice", asks_of({a, a, box({{8, 16}, {0, 8}})}), {"[0,16)x[0,8):3"}},
      {"touching, one asked twice, the union no box", asks_of({a, a, box({{8, 16}, {0, 4}})}),
       {"[0,8)x[0,8):2", "[8,16)x[0,4):1"}},
      {"four boxes, touching ones asked once", asks_of(with_far({box({{0, 4}, {0, 4}}), box({{4, 8}, {0, 4}})}, 2)),
       {"[0,4)x[0,4):1", "[20,24)x[20,24):1", "[40,44)x[40,44):1", "[4,8)x[0,4):1"}},
      {"five boxes: crowded, touching ones merge", asks_of(with_far({box({{0, 4}, {0, 4}}), box({{4, 8}, {0, 4}})}, 3)),
       {"[0,8)x[0,4):2", "[20,24)x[20,24):1", "[40,44)x[40,44):1", "[56,60)x[100,104):1"}},
      {"crowded, a cover 1.33 times the two", asks_of(with_far({box({{0, 2}, {0, 4}}), box({{2, 4}, {0, 2}})}, 3)),
       {"[0,4)x[0,4):2", "[20,24)x[20,24):1", "[40,44)x[40,44):1", "[56,60)x[100,104):1"}},
      {"crowded, a cover 1.6 times the two", asks_of(with_far({box({{0, 2}, {0, 4}}), box({{2, 4}, {0, 1}})}, 3)),
       {"[0,2)x[0,4):1", "[20,24)x[20,24):1", "[2,4)x[0,1):1", "[40,44)x[40,44):1", "[56,60)x[100,104):1"}},
      {"sixteen boxes apart", asks_of(spaced_pairs(15)), each_once(spaced_pairs(15))},
      // Cells of four columns: the pairs at 6k and 6k + 6 fall into touching cells, and merge.
      {"seventeen boxes apart: rounded out to cells",
       asks_of(spaced_pairs(16)),
       {"[0,1)x[0,8):2", "[0,1)x[12,20):2", "[0,1)x[24,32):2", "[0,1)x[36,44):2", "[0,1)x[48,56):2",
        "[0,1)x[60,68):2", "[0,1)x[72,80):2", "[0,1)x[84,92):2", "[0,1)x[96,100):1"}},
      // Cells of eight by eight: two, kept (each serves many asks), which touch and merge.
      {"seventeen boxes apart in two cells", asks_of(block_and_points()), {"[0,8)x[0,16):17"}},
      // Cells of one element change nothing.
      {"64 asks apart", asks_of(points), each_once(points)},
      // Cells of two and then four: the 64 fall into 16 cells, which merge into one box.
      {"65 asks apart: coarser cells", asks_of(points_and_one), {"[0,16)x[0,16):64", "[16,20)x[0,4):1"}},
      {"a run of 65 asks end to end", asks_of(run), {"[0,1)x[0,65):65"}},
  };
  const auto node = computed_node(DimDyn{64, 128});
  const std::vector<IndexRange> whole = {{0, 64}, {0, 128}};
  storage::ScopeKept scope;
  storage::ReadPlan plan;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Asking root(node, c.asks);
    plan.build(root, whole, scope);
    EXPECT_THAT(boxes_of(plan, node), UnorderedElementsAreArray(c.boxes));
  }
}

// Reads through the scope's kept results: the later readers of a region find it kept for the scope,
// so the region is one ask however many of them ask it (a read of it as ever is one more), and none
// where the scope keeps that region; a region within a result the scope keeps of the node (a span)
// is not asked at all.
TEST(ReadPlanTest, TheScopesResultsAreAskedOnce) {
  const auto node = computed_node(DimDyn{64, 128});
  const std::vector<IndexRange> whole = {{0, 64}, {0, 128}};
  const Region a = box({{0, 8}, {0, 8}});
  const Region b = box({{8, 16}, {0, 8}});
  ReadContext ctx;
  storage::ScopeKept held;
  storage::StridedBuf kept = storage::StridedBuf::pooled(ctx.pool().get(64, Alignment::checked(8)), 0, {});
  kept = std::move(kept).into_shared();
  ASSERT_TRUE(held.keep_span(node, box({{0, 8}, {0, 128}}).span(), kept, 8 * 128 * 4));
  storage::ScopeKept entry;
  ASSERT_THAT(entry.keep(node, a.span(), storage::StridedBuf::pooled(ctx.pool().get(256, Alignment::checked(8)), 0, {}),
                         ctx.pool()),
              IsOk());
  storage::ScopeKept empty;
  struct Case {
    const char* name;
    std::vector<Ask> asks;
    const storage::ScopeKept* scope;
    std::vector<std::string> boxes;
  };
  const Case cases[] = {
      {"through the scope, twice", {{a, true}, {a, true}}, &empty, {"[0,8)x[0,8):1"}},
      {"through the scope and as ever", {{a, true}, {a, false}}, &empty, {"[0,8)x[0,8):2"}},
      {"kept for the scope, through it", {{a, true}, {b, true}}, &entry, {"[8,16)x[0,8):1"}},
      {"kept for the scope, as ever", {{a, false}}, &entry, {"[0,8)x[0,8):1"}},
      {"within a span the scope keeps", {{a, false}, {a, true}, {b, false}}, &held, {"[8,16)x[0,8):1"}},
  };
  storage::ReadPlan plan;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Asking root(node, c.asks);
    plan.build(root, whole, *c.scope);
    EXPECT_THAT(boxes_of(plan, node), UnorderedElementsAreArray(c.boxes));
  }
}

// A box that covers its node's whole shape while the read that asked it was of a part of its own
// node (here the plan's root read in part) is kept for the read scope as well: the later pieces of
// an outer read ask the node again. Read whole, or asked only in part, it is not.
TEST(ReadPlanTest, AWholeNodeReachedFromAPartIsKeptForTheScope) {
  const auto node = computed_node(DimDyn{64, 128});
  const std::vector<IndexRange> whole = {{0, 64}, {0, 128}};
  const std::vector<IndexRange> part = {{0, 8}, {0, 128}};
  struct Case {
    const char* name;
    std::span<const IndexRange> root_region;
    Region ask;
    bool for_scope;
  };
  const Case cases[] = {
      {"the whole node, from a part", part, Region::from(whole), true},
      {"the whole node, from the whole", whole, Region::from(whole), false},
      {"a part of the node, from a part", part, box({{0, 32}, {0, 128}}), false},
  };
  storage::ScopeKept scope;
  storage::ReadPlan plan;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Asking root(node, asks_of({c.ask, c.ask}));
    plan.build(root, c.root_region, scope);
    ASSERT_EQ(plan.box_count(), 1u);
    EXPECT_EQ(plan.box_list()[0].for_scope, c.for_scope);
    EXPECT_EQ(plan.keeps_for_scope(), c.for_scope);
  }
}

}  // namespace
}  // namespace kol::testing
