// The results kept for a read scope: what each counts against the scope's 32 MiB, and what goes
// when room runs out (the kept results of broadcast operands asked for longest ago; never a span).
#include "kol/storage/shared/scope_kept.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using storage::Region;

constexpr std::size_t kScope = std::size_t{32} << 20;
constexpr std::size_t kRecord = 256;  // what an entry's records count beside its buffer

// A node of 128 x 16 i32, and the 1 KiB result of its rows [16k, 16k + 16), in a pooled buffer.
class Fixture {
 public:
  Fixture()
      : node_(storage::ArrayStorageAny::make(
            VecStorage(Dtype::new_scalar(ScalarKind::I32), DimDyn{128, 16}, std::vector<std::byte>(128 * 16 * 4), 0))) {}
  const storage::ArrayStorageAny& node() const { return node_; }
  static Region rows(std::uint64_t k) { return Region::from(std::vector<IndexRange>{{16 * k, 16 * k + 16}, {0, 16}}); }
  storage::StridedBuf result() {
    storage::Strides strides;
    strides.push_back(64);
    strides.push_back(4);
    return storage::StridedBuf::pooled(ctx_.pool().get(1024, Alignment::checked(8)), 0, strides);
  }
  // What an entry of `result()` counts.
  std::size_t entry_bytes() { return result().held_bytes() + kRecord; }
  // Keeps the result of rows(k) as a broadcast operand's read is kept.
  void keep(storage::ScopeKept& scope, std::uint64_t k) {
    auto r = scope.keep(node_, rows(k).span(), result(), ctx_.pool());
    ASSERT_THAT(r, IsOk());
  }
  // A span of `bytes` (as counted) of the node `holder` over its whole shape.
  static bool keep_span(storage::ScopeKept& scope, const storage::ArrayStorageAny& holder, std::size_t bytes,
                        ReadContext& ctx) {
    const storage::StridedBuf shared =
        storage::StridedBuf::pooled(ctx.pool().get(64, Alignment::checked(8)), 0, {}).into_shared();
    const std::vector<IndexRange> whole = {{0, 128}, {0, 16}};
    return scope.keep_span(holder, whole, shared, bytes);
  }
  bool keep_span(storage::ScopeKept& scope, std::size_t bytes) { return keep_span(scope, node_, bytes, ctx_); }
  ReadContext& ctx() { return ctx_; }

 private:
  ReadContext ctx_;
  storage::ArrayStorageAny node_;
};

std::vector<bool> held(storage::ScopeKept& scope, const Fixture& f, std::uint64_t n) {
  std::vector<bool> v;
  for (std::uint64_t k = 0; k < n; ++k) v.push_back(scope.holds(f.node().storage(), Fixture::rows(k).span()));
  return v;
}

// With room for three entries beside a span, each new one makes room by dropping the one asked for
// longest ago: being asked for (`holds`, `take`) or kept counts as asked. Exactly the room fills.
TEST(ScopeKeptTest, TheEntriesAskedForLongestAgoGoFirst) {
  Fixture f;
  storage::ScopeKept scope;
  const std::size_t entry = f.entry_bytes();
  ASSERT_TRUE(f.keep_span(scope, kScope - 3 * entry));
  for (std::uint64_t k = 0; k < 3; ++k) f.keep(scope, k);
  EXPECT_EQ(scope.held_bytes(), kScope);
  EXPECT_TRUE(scope.holds(f.node().storage(), Fixture::rows(0).span()));  // 0 asked for after 2
  f.keep(scope, 3);                                                        // drops 1
  f.keep(scope, 4);                                                        // drops 2
  EXPECT_TRUE(scope.take(f.node(), Fixture::rows(0).span()).has_value());  // 0 asked for after 4
  f.keep(scope, 5);                                                        // drops 3
  EXPECT_EQ(scope.held_bytes(), kScope);
  EXPECT_THAT(held(scope, f, 6), ::testing::ElementsAre(true, false, false, false, true, true));
  EXPECT_NE(scope.covering(f.node().storage(), Fixture::rows(7).span()), nullptr);
}

// A span takes room from the entries, which make room for it, oldest first; entries never make room
// by dropping a span, and a result that does not fit the room the spans leave passes unkept,
// dropping nothing. Dropping a span gives its room back.
TEST(ScopeKeptTest, SpansTakeRoomAndAreNeverDropped) {
  Fixture f;
  storage::ScopeKept scope;
  const std::size_t entry = f.entry_bytes();
  f.keep(scope, 0);
  f.keep(scope, 1);
  ASSERT_TRUE(f.keep_span(scope, kScope - entry));  // drops 0
  EXPECT_EQ(scope.held_bytes(), kScope);
  EXPECT_THAT(held(scope, f, 2), ::testing::ElementsAre(false, true));
  f.keep(scope, 2);  // drops 1
  EXPECT_THAT(held(scope, f, 3), ::testing::ElementsAre(false, false, true));
  EXPECT_NE(scope.covering(f.node().storage(), Fixture::rows(0).span()), nullptr);
  // 2 KiB: more than the room beside the span.
  storage::Strides strides;
  strides.push_back(64);
  strides.push_back(4);
  const std::vector<IndexRange> two = {{0, 32}, {0, 16}};
  auto big = scope.keep(f.node(), two, storage::StridedBuf::pooled(f.ctx().pool().get(2048, Alignment::checked(8)), 0, strides),
                        f.ctx().pool());
  ASSERT_THAT(big, IsOk());
  EXPECT_TRUE(big->is_pooled());
  EXPECT_FALSE(scope.holds(f.node().storage(), two));
  EXPECT_THAT(held(scope, f, 3), ::testing::ElementsAre(false, false, true));
  EXPECT_EQ(scope.room(), entry);
  scope.drop_span(f.node().storage());
  EXPECT_EQ(scope.room(), kScope);
  EXPECT_EQ(scope.held_bytes(), entry);
}

// A span is kept while it fits the room (32 MiB in all, less the other spans), one per node. An
// entry holds a buffer of about its region's size (a result in a pooled buffer lent for a larger
// region is copied), and memory owned elsewhere is not kept.
TEST(ScopeKeptTest, WhatASpanAndAnEntryMayHold) {
  Fixture f;
  const auto other = storage::ArrayStorageAny::make(
      VecStorage(Dtype::new_scalar(ScalarKind::I32), DimDyn{128, 16}, std::vector<std::byte>(128 * 16 * 4), 0));
  {
    storage::ScopeKept scope;
    EXPECT_FALSE(f.keep_span(scope, kScope + 1));
    EXPECT_TRUE(f.keep_span(scope, kScope));
    EXPECT_FALSE(Fixture::keep_span(scope, other, 1, f.ctx()));
  }
  {
    storage::ScopeKept scope;
    EXPECT_TRUE(f.keep_span(scope, kScope / 2));
    EXPECT_FALSE(f.keep_span(scope, 1));  // the node has its span
    EXPECT_FALSE(Fixture::keep_span(scope, other, kScope / 2 + 1, f.ctx()));
    EXPECT_TRUE(Fixture::keep_span(scope, other, kScope / 2, f.ctx()));
  }
  storage::Strides strides;
  strides.push_back(64);
  strides.push_back(4);
  {
    storage::ScopeKept scope;
    auto lent = storage::StridedBuf::pooled(f.ctx().pool().get(4096, Alignment::checked(8)), 0, strides);
    ASSERT_THAT(scope.keep(f.node(), Fixture::rows(0).span(), std::move(lent), f.ctx().pool()), IsOk());
    EXPECT_LE(scope.held_bytes(), BufferPool::fit_limit(1024) + kRecord);
  }
  storage::ScopeKept scope;
  const std::vector<std::byte> memory(1024);
  auto r = scope.keep(f.node(), Fixture::rows(0).span(), storage::StridedBuf::read_only(memory, strides), f.ctx().pool());
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->is_read_only());
  EXPECT_TRUE(scope.empty());
}

}  // namespace
}  // namespace kol::testing
