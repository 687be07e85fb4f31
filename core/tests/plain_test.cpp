/*
 * Checks a storage that exposes existing strided memory without copying it, and the lifetime of
 * the owner behind that memory. PlainCase allocates a FakeOwner, writes each element from a hash
 * of its index, and builds the storage over it; the conformance checks then compare reads with an
 * oracle that recomputes the same hash. Further tests cover layout order, the spec, refused
 * construction and zero-copy views. The owner frees itself on release and records the event in a
 * ReleaseLog, which therefore has to outlive each reference to the owner.
 */
#include "kol/storage/plain.h"

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

#include "kol/storage/any.h"
#include "kol/util/cache_size.h"
#include "storage_conformance.h"
#include "test_util.h"

namespace kol::storage {
namespace {

using kol::testing::check_storage_conformance;
using kol::testing::IsError;
using kol::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Given explicitly so that the tuned block shapes expected below do not depend on the caches of
// the machine running the tests.
const CacheSizes kDefaultCaches{};

// Kept outside the owner because the owner no longer exists once it has been released. The fields
// are atomic since the release may run on a reader thread while the main thread looks at the
// count.
struct ReleaseLog {
  std::atomic<int> releases{0};
  std::atomic<std::thread::id> thread{};
};

// Owns the memory it hands out, as a NumPy array owns its buffer: after release the bytes are
// gone, so a read that outlived the owner would be a use after free.
class FakeOwner final : public PlainOwner {
 public:
  // The 128 spare bytes cover up to 63 bytes skipped to reach alignment plus the small
  // misalignments used here, at most 3.
  FakeOwner(std::size_t bytes, ReleaseLog* log) : mem_(bytes + 128), log_(log) {}
  // 64-byte aligned plus `misalign` bytes.
  std::byte* base(std::size_t misalign = 0) {
    // The distance to the next 64-byte boundary is 64 minus the remainder: a remainder of 16 skips
    // 48 bytes. The outer modulo turns the 64 that an already aligned address would give into 0.
    const auto addr = reinterpret_cast<std::uintptr_t>(mem_.data());
    return mem_.data() + (64 - addr % 64) % 64 + misalign;
  }
  void release() noexcept override {
    // The log must be written before the delete, because log_ is a member and is gone afterwards.
    // The thread id goes in before the count, so whoever sees the count raised also sees the
    // matching id.
    log_->thread.store(std::this_thread::get_id());
    log_->releases.fetch_add(1);
    delete this;
  }

 private:
  // Being private, the destructor rules out stack instances and outside deletes, which leaves
  // release() as the way to end the object.
  ~FakeOwner() = default;
  std::vector<std::byte> mem_;
  ReleaseLog* log_;
};

// The bytes of an element as a function of its index alone; dims in `ignored` (broadcast dims) do
// not count.
void element_bytes(std::span<const std::uint64_t> index, std::span<const bool> ignored, std::span<std::byte> out) {
  std::uint64_t h = 0x9e3779b97f4a7c15u;
  for (std::size_t d = 0; d < index.size(); ++d) {
    // Adding 1 keeps index 0 distinct from an ignored dim, which contributes 0. The multiplication
    // runs for ignored dims as well, so a dim's position affects the hash. Unsigned overflow wraps
    // and is intended.
    h = (h ^ (ignored[d] ? 0 : index[d] + 1)) * 0xbf58476d1ce4e5b9u;
    h ^= h >> 29;
  }
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = static_cast<std::byte>(h >> (8 * (k % 8)));
    // One hash value supplies eight bytes. Mixing again after each group of eight gives the two
    // halves of a 16-byte complex element different bytes, so a swap of real and imaginary parts
    // is detectable.
    if (k % 8 == 7) h = h * 0x94d049bb133111ebu + 1;
  }
}

// A Plain over owner memory laid out by `strides`, every element written from `element_bytes`.
struct PlainCase {
  // Declared before `plain` because members are destroyed in reverse order: the storage drops its
  // owner first, and that release still writes into this log.
  ReleaseLog log;
  bool ignored[NDIM_MAX] = {};
  std::size_t ndim = 0;
  std::optional<Plain> plain;
  std::byte* data = nullptr;

  PlainCase(const Dtype& dtype, DimDyn shape, std::vector<std::ptrdiff_t> strides, std::size_t misalign = 0,
            ArrayParams params = {})
      : ndim(shape.ndim()) {
    // The size needed is the offset of the last element plus one element. For i32 with shape {3,
    // 4} and strides {16, 4} that is 4 + 2 * 16 + 3 * 4 = 48 bytes.
    std::size_t bytes = dtype.itemsize();
    bool empty = false;
    for (std::size_t d = 0; d < ndim; ++d) {
      empty |= shape[d] == 0;
      // Skipping empty dims matters because shape[d] - 1 would wrap to a huge unsigned value for
      // an extent of 0.
      if (shape[d] > 0) bytes += static_cast<std::size_t>(strides[d]) * (shape[d] - 1);
      // A zero stride maps each index of the dim to the same memory, so the expected bytes must
      // not depend on that index. Otherwise the writes below would overwrite one another with
      // different values.
      ignored[d] = strides[d] == 0;
    }
    auto* owner = new FakeOwner(bytes, &log);
    data = owner->base(misalign);
    if (!empty) {
      std::vector<std::byte> elem(dtype.itemsize());
      const std::vector<std::size_t> ext(shape.begin(), shape.end());
      kol::testing::conformance_detail::for_each_index(ext, [&](std::span<const std::uint64_t> i) {
        std::size_t off = 0;
        for (std::size_t d = 0; d < i.size(); ++d) off += i[d] * static_cast<std::size_t>(strides[d]);
        element_bytes(i, ignored_dims(), elem);
        // memcpy is used because the target may be misaligned for the element type, as in the
        // cases with a misalignment of 1 or 3.
        std::memcpy(data + off, elem.data(), elem.size());
      });
    }
    // Adopting hands the owner's reference to the storage, so nothing here deletes it, including
    // when make returns an error.
    auto p = Plain::make(PlainOwnerRef::adopt(owner), data, shape, strides, dtype, std::move(params), kDefaultCaches);
    if (!p) {
      // A constructor cannot use the fatal ASSERT macros, as they return a value-less result. The
      // failure is recorded and `plain` stays empty, which the conformance test checks before
      // dereferencing.
      ADD_FAILURE() << p.error().debug();
      return;
    }
    plain.emplace(std::move(*p));
  }

  std::span<const bool> ignored_dims() const { return {ignored, ndim}; }
  kol::testing::ElementOracle oracle() const {
    // The function captures `this`, so the PlainCase must stay at its address and alive for as
    // long as the oracle is used, even after the storage has been moved out of it.
    return [this](std::span<const std::uint64_t> i, std::span<std::byte> out) {
      element_bytes(i, ignored_dims(), out);
    };
  }
};

Dtype scalar(ScalarKind k) { return Dtype::new_scalar(k); }

// The i16 field starts at offset 1 and the struct is 3 bytes with alignment 1, so the field is at
// an odd address in some elements and reads may not assume natural alignment.
Dtype packed3() {
  std::vector<DtypeField> fields;
  fields.push_back({"a", 0, scalar(ScalarKind::U8)});
  fields.push_back({"b", 1, scalar(ScalarKind::I16)});
  return *Dtype::new_struct(std::move(fields), {}, 3, Alignment::checked(1));
}

// Pins each dim as well as setting the shape, because a block shape without pinned dims is not
// used by this storage (see SpecFromParams).
ArrayParams pinned_blocks(std::vector<std::uint32_t> block) {
  ArrayParams p;
  EXPECT_THAT(p.set_block_shape(block), IsOk());
  // A plain array is needed: std::vector<bool> packs its bits and cannot be viewed as a span of
  // bool.
  bool all[NDIM_MAX];
  std::fill(std::begin(all), std::end(all), true);
  EXPECT_THAT(p.set_block_shape_fixed_dims(std::span<const bool>(all, block.size())), IsOk());
  return p;
}

TEST(PlainConformance, LayoutsDtypesAndShapes) {
  struct Case {
    const char* name;
    Dtype dtype;
    DimDyn shape;
    std::vector<std::ptrdiff_t> strides;
    std::size_t misalign = 0;
    ArrayParams params = {};
  };
  // The strides are in bytes, so {48, 6} on u16 takes every third element of a row. The pinned
  // grids do not divide their shapes evenly: 1000 elements in blocks of 64 give 15 full blocks and
  // an edge block of 40, and {2, 3, 2} over {3, 4, 5} leaves a partial block in each dim.
  Case cases[] = {
      {"C-order i32 with a pinned block grid", scalar(ScalarKind::I32), {3, 4, 5}, {80, 20, 4}, 0, pinned_blocks({2, 3, 2})},
      {"column-major f64", scalar(ScalarKind::F64), {4, 3}, {8, 32}},
      {"strided u16 slice", scalar(ScalarKind::U16), {4, 3}, {48, 6}},
      {"broadcast rows u64", scalar(ScalarKind::U64), {5, 3}, {0, 8}},
      {"broadcast columns u64", scalar(ScalarKind::U64), {3, 5}, {8, 0}},
      {"all-broadcast f32", scalar(ScalarKind::F32), {3, 4}, {0, 0}},
      {"0-d f32", scalar(ScalarKind::F32), {}, {}},
      {"empty middle dim i16", scalar(ScalarKind::I16), {3, 0, 2}, {4, 4, 2}},
      {"empty last dim", scalar(ScalarKind::U8), {4, 0}, {1, 1}},
      {"misaligned f32 memory", scalar(ScalarKind::F32), {7, 6}, {24, 4}, 1},
      {"misaligned complex f64 memory", scalar(ScalarKind::ComplexF64), {3, 4}, {64, 16}, 3},
      {"permuted complex f64", scalar(ScalarKind::ComplexF64), {2, 3, 2}, {16, 64, 32}},
      {"complex f32 column-major", scalar(ScalarKind::ComplexF32), {5, 2}, {8, 40}},
      {"bool with edge blocks", scalar(ScalarKind::Bool), {1000}, {1}, 0, pinned_blocks({64})},
      {"packed 3-byte struct", packed3(), {5, 4}, {12, 3}},
      {"five dims with unit and mixed strides", scalar(ScalarKind::F16), {2, 3, 1, 2, 2}, {4, 16, 2, 48, 2}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainCase pc(c.dtype, c.shape, c.strides, c.misalign, std::move(c.params));
    ASSERT_TRUE(pc.plain.has_value());
    check_storage_conformance(*pc.plain, pc.oracle());
  }
}

TEST(PlainConformance, ThroughAHandle) {
  PlainCase pc(scalar(ScalarKind::I64), {6, 5}, {8, 48}, 0, pinned_blocks({4, 2}));
  const ArrayStorageAny h = ArrayStorageAny::make(std::move(*pc.plain));
  // Drops the moved-from storage so that the handle alone refers to the memory. The PlainCase
  // itself must remain, since it holds the log and the flags that the oracle reads.
  pc.plain.reset();
  check_storage_conformance(h, pc.oracle());
}

TEST(Plain, LayoutOrderFromStrides) {
  struct Case {
    DimDyn shape;
    std::vector<std::ptrdiff_t> strides;
    std::vector<std::uint8_t> order;
  };
  // Dims are ordered from the largest stride to the smallest, so strides {4, 12} give {1, 0}.
  // Zero-stride dims come first, and ties keep dim order: with {4, 12, 12}, dims 1 and 2 stay in
  // sequence and dim 0 follows.
  const Case cases[] = {
      {{3, 4}, {16, 4}, {0, 1}},
      {{3, 4}, {4, 12}, {1, 0}},
      {{3, 1, 4}, {16, 16, 4}, {0, 1, 2}},
      {{3, 1, 4}, {4, 12, 12}, {1, 2, 0}},
      {{5, 3}, {0, 8}, {0, 1}},
      {{3, 5}, {8, 0}, {1, 0}},
      {{2, 2, 2}, {8, 8, 4}, {0, 1, 2}},          // equal strides keep dim order
      {{4, 0, 3}, {4, 4, 16}, {1, 2, 0}},         // an empty dim goes before the first larger dim
      {{2, 3, 4}, {0, 0, 4}, {0, 1, 2}},          // broadcast dims first, ascending
      {{2, 3, 4}, {4, 0, 0}, {1, 2, 0}},
      {{1, 1}, {4, 4}, {0, 1}},
      {{}, {}, {}},
  };
  static const std::byte dummy[64] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.strides));
    // The empty owner reference means nothing keeps the memory alive, which is fine for a static
    // array. Just the spec is inspected, so the contents do not matter.
    auto p = Plain::make({}, dummy, c.shape, c.strides, scalar(ScalarKind::I32), {}, kDefaultCaches);
    ASSERT_THAT(p, IsOk());
    EXPECT_THAT(p->spec().layout_order(), ElementsAreArray(c.order));
    // The weights are all zero, so the scale order is the layout order.
    EXPECT_THAT(p->spec().scale_order(), ElementsAreArray(c.order));
  }
}

TEST(Plain, SpecFromParams) {
  static const std::byte dummy[64] = {};
  const std::ptrdiff_t s34[] = {16, 4};
  const std::uint64_t shape34[] = {3, 4};

  auto plain = Plain::make({}, dummy, shape34, s34, scalar(ScalarKind::I32), {}, kDefaultCaches);
  ASSERT_THAT(plain, IsOk());
  EXPECT_THAT(plain->spec().block_shape(), ElementsAre(3, 4));
  EXPECT_EQ(plain->spec().flags(), SPEC_FLAG_DIRECT);
  EXPECT_EQ(plain->spec().cost(), 1.0f);
  EXPECT_EQ(plain->spec().fixed_dims(), DimBitmap::new_clear(2));
  EXPECT_THAT(plain->spec().weights(), ElementsAre(0, 0));

  const std::uint64_t big[] = {2000, 3000};
  const std::ptrdiff_t big_strides[] = {24000, 8};
  // The 64 dummy bytes are far smaller than this array. That works because construction does not
  // touch the elements and the test reads none.
  auto large = Plain::make({}, dummy, big, big_strides, scalar(ScalarKind::F64), {}, kDefaultCaches);
  ASSERT_THAT(large, IsOk());
  // A row takes 3000 * 8 = 24000 bytes. Two rows would take 48000, more than the 32768-byte
  // default block size, so the tuned block stops at one row.
  EXPECT_THAT(large->spec().block_shape(), ElementsAre(1, 3000));

  // A block shape alone is checked for its length and then not used: nothing is pinned.
  ArrayParams only_block;
  ASSERT_THAT(only_block.set_block_shape(std::vector<std::uint32_t>{2, 2}), IsOk());
  auto tuned = Plain::make({}, dummy, shape34, s34, scalar(ScalarKind::I32), only_block, kDefaultCaches);
  ASSERT_THAT(tuned, IsOk());
  EXPECT_THAT(tuned->spec().block_shape(), ElementsAre(3, 4));

  auto pinned = Plain::make({}, dummy, shape34, s34, scalar(ScalarKind::I32), pinned_blocks({2, 2}), kDefaultCaches);
  ASSERT_THAT(pinned, IsOk());
  EXPECT_THAT(pinned->spec().block_shape(), ElementsAre(2, 2));
  // The block size follows the pinned block: 2 * 2 elements of 4 bytes.
  EXPECT_EQ(pinned->spec().block_size(), 16u);
  EXPECT_EQ(pinned->spec().read_size(), (ReadSize{16384, 131072}));
}

TEST(Plain, ConstructionFailuresReleaseTheOwner) {
  static const std::byte dummy[64] = {};
  ArrayParams fixed_only;
  const bool flags[] = {true, false};
  ASSERT_THAT(fixed_only.set_block_shape_fixed_dims(flags), IsOk());
  ArrayParams wrong_len;
  ASSERT_THAT(wrong_len.set_block_shape(std::vector<std::uint32_t>{2, 2, 2}), IsOk());
  struct Case {
    std::vector<std::uint64_t> shape;
    std::vector<std::ptrdiff_t> strides;
    ArrayParams params;
    ErrorKind kind;
    const char* message;
  };
  // Each case breaks one rule: too many dims, too few strides, pinned dims without a block shape,
  // and a block shape of the wrong length. The last one is refused although an unpinned block
  // shape is otherwise unused.
  const Case cases[] = {
      {std::vector<std::uint64_t>(9, 1), std::vector<std::ptrdiff_t>(9, 1), {}, ErrorKind::TooManyDimensions,
       "Too many dimensions: 9 (max=8)"},
      {{2, 3, 4}, {12, 4}, {}, ErrorKind::InvalidArgument, "Strides length 2 does not match number of dimensions 3"},
      {{3, 4}, {16, 4}, fixed_only, ErrorKind::InvalidArgument,
       "block_shape_fixed_dims is specified but block_shape is not specified"},
      {{3, 4}, {16, 4}, wrong_len, ErrorKind::InvalidArgument, "ndim does not match block_shape length: expected 2, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ReleaseLog log;
    auto* owner = new FakeOwner(16, &log);
    EXPECT_THAT(Plain::make(PlainOwnerRef::adopt(owner), dummy, c.shape, c.strides, scalar(ScalarKind::I32), c.params,
                            kDefaultCaches),
                IsError(c.kind, c.message));
    // The adopted reference is gone by the end of the statement above. A count of 0 would be a
    // leaked owner and 2 a double release.
    EXPECT_EQ(log.releases.load(), 1);
  }
  // Eight dims are accepted.
  const std::vector<std::uint64_t> eight(8, 2);
  const std::vector<std::ptrdiff_t> eight_strides = {512, 256, 128, 64, 32, 16, 8, 4};
  EXPECT_THAT(Plain::make({}, dummy, eight, eight_strides, scalar(ScalarKind::I32), {}, kDefaultCaches), IsOk());
}

TEST(Plain, ReadsWithoutOutAreViewsOfTheMemory) {
  ReadContext ctx;
  PlainCase pc(scalar(ScalarKind::I32), {3, 4}, {16, 4});
  const Plain& p = *pc.plain;

  const IndexRange rows_cols[] = {{1, 3}, {2, 4}};
  auto r = p.read_data(rows_cols, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->is_read_only());
  // The view starts at row 1, column 2: 1 * 16 + 2 * 4 = 24. It ends with the last selected
  // element, so its length is 16 + 4 + 4 = 24 bytes and includes the unselected part between the
  // two rows.
  EXPECT_EQ(r->data().data(), pc.data + 24);
  EXPECT_EQ(r->data().size(), 24u);
  EXPECT_EQ(r->strides(), (Strides{16, 4}));

  const IndexRange empty[] = {{1, 3}, {2, 2}};
  auto e = p.read_data(empty, ctx, nullptr);
  ASSERT_THAT(e, IsOk());
  EXPECT_TRUE(e->is_read_only());
  // For an empty region the view starts at the base of the memory rather than at the region's
  // offset, and has length 0 but still two dims.
  EXPECT_EQ(e->data().data(), pc.data);
  EXPECT_EQ(e->data().size(), 0u);
  EXPECT_EQ(e->ndim(), 2u);

  PlainCase zero_d(scalar(ScalarKind::F64), {}, {});
  auto z = zero_d.plain->read_data({}, ctx, nullptr);
  ASSERT_THAT(z, IsOk());
  EXPECT_TRUE(z->is_read_only());
  EXPECT_EQ(z->data().data(), zero_d.data);
  EXPECT_EQ(z->data().size(), 8u);
  EXPECT_EQ(z->ndim(), 0u);

  // Nothing is copied at construction: later writes into the memory show in later reads.
  const std::int32_t v = -77;
  std::memcpy(pc.data + 2 * 16 + 3 * 4, &v, 4);
  const IndexRange last[] = {{2, 3}, {3, 4}};
  auto l = p.read_data(last, ctx, nullptr);
  ASSERT_THAT(l, IsOk());
  std::int32_t got;
  std::memcpy(&got, l->data().data(), 4);
  EXPECT_EQ(got, -77);

  std::int32_t dst[4] = {};
  // The destination is a packed 2 x 2 block, hence strides {8, 4} instead of the source's {16, 4}.
  // The result must refer to this buffer and be writable.
  StridedBuf out = StridedBuf::writable(std::as_writable_bytes(std::span(dst)), Strides{8, 4});
  auto w = p.read_data(rows_cols, ctx, &out);
  ASSERT_THAT(w, IsOk());
  EXPECT_FALSE(w->is_read_only());
  EXPECT_EQ(w->data().data(), reinterpret_cast<std::byte*>(dst));
  std::int32_t expect[4];
  // The expected values come from the memory and not from the oracle, because the write of -77
  // above changed element (2, 3), which lies in this region. Columns 2 and 3 are adjacent, so one
  // 8-byte copy takes both.
  std::memcpy(&expect[0], pc.data + 1 * 16 + 2 * 4, 8);
  std::memcpy(&expect[2], pc.data + 2 * 16 + 2 * 4, 8);
  EXPECT_THAT(dst, ElementsAreArray(expect));
}

TEST(Plain, PipelineInputIsTheZeroCopyView) {
  static_assert(ElementwisePipelineSource<Plain, float>);
  ReadContext ctx;
  PlainCase pc(scalar(ScalarKind::F32), {3, 4}, {4, 12});
  const IndexRange region[] = {{1, 3}, {1, 4}};
  auto op = pc.plain->read_as_elementwise_pipeline<float>(region, ctx);
  ASSERT_THAT(op, IsOk());
  // The memory is column-major, so row 1 adds 4 bytes and column 1 adds 12.
  EXPECT_EQ(op->data(), pc.data + 4 + 12);
  EXPECT_THAT(op->strides(), ElementsAre(4, 12));
  // Comparing addresses shows that the pipeline input refers to the storage's own dtype object, so
  // it must not be used after the storage is gone.
  EXPECT_EQ(&op->dtype(), &pc.plain->dtype());
  EXPECT_THAT(pc.plain->read_as_elementwise_pipeline<std::int32_t>(region, ctx),
              IsError(ErrorKind::UnsupportedDtype, "expected dtype i32 but got f32"));
  // The end 5 is one past the extent 4 of dim 1. Bounds are checked when the pipeline input is
  // created, before any element is read.
  const IndexRange bad[] = {{1, 3}, {1, 5}};
  EXPECT_THAT(pc.plain->read_as_elementwise_pipeline<float>(bad, ctx),
              IsError(ErrorKind::InvalidIndex, "Index range 1..5 out of bounds for shape dimension 1 with size 4"));
}

TEST(Plain, InterfaceAnswersAndOwnerLifetime) {
  auto pc = std::make_unique<PlainCase>(scalar(ScalarKind::U8), DimDyn{4}, std::vector<std::ptrdiff_t>{1});
  // This reference points into the PlainCase, which the unique_ptr keeps until the test ends, so
  // the log can still be read after the last handle has gone.
  ReleaseLog& log = pc->log;
  EXPECT_EQ(pc->plain->info().name(), "Plain");
  EXPECT_TRUE(pc->plain->info().children().empty());
  EXPECT_EQ(pc->plain->as_compact(), nullptr);

  std::optional<ArrayStorageAny> h = ArrayStorageAny::make(std::move(*pc->plain));
  pc->plain.reset();  // the moved-from storage holds no reference
  EXPECT_EQ(log.releases.load(), 0);
  EXPECT_EQ(h->spec().flags(), SPEC_FLAG_DIRECT);
  // Copying a handle shares the storage, so resetting the original leaves the owner alive and the
  // reset of the copy releases it.
  std::optional<ArrayStorageAny> copy = *h;
  h.reset();
  EXPECT_EQ(log.releases.load(), 0);
  copy.reset();
  EXPECT_EQ(log.releases.load(), 1);
}

// The last reference can drop on any thread while others read; the owner is released exactly
// once, by whichever reader lets go last, and never while a read is still using the memory (the
// fake owner frees it, so the sanitizers would see a late read).
TEST(PlainConcurrency, OwnerReleasedOnceByTheLastReaderThread) {
  constexpr int kThreads = 4;
  auto pc = std::make_unique<PlainCase>(scalar(ScalarKind::F32), DimDyn{64, 32}, std::vector<std::ptrdiff_t>{128, 4});
  ReleaseLog& log = pc->log;
  auto oracle = pc->oracle();
  std::optional<ArrayStorageAny> main_ref = ArrayStorageAny::make(std::move(*pc->plain));
  pc->plain.reset();

  // Holds the readers back until the main thread has given up its own handle. Without it, fast
  // readers could finish first and the final release would happen on the main thread.
  std::latch start(1);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the handle. It is an optional, and the lambda is
    // mutable, so that the thread can drop it at a definite point.
    threads.emplace_back([handle = std::optional<ArrayStorageAny>(*main_ref), &start, &mismatches, &oracle, t]() mutable {
      start.wait();
      ReadContext ctx;
      std::byte expect[4];
      std::vector<float> dst(64 * 32);
      for (int round = 0; round < 50; ++round) {
        // Rows start between 0 and 59, so row + 4 is at most 63 and stays inside the 64 rows. The
        // offset by t makes the threads read different, overlapping regions.
        const std::uint64_t row = static_cast<std::uint64_t>((round * 7 + t) % 60);
        const IndexRange region[] = {{row, row + 4}, {0, 32}};
        StridedBuf out = StridedBuf::writable(std::as_writable_bytes(std::span(dst)), Strides{128, 4});
        // Odd rounds copy into the thread's buffer and even rounds take a view of the owner's
        // memory, so both paths run concurrently.
        StridedBuf* outp = (round % 2) ? &out : nullptr;
        auto r = handle->read_data(region, ctx, outp);
        if (!r) {
          // Failures are counted here and checked on the main thread after the join, which lets a
          // thread carry on to its remaining rounds.
          mismatches.fetch_add(1);
          continue;
        }
        // Both buffers have a row stride of 128 bytes (32 floats of 4 bytes), so the same offset
        // formula below serves the copy and the view.
        const std::span<const std::byte> bytes = outp ? out.data() : r->data();
        for (std::uint64_t i = 0; i < 4; ++i) {
          for (std::uint64_t j = 0; j < 32; ++j) {
            const std::uint64_t idx[] = {row + i, j};
            oracle(idx, expect);
            if (std::memcmp(bytes.data() + i * 128 + j * 4, expect, 4) != 0) mismatches.fetch_add(1);
          }
        }
      }
      // By now the results of the loop are destroyed, so no view is in use when the reference is
      // dropped. Whichever thread gets here last triggers the release.
      handle.reset();
    });
  }
  main_ref.reset();  // from here on only the reader threads hold the storage
  // The readers are still waiting on the latch with their copies, so the count has to be 0 at this
  // point.
  EXPECT_EQ(log.releases.load(), 0);
  start.count_down();
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(log.releases.load(), 1);
  // The main thread dropped its handle before the start, so the recorded id must belong to one of
  // the readers.
  EXPECT_NE(log.thread.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace kol::storage
