/*
 * Checks the small fixed-capacity containers behind array shapes: dimension lists, inline vectors
 * and per-dim flag bitmaps. The tests cover printed forms, element counts, index shifts on insert
 * and erase, and the split between an error returned for too many flags and InternalError thrown
 * when a caller breaks a limit.
 */
#include "kol/dimension.h"

#include "kol/dim_bitmap.h"
#include "test_util.h"

namespace kol {
namespace {

using testing::IsError;

TEST(DimDyn, ListFormAndElementCount) {
  EXPECT_EQ(fmt::format("{}", DimDyn{}), "[]");
  // An empty product is 1: zero dims still describe one element.
  EXPECT_EQ(DimDyn{}.size(), 1u);
  EXPECT_EQ(fmt::format("{}", DimDyn{3, 0}), "[3, 0]");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ((DimDyn{3, 0}.size()), 0u);
  EXPECT_EQ(fmt::format("{}", DimDyn{1000, 10}), "[1000, 10]");
  EXPECT_EQ(fmt::format("{}", DimDyn{7}), "[7]");
  EXPECT_EQ(fmt::format("{}", InlineVec<std::uint32_t, 8>{64, 64}), "[64, 64]");
  EXPECT_EQ(fmt::format("{}", Dim<3>({2, 3, 4})), "[2, 3, 4]");
  EXPECT_EQ(Dim<3>({2, 3, 4}).size(), 24u);
}

TEST(DimDyn, EightDimsAndNoMore) {
  DimDyn d;
  for (int i = 0; i < 8; ++i) d.push_back(2);
  EXPECT_EQ(d.ndim(), 8u);
  EXPECT_EQ(d.size(), 256u);
  EXPECT_THROW(d.push_back(2), InternalError);
  EXPECT_EQ(DimDyn::filled(3, 7), (DimDyn{7, 7, 7}));
  EXPECT_NE((DimDyn{1, 2}), (DimDyn{1, 2, 1}));
  // A product that overflows is a broken invariant, never a wrapped count.
  EXPECT_THROW((DimDyn{1ull << 32, 1ull << 32}.size()), InternalError);
}

TEST(InlineVec, CapacityIsTheCallersGuarantee) {
  InlineVec<std::uint16_t, 4> v{1, 2, 3};
  v.insert(0, 9);
  EXPECT_EQ(fmt::format("{}", v), "[9, 1, 2, 3]");
  EXPECT_THROW(v.push_back(5), InternalError);
  const std::vector<std::uint16_t> five(5, 1);
  EXPECT_THROW((InlineVec<std::uint16_t, 4>::from(five)), InternalError);
  v.erase(1);
  EXPECT_EQ(fmt::format("{}", v), "[9, 2, 3]");
}

TEST(DimBitmap, FlagsInsertAndLimit) {
  const bool flags[] = {true, false, true};
  auto b = DimBitmap::from_flags(flags);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->bits(), 0b101);
  EXPECT_EQ(b->size(), 3u);

  DimBitmap mid = *b;
  mid.insert(1, false);
  EXPECT_EQ(mid.size(), 4u);
  // Bits at or above the insert position move up by one: in 0b101 the old bit 2 becomes bit 3,
  // giving 0b1001.
  EXPECT_EQ(mid.bits(), 0b1001);

  DimBitmap end = *b;
  // Position 3 equals the size, so this insert appends.
  end.insert(3, true);
  EXPECT_EQ(end.size(), 4u);
  EXPECT_EQ(end.bits(), 0b1101);

  const bool nine[9] = {};
  EXPECT_THAT(DimBitmap::from_flags(nine), IsError(ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"));
  EXPECT_THROW(end.get(4), InternalError);
  DimBitmap full = DimBitmap::new_clear(8);
  EXPECT_THROW(full.push_back(true), InternalError);
}

}  // namespace
}  // namespace kol
