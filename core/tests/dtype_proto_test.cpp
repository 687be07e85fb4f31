/*
 * Converts element types to their archive messages and back, both directly and through encoded
 * bytes, and pins down which messages are refused. Writing goes through dtype_to_proto and
 * v1::encode, reading through v1::decode and dtype_from_proto, and the result must equal the
 * original. Invalid messages are built by hand and must give an exact error kind and text. The
 * last tests fix the nesting depth at which writing and reading stop, which depends on the dtype
 * sitting inside a block-table header.
 */
#include "kol/archive/dtype_proto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "test_util.h"

namespace kol::archive {
namespace {

using ::kol::testing::IsError;
using ::kol::testing::IsOk;

Dtype scalar(ScalarKind k) { return Dtype::new_scalar(k); }

// Takes the dtype by value, so the caller's own object keeps its shape.
Dtype with_shape(Dtype d, std::vector<std::uint16_t> shape) {
  EXPECT_THAT(d.set_shape(shape), IsOk());
  return d;
}

Dtype make_struct(std::vector<DtypeField> fields, std::uint16_t itemsize, std::uint16_t alignment,
                  std::vector<std::uint16_t> shape = {}) {
  auto d = Dtype::new_struct(std::move(fields), shape, itemsize, Alignment::checked(alignment));
  // This has to be EXPECT: the ASSERT macros return without a value and so compile only in void
  // functions.
  EXPECT_THAT(d, IsOk());
  return *d;
}

// A chain of `levels` dtypes: single-field packed structs around `leaf` (levels = 1 is the leaf).
Dtype nested(std::size_t levels, Dtype leaf = Dtype::new_scalar(ScalarKind::U8)) {
  Dtype d = std::move(leaf);
  // Counting starts at 1 because the leaf is the first level, so nested(33) wraps it 32 times. The
  // field starts at offset 0 and fills its struct, so the itemsize stays the same at every level
  // and alignment 1 keeps the packed layout valid.
  for (std::size_t i = 1; i < levels; ++i) d = make_struct({{"f", 0, d}}, d.itemsize(), 1);
  return d;
}

// Builds the chain straight from messages, with no conversion in the way, so it can go deeper than
// dtype_to_proto allows. The default leaf is a u8 scalar.
v1::Dtype proto_nested(std::size_t levels, v1::Dtype leaf = v1::Dtype{v1::DtypeScalar{5, 1}, {}, 1, 1}) {
  v1::Dtype m = std::move(leaf);
  for (std::size_t i = 1; i < levels; ++i) {
    // Read before m is moved into the field below; the wrapper has the same size because its
    // single field fills it.
    const std::uint32_t itemsize = m.itemsize;
    v1::DtypeStruct st;
    st.fields.push_back(v1::DtypeStructField{"f", 0, std::move(m)});
    m = v1::Dtype{std::move(st), {}, itemsize, 1};
  }
  return m;
}

// Static storage of the borrowed field list.
const DtypeField kBorrowed[] = {{"re", 0, Dtype::new_scalar(ScalarKind::F64)},
                                {"flag", 8, Dtype::new_scalar(ScalarKind::Bool)}};

TEST(DtypeProtoTest, RoundTripsEveryDtypeKind) {
  std::vector<std::pair<std::string, Dtype>> cases;
  // Walks the enum by number, so a newly added kind is covered without touching this loop.
  for (std::uint8_t k = 0; k < kNumScalarKinds; ++k) {
    cases.emplace_back(fmt::format("natural {}", k), scalar(static_cast<ScalarKind>(k)));
  }
  cases.emplace_back("f32 [2, 3]", with_shape(scalar(ScalarKind::F32), {2, 3}));
  cases.emplace_back("c64 [4, 1, 2, 3]", with_shape(scalar(ScalarKind::ComplexF64), {4, 1, 2, 3}));
  // 255 * 257 = 65535, the largest product that fits in 16 bits.
  cases.emplace_back("u8 [255, 257]", with_shape(scalar(ScalarKind::U8), {255, 257}));
  cases.emplace_back("empty struct", make_struct({}, 0, 1));
  cases.emplace_back("aligned", make_struct({{"a", 0, scalar(ScalarKind::U8)}, {"b", 4, scalar(ScalarKind::I32)},
                                             {"c", 8, scalar(ScalarKind::U8)}},
                                            12, 4));
  cases.emplace_back("packed", make_struct({{"a", 0, scalar(ScalarKind::U8)}, {"b", 1, scalar(ScalarKind::I32)}}, 5, 1));
  // One element takes 5 bytes padded to 8, and three of them make 24.
  cases.emplace_back("struct sub-array",
                     make_struct({{"x", 0, scalar(ScalarKind::I32)}, {"y", 4, scalar(ScalarKind::U8)}}, 24, 4, {3}));
  // v takes 3 * 2 = 6 bytes, but w must start at a multiple of 8; its two f64 values then end at
  // 24.
  cases.emplace_back("field sub-array", make_struct({{"v", 0, with_shape(scalar(ScalarKind::F16), {3})},
                                                     {"w", 8, with_shape(scalar(ScalarKind::F64), {2})}},
                                                    24, 8));
  const Dtype inner = make_struct({{"lo", 0, scalar(ScalarKind::U16)}, {"hi", 2, scalar(ScalarKind::U8)}}, 4, 2);
  // p covers two 4-byte structs, then q sits at 8. r starts at 9, which its alignment of 2 rules
  // out in an aligned layout, so this struct is packed: 9 + 4 = 13.
  cases.emplace_back("nested", make_struct({{"p", 0, with_shape(inner, {2})}, {"q", 8, scalar(ScalarKind::U8)},
                                            {"r", 9, inner}},
                                           13, 1));
  cases.emplace_back("name escapes", make_struct({{"a\"\\\n\xc3\xa9", 0, scalar(ScalarKind::U8)}}, 1, 1));
  auto borrowed = Dtype::new_struct_borrowed(kBorrowed, {}, 16, Alignment::checked(8));
  ASSERT_THAT(borrowed, IsOk());
  // Guards the case itself: with an owned list it would merely repeat the struct rows above.
  ASSERT_FALSE(borrowed->fields_owned());
  cases.emplace_back("borrowed", *borrowed);
  cases.emplace_back("32 structs around a scalar", nested(33));

  for (const auto& [name, d] : cases) {
    SCOPED_TRACE(name + ": " + d.debug());
    auto msg = dtype_to_proto(d);
    ASSERT_THAT(msg, IsOk());
    auto back = dtype_from_proto(*msg);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, d);
    EXPECT_EQ(back->debug(), d.debug());
    // Dtype equality ignores the layout flag and who owns the fields, so both are checked
    // separately. A dtype that was read back must own its field list, unless the list is empty and
    // there is nothing to own.
    if (d.is_struct()) {
      EXPECT_EQ(back->aligned(), d.aligned());
      EXPECT_TRUE(back->fields_owned() || back->fields().empty());
    }
    // The second pass goes through the wire format and catches a value that survives in memory but
    // is lost or altered in the bytes.
    std::vector<std::byte> bytes;
    ASSERT_THAT(v1::encode(*msg, bytes), IsOk());
    auto decoded = v1::decode<v1::Dtype>(bytes);
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(*decoded, *msg);
    auto again = dtype_from_proto(*decoded);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(*again, d);
  }
}

TEST(DtypeProtoTest, WritesTheSchemaFields) {
  auto scalar_msg = dtype_to_proto(with_shape(scalar(ScalarKind::Bool), {2, 3}));
  ASSERT_THAT(scalar_msg, IsOk());
  // The kind in the message is the enum position plus one, which leaves 0 for an unspecified kind:
  // Bool is at position 13 and is written as 14. The itemsize covers the whole sub-array, 2 * 3 *
  // 1 = 6.
  EXPECT_EQ(*scalar_msg, (v1::Dtype{v1::DtypeScalar{14, 1}, {2, 3}, 6, 1}));

  auto struct_msg =
      dtype_to_proto(make_struct({{"x", 0, scalar(ScalarKind::I8)}, {"y", 4, scalar(ScalarKind::F32)}}, 8, 4));
  ASSERT_THAT(struct_msg, IsOk());
  v1::DtypeStruct st;
  st.fields.push_back({"x", 0, v1::Dtype{v1::DtypeScalar{1, 1}, {}, 1, 1}});
  st.fields.push_back({"y", 4, v1::Dtype{v1::DtypeScalar{10, 1}, {}, 4, 4}});
  EXPECT_EQ(*struct_msg, (v1::Dtype{st, {}, 8, 4}));
}

TEST(DtypeProtoTest, ReadsPackedAndUnpackedShape) {
  auto b = [](std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int x : v) out.push_back(static_cast<std::byte>(x));
    return out;
  };
  // scalar {kind 10 (f32), little}, shape [2, 3], itemsize 24, alignment 4.
  const auto packed = b({0x0a, 4, 0x08, 10, 0x10, 1, 0x1a, 2, 2, 3, 0x20, 24, 0x28, 4});
  // Protobuf lets a repeated number field arrive as one length-delimited record or as one record
  // per entry, and a reader has to accept both.
  const auto unpacked = b({0x0a, 4, 0x08, 10, 0x10, 1, 0x18, 2, 0x18, 3, 0x20, 24, 0x28, 4});
  for (const auto& bytes : {packed, unpacked}) {
    auto msg = v1::decode<v1::Dtype>(bytes);
    ASSERT_THAT(msg, IsOk());
    auto d = dtype_from_proto(*msg);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(*d, with_shape(scalar(ScalarKind::F32), {2, 3}));
  }
}

// Fills a message without checking anything, so rows can hold values that no valid dtype has.
v1::Dtype sc(std::int32_t kind, std::int32_t endian, std::vector<std::uint32_t> shape, std::uint32_t itemsize,
             std::uint32_t alignment) {
  return v1::Dtype{v1::DtypeScalar{kind, endian}, std::move(shape), itemsize, alignment};
}

v1::Dtype st(std::vector<v1::DtypeStructField> fields, std::vector<std::uint32_t> shape, std::uint32_t itemsize,
             std::uint32_t alignment) {
  return v1::Dtype{v1::DtypeStruct{std::move(fields)}, std::move(shape), itemsize, alignment};
}

const v1::Dtype kF32 = sc(10, 1, {}, 4, 4);
const v1::Dtype kU8 = sc(5, 1, {}, 1, 1);

TEST(DtypeProtoTest, RejectsEachInvalidMessage) {
  constexpr ErrorKind IA = ErrorKind::InvalidArchive;
  struct Case {
    std::string name;
    v1::Dtype msg;
    ErrorKind kind;
    std::string message;
  };
  // Several rows break two rules at once to fix the order of the checks: the empty message also
  // lacks a kind but fails on alignment 0 first, and nine shape entries are reported ahead of the
  // 70000 among them. Too many dimensions keeps its own error kind. An f32 with shape [0] and
  // itemsize 0 passes the size check, as 4 * 0 = 0, and is then refused for having no elements.
  // Errors from a nested field come out without an added prefix.
  const std::vector<Case> cases = {
      {"empty message", v1::Dtype{}, IA, "invalid dtype alignment: 0"},
      {"alignment 65536", sc(10, 1, {}, 4, 65536), IA, "invalid dtype alignment: 65536"},
      {"alignment 6", sc(10, 1, {}, 4, 6), IA, "invalid dtype alignment: 6"},
      {"alignment 32768 passes step 1", sc(10, 1, {}, 70000, 32768), IA,
       "dtype itemsize exceeds maximum supported itemsize: 70000"},
      {"itemsize 65536", sc(10, 1, {}, 65536, 4), IA, "dtype itemsize exceeds maximum supported itemsize: 65536"},
      {"itemsize 65535 passes step 2", sc(10, 1, {}, 65535, 4), IA,
       "dtype itemsize 65535 does not match expected itemsize 4 for scalar kind F32 with shape size 1"},
      {"nine shape entries", sc(10, 1, {70000, 0, 1, 1, 1, 1, 1, 1, 1}, 4, 4), ErrorKind::TooManyDimensions,
       "Too many dimensions: 9 (max=8)"},
      {"shape entry 70000", sc(10, 1, {70000}, 4, 4), IA, "dtype shape has too many elements (size overflow)"},
      {"shape size 65536", sc(10, 1, {256, 256}, 4, 4), IA, "dtype shape has too many elements (size overflow)"},
      {"kind missing", v1::Dtype{{}, {}, 4, 4}, IA, "dtype kind is missing (not a scalar or struct)"},
      {"scalar kind 0", sc(0, 1, {}, 4, 4), IA, "unknown dtype scalar kind (unspecified)"},
      {"scalar kind 15", sc(15, 1, {}, 4, 4), IA, "unknown dtype scalar kind (unspecified)"},
      {"scalar kind -1", sc(-1, 1, {}, 4, 4), IA, "unknown dtype scalar kind (unspecified)"},
      {"endianness 0", sc(10, 0, {}, 4, 4), IA, "unknown dtype endianness (not little or big)"},
      {"endianness 3", sc(10, 3, {}, 4, 4), IA, "unknown dtype endianness (not little or big)"},
      {"big endian", sc(10, 2, {}, 4, 4), IA, "big-endian dtypes are not supported"},
      {"Complex<f32> alignment 8", sc(12, 1, {}, 8, 8), IA,
       "dtype alignment 8 does not match expected alignment 4 for scalar kind ComplexF32"},
      {"f32 [2] itemsize 4", sc(10, 1, {2}, 4, 4), IA,
       "dtype itemsize 4 does not match expected itemsize 8 for scalar kind F32 with shape size 2"},
      {"f32 [0] itemsize 4", sc(10, 1, {0}, 4, 4), IA,
       "dtype itemsize 4 does not match expected itemsize 0 for scalar kind F32 with shape size 0"},
      {"f32 [0] itemsize 0", sc(10, 1, {0}, 0, 4), IA, "invalid dtype shape: Dtype shape has zero elements"},
      {"f32 five extents", sc(10, 1, {1, 1, 1, 1, 1}, 4, 4), IA,
       "invalid dtype shape: Dtype shape length exceeds the maximum supported dim number 4"},
      {"field offset 65536 before its dtype", st({{"a", 65536, std::nullopt}}, {}, 1, 1), IA,
       "dtype struct field offset exceeds maximum supported offset"},
      {"field without dtype", st({{"a", 0, kU8}, {"b", 1, std::nullopt}}, {}, 2, 1), IA,
       "dtype struct field is missing dtype"},
      {"nested kind missing, unwrapped", st({{"a", 0, v1::Dtype{{}, {}, 1, 1}}}, {}, 1, 1), IA,
       "dtype kind is missing (not a scalar or struct)"},
      {"nested too many dims, unwrapped", st({{"a", 0, sc(5, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 1)}}, {}, 1, 1),
       ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
      {"first failing field wins", st({{"a", 0, sc(5, 0, {}, 1, 1)}, {"b", 1, v1::Dtype{}}}, {}, 2, 1), IA,
       "unknown dtype endianness (not little or big)"},
      {"overlapping fields", st({{"a", 0, kF32}, {"b", 0, kF32}}, {}, 8, 4), IA,
       "invalid dtype: field offsets are not in a valid packed or aligned layout"},
      {"empty struct alignment 2", st({}, {}, 0, 2), IA,
       "invalid dtype: field offsets are not in a valid packed or aligned layout"},
      {"struct itemsize not multiple", st({{"a", 0, kF32}, {"b", 4, kU8}}, {3}, 20, 4), IA,
       "invalid dtype: Dtype itemsize is not a multiple of the shape product"},
      {"struct five extents", st({{"a", 0, kU8}}, {1, 1, 1, 1, 1}, 1, 1), IA,
       "invalid dtype: Dtype shape length exceeds the maximum supported dim number 4"},
      {"struct zero extent", st({}, {2, 0}, 0, 1), IA, "invalid dtype: Dtype shape has zero elements"},
      {"a kind at level 34", proto_nested(34), IA, "recursion limit reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(dtype_from_proto(c.msg), IsError(c.kind, c.message));
  }
}

TEST(DtypeProtoTest, EmptyStructReadsBack) {
  // A struct without fields is still a struct; it must not be taken for a message whose kind is
  // missing.
  auto d = dtype_from_proto(st({}, {}, 0, 1));
  ASSERT_THAT(d, IsOk());
  EXPECT_TRUE(d->is_struct());
  EXPECT_TRUE(d->aligned());
  EXPECT_EQ(*d, make_struct({}, 0, 1));
}

// The limit is the message decoder's below a block-table header: every dtype that converts is
// written, decoded from the header's bytes and read back; one level more is refused on writing.
TEST(DtypeProtoTest, NestingLimitIsTheHeadersDecodingLimit) {
  const Dtype empty = make_struct({}, 0, 1);
  struct Case {
    std::string name;
    Dtype dtype;
    bool fits;
  };
  // A scalar and an empty struct use up a level alike, so both chains fit at 33 levels and fail at
  // 34. The last row puts a 33-level chain one level down, which makes 34.
  const std::vector<Case> cases = {
      {"32 structs around a scalar", nested(33), true},
      {"33 structs around a scalar", nested(34), false},
      {"33 struct levels, the innermost empty", nested(33, empty), true},
      {"34 struct levels, the innermost empty", nested(34, empty), false},
      // The deepest path counts, not the first field's.
      {"deep second field", make_struct({{"a", 0, scalar(ScalarKind::U8)}, {"b", 1, nested(33)}}, 2, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = dtype_to_proto(c.dtype);
    if (!c.fits) {
      EXPECT_THAT(msg, IsError(ErrorKind::InvalidArchive, "recursion limit reached"));
      continue;
    }
    ASSERT_THAT(msg, IsOk());
    // Encoding inside the header matters: it puts one more message around the dtype, so decoding a
    // bare dtype would not test the same depth.
    v1::BlockTableHeader header;
    header.dtype = std::move(*msg);
    std::vector<std::byte> bytes;
    ASSERT_THAT(v1::encode(header, bytes), IsOk());
    auto decoded = v1::decode<v1::BlockTableHeader>(bytes);
    ASSERT_THAT(decoded, IsOk());
    auto back = dtype_from_proto(*decoded->dtype);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, c.dtype);
  }
}

// Reading refuses a kind exactly where the decoder would: a 34th dtype level without a kind
// decodes inside a header and fails on its own fields; with one, only an in-memory message
// reaches the conversion, which refuses it.
TEST(DtypeProtoTest, NestingLimitOnReadingFollowsTheDecoder) {
  v1::BlockTableHeader header;
  // Below the header, each struct level adds three nested messages: the struct, its field and the
  // field's dtype. The dtype at level 34 is therefore at depth 1 + 33 * 3 = 100, and a kind would
  // be at 101. Leaving the kind out is what lets these bytes decode.
  header.dtype = proto_nested(34, v1::Dtype{{}, {}, 1, 1});
  std::vector<std::byte> bytes;
  ASSERT_THAT(v1::encode(header, bytes), IsOk());
  auto decoded = v1::decode<v1::BlockTableHeader>(bytes);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_THAT(dtype_from_proto(*decoded->dtype),
              IsError(ErrorKind::InvalidArchive, "dtype kind is missing (not a scalar or struct)"));
  EXPECT_THAT(dtype_from_proto(proto_nested(34)), IsError(ErrorKind::InvalidArchive, "recursion limit reached"));
  // An empty struct counts as a kind just as a scalar does, so it is refused at the same level.
  EXPECT_THAT(dtype_from_proto(proto_nested(34, st({}, {}, 0, 1))),
              IsError(ErrorKind::InvalidArchive, "recursion limit reached"));
}

}  // namespace
}  // namespace kol::archive
