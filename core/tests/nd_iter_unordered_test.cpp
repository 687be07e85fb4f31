/*
 * Checks how NdIterUnordered reorders and merges the dims of a region shared by several operands,
 * and how its walks then visit that region. Construction takes a shape, strides, an element layout
 * and an ordering vote per operand, and leaves a simplified shape with matching strides and
 * aligned and contiguous flags. A walk over that result calls back once per innermost run, passing
 * start offsets, run length and inner strides. Table cases pin down the simplified form, recorded
 * runs pin down the visiting order, and random regions are compared with a plain nested
 * enumeration.
 */
#include "kol/util/iter/unordered.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kol {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Vec = std::vector<std::size_t>;

// A stride in two's complement.
constexpr std::size_t neg(std::size_t v) { return std::size_t{0} - v; }

// Holds the result in plain vectors, free of the compile-time operand count, so one table can mix
// cases with one, two and three operands.
struct Merged {
  Vec shape;
  std::vector<Vec> strides;
  std::vector<bool> aligned;
  std::vector<bool> contiguous;
};

// Reads the first N entries of each list without checking their sizes, so the caller has to supply
// at least that many.
template <std::size_t N>
Merged run_setup(const Vec& shape, const std::vector<Vec>& strides, const std::vector<ElemLayout>& layouts,
                const std::vector<bool>& order_by) {
  std::array<std::span<const std::size_t>, N> st;
  std::array<ElemLayout, N> lay;
  std::array<bool, N> ob;
  for (std::size_t i = 0; i < N; ++i) {
    st[i] = strides[i];
    lay[i] = layouts[i];
    ob[i] = order_by[i];
  }
  const auto it = NdIterUnordered<N>::new_with(shape, st, lay, ob);
  Merged r;
  r.shape.assign(it.shape.begin(), it.shape.end());
  for (std::size_t i = 0; i < N; ++i) {
    r.strides.emplace_back(it.strides[i].begin(), it.strides[i].end());
    r.aligned.push_back(it.aligned[i]);
    r.contiguous.push_back(it.contiguous[i]);
  }
  return r;
}

// Fills in the lists a case leaves short: missing layouts become size 4 with alignment 4, and
// missing votes become true.
Merged setup(const Vec& shape, const std::vector<Vec>& strides, std::vector<ElemLayout> layouts = {},
            std::vector<bool> order_by = {}) {
  const std::size_t n = strides.size();
  layouts.resize(n, ElemLayout{4, 4});
  order_by.resize(n, true);
  // The operand count is a template parameter of the iterator, so a count known only at run time
  // has to be mapped to an instantiation here.
  switch (n) {
    case 1: return run_setup<1>(shape, strides, layouts, order_by);
    case 2: return run_setup<2>(shape, strides, layouts, order_by);
    case 3: return run_setup<3>(shape, strides, layouts, order_by);
    default: ADD_FAILURE() << "bad operand count"; return {};
  }
}

struct OrderCase {
  std::string name;
  Vec shape;
  std::vector<Vec> strides;
  std::vector<bool> order_by;  // empty: every operand votes
  std::vector<ElemLayout> layouts;  // empty: item size 4, alignment 4
  Vec want_shape;
  std::vector<Vec> want_strides;
  // An unset expectation skips the flag check. In the table, a {} in this position also means
  // unset, not an empty list.
  std::optional<std::vector<bool>> want_aligned = std::nullopt;
  std::optional<std::vector<bool>> want_contiguous = std::nullopt;
};

// Neighbouring dims merge when, for every operand, the outer stride equals the inner stride times
// the inner extent. For {5, 4, 3} with strides {48, 12, 4}, 3 * 4 = 12 and 4 * 12 = 48 give one
// dim of 60. Operands without a vote still count here: strides {5, 1} over {2, 3} block the merge
// because 3 * 1 is not 5.
TEST(NdIterUnorderedTest, OrderingAndMerging) {
  // Larger strides go outward, and merging follows the sort. Shape {3, 5, 7} with strides {4, -60,
  // 12} becomes -60, 12, 4, and the last two join into 21 items of stride 4. If an operand has
  // equal strides or a zero in a pair, the next voting operand decides, and with no decision the
  // given order stays.
  const std::vector<OrderCase> cases = {
      {"c-contiguous merges", {5, 4, 3}, {{48, 12, 4}}, {}, {}, {60}, {{4}}, {{true}}, {{true}}},
      {"column-major reversed and merged", {5, 4, 3}, {{4, 20, 80}}, {}, {}, {60}, {{4}}, {{true}}, {{true}}},
      {"column-major without a vote keeps order", {5, 4, 3}, {{4, 20, 80}}, {false}, {}, {5, 4, 3}, {{4, 20, 80}},
       {{true}}, {{false}}},
      {"equal strides keep order", {2, 3}, {{8, 8}}, {}, {}, {2, 3}, {{8, 8}}},
      {"broadcast outer dim stays", {2, 3}, {{0, 4}}, {}, {}, {2, 3}, {{0, 4}}},
      {"zero-stride neighbours merge", {2, 3, 4}, {{0, 0, 4}}, {}, {}, {6, 4}, {{0, 4}}},
      {"all zero strides merge", {2, 3, 4, 5}, {{0, 0, 0, 0}, {0, 0, 0, 0}}, {}, {}, {120}, {{0}, {0}}, {},
       {{false, false}}},
      {"zero stride pushed inward", {2, 2, 2}, {{4, 0, 8}}, {}, {}, {4, 2}, {{4, 0}}, {{true}}, {{false}}},
      {"zero stride outermost", {2, 2, 2}, {{0, 4, 8}}, {}, {}, {2, 4}, {{0, 4}}},
      {"negative stride sorts outward", {2, 3}, {{12, neg(4)}}, {}, {}, {3, 2}, {{neg(4), 12}}},
      {"negative stride with merge", {3, 5, 7}, {{4, neg(60), 12}}, {}, {}, {5, 21}, {{neg(60), 4}}},
      {"size-1 dim vanishes", {2, 1, 3}, {{12, 999, 4}}, {}, {}, {6}, {{4}}, {{true}}, {{true}}},
      {"operand 0 decides", {3, 2}, {{4, 12}, {12, 4}}, {}, {}, {2, 3}, {{12, 4}, {4, 12}}},
      {"only operand 1 votes", {3, 2}, {{4, 12}, {12, 4}}, {false, true}, {}, {3, 2}, {{4, 12}, {12, 4}}},
      {"operand 1 breaks a tie", {3, 2}, {{8, 8}, {4, 12}}, {}, {}, {2, 3}, {{8, 8}, {12, 4}}},
      {"zero in the tie breaker counts as equal", {3, 2}, {{8, 8}, {0, 4}}, {}, {}, {3, 2}, {{8, 8}, {0, 4}}},
      {"operand 1 stands in for a zero", {3, 2}, {{0, 8}, {4, 12}}, {}, {}, {2, 3}, {{8, 0}, {12, 4}}},
      {"operand 2 decides", {3, 2}, {{8, 8}, {0, 0}, {4, 12}}, {}, {}, {2, 3}, {{8, 8}, {0, 0}, {12, 4}}},
      {"non-voting operand blocks a merge", {2, 3}, {{12, 4}, {12, 4}, {5, 1}}, {true, true, false}, {},
       {2, 3}, {{12, 4}, {12, 4}, {5, 1}}},
      {"non-voting operand allows a merge", {2, 3}, {{12, 4}, {12, 4}, {3, 1}}, {true, true, false},
       {{4, 4}, {4, 4}, {1, 1}}, {6}, {{4}, {4}, {1}}, {{true, true, true}}, {{true, true, true}}},
      {"contiguous but misaligned", {3}, {{2}}, {}, {{2, 4}}, {3}, {{2}}, {{false}}, {{true}}},
      {"neither contiguous nor aligned", {3}, {{6}}, {}, {{2, 4}}, {3}, {{6}}, {{false}}, {{false}}},
      {"aligned tests every merged stride", {2, 3}, {{6, 4}}, {}, {{4, 4}}, {2, 3}, {{6, 4}}, {{false}}, {{true}}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Merged r = setup(c.shape, c.strides, c.layouts, c.order_by);
    EXPECT_EQ(r.shape, c.want_shape);
    EXPECT_EQ(r.strides, c.want_strides);
    // Contiguous compares only the innermost stride with the item size, while aligned looks at
    // every stride left after merging. Strides {6, 4} with size and alignment 4 are therefore
    // contiguous but not aligned, as 6 is not a multiple of 4.
    if (c.want_aligned) {
      EXPECT_EQ(r.aligned, *c.want_aligned);
    }
    if (c.want_contiguous) {
      EXPECT_EQ(r.contiguous, *c.want_contiguous);
    }
  }
}

// One callback of a walk: the start offset of each operand, the number of elements in the run and
// the step of each operand inside it.
struct WalkRun {
  std::vector<std::size_t> offsets;
  std::size_t count;
  std::vector<std::size_t> strides;
  friend bool operator==(const WalkRun&, const WalkRun&) = default;
};

template <std::size_t N>
std::vector<WalkRun> record_walk(const NdIterUnordered<N>& it, bool static_walk) {
  // Runs are kept in call order, so comparing two recordings also compares the order of the
  // visits.
  std::vector<WalkRun> runs;
  auto f = [&](const NdOffsets<N>& off, std::size_t n, const NdOffsets<N>& st) {
    runs.push_back({Vec(off.begin(), off.end()), n, Vec(st.begin(), st.end())});
  };
  if (static_walk) {
    it.walk_static(f);
  } else {
    it.walk(f);
  }
  return runs;
}

// Regions with no dim left to walk, or with no elements, become a single dim of extent 1 or 0. Its
// strides are the item sizes, 2 and 16 here, whatever strides were passed in, so both flags hold.
TEST(NdIterUnorderedTest, DegenerateRegions) {
  struct Case {
    std::string name;
    Vec shape;
    Vec s0, s1;
    std::size_t want_extent;
  };
  const std::vector<Case> cases = {
      {"0-d", {}, {}, {}, 1},
      {"all ones", {1, 1, 1}, {7, 9, 11}, {3, 5, 8}, 1},
      {"zero extent", {4, 0, 3}, {12, 4, 100}, {neg(8), 0, 4}, 0},
      {"zero extent after size-1 dims", {1, 5, 0}, {1, 2, 3}, {4, 5, 6}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto it = NdIterUnordered<2>::new_with(c.shape, {c.s0, c.s1}, {ElemLayout{2, 2}, ElemLayout{16, 8}},
                                                 {true, false});
    EXPECT_THAT(it.shape, ElementsAre(c.want_extent));
    EXPECT_THAT(it.strides[0], ElementsAre(2u));
    EXPECT_THAT(it.strides[1], ElementsAre(16u));
    EXPECT_THAT(it.aligned, ElementsAre(true, true));
    EXPECT_THAT(it.contiguous, ElementsAre(true, true));
    EXPECT_EQ(it.inner_len(), c.want_extent);
    // An empty region still produces one callback, with count 0, so a callback must cope with a
    // run of no elements.
    EXPECT_THAT(record_walk(it, false), ElementsAre(WalkRun{{0, 0}, c.want_extent, {2, 16}}));
  }
}

// Outer strides [1000, 100, 10] over outer extents [2, 2, 3]: offsets in row-major order of the
// outer index, by the fixed-depth walk, the fully static walk and the odometer.
TEST(NdIterUnorderedTest, FourDimWalkIsRowMajorOverOuterDims) {
  const Vec shape = {2, 2, 3, 5};
  const Vec st = {1000, 100, 10, 1};
  const auto it = NdIterUnordered<1>::new_with(shape, {st}, {ElemLayout{1, 1}}, {true});
  // No pair may merge or the walk would lose its depth. The strides are chosen for that: 5 * 1 is
  // not 10, 3 * 10 is not 100 and 2 * 100 is not 1000.
  ASSERT_THAT(it.shape, ElementsAreArray(shape));
  std::vector<WalkRun> want;
  // Outer index (1, 0, 2) starts at 1000 + 0 + 20 = 1020, and each run covers the 5 innermost
  // elements with stride 1.
  for (std::size_t o : {0, 10, 20, 100, 110, 120, 1000, 1010, 1020, 1100, 1110, 1120}) want.push_back({{o}, 5, {1}});
  EXPECT_EQ(record_walk(it, false), want);
  EXPECT_EQ(record_walk(it, true), want);

  std::vector<WalkRun> dyn;
  // Calls the run-time depth walk directly with the unsimplified shape and strides, so it is
  // covered without depending on which route walk takes.
  nd_iter_unordered_nd_walk_impl<1, std::dynamic_extent>(shape, {std::span<const std::size_t>(st)},
                                            [&](const NdOffsets<1>& off, std::size_t n, const NdOffsets<1>& s) {
                                              dyn.push_back({{off[0]}, n, {s[0]}});
                                            });
  EXPECT_EQ(dyn, want);
}

// Every element of the input region is visited exactly once, whatever the depth, strides or
// operand count: the multiset of per-element offset tuples of the walk equals the naive one.
template <std::size_t N>
void check_covers_region(std::mt19937_64& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const std::size_t ndim = rng() % 9;
    Vec shape(ndim);
    std::size_t total = 1;
    for (auto& e : shape) {
      // Above 400 elements each further extent is 1, which bounds the cost of enumerating and
      // sorting.
      e = (rng() % 8 == 0) ? 1 : 1 + rng() % (total > 400 ? 1 : 4);
      total *= e;
    }
    if (ndim > 0 && rng() % 20 == 0) shape[rng() % ndim] = 0;
    std::array<Vec, N> strides;
    std::array<std::span<const std::size_t>, N> spans;
    std::array<ElemLayout, N> layouts;
    std::array<bool, N> order_by;
    for (std::size_t i = 0; i < N; ++i) {
      // Either a (possibly permuted, possibly reversed) dense layout, which merges, or noise.
      strides[i].assign(ndim, 0);
      if (rng() % 2) {
        std::vector<std::size_t> perm(ndim);
        for (std::size_t d = 0; d < ndim; ++d) perm[d] = d;
        if (rng() % 2) std::shuffle(perm.begin(), perm.end(), rng);
        // Dense strides grow from the innermost chosen dim outward, each pitch covering the
        // extents already placed. Reversing a dim or zeroing its stride leaves the pitch of the
        // following dims unchanged.
        std::size_t pitch = 4;
        for (std::size_t k = ndim; k-- > 0;) {
          const std::size_t d = perm[k];
          strides[i][d] = (rng() % 4 == 0) ? neg(pitch) : (rng() % 6 == 0 ? 0 : pitch);
          pitch *= std::max<std::size_t>(shape[d], 1);
        }
      } else {
        for (auto& s : strides[i]) s = (rng() % 5 == 0) ? 0 : (rng() % 3 == 0 ? neg(rng() % 97) : rng() % 97);
      }
      spans[i] = strides[i];
      layouts[i] = ElemLayout{4, 4};
      // Votes are random and may all be false. Coverage must hold anyway, since a vote affects the
      // order of visits and not which elements are visited.
      order_by[i] = rng() % 4 != 0;
    }
    SCOPED_TRACE(::testing::Message() << "trial " << t << " ndim " << ndim);

    using Tuple = std::array<std::size_t, N>;
    // Holds one tuple per element with the offsets of all operands side by side, so an operand
    // that gets out of step with the others is caught even if its own offsets are all right.
    std::vector<Tuple> want;
    std::vector<std::size_t> idx(ndim, 0);
    const bool empty = std::find(shape.begin(), shape.end(), 0u) != shape.end();
    // A 0-d region adds its single tuple of zeros and leaves at the break, while an empty region
    // adds nothing and matches the zero-length run of the walk.
    while (!empty) {
      Tuple o{};
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t d = 0; d < ndim; ++d) o[i] += idx[d] * strides[i][d];
      want.push_back(o);
      std::size_t d = ndim;
      while (d > 0 && ++idx[d - 1] == shape[d - 1]) idx[--d] = 0;
      if (d == 0) break;
    }
    // The iterator may visit in another order than this enumeration, so both lists are sorted
    // before comparing. Duplicates stay in, which exposes an element visited twice.
    std::sort(want.begin(), want.end());

    const auto it = NdIterUnordered<N>::new_with(shape, spans, layouts, order_by);
    for (bool static_walk : {false, true}) {
      std::vector<Tuple> got;
      auto f = [&](const NdOffsets<N>& off, std::size_t n, const NdOffsets<N>& st) {
        for (std::size_t k = 0; k < n; ++k) {
          Tuple o;
          // Negative strides wrap in size_t here exactly as in the plain enumeration, so equal
          // positions compare equal without any cast.
          for (std::size_t i = 0; i < N; ++i) o[i] = off[i] + k * st[i];
          got.push_back(o);
        }
      };
      if (static_walk) {
        it.walk_static(f);
      } else {
        it.walk(f);
      }
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << "static " << static_walk;
    }
  }
}

TEST(NdIterUnorderedTest, WalkCoversEveryElementOnce) {
  // One generator runs through all three calls, so each operand count continues the random
  // sequence instead of replaying the same draws.
  std::mt19937_64 rng(20240611);
  check_covers_region<1>(rng, 300);
  check_covers_region<2>(rng, 300);
  check_covers_region<3>(rng, 300);
}

TEST(NdIterUnorderedTest, BrokenPreconditionsAreInternalFailures) {
  const Vec shape = {2, 3};
  const Vec st = {3, 1};
  const Vec short_st = {1};
  auto noop = [](const NdOffsets<1>&, std::size_t, const NdOffsets<1>&) {};
  // The shape has two dims but the operand brings only one stride, which construction must reject
  // instead of reading past the end.
  EXPECT_THROW(NdIterUnordered<1>::new_with(shape, {std::span<const std::size_t>(short_st)}, {ElemLayout{}}, {true}),
               InternalError);
  // The exception is caught by hand so its text can be compared. If nothing is thrown, the line
  // after the call records the failure.
  try {
    // The second template argument counts outer dims only. A shape of two dims has one outer dim
    // besides the inner run, hence 1 against the expected 2.
    nd_iter_unordered_nd_walk_impl<1, 2>(shape, {std::span<const std::size_t>(st)}, noop);
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "ndim 1 does not match expected 2 for this dimension type");
  }
  // Ten dims exceed the limit of the run-time depth walk. The vector serves as both shape and
  // strides, since the walk must fail before the values matter.
  const Vec big(10, 2);
  try {
    nd_iter_unordered_nd_walk_impl<1, std::dynamic_extent>(big, {std::span<const std::size_t>(big)}, noop);
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "assertion failed: ndim <= NDIM_MAX");
  }
}

}  // namespace
}  // namespace kol
