/*
 * Checks a view that rotates one dimension of an operand: the signed shift is reduced to a
 * residue, and a read is mapped back to one or two ranges of the operand. Small iota arrays make a
 * value equal to its linear position, so an expected result can be worked out by hand or by the
 * oracle. Where the path of a read matters, the operand is wrapped in a recording storage whose
 * log shows which regions were asked for and where the output was to go. That log is shared with
 * the test, so it has to be cleared between reads that are checked by position.
 */
#include "kol/ops/shape/roll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kol/ops/shape/broadcast.h"
#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ops::shape::Roll;
using ops::shape::roll_residue;
using ::testing::ElementsAre;

std::vector<std::uint64_t> vec(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

// View index i on the rolled dim shows operand index (i - s) mod m.
ElementOracle roll_oracle(const Roll& v) {
  // These are copied out of the view because the lambda captures by value; the finished oracle
  // holds no reference to v.
  const std::size_t dim = v.dim();
  const std::uint64_t s = v.shift();
  const std::uint64_t m = v.shape()[dim];
  return iota_oracle(vec(v.operand().shape()), [=](std::span<const std::uint64_t> i) {
    std::vector<std::uint64_t> j(i.begin(), i.end());
    // Adding m - s instead of subtracting s keeps the unsigned sum from wrapping below zero. With
    // m = 5 and s = 2, index 0 gives (0 + 3) % 5 = 3.
    j[dim] = (i[dim] + (m - s)) % m;
    return j;
  });
}

// The residue lies in [0, extent) even for negative shifts, and an extent of 0 gives 0 instead of
// a division by zero. For kMin mod 5, 2^63 leaves 3, so the negative shift leaves 5 - 3 = 2.
// Modulo 2^64 - 1 the result is 2^64 - 1 - 2^63 = 2^63 - 1, which signed arithmetic on the extent
// could not reach.
TEST(RollTest, ShiftResidues) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::int64_t shift;
    std::uint64_t extent;
    std::uint64_t residue;
  };
  const Case cases[] = {
      {2, 5, 2}, {-1, 5, 4}, {7, 5, 2}, {-7, 5, 3}, {5, 5, 0}, {-10, 5, 0}, {3, 0, 0}, {kMin, 0, 0},
      {kMin, 5, 2},  // 2^63 = 9223372036854775808 = 5 * 1844674407370955161 + 3
      {kMin, kMax, (std::uint64_t{1} << 63) - 1},
      {-1, (std::uint64_t{1} << 63) + 1, std::uint64_t{1} << 63},
      {std::numeric_limits<std::int64_t>::max(), kMax, (std::uint64_t{1} << 63) - 1},
      {kMin, std::uint64_t{1} << 63, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roll_residue(c.shift, c.extent), c.residue) << c.shift << " mod " << c.extent;
  }
}

TEST(RollTest, AnExtentBeyondTheSignedRange) {
  // 2^64 - 1 one-byte elements: the stored shift and the region it reads are exact.
  auto one = plain_array<std::uint8_t>({7}, {1});
  // Broadcasting a single byte gives the huge extent without an array of that size in memory.
  const std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
  auto wide = ops::shape::Broadcast<storage::ArrayStorageAny>::make(one, std::vector<std::uint64_t>{m});
  ASSERT_THAT(wide, IsOk());
  std::shared_ptr<CountingStorage::Log> log;
  Roll v(counted(storage::ArrayStorageAny::make(std::move(*wide)), log), 0, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v.shift(), (std::uint64_t{1} << 63) - 1);
  ReadContext ctx;
  const std::vector<IndexRange> region = {{0, 1}};
  ASSERT_THAT(v.read_data(region, ctx, nullptr), IsOk());
  ASSERT_EQ(log->reads.size(), 1u);
  // View index 0 reads operand index m - s = (2^64 - 1) - (2^63 - 1) = 2^63, so the one-element
  // region starts exactly there.
  EXPECT_THAT(log->reads[0].region, ElementsAre(IndexRange{std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1}));
}

// Addresses are compared, not values: the view must hand on the operand's own dynamic and shared
// parts. The flags are 0 over a compressed as well as a plain operand.
TEST(RollTest, SpecAndInfoAreTheOperands) {
  auto operand = compact_iota({4, 6}, {2, 3});
  Roll v(operand, 1, 2);
  EXPECT_EQ(&v.spec().dynamic(), &operand.spec().dynamic());
  EXPECT_EQ(&v.spec().shared(), &operand.spec().shared());
  EXPECT_EQ(v.spec().flags(), 0);
  EXPECT_EQ(Roll(plain_iota({3}), 0, 1).spec().flags(), 0);
  EXPECT_THAT(v.shape(), ElementsAre(4, 6));
  EXPECT_EQ(v.info().name(), "Roll");
  EXPECT_THAT(v.info().children(), ElementsAre(&v.operand()));
}

TEST(RollTest, Conformance) {
  struct Case {
    const char* name;
    storage::ArrayStorageAny operand;
    std::size_t dim;
    std::int64_t shift;
  };
  Case cases[] = {
      {"plain 1-d", plain_iota({5}), 0, 2},
      {"compact, small blocks, dim 0", compact_iota({7, 5}, {2, 3}), 0, -3},
      {"compact, small blocks, dim 1", compact_iota({4, 7, 3}, {3, 2, 2}), 1, 11},
      {"shift a multiple of the extent", compact_iota({4, 6}, {3, 4}), 1, -12},
      {"empty rolled dim", plain_iota({0, 3}), 0, 5},
      {"empty other dim", plain_iota({4, 0}), 0, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Roll v(c.operand, c.dim, c.shift);
    // The oracle takes its shift from the view itself, so this checks reads against the stored
    // residue; ShiftResidues covers the residue. Here -3 on extent 7 and 11 on extent 7 both
    // become 4, and -12 on extent 6 becomes 0.
    check_storage_conformance(v, roll_oracle(v));
  }
}

TEST(RollTest, ReadsForwardOrSplitAtTheWrapPoint) {
  std::shared_ptr<CountingStorage::Log> log;
  Roll v(counted(plain_iota({5}), log), 0, 2);  // reads 3 4 0 1 2
  ReadContext ctx;
  std::vector<std::int32_t> dst(3, -1);
  storage::Strides st;
  // One stride in bytes: neighbouring i32 values are 4 apart.
  st.push_back(4);
  storage::StridedBuf out = storage::StridedBuf::writable(std::as_writable_bytes(std::span(dst)), st);
  const auto* mem = reinterpret_cast<const std::byte*>(dst.data());

  // One piece on either side of the wrap point: the caller's buffer goes straight down.
  for (const auto& [region, operand_range] : {std::pair{IndexRange{2, 5}, IndexRange{0, 3}},
                                              std::pair{IndexRange{0, 2}, IndexRange{3, 5}}}) {
    // Without this, reads[0] would still be the read of the previous round.
    log->reads.clear();
    const std::vector<IndexRange> r = {region};
    auto w = v.read_data(r, ctx, &out);
    ASSERT_THAT(w, IsOk());
    ASSERT_EQ(log->reads.size(), 1u);
    EXPECT_THAT(log->reads[0].region, ElementsAre(operand_range));
    EXPECT_EQ(log->reads[0].out_data, mem);
    EXPECT_EQ(w->data().data(), mem);
  }
  // The first round wrote 0 1 2 and the second put 3 4 over the front; the surviving 2 shows that
  // the shorter read stayed within its two elements.
  EXPECT_THAT(dst, ElementsAre(3, 4, 2));

  // Across it: the tail of the operand, then its head, each written in place.
  log->reads.clear();
  const std::vector<IndexRange> across = {{1, 4}};
  auto w = v.read_data(across, ctx, &out);
  ASSERT_THAT(w, IsOk());
  ASSERT_EQ(log->reads.size(), 2u);
  EXPECT_THAT(log->reads[0].region, ElementsAre(IndexRange{4, 5}));
  EXPECT_EQ(log->reads[0].out_data, mem);
  EXPECT_THAT(log->reads[1].region, ElementsAre(IndexRange{0, 2}));
  // The first piece holds one i32, so the second starts 4 bytes into the destination.
  EXPECT_EQ(log->reads[1].out_data, mem + 4);
  EXPECT_THAT(dst, ElementsAre(4, 0, 1));

  // Without a destination the two pieces land in one pooled buffer.
  auto r = v.read_data(across, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->is_pooled());
  EXPECT_EQ(load_i32(r->data(), 0), 4);
  EXPECT_EQ(load_i32(r->data(), 8), 1);
}

// View range [1, 4) crosses the wrap point at 2 and would take two reads. The log must stop at
// one, and the operand's error must reach the caller.
TEST(RollTest, AFailedFirstPieceStopsTheRead) {
  auto log = std::make_shared<SpecStorage::Log>();
  log->fail_at = 1;
  SpecStorage failing(iota_i32({5}), storage::BlockShape::from(std::vector<std::uint32_t>{5}), {1, 1}, log);
  Roll v(storage::ArrayStorageAny::make(std::move(failing)), 0, 2);
  ReadContext ctx;
  const std::vector<IndexRange> across = {{1, 4}};
  EXPECT_THAT(v.read_data(across, ctx, nullptr), IsError(ErrorKind::Io, "IO error: gone"));
  EXPECT_EQ(log->reads.size(), 1u);
}

}  // namespace
}  // namespace kol::testing
