/*
 * Exercises the project's error values and the argument checks that produce them: how an Error
 * prints, how a Result carries a value or an Error and hands it up through the macros, and then
 * the limits on rank, regions, shapes and dtypes. The ways of failing differ: the check_ functions
 * return a Result, the fail_check_ functions build an Error for the caller to use, and the DimDyn
 * and Dim constructors throw InternalError. Message texts are pinned along with the kinds, so
 * rewording one means changing its expectation here too.
 */
#include "kol/error.h"

#include "kol/dimension.h"
#include "kol/dtype.h"
#include "test_util.h"

namespace kol {
namespace {

using testing::IsError;
using testing::IsOk;
using testing::IsOkAndHolds;

TEST(Error, DisplayIsTheMessageAndDebugAddsTheKind) {
  const Error e(ErrorKind::InvalidArgument, "Dtype shape overflow");
  EXPECT_EQ(fmt::format("{}", e), "Dtype shape overflow");
  EXPECT_EQ(fmt::format("{:?}", e), R"(Error { kind: InvalidArgument, message: "Dtype shape overflow" })");
  const Error quoted(ErrorKind::Io, "a \"b\" \\ c\nd");
  // The expected text is a raw string, so its backslashes are literal: the debug form must escape
  // quotes and backslashes and turn the newline into a backslash followed by n.
  EXPECT_EQ(quoted.debug(), R"(Error { kind: Io, message: "a \"b\" \\ c\nd" })");
  EXPECT_EQ(Error::io("No such file or directory").message(), "IO error: No such file or directory");
  EXPECT_EQ(Error::io("x").kind(), ErrorKind::Io);
}

TEST(Error, KindsKeepTheirOrder) {
  const std::vector<std::string_view> names = {"InvalidIndex",    "InvalidBufferSize", "TooManyDimensions",
                                               "InvalidShapeOperation", "UnsupportedDtype", "InvalidArgument",
                                               "Io",              "InvalidArchive",    "CodecError",
                                               "TooDeep"};
  // The loop index is cast to the enum, so a name's place in the list is its enumerator's number:
  // "Io" at index 6 must be kind 6. Inserting or reordering enumerators fails here.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(error_kind_name(static_cast<ErrorKind>(i)), names[i]);
}

Result<int> half(int v) {
  if (v % 2) return make_error(ErrorKind::InvalidArgument, fmt::format("{} is odd", v));
  return v / 2;
}

// The first macro unwraps the value into h or returns the error; KOL_TRY drops the value and
// passes on just a failure. 8 gives h = 4, which is even, so 2 comes back; 7 fails in the first
// call; 6 gives h = 3 and fails in the second, so the number in the message tells which step
// returned.
Result<int> quarter(int v) {
  KOL_ASSIGN_OR_RETURN(int h, half(v));
  KOL_TRY(half(h));
  return h / 2;
}

TEST(Error, PropagationMacrosReturnTheFirstFailure) {
  EXPECT_THAT(quarter(8), IsOkAndHolds(2));
  EXPECT_THAT(quarter(7), IsError(ErrorKind::InvalidArgument, "7 is odd"));
  EXPECT_THAT(quarter(6), IsError(ErrorKind::InvalidArgument, "3 is odd"));
}

// Result is std::expected under a nodiscard type: it must still convert, assign and compare as one.
TEST(Error, ResultConvertsAndAssignsLikeExpected) {
  static_assert(std::is_convertible_v<std::expected<int, Error>, Result<int>>);
  static_assert(std::is_convertible_v<Result<int>, std::expected<int, Error>>);
  // std::expected has a default constructor only where its value type has one; the wrapper must
  // carry that constraint over.
  static_assert(!std::is_default_constructible_v<Result<Error>>);
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
  // The two value types differ and cannot be copied, so this needs the converting move to work
  // through the wrapper. Below, the first star opens the Result and the second the pointer.
  Result<std::unique_ptr<const int>> moved = std::move(owned);
  EXPECT_EQ(**moved, 3);
  Result<int> r = 1;
  r = 5;
  EXPECT_EQ(r, 5);
  // The assignments now switch state: an error replaces the value, then a value from a plain
  // std::expected replaces the error.
  r = make_error(ErrorKind::Io, "gone");
  EXPECT_THAT(r, IsError(ErrorKind::Io, "gone"));
  r = std::expected<int, Error>(7);
  EXPECT_THAT(r, IsOkAndHolds(7));
  Status s;
  EXPECT_THAT(s, IsOk());
}

TEST(Checks, NdimLimit) {
  EXPECT_THAT(check_ndim(8), IsOk());
  EXPECT_THAT(check_ndim(9), IsError(ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"));
}

TEST(Checks, RegionChecksCountThenEachDimInOrder) {
  const std::vector<std::uint64_t> shape = {5, 4, 3};
  struct Case {
    std::vector<IndexRange> region;
    const char* error;  // nullptr: valid
  };
  // The fourth row is wrong in dims 1 and 2, and the lower one is reported. In the fifth, 5..5 and
  // 3..3 are empty ranges starting at the very end of their dims, which is still in bounds.
  const Case cases[] = {
      {{{0, 5}, {0, 4}}, "Index has different number of dimensions 2 than shape 3"},
      {{{3, 2}, {0, 4}, {0, 3}}, "Index range 3..2 out of bounds for shape dimension 0 with size 5"},
      {{{0, 6}, {0, 4}, {0, 3}}, "Index range 0..6 out of bounds for shape dimension 0 with size 5"},
      {{{0, 5}, {0, 5}, {2, 1}}, "Index range 0..5 out of bounds for shape dimension 1 with size 4"},
      {{{5, 5}, {0, 4}, {3, 3}}, nullptr},
      {{{0, 5}, {1, 2}, {0, 3}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("region of {} pairs, expected {}", c.region.size(), c.error ? c.error : "success"));
    if (c.error) {
      EXPECT_THAT(check_get_range(c.region, shape), IsError(ErrorKind::InvalidIndex, c.error));
    } else {
      EXPECT_THAT(check_get_range(c.region, shape), IsOk());
    }
  }
  const std::vector<std::uint64_t> empty_dim = {0};
  EXPECT_THAT(check_get_range(std::vector<IndexRange>{{0, 0}}, empty_dim), IsOk());
  EXPECT_THAT(check_get_range(std::vector<IndexRange>{{0, 1}}, empty_dim),
              IsError(ErrorKind::InvalidIndex, "Index range 0..1 out of bounds for shape dimension 0 with size 0"));
  EXPECT_THAT(check_get_range({}, {}), IsOk());
}

TEST(Checks, ShapeOverflowMultipliesInOrderThenByItemsize) {
  const std::vector<std::uint64_t> big = {4294967296, 4294967296};
  EXPECT_THAT(check_shape_overflow(big, 1),
              IsError(ErrorKind::InvalidShapeOperation,
                      "shape has overflowed u64 product with itemsize 1: [4294967296, 4294967296]"));
  // 2^32 * 2^31 is 2^63, which fits; an itemsize of 2 brings it to 2^64, one past the largest u64.
  const std::vector<std::uint64_t> edge = {4294967296, 2147483648};
  EXPECT_THAT(check_shape_overflow(edge, 1), IsOkAndHolds(std::uint64_t{1} << 63));
  EXPECT_THAT(check_shape_overflow(edge, 2),
              IsError(ErrorKind::InvalidShapeOperation,
                      "shape has overflowed u64 product with itemsize 2: [4294967296, 2147483648]"));
  // With no dims the product is 1, so the result is the itemsize itself.
  EXPECT_THAT(check_shape_overflow({}, 8), IsOkAndHolds(8u));
}

TEST(Checks, DtypeMismatchAndZeroSize) {
  const Dtype i32 = Dtype::new_scalar(ScalarKind::I32);
  const Dtype f32 = Dtype::new_scalar(ScalarKind::F32);
  // Both parameters are Dtypes, so swapped arguments would still compile; the differing types
  // catch that in the message.
  const Error e = fail_check_dtype(/*found=*/f32, /*expected=*/i32);
  EXPECT_EQ(e.message(), "expected dtype i32 but got f32");
  EXPECT_EQ(e.kind(), ErrorKind::UnsupportedDtype);

  auto empty = Dtype::new_struct({}, {}, 0, Alignment::checked(1));
  ASSERT_THAT(empty, IsOk());
  const Error z = fail_check_dtype_size_nonzero(*empty);
  EXPECT_EQ(z.message(),
            "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }");
  EXPECT_EQ(z.kind(), ErrorKind::UnsupportedDtype);
}

TEST(Checks, DimTypeConversionsGuardTheirLength) {
  const std::vector<std::uint64_t> nine(9, 1);
  EXPECT_THROW({ DimDyn d(nine); }, InternalError);
  const std::vector<std::uint64_t> three = {1, 2, 3};
  // EXPECT_THROW checks the type alone; catching by hand lets the text be compared as well.
  try {
    Dim<2> d(three);
    FAIL() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "ndim 3 does not match expected 2 for this dimension type");
  }
}

}  // namespace
}  // namespace kol
