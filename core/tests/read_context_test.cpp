// What a read context's pool holds once an outer read ends: at most its working set of free
// buffers, the rest freed, while the reads inside one outer read reuse every buffer.
#include "kol/codec/read_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kol/array/materialize.h"
#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/reduce/reduce.h"
#include "kol/ops/shape/broadcast.h"
#include "kol/ops/shape/insert_dim.h"
#include "element_test_kit.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

constexpr std::size_t kKeep = ReadContext::kPoolKeptBytes;

// Forwards to `inner` after taking pooled scratch buffers of `scratch` bytes, all lent at once and
// given back, last taken first, before it returns, as a kernel's staging does.
class Scratchy final : public storage::ArrayStorage {
 public:
  Scratchy(storage::ArrayStorageAny inner, std::vector<std::size_t> scratch)
      : inner_(std::move(inner)), scratch_(std::move(scratch)) {}
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    std::vector<PoolBuf> held;
    for (const std::size_t bytes : scratch_) {
      held.push_back(ctx.pool().get(bytes, Alignment::checked(8)));
      std::memset(held.back().data(), 1, bytes);
    }
    while (!held.empty()) held.pop_back();
    return inner_.read_data(region, ctx, out);
  }
  std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
  const Dtype& dtype() const override { return inner_.dtype(); }
  storage::ArraySpec spec() const override { return inner_.spec(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("Scratchy", {&inner_}); }
  // Reads what inner_ holds directly, as the handle does: tells what that storage tells.
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    inner_.plan_reads(region, planner);
  }

 private:
  storage::ArrayStorageAny inner_;
  std::vector<std::size_t> scratch_;
};

// An outer read of all of `src` (two dims) in pieces into memory of the test's own.
template <class T = std::int32_t>
std::vector<T> read_whole(const storage::ArrayStorageAny& src, ReadContext& ctx) {
  const std::uint64_t rows = src.shape()[0], cols = src.shape()[1];
  std::vector<T> got(rows * cols, T{});
  storage::StridedBuf out =
      storage::StridedBuf::writable(std::as_writable_bytes(std::span(got)), storage::Strides{sizeof(T) * cols, sizeof(T)});
  const std::vector<IndexRange> region = {{0, rows}, {0, cols}};
  EXPECT_THAT(array::read_outer_in_pieces(src, region, &out, ctx), IsOk());
  return got;
}

// Blocks and pieces of `rows` whole rows.
storage::ArrayParams pieces_of_rows(std::uint32_t rows, std::uint32_t cols, std::uint64_t itemsize = 4) {
  storage::ArrayParams p;
  EXPECT_TRUE(p.set_block_shape(std::vector<std::uint32_t>{rows, cols}).has_value());
  const std::uint64_t bytes = std::uint64_t{rows} * cols * itemsize;
  p.set_read_size(bytes, bytes);
  return p;
}

// Each piece of an outer read takes the same scratch, so the read's pieces reuse it. After the
// read the pool keeps the whole of it when it fits in the working set, and the next read allocates
// nothing; past the working set the largest buffers go, and the next read allocates just those.
TEST(ReadContextTest, AnOuterReadEndsWithThePoolTrimmedToItsWorkingSet) {
  struct Case {
    const char* name;
    std::vector<std::size_t> scratch;
    std::size_t kept;
    std::uint64_t allocated_again;
  };
  const std::size_t big = kKeep * 3 / 8;
  const std::size_t small = 64 << 10;
  const Case cases[] = {
      {"within the working set", {small, small, small, small, kKeep - 4 * small}, kKeep, 0},
      {"past it", {small, small, small, small, big, big, big}, 4 * small + 2 * big, 1},
  };
  std::vector<std::int32_t> values(64 * 16);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = storage::ArrayStorageAny::make(
        Scratchy(plain_array<std::int32_t>(values, {64, 16}, pieces_of_rows(8, 16)), c.scratch));
    ReadContext ctx;
    EXPECT_EQ(read_whole(src, ctx), values);
    const std::uint64_t first = ctx.pool().allocations();
    EXPECT_EQ(first, c.scratch.size());  // eight pieces, one set of scratch
    EXPECT_EQ(ctx.pool().free_bytes(), c.kept);
    EXPECT_EQ(read_whole(src, ctx), values);
    EXPECT_EQ(ctx.pool().allocations() - first, c.allocated_again);
    EXPECT_EQ(ctx.pool().free_bytes(), c.kept);
  }
}

// Reads nested in one outer read reuse the pool whole; the trim waits for the outer read's end.
TEST(ReadContextTest, ReadsInsideAnOuterReadAreNotTrimmed) {
  const std::size_t big = kKeep * 3 / 4;
  std::vector<std::int32_t> values(64 * 16, 7);
  const auto src = storage::ArrayStorageAny::make(
      Scratchy(plain_array<std::int32_t>(values, {64, 16}, pieces_of_rows(8, 16)), {big, big}));
  ReadContext ctx;
  {
    const ReadContext::ReadScope outer(ctx);
    EXPECT_EQ(read_whole(src, ctx), values);
    EXPECT_EQ(ctx.pool().free_bytes(), 2 * big);
    EXPECT_EQ(read_whole(src, ctx), values);
    EXPECT_EQ(ctx.pool().allocations(), 2u);
  }
  EXPECT_EQ(ctx.pool().free_bytes(), big);
}

// A chain whose every piece needs all of the step before (a sum over the read's dim, added back):
// the memo keeps results over the whole read, about twice the working set at once here, and gives
// them back to the pool when the read ends, which then keeps no more than the working set.
TEST(ReadContextTest, WhatTheMemoKeptIsTrimmedAtTheEndOfTheRead) {
  constexpr std::uint64_t kRows = 2048, kCols = 1024;  // 16 MiB a step
  std::vector<double> want(kRows * kCols);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<double>(i % 7);
  auto x = plain_array<double>(want, {kRows, kCols}, pieces_of_rows(32, kCols, 8));
  const std::size_t d0[] = {0};
  const std::uint64_t shape[] = {kRows, kCols};
  for (int step = 0; step < 3; ++step) {
    // Sums of small integers are exact in any order.
    auto sum = ops::reduce::kSumRow(x, d0);
    ASSERT_THAT(sum, IsOk());
    auto row = ops::shape::InsertDim::make(std::move(*sum), 0);
    ASSERT_THAT(row, IsOk());
    auto spread = ops::shape::Broadcast<ops::shape::InsertDim>::make(std::move(*row), shape);
    ASSERT_THAT(spread, IsOk());
    auto next = ops::build_same_kind(ops::binary::kRow<ops::binary::AddKernel>, x,
                                     storage::ArrayStorageAny::make(std::move(*spread)));
    ASSERT_TRUE(next.has_value() && next->has_value());
    x = **std::move(next);
    std::vector<double> sums(kCols, 0.0);
    for (std::size_t i = 0; i < want.size(); ++i) sums[i % kCols] += want[i];
    for (std::size_t i = 0; i < want.size(); ++i) want[i] += sums[i % kCols];
  }
  ReadContext ctx;
  EXPECT_EQ(read_whole<double>(x, ctx), want);
  EXPECT_LE(ctx.pool().free_bytes(), kKeep);
  // What was freed is allocated again by the next read, and given back again.
  const std::uint64_t first = ctx.pool().allocations();
  EXPECT_EQ(read_whole<double>(x, ctx), want);
  EXPECT_GT(ctx.pool().allocations(), first);
  EXPECT_LE(ctx.pool().free_bytes(), kKeep);
}

}  // namespace
}  // namespace kol::testing
