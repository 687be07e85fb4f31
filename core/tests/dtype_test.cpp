/*
 * Checks the in-memory element type: the table of scalar kinds, the alignment rule, the layouts a
 * struct may have, reshaping, text forms, equality and copying. Invalid layouts, shapes and
 * alignments come back as error values with exact texts, and set_shape either applies in full or
 * changes nothing. A struct must satisfy a packed or an aligned layout, and a sub-array shape
 * multiplies the itemsize of one base element.
 */
#include "kol/dtype.h"

#include "kol/element_type.h"
#include "test_util.h"

namespace kol {
namespace {

using testing::IsError;
using testing::IsOk;

Dtype scalar(ScalarKind k) { return Dtype::new_scalar(k); }
DtypeField field(std::string name, std::uint16_t offset, ScalarKind k) { return {std::move(name), offset, scalar(k)}; }
Alignment align(std::uint64_t a) { return Alignment::checked(a); }

TEST(ScalarKind, TablesInTheFixedOrder) {
  struct Row {
    ScalarKind kind;
    const char* name;
    const char* debug;
    std::uint16_t size, alignment;
  };
  // Row order is part of the check, since a row's index is compared with the kind's number.
  // Complex kinds align to one component, so Complex<f32> has size 8 but alignment 4.
  const Row rows[] = {
      {ScalarKind::I8, "i8", "I8", 1, 1},          {ScalarKind::I16, "i16", "I16", 2, 2},
      {ScalarKind::I32, "i32", "I32", 4, 4},       {ScalarKind::I64, "i64", "I64", 8, 8},
      {ScalarKind::U8, "u8", "U8", 1, 1},          {ScalarKind::U16, "u16", "U16", 2, 2},
      {ScalarKind::U32, "u32", "U32", 4, 4},       {ScalarKind::U64, "u64", "U64", 8, 8},
      {ScalarKind::F16, "f16", "F16", 2, 2},       {ScalarKind::F32, "f32", "F32", 4, 4},
      {ScalarKind::F64, "f64", "F64", 8, 8},       {ScalarKind::ComplexF32, "Complex<f32>", "ComplexF32", 8, 4},
      {ScalarKind::ComplexF64, "Complex<f64>", "ComplexF64", 16, 8}, {ScalarKind::Bool, "bool", "Bool", 1, 1},
  };
  // Fails when a kind is added without a row here; the loop alone would not notice.
  EXPECT_EQ(kNumScalarKinds, std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(static_cast<std::size_t>(r.kind), i);
    EXPECT_EQ(fmt::format("{}", r.kind), r.name);
    EXPECT_EQ(fmt::format("{:?}", r.kind), r.debug);
    EXPECT_EQ(natural_size(r.kind), r.size);
    EXPECT_EQ(natural_alignment(r.kind), r.alignment);
    const Dtype d = scalar(r.kind);
    EXPECT_EQ(fmt::format("{}", d), r.name);
    EXPECT_TRUE(d.is_plain_scalar());
    // The compile-time element type agrees with the kind, and `visit` maps the kind back to it.
    visit(r.kind, [&]<class T>(Ty<T>) {
      // These catch a C++ type whose size or alignment on the build platform differs from the
      // fixed table.
      EXPECT_EQ(sizeof(T), r.size);
      EXPECT_EQ(alignof(T), r.alignment);
      EXPECT_EQ(Ty<T>::kind, r.kind);
      EXPECT_EQ(Ty<T>::dtype(), d);
    });
  }
}

TEST(Alignment, PowersOfTwoUpTo32768) {
  EXPECT_THAT(Alignment::from(32768), IsOk());
  // Zero has no bit set, 3 has two, and 65536 is a power of two but one step past the largest
  // allowed value.
  for (std::uint64_t bad : {0ull, 3ull, 65536ull}) {
    EXPECT_THAT(Alignment::from(bad),
                IsError(ErrorKind::InvalidArgument,
                        fmt::format("invalid alignment {}: must be a non-zero power of two, and less than or equal to "
                                    "32768",
                                    bad)));
  }
}

TEST(Dtype, NewStructLayouts) {
  struct Case {
    const char* what;
    std::vector<DtypeField> fields;
    std::vector<std::uint16_t> shape;
    std::uint16_t itemsize;
    std::uint16_t alignment;
    const char* error;  // nullptr: success
    bool aligned;
  };
  // Rows keep raw pointers into this string, so it has to outlive the table.
  const std::string layout = "field offsets are not in a valid packed or aligned layout";
  // A packed layout puts fields end to end at alignment 1: u8 at 0 and i32 at 1 give 5 bytes. An
  // aligned one pads fields to their own alignment and the item to the struct's: the last byte at
  // 8 ends at 9, rounded up to 12. An i32 and a u8 in 5 bytes at alignment 4 are neither, as 5 is
  // not a multiple of 4 and packing wants alignment 1. For sub-arrays the rules apply to one
  // element, 24 / 3 = 8, while 20 does not divide by 3.
  const Case cases[] = {
      {"empty", {}, {}, 0, 1, nullptr, true},
      {"empty, alignment 2", {}, {}, 0, 2, layout.c_str(), false},
      {"two bytes: both rules hold", {field("a", 0, ScalarKind::U8), field("b", 1, ScalarKind::U8)}, {}, 2, 1, nullptr,
       true},
      {"packed only", {field("a", 0, ScalarKind::U8), field("b", 1, ScalarKind::I32)}, {}, 5, 1, nullptr, false},
      {"aligned with padding", {field("a", 0, ScalarKind::U8), field("b", 4, ScalarKind::I32)}, {}, 8, 4, nullptr,
       true},
      {"aligned trailing byte",
       {field("a", 0, ScalarKind::U8), field("b", 4, ScalarKind::I32), field("c", 8, ScalarKind::U8)}, {}, 12, 4,
       nullptr, true},
      {"trailing byte, short item", {field("b", 0, ScalarKind::I32), field("c", 4, ScalarKind::U8)}, {}, 5, 4,
       layout.c_str(), false},
      {"overlapping", {field("a", 0, ScalarKind::I32), field("b", 0, ScalarKind::I32)}, {}, 8, 4, layout.c_str(),
       false},
      {"reordered", {field("a", 4, ScalarKind::I32), field("b", 0, ScalarKind::I32)}, {}, 8, 4, layout.c_str(), false},
      {"sub-array [3]", {field("a", 0, ScalarKind::U8), field("b", 4, ScalarKind::I32)}, {3}, 24, 4, nullptr, true},
      {"sub-array not a multiple", {field("a", 0, ScalarKind::U8), field("b", 4, ScalarKind::I32)}, {3}, 20, 4,
       "Dtype itemsize is not a multiple of the shape product", false},
      {"shape overflow", {}, {256, 256}, 0, 1, "Dtype shape overflow", false},
      {"shape 65535", {}, {255, 257}, 0, 1, nullptr, true},
      {"zero extent", {}, {2, 0}, 0, 1, "Dtype shape has zero elements", false},
      {"five extents", {}, {1, 1, 1, 1, 1}, 0, 1, "Dtype shape length exceeds the maximum supported dim number 4",
       false},
      // The first failing check wins: too many extents before the overflow.
      {"five extents overflowing", {}, {256, 256, 1, 1, 1}, 0, 1,
       "Dtype shape length exceeds the maximum supported dim number 4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = Dtype::new_struct(c.fields, c.shape, c.itemsize, align(c.alignment));
    // An error row has no dtype to look at, so the checks below are skipped.
    if (c.error) {
      EXPECT_THAT(d, IsError(ErrorKind::InvalidArgument, c.error));
      continue;
    }
    ASSERT_THAT(d, IsOk());
    EXPECT_TRUE(d->is_struct());
    EXPECT_EQ(d->aligned(), c.aligned);
    EXPECT_EQ(d->itemsize(), c.itemsize);
    EXPECT_EQ(d->fields().size(), c.fields.size());
  }
}

TEST(Dtype, SetShapeRescalesItemsizeOrLeavesTheDtypeUnchanged) {
  Dtype d = scalar(ScalarKind::F64);
  const std::uint16_t four[] = {4};
  ASSERT_THAT(d.set_shape(four), IsOk());
  // Four elements of 8 bytes each.
  EXPECT_EQ(d.itemsize(), 32);
  EXPECT_EQ(fmt::format("{}", d), "Dtype { scalar: F64, shape: [4], itemsize: 32, alignment: 8 }");
  // An empty shape removes the sub-array and brings back the natural itemsize, so the dtype prints
  // by its short name again.
  ASSERT_THAT(d.set_shape({}), IsOk());
  EXPECT_EQ(fmt::format("{}", d), "f64");
  EXPECT_EQ(d, scalar(ScalarKind::F64));

  struct Case {
    std::vector<std::uint16_t> shape;
    const char* error;
  };
  // The 16-bit limit applies to the element count and to the bytes: {256, 256} has 65536 elements,
  // whereas {8192, 2} has an acceptable 16384 but needs 8 bytes for each.
  const Case failures[] = {
      {{8192, 2}, "Dtype shape overflow"},  // 131072 bytes
      {{256, 256}, "Dtype shape overflow"},
      {{3, 0}, "Dtype shape has zero elements"},
      {{1, 1, 1, 1, 1}, "Dtype shape length exceeds the maximum supported dim number 4"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.error);
    // A fresh dtype per row lets the second check show that the failed call left no partial
    // change.
    Dtype f = scalar(ScalarKind::F64);
    EXPECT_THAT(f.set_shape(c.shape), IsError(ErrorKind::InvalidArgument, c.error));
    EXPECT_EQ(f, scalar(ScalarKind::F64));
  }

  Dtype f32 = scalar(ScalarKind::F32);
  const std::uint16_t two_three[] = {2, 3};
  ASSERT_THAT(f32.set_shape(two_three), IsOk());
  EXPECT_EQ(fmt::format("{}", f32), "Dtype { scalar: F32, shape: [2, 3], itemsize: 24, alignment: 4 }");
  // Reshaping a sub-array keeps the base element.
  const std::uint16_t five[] = {5};
  ASSERT_THAT(f32.set_shape(five), IsOk());
  // 5 * 4 = 20: the new shape replaces [2, 3] instead of multiplying the previous 24 bytes.
  EXPECT_EQ(f32.itemsize(), 20);
}

TEST(Dtype, DisplayAndDebugForms) {
  auto s = Dtype::new_struct({field("x", 0, ScalarKind::I32), field("y", 4, ScalarKind::U8)}, {}, 8, align(4));
  ASSERT_THAT(s, IsOk());
  // The short name is for a plain scalar printed alone; inside a struct the same scalar appears in
  // its full form.
  EXPECT_EQ(fmt::format("{}", *s),
            "Dtype { fields: [(\"x\", 0, Dtype { scalar: I32, shape: [], itemsize: 4, alignment: 4 }), (\"y\", 4, "
            "Dtype { scalar: U8, shape: [], itemsize: 1, alignment: 1 })], shape: [], itemsize: 8, alignment: 4 }");
  // Nested structs print in debug form and names are escaped.
  auto nested = Dtype::new_struct({{"q\"\\\n", 0, *s}}, {}, 8, align(4));
  ASSERT_THAT(nested, IsOk());
  EXPECT_EQ(fmt::format("{}", *nested),
            "Dtype { fields: [(\"q\\\"\\\\\\n\", 0, Dtype { fields: [(\"x\", 0, Dtype { scalar: I32, shape: [], "
            "itemsize: 4, alignment: 4 }), (\"y\", 4, Dtype { scalar: U8, shape: [], itemsize: 1, alignment: 1 })], "
            "shape: [], itemsize: 8, alignment: 4 })], shape: [], itemsize: 8, alignment: 4 }");
  // The debug format spells out the full form even for a plain scalar, where the default format
  // gives just the name.
  EXPECT_EQ(fmt::format("{:?}", scalar(ScalarKind::ComplexF32)),
            "Dtype { scalar: ComplexF32, shape: [], itemsize: 8, alignment: 4 }");
  EXPECT_EQ(fmt::format("{}", scalar(ScalarKind::ComplexF32)), "Complex<f32>");
}

TEST(Dtype, EqualityIgnoresLayoutFlagAndOwnership) {
  // Same two-byte layout satisfies both rules; `aligned` is computed, ownership differs.
  static const DtypeField kStatic[] = {field("a", 0, ScalarKind::U8), field("b", 1, ScalarKind::U8)};
  auto borrowed = Dtype::new_struct_borrowed(kStatic, {}, 2, align(1));
  auto owned = Dtype::new_struct({field("a", 0, ScalarKind::U8), field("b", 1, ScalarKind::U8)}, {}, 2, align(1));
  ASSERT_THAT(borrowed, IsOk());
  ASSERT_THAT(owned, IsOk());
  EXPECT_FALSE(borrowed->fields_owned());
  EXPECT_TRUE(owned->fields_owned());
  EXPECT_EQ(*borrowed, *owned);
  // The address is the same because the borrowed dtype points into kStatic, which must therefore
  // outlive it.
  EXPECT_EQ(borrowed->fields().data(), kStatic);

  // Both hold a u8 and an i32 in 5 bytes at alignment 1, so the order and offsets of the fields
  // are what tell them apart.
  auto packed = Dtype::new_struct({field("a", 0, ScalarKind::U8), field("b", 1, ScalarKind::I32)}, {}, 5, align(1));
  auto swapped = Dtype::new_struct({field("b", 0, ScalarKind::I32), field("a", 4, ScalarKind::U8)}, {}, 5, align(1));
  ASSERT_THAT(packed, IsOk());
  ASSERT_THAT(swapped, IsOk());
  EXPECT_NE(*packed, *swapped);
  EXPECT_NE(*owned, scalar(ScalarKind::U16));  // same size and alignment, other kind of dtype

  // Copies of owned lists are deep and independent; copies of borrowed lists share the table.
  Dtype copy = *owned;
  EXPECT_NE(copy.fields().data(), owned->fields().data());
  EXPECT_EQ(copy, *owned);
  Dtype bcopy = *borrowed;
  EXPECT_EQ(bcopy.fields().data(), kStatic);
  Dtype moved = std::move(copy);
  EXPECT_EQ(moved, *owned);
  copy = moved;  // assignment back into a moved-from dtype
  EXPECT_EQ(copy, moved);
}

}  // namespace
}  // namespace kol
