#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "kol/dimension.h"
#include "kol/util/iter/nd.h"

namespace kol {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using Index = std::vector<std::uint64_t>;

// Oracle: the k-th index of the box in row-major order, by mixed-radix decomposition.
Index row_major_index(const DimDyn& begin, const DimDyn& end, std::uint64_t k) {
  Index idx(begin.ndim());
  for (std::size_t d = begin.ndim(); d-- > 0;) {
    const std::uint64_t ext = end[d] - begin[d];
    idx[d] = begin[d] + k % ext;
    k /= ext;
  }
  return idx;
}

std::uint64_t box_count(const DimDyn& begin, const DimDyn& end) {
  std::uint64_t n = 1;
  for (std::size_t d = 0; d < begin.ndim(); ++d) n *= end[d] - begin[d];
  return n;
}

Index to_vec(std::span<const std::uint64_t> s) { return Index(s.begin(), s.end()); }

// Every bound argument is a span; a shape passed as a temporary or non-const lvalue must become a
// span of its extents, not of its element count.
TEST(NdIter, ShapesPassAsSpansOfTheirExtents) {
  DimDyn lvalue{3};
  Dim<2> fixed({2, 3});
  auto it = NdIter<>(DimDyn{0, 1}, DimDyn{2, 3});
  EXPECT_EQ(it.ndim(), 2u);
  EXPECT_EQ(NdIter<>(lvalue, lvalue).ndim(), 1u);
  EXPECT_EQ(NdIter<>(Dim<2>({0, 0}), fixed).ndim(), 2u);
}

TEST(NdIter, RowMajorOrderInEveryForm) {
  struct Case {
    DimDyn begin, end;
  };
  const Case cases[] = {
      {{}, {}},                         // 0-d: one item with an empty index
      {{3}, {7}},                       //
      {{0, 0}, {2, 3}},                 //
      {{5, 1, 2}, {7, 4, 3}},           // extent 1 in the last dim: every step carries
      {{1, 2, 3, 4}, {2, 5, 5, 7}},     //
      {{2, 2}, {2, 9}},                 // begin = end in the first dim: nothing
      {{0, 4, 0}, {3, 4, 2}},           // ... in a middle dim
      {{0, 0, 0, 0, 0, 0, 0, 0}, {2, 1, 2, 2, 1, 2, 2, 3}},  // all 8 dims
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("box {} .. {}", c.begin, c.end));
    const std::uint64_t n = box_count(c.begin, c.end);
    std::vector<Index> expected;
    for (std::uint64_t k = 0; k < n; ++k) expected.push_back(row_major_index(c.begin, c.end, k));

    std::vector<Index> by_next, by_cursor, by_for_each;
    auto it = NdIterBuilder(c.begin, c.end).build();
    EXPECT_EQ(it.done(), n == 0);
    while (auto item = it.next()) by_next.push_back(to_vec(item->index));
    EXPECT_FALSE(it.next().has_value());  // stays over

    for (auto cur = NdIter<>::new_with_begin(c.begin, c.end); !cur.done(); cur.advance()) {
      by_cursor.push_back(to_vec(cur.index()));
    }
    NdIter<>(c.begin, c.end).for_each([&](std::span<const std::uint64_t> index, const NdIterExtNone&) {
      by_for_each.push_back(to_vec(index));
    });

    EXPECT_EQ(by_next, expected);
    EXPECT_EQ(by_cursor, expected);
    EXPECT_EQ(by_for_each, expected);
  }
}

TEST(NdIterExtStridesOffset, RunningOffsets) {
  {
    SCOPED_TRACE("box [0, 0] .. [2, 3], strides [100, 10]");
    const std::uint64_t strides[] = {100, 10};
    std::vector<std::uint64_t> got;
    NdIter it(DimDyn{0, 0}, DimDyn{2, 3}, NdIterExtStridesOffset<std::uint64_t>(strides, 0));
    while (auto item = it.next()) got.push_back(item->ext.offset);
    EXPECT_THAT(got, ElementsAreArray({0, 10, 20, 100, 110, 120}));
  }
  {
    SCOPED_TRACE("two's complement stride -10, start 20");
    const std::size_t strides[] = {static_cast<std::size_t>(-10)};
    std::vector<std::size_t> got;
    NdIter it(DimDyn{4}, DimDyn{7}, NdIterExtStridesOffset<std::size_t>(strides, 20));
    while (auto item = it.next()) got.push_back(item->ext.offset);
    EXPECT_THAT(got, ElementsAreArray<std::size_t>({20, 10, 0}));
  }
}

// At every item each running offset equals start + sum (index - begin) * stride, in wrapping
// arithmetic, checked against that formula directly over a box with a nonzero begin, negative
// strides and a wrap in every dim.
TEST(NdIterExtStridesOffset, MatchesDotProductWithWrap) {
  const DimDyn begin{3, 0, 7, 1, 2}, end{5, 3, 9, 4, 6};
  const std::size_t neg = static_cast<std::size_t>(-1);
  const std::size_t s0[] = {1000003, neg * 977, 40, neg * 8, 1};
  const std::size_t s1[] = {neg * 5, 0, 1ull << 63, 12, neg};
  const std::size_t start0 = 17, start1 = neg * 3;
  using Multi = NdIterExtStridesOffsetMulti<std::size_t, 2>;
  auto it = NdIterBuilder(begin, end).with_ext(Multi({s0, s1}, {start0, start1})).build();
  NdIter single(begin, end, NdIterExtStridesOffset<std::size_t>(s0, start0));
  std::uint64_t count = 0;
  it.for_each([&](std::span<const std::uint64_t> index, const Multi& ext) {
    std::size_t want0 = start0, want1 = start1;
    for (std::size_t d = 0; d < index.size(); ++d) {
      want0 += (index[d] - begin[d]) * s0[d];
      want1 += (index[d] - begin[d]) * s1[d];
    }
    ASSERT_EQ(ext.offsets[0], want0) << "item " << count;
    ASSERT_EQ(ext.offsets[1], want1) << "item " << count;
    ASSERT_FALSE(single.done());
    ASSERT_EQ(single.ext().offset, want0) << "item " << count;
    single.advance();
    ++count;
  });
  EXPECT_EQ(count, box_count(begin, end));
  EXPECT_TRUE(single.done());
}

using Piece = std::tuple<Index, Index, Index>;  // block index, offsets, sizes

std::vector<Piece> walk_pieces(NdIter<NdIterExtBlockOffsetSize> it) {
  std::vector<Piece> out;
  while (auto item = it.next()) out.emplace_back(to_vec(item->index), to_vec(item->ext.offset), to_vec(item->ext.size));
  return out;
}

TEST(BlockWalk, PiecesTable) {
  struct Case {
    DimDyn begin, end, block;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {{5}, {17}, {4}, {{{1}, {1}, {3}}, {{2}, {0}, {4}}, {{3}, {0}, {4}}, {{4}, {0}, {1}}}},
      {{5}, {7}, {4}, {{{1}, {1}, {2}}}},                     // inside one block: one piece [5, 7)
      {{0}, {8}, {4}, {{{0}, {0}, {4}}, {{1}, {0}, {4}}}},    // end on a boundary: last_block 2 not visited
      {{4}, {8}, {4}, {{{1}, {0}, {4}}}},                     // exactly one whole block
      {{3}, {5}, {4}, {{{0}, {3}, {1}}, {{1}, {0}, {1}}}},    // one position on each side of a boundary
      {{5}, {5}, {4}, {}},                                    // empty region, even off a boundary
      {{0}, {0}, {4}, {}},                                    //
      {{0}, {3}, {1}, {{{0}, {0}, {1}}, {{1}, {0}, {1}}, {{2}, {0}, {1}}}},  // block extent 1
      {{0}, {5}, {100}, {{{0}, {0}, {5}}}},                   // block larger than the region
      {{1, 2},
       {3, 9},
       {2, 4},
       {{{0, 0}, {1, 2}, {1, 2}},
        {{0, 1}, {1, 0}, {1, 4}},
        {{0, 2}, {1, 0}, {1, 1}},
        {{1, 0}, {0, 2}, {1, 2}},
        {{1, 1}, {0, 0}, {1, 4}},
        {{1, 2}, {0, 0}, {1, 1}}}},
      {{2, 3}, {2, 9}, {2, 4}, {}},  // empty in one dim only
      {{}, {}, {}, {{{}, {}, {}}}},   // 0-d: one piece
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("region {} .. {} block {}", c.begin, c.end, c.block));
    EXPECT_EQ(walk_pieces(block_walk(c.begin, c.end, c.block).build()), c.pieces);
  }
}

// Oracle: every block of the grid that overlaps the region gives exactly the intersection of the
// block with the region, in row-major block order, and nothing else is visited.
TEST(BlockWalk, PiecesAreBlockRegionIntersections) {
  struct Case {
    DimDyn begin, end, block;
  };
  const Case cases[] = {
      {{0, 0, 0}, {10, 7, 5}, {3, 7, 2}},
      {{4, 13, 1}, {29, 14, 9}, {5, 3, 4}},
      {{7, 7}, {8, 64}, {8, 16}},
      {{1, 0, 2, 3}, {9, 6, 3, 12}, {4, 2, 1, 5}},
      {{~0ull - 10, 5}, {~0ull, 6}, {4, 1ull << 63}},  // near the top of u64: no overflow in the set-up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("region {} .. {} block {}", c.begin, c.end, c.block));
    const std::size_t n = c.begin.ndim();
    std::vector<Piece> expected;
    // Brute force over all blocks that could overlap, keeping those with a nonempty intersection.
    DimDyn lo = DimDyn::filled(n), hi = DimDyn::filled(n);
    for (std::size_t d = 0; d < n; ++d) {
      lo[d] = c.begin[d] / c.block[d];
      hi[d] = c.end[d] / c.block[d] + 1;
    }
    const std::uint64_t total = box_count(lo, hi);
    for (std::uint64_t k = 0; k < total; ++k) {
      Index bi = row_major_index(lo, hi, k), off(n), size(n);
      bool overlaps = true;
      for (std::size_t d = 0; d < n; ++d) {
        const std::uint64_t b0 = bi[d] * c.block[d];
        const std::uint64_t b1 = c.block[d] > ~0ull - b0 ? ~0ull : b0 + c.block[d];
        const std::uint64_t s = std::max(b0, c.begin[d]), e = std::min(b1, c.end[d]);
        if (s >= e) overlaps = false;
        off[d] = s - b0;
        size[d] = e - s;
      }
      if (overlaps) expected.emplace_back(bi, off, size);
    }
    const std::vector<Piece> got = walk_pieces(block_walk(c.begin, c.end, c.block).build());
    EXPECT_EQ(got, expected);
    std::uint64_t covered = 0;
    for (const auto& [bi, off, size] : got) {
      std::uint64_t p = 1;
      for (std::uint64_t s : size) p *= s;
      covered += p;
    }
    EXPECT_EQ(covered, box_count(c.begin, c.end));
  }
}

// A reduction-style tile walk: the builder's box is given by the caller and the block extension is
// attached afterwards; the pair extension keeps a running element position alongside.
TEST(BlockWalk, BuilderExtensionsAndPair) {
  const DimDyn begin{1, 2}, end{3, 9}, block{2, 4};
  NdIterBuilder blocks(DimDyn{0, 0}, DimDyn{2, 3});
  auto with_block = blocks.with_block_offset_size_ext(begin, end, block);
  EXPECT_EQ(walk_pieces(with_block.build()), walk_pieces(block_walk(begin, end, block).build()));

  // Running u64 offset: blocks of 8 elements in a row-major block table of 3 columns.
  const std::uint64_t strides[] = {3 * 8, 8};
  auto it = block_walk(begin, end, block).with_leading_ext(NdIterExtStridesOffset<std::uint64_t>(strides, 0)).build();
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> piece_begin_col;
  while (auto item = it.next()) {
    offsets.push_back(item->ext.first.offset);
    piece_begin_col.push_back(item->ext.second.piece_begin(1, item->index[1]));
  }
  EXPECT_THAT(offsets, ElementsAreArray({0, 8, 16, 24, 32, 40}));
  EXPECT_THAT(piece_begin_col, ElementsAreArray({2, 4, 8, 2, 4, 8}));
}

TEST(NdIter, BrokenPreconditionsAreFatal) {
  const DimDyn two{0, 0}, three{0, 0, 0};
  EXPECT_THROW(NdIter<>(two, three), InternalError);
  EXPECT_THROW(NdIter<>(DimDyn{3}, DimDyn{2}), InternalError);
  const std::uint64_t strides[] = {1};
  EXPECT_THROW(NdIter(two, two, NdIterExtStridesOffset<std::uint64_t>(strides, 0)), InternalError);
  EXPECT_THAT([&] { (void)block_walk(DimDyn{3}, DimDyn{2}, DimDyn{4}); },
              ThrowsMessage<InternalError>(HasSubstr("assertion failed: begin[dim] <= end[dim]")));
  EXPECT_THROW((void)block_walk(DimDyn{0}, DimDyn{2}, DimDyn{0}), InternalError);
  EXPECT_THROW((void)NdIterExtBlockOffsetSize::from_region(two, two, DimDyn{4}), InternalError);
}

}  // namespace
}  // namespace kol
