#include "kol/storage/any.h"

#include <thread>

#include "kol/ops/binary/arithmetic.h"
#include "kol/stack_guard.h"
#include "kol/storage/scalar.h"
#include "storage_test_util.h"
#include "test_util.h"
#include "thread_stack.h"

namespace kol::storage {
namespace {

using kol::testing::IsError;
using kol::testing::IsOk;
using kol::testing::iota_i32;
using kol::testing::load_i32;
using kol::testing::run_on_stack;

TEST(ReadData, RegionChecksComeBeforeDestinationChecks) {
  const auto s = iota_i32(DimDyn{3, 4});
  ReadContext ctx;
  std::vector<std::byte> mem(48, std::byte{0x5a});
  StridedBuf bad_out = StridedBuf::writable(mem, Strides{16, 4, 4});  // 3 strides for 2 dims
  StridedBuf ro_out = StridedBuf::read_only(mem, Strides{16, 4});
  struct Case {
    std::vector<IndexRange> region;
    StridedBuf* out;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {{{0, 3}}, &bad_out, ErrorKind::InvalidIndex, "Index has different number of dimensions 1 than shape 2"},
      {{{0, 3}, {0, 4}, {0, 1}}, nullptr, ErrorKind::InvalidIndex,
       "Index has different number of dimensions 3 than shape 2"},
      {{{0, 3}, {0, 5}}, &bad_out, ErrorKind::InvalidIndex,
       "Index range 0..5 out of bounds for shape dimension 1 with size 4"},
      {{{0, 4}, {0, 5}}, nullptr, ErrorKind::InvalidIndex,
       "Index range 0..4 out of bounds for shape dimension 0 with size 3"},
      {{{0, 3}, {0, 4}}, &bad_out, ErrorKind::InvalidArgument, "out buffer has 3 strides but array has 2 dimensions"},
      {{{0, 3}, {0, 4}}, &ro_out, ErrorKind::InvalidArgument,
       "out buffer must be a writable destination, not a read-only view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(s.read_data(c.region, ctx, c.out), IsError(c.kind, c.message));
    for (std::byte b : mem) ASSERT_EQ(b, std::byte{0x5a});  // nothing written
  }
}

TEST(ReadData, EmptyRangesFullExtentsAndZeroDims) {
  const auto s = iota_i32(DimDyn{3, 4});
  ReadContext ctx;
  const IndexRange full[] = {{0, 3}, {0, 4}};
  auto all = s.read_data(full, ctx, nullptr);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(load_i32(all->data(), 2 * all->strides()[0] + 3 * all->strides()[1]), 11);
  const IndexRange empty[] = {{1, 1}, {4, 4}};
  auto none = s.read_data(empty, ctx, nullptr);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->ndim(), 2u);

  const auto scalar = iota_i32(DimDyn{});
  auto one = scalar.read_data({}, ctx, nullptr);
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->ndim(), 0u);
  EXPECT_EQ(load_i32(one->data(), 0), 0);

  // With a destination the data lands there, with the destination's strides.
  std::vector<std::byte> mem(48);
  StridedBuf out = StridedBuf::writable(mem, Strides{4, 12});  // column-major 3 x 4
  auto written = s.read_data(full, ctx, &out);
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(written->data().data(), mem.data());
  EXPECT_EQ(load_i32(mem, 1 * 4 + 2 * 12), 6);
}

TEST(ArrayStorageAny, AnswersFromItsMetaAndForwardsReads) {
  const ArrayStorageAny h = ArrayStorageAny::make(iota_i32(DimDyn{2, 3}));
  EXPECT_EQ(std::vector<std::uint64_t>(h.shape().begin(), h.shape().end()), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(h.dtype(), Dtype::new_scalar(ScalarKind::I32));
  EXPECT_EQ(h.spec().flags(), SPEC_FLAG_DIRECT);
  // The meta shares the storage's shared spec part instead of copying it.
  EXPECT_EQ(h.spec().shared_ref().get(), h.storage().spec().shared_ref().get());
  EXPECT_EQ(h.as_compact(), nullptr);

  const ArrayStorageInfo info = h.info();
  EXPECT_EQ(info.name(), "Any");
  ASSERT_EQ(info.children().size(), 1u);
  EXPECT_EQ(info.children()[0], &h.storage());
  EXPECT_EQ(info.children()[0]->info().name(), "Vec");

  ReadContext ctx;
  const IndexRange bad[] = {{0, 2}, {0, 4}};
  EXPECT_THAT(h.read_data(bad, ctx, nullptr),
              IsError(ErrorKind::InvalidIndex, "Index range 0..4 out of bounds for shape dimension 1 with size 3"));
  const IndexRange row[] = {{1, 2}, {0, 3}};
  auto r = h.read_data(row, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(load_i32(r->data(), 2 * r->strides()[1]), 5);

  const ArrayStorageAny zero = ArrayStorageAny::make(iota_i32(DimDyn{}));
  EXPECT_EQ(zero.ndim(), 0u);
  EXPECT_THAT(zero.read_data({}, ctx, nullptr), IsOk());
}

TEST(ArrayStorageAny, StorageIsDestroyedOnceWithTheLastHandle) {
  auto destroyed = std::make_shared<int>(0);
  {
    auto first = std::make_unique<ArrayStorageAny>(ArrayStorageAny::make(iota_i32(DimDyn{4}, destroyed)));
    const int after_make = *destroyed;  // moved-from temporaries may have been destroyed
    ArrayStorageAny copy = *first;
    EXPECT_TRUE(copy.same(*first));
    first.reset();
    EXPECT_EQ(*destroyed, after_make);
    ArrayStorageAny moved = std::move(copy);
    EXPECT_EQ(*destroyed, after_make);
    ArrayStorageAny other = ArrayStorageAny::make(iota_i32(DimDyn{1}));
    other = moved;  // releases the other storage, shares this one
    EXPECT_TRUE(other.same(moved));
    *destroyed = 0;
  }
  EXPECT_EQ(*destroyed, 1);
}

TEST(ArrayStorageAnyConcurrency, SharedHandleCopiedAndReadFromThreads) {
  auto destroyed = std::make_shared<int>(0);
  std::optional<ArrayStorageAny> h(ArrayStorageAny::make(iota_i32(DimDyn{64, 64}, destroyed)));
  *destroyed = 0;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = *h, t, &mismatches] {
      ReadContext ctx;  // one context per concurrent read
      for (int i = 0; i < 200; ++i) {
        ArrayStorageAny local = copy;
        const std::uint64_t r = static_cast<std::uint64_t>((t * 7 + i) % 64);
        const IndexRange region[] = {{r, r + 1}, {0, 64}};
        auto buf = local.read_data(region, ctx, nullptr);
        if (!buf || load_i32(buf->data(), 63 * buf->strides()[1]) != static_cast<std::int32_t>(r * 64 + 63)) {
          ++mismatches;
        }
      }
    });
  }
  h.reset();  // the threads' copies keep the storage alive
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(*destroyed, 1);
}


// A node over one or two handles that forwards everything to the first and counts its
// destructions: the smallest chain link.
class Link final : public ArrayStorage {
 public:
  Link(ArrayStorageAny first, std::optional<ArrayStorageAny> second, std::shared_ptr<int> destroyed)
      : first_(std::move(first)), second_(std::move(second)), destroyed_(std::move(destroyed)) {}
  Link(Link&&) noexcept = default;
  ~Link() override {
    if (destroyed_) ++*destroyed_;
  }
  Result<StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx, StridedBuf* out) const override {
    return first_.read_data(region, ctx, out);
  }
  std::span<const std::uint64_t> shape() const override { return first_.shape(); }
  const Dtype& dtype() const override { return first_.dtype(); }
  ArraySpec spec() const override { return first_.spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Link", {&first_}); }
  // Reads what first_ holds directly, as the handle does: tells what that storage tells.
  void plan_reads(std::span<const IndexRange> region, ReadPlanner& planner) const override {
    first_.plan_reads(region, planner);
  }

 private:
  ArrayStorageAny first_;
  std::optional<ArrayStorageAny> second_;
  std::shared_ptr<int> destroyed_;
};

ArrayStorageAny chain_of_links(ArrayStorageAny leaf, std::size_t depth, const std::shared_ptr<int>& destroyed) {
  ArrayStorageAny top = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) top = ArrayStorageAny::make(Link(std::move(top), std::nullopt, destroyed));
  return top;
}

// Dropping the last handle of a chain far deeper than a small stack could unwind recursively
// destroys every record exactly once, shared ones included.
TEST(ArrayStorageAny, DroppingADeepChainDoesNotRecurse) {
  constexpr std::size_t kDepth = 100000;
  run_on_stack(std::size_t{256} << 10, [] {
    auto leaf_destroyed = std::make_shared<int>(0);
    auto links_destroyed = std::make_shared<int>(0);
    std::optional<ArrayStorageAny> top = chain_of_links(ArrayStorageAny::make(iota_i32(DimDyn{4}, leaf_destroyed)),
                                                        kDepth, links_destroyed);
    // A ladder of diamonds on top: each rung names the one below twice.
    for (int i = 0; i < 1000; ++i) top = ArrayStorageAny::make(Link(*top, *top, links_destroyed));
    *leaf_destroyed = 0;
    *links_destroyed = 0;
    top.reset();
    EXPECT_EQ(*links_destroyed, static_cast<int>(kDepth) + 1000);
    EXPECT_EQ(*leaf_destroyed, 1);
    // A chain dropped from inside a destruction is destroyed too, by the same outermost drop.
    auto inner_destroyed = std::make_shared<int>(0);
    top = ArrayStorageAny::make(Link(ArrayStorageAny::make(iota_i32(DimDyn{1})),
                                     chain_of_links(ArrayStorageAny::make(iota_i32(DimDyn{1})), kDepth, inner_destroyed),
                                     nullptr));
    top.reset();
    EXPECT_EQ(*inner_destroyed, static_cast<int>(kDepth));
  });
}

// A read deeper than the thread's stack allows fails with TooDeep instead of overflowing it, on
// the main thread and on a small one (the reserve and 256 KiB more); the chain and the context stay usable, and a shallower
// read from the same chain's handles gives its value.
TEST(ArrayStorageAny, ReadOfADeepChainFailsCleanly) {
  const std::uint64_t shape[] = {4};
  auto one = Scalar<std::int32_t>::make(1, shape, {});
  ASSERT_THAT(one, IsOk());
  const ArrayStorageAny ones = ArrayStorageAny::make(std::move(*one));
  ArrayStorageAny top = ArrayStorageAny::make(iota_i32(DimDyn{4}));
  std::optional<ArrayStorageAny> shallow;
  for (int i = 0; i < 30000; ++i) {
    top = **ops::build_same_kind(ops::binary::kRow<ops::binary::AddKernel>, std::move(top), ones);
    if (i == 4) shallow = top;
  }
  const ArrayStorageAny deep = chain_of_links(top, 100000, nullptr);
  const IndexRange region[] = {{1, 3}};
  const auto check = [&] {
    ReadContext ctx;
    for (const ArrayStorageAny* h : std::initializer_list<const ArrayStorageAny*>{&top, &deep}) {
      EXPECT_THAT(h->read_data(region, ctx, nullptr),
                  IsError(ErrorKind::TooDeep, "Chain of operations is too deep to evaluate on this thread's stack"));
    }
    auto got = shallow->read_data(region, ctx, nullptr);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(load_i32(got->data(), 0), 6);
    EXPECT_EQ(load_i32(got->data(), got->strides()[0]), 7);
  };
  check();
  run_on_stack(stack_reserve() + (std::size_t{256} << 10), check);
}

}  // namespace
}  // namespace kol::storage
