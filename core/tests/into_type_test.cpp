/*
 * Checks the two typed wrappers around an array handle: IntoType, which fixes the element type,
 * and IntoDim, which fixes the rank. Both are built through make, which returns an error when the
 * handle does not fit, so a view that exists has already been matched. The tests build small
 * in-memory storages, box them in ArrayStorageAny, wrap the handle and compare what the wrapper
 * reports with its source, often by address to show that the same object is passed on. Ownership
 * is covered too: IntoType holds its handle, while IntoDim is given a borrowed View here.
 */
#include "kol/ops/into_type.h"

#include <cstring>

#include "kol/ops/into_dim.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::ops {
namespace {

using kol::testing::IsError;
using kol::testing::IsOk;
using kol::testing::iota_i32;
using kol::testing::VecStorage;
using storage::ArrayStorageAny;
using storage::StridedBuf;
using storage::Strides;

ArrayStorageAny handle_of(Dtype dtype, DimDyn shape, std::shared_ptr<int> destroyed = nullptr) {
  // The size is taken before dtype is moved from in the next statement. The bytes start as zero,
  // which is enough because the dtype tests never read elements.
  std::vector<std::byte> bytes(shape.size() * dtype.itemsize());
  return ArrayStorageAny::make(
      VecStorage(std::move(dtype), shape, std::move(bytes), storage::SPEC_FLAG_DIRECT, std::move(destroyed)));
}

TEST(IntoType, RefusesEveryDtypeButTheNaturalOne) {
  // An f32 with a subarray shape of [2] has the same scalar kind as a plain f32 but takes 8 bytes,
  // so matching on the kind alone would wrongly accept it.
  Dtype sub_f32 = Dtype::new_scalar(ScalarKind::F32);
  ASSERT_THAT(sub_f32.set_shape(std::vector<std::uint16_t>{2}), IsOk());
  // One f32 field at offset 0 with itemsize 4 has the same byte layout as a bare f32, so this row
  // shows that equal layout is not enough.
  auto strukt = Dtype::new_struct({DtypeField{"a", 0, Dtype::new_scalar(ScalarKind::F32)}}, {}, 4,
                                  Alignment::checked(4));
  ASSERT_THAT(strukt, IsOk());
  struct Case {
    Dtype dtype;
    const char* message;  // null: accepted as f32
  };
  const Case f32_cases[] = {
      {Dtype::new_scalar(ScalarKind::F32), nullptr},
      {Dtype::new_scalar(ScalarKind::F64), "expected dtype f32 but got f64"},
      {Dtype::new_scalar(ScalarKind::I32), "expected dtype f32 but got i32"},
      {sub_f32, "expected dtype f32 but got Dtype { scalar: F32, shape: [2], itemsize: 8, alignment: 4 }"},
      {*strukt, nullptr},  // message checked below: a struct of one f32 field is still refused
  };
  for (const Case& c : f32_cases) {
    SCOPED_TRACE(fmt::format("{:?}", c.dtype));
    auto destroyed = std::make_shared<int>(0);
    // The handle is a temporary, so no other reference keeps the storage alive and the counter
    // shows exactly when it is let go.
    auto view = IntoType<ArrayStorageAny, Ty<float>>::make(handle_of(c.dtype, DimDyn{2}, destroyed));
    if (c.dtype.is_struct()) {
      ASSERT_FALSE(view.has_value());
      EXPECT_EQ(view.error().kind(), ErrorKind::UnsupportedDtype);
      EXPECT_EQ(view.error().message(), fmt::format("expected dtype f32 but got {}", c.dtype));
    } else if (c.message != nullptr) {
      EXPECT_THAT(view, IsError(ErrorKind::UnsupportedDtype, c.message));
    } else {
      ASSERT_THAT(view, IsOk());
      EXPECT_EQ(*destroyed, 0);
      // Assigning an error destroys the view held in the Result, and with it the last reference to
      // the storage, so the counter check after the branches holds for accepted and refused
      // handles alike.
      view = std::unexpected(Error(ErrorKind::InvalidArgument, "drop"));
    }
    // On refusal the handle's reference is released; accepted, it lives as long as the view.
    EXPECT_EQ(*destroyed, 1);
  }
  // Same size, other kind.
  EXPECT_THAT(IntoTypeOf<double>::make(handle_of(Dtype::new_scalar(ScalarKind::ComplexF32), DimDyn{3})),
              IsError(ErrorKind::UnsupportedDtype, "expected dtype f64 but got Complex<f32>"));
}

// A storage whose compact view is a recognisable address (never dereferenced).
class FakeCompressed final : public storage::ArrayStorage {
 public:
  explicit FakeCompressed(VecStorage inner) : inner_(std::move(inner)) {}
  Result<StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                               StridedBuf* out) const override {
    return inner_.read_data(region, ctx, out);
  }
  std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
  const Dtype& dtype() const override { return inner_.dtype(); }
  storage::ArraySpec spec() const override { return inner_.spec(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("Compact"); }
  // Reads what inner_ holds directly, as the handle does: tells what that storage tells.
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    inner_.plan_reads(region, planner);
  }
  // Callers may compare the pointer but must not read through it, as no CompactView lives there.
  // Being the address of a member, it is non-null and changes if the object moves, so it is
  // compared after boxing.
  const storage::CompactView* as_compact() const override {
    return reinterpret_cast<const storage::CompactView*>(&tag_);
  }

 private:
  VecStorage inner_;
  int tag_ = 0;
};

TEST(IntoType, ForwardsToItsHandle) {
  const ArrayStorageAny h = ArrayStorageAny::make(iota_i32(DimDyn{3, 4}));
  auto view = IntoTypeOf<std::int32_t>::make(h);
  ASSERT_THAT(view, IsOk());
  EXPECT_TRUE(std::ranges::equal(view->shape(), h.shape()));
  // The addresses are compared: the view answers with the static dtype of its element type, not
  // with the source's own copy.
  EXPECT_EQ(&view->dtype(), &Ty<std::int32_t>::dtype());
  EXPECT_EQ(view->spec().flags(), storage::SPEC_FLAG_DIRECT);
  EXPECT_EQ(&view->spec().dynamic(), &h.spec().dynamic());
  EXPECT_EQ(view->as_compact(), nullptr);

  // The printed tree: IntoType -> Any -> the storage.
  const storage::ArrayStorageInfo info = view->info();
  EXPECT_EQ(info.name(), "IntoType");
  ASSERT_EQ(info.children().size(), 1u);
  // The child is the handle inside the view, so this info has to be used before the view is moved
  // into a box further down.
  EXPECT_EQ(info.children()[0], &view->source());
  EXPECT_EQ(info.children()[0]->info().name(), "Any");

  // Reads return exactly what the source returns, errors included.
  ReadContext ctx;
  const IndexRange region[] = {{1, 3}, {0, 4}};
  auto own = view->read_data(region, ctx, nullptr);
  ASSERT_THAT(own, IsOk());
  // The region starts at row 1, so its element (1, 2) is array element (2, 2), which holds 2 * 4 +
  // 2 = 10. The returned strides locate it, since without an out buffer the layout is the
  // storage's choice.
  EXPECT_EQ(kol::testing::load_i32(own->data(), own->strides()[0] + 2 * own->strides()[1]), 10);
  std::vector<std::byte> mem(32);
  // Two rows of four 4-byte elements fill the 32 bytes exactly, with 16 bytes from row to row. The
  // same element is then at 16 + 8, and the returned buffer must point into mem rather than at a
  // copy.
  StridedBuf out = StridedBuf::writable(mem, Strides{16, 4});
  auto into = view->read_data(region, ctx, &out);
  ASSERT_THAT(into, IsOk());
  EXPECT_EQ(into->data().data(), mem.data());
  EXPECT_EQ(kol::testing::load_i32(mem, 16 + 8), 10);
  const IndexRange bad[] = {{0, 3}};
  EXPECT_THAT(view->read_data(bad, ctx, nullptr),
              IsError(ErrorKind::InvalidIndex, "Index has different number of dimensions 1 than shape 2"));
  auto op = view->read_as_elementwise_pipeline(region, ctx);
  ASSERT_THAT(op, IsOk());
  // The first element of the region is (1, 0), whose value is 1 * 4 + 0 = 4.
  EXPECT_EQ(kol::testing::load_i32({op->data(), 4}, 0), 4);

  // Boxed as a node of its own, the view reports its source's dtype, shape and spec.
  const ArrayStorageAny boxed = ArrayStorageAny::make(std::move(*view));
  EXPECT_EQ(boxed.dtype(), h.dtype());
  EXPECT_TRUE(std::ranges::equal(boxed.shape(), h.shape()));
  EXPECT_EQ(boxed.spec().flags(), storage::SPEC_FLAG_DIRECT);
  EXPECT_EQ(boxed.info().children()[0]->info().name(), "IntoType");

  // A compressed storage keeps offering its blocks through the view.
  auto cview = IntoTypeOf<std::int32_t>::make(ArrayStorageAny::make(FakeCompressed(iota_i32(DimDyn{2}))));
  ASSERT_THAT(cview, IsOk());
  EXPECT_NE(cview->as_compact(), nullptr);
  // Going through source().storage() reaches the boxed object itself, so equal pointers show that
  // the view hands on the storage's answer unchanged.
  EXPECT_EQ(cview->as_compact(), cview->source().storage().as_compact());
}

TEST(IntoDim, FixesTheRankOfABorrowedHandle) {
  const ArrayStorageAny h3 = ArrayStorageAny::make(iota_i32(DimDyn{4, 5, 6}));
  auto ok = IntoDimOf<3>::make(View<ArrayStorageAny>(h3));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->shape(), (Dim<3>({4, 5, 6})));
  // The wrapper refers to h3 itself, so h3 has to outlive it.
  EXPECT_EQ(&ok->storage(), &h3);
  EXPECT_THAT(IntoDimOf<2>::make(View<ArrayStorageAny>(h3)),
              IsError(ErrorKind::InvalidShapeOperation,
                      "Cannot convert array with shape [4, 5, 6] to dimension with ndim=2"));
  // An array of rank 0 is not promoted to one dimension, although it holds a single element; the
  // ranks must match exactly.
  const ArrayStorageAny h0 = ArrayStorageAny::make(iota_i32(DimDyn{}));
  EXPECT_THAT(IntoDimOf<1>::make(View<ArrayStorageAny>(h0)),
              IsError(ErrorKind::InvalidShapeOperation, "Cannot convert array with shape [] to dimension with ndim=1"));
}

}  // namespace
}  // namespace kol::ops
