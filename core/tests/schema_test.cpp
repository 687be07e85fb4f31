/*
 * Pins the Protobuf wire form of the archive's header messages and the way the decoder treats
 * valid and malformed input. Expected bytes are written as hex text: hex turns it into input for
 * decode, and to_hex turns encoder output into the same form. encode_length_delimited puts the
 * body's length in front as a varint, while encode and decode work on the bare body. The tests go
 * from exact encoder output through round trips to other valid encodings of a message, then to
 * error texts, the nesting limit and damaged bytes.
 */
#include "kol/archive/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_util.h"

namespace kol::archive::v1 {
namespace {

using kol::testing::IsError;
using kol::testing::IsOk;
using kol::testing::IsOkAndHolds;

// "0a 03 64" -> bytes; blanks are ignored.
std::vector<std::byte> hex(std::string_view text) {
  std::vector<std::byte> out;
  // Holds the first digit of a pair, or -1 between pairs: "64" sets it to 6 and then pushes 6 * 16
  // + 4 = 100. An odd digit at the end is dropped.
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = (c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::byte>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Writes the form hex reads: two lowercase digits a byte, with one blank between bytes and none at
// the ends.
std::string to_hex(const std::vector<std::byte>& bytes) {
  std::string out;
  for (std::byte b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", static_cast<unsigned>(b));
  }
  return out;
}

// Includes the length prefix, so an empty message gives "00". EXPECT_THAT is used because the
// ASSERT macros return without a value and do not compile in a function that returns one.
template <class M>
std::string frame_hex(const M& msg) {
  std::vector<std::byte> buf;
  EXPECT_THAT(encode_length_delimited(msg, buf), IsOk());
  return to_hex(buf);
}

template <class M>
std::string body_hex(const M& msg) {
  std::vector<std::byte> buf;
  EXPECT_THAT(encode(msg, buf), IsOk());
  return to_hex(buf);
}

Dtype scalar_dtype(std::int32_t kind, std::uint32_t itemsize) {
  Dtype d;
  d.kind = DtypeScalar{.kind = kind, .endianness = kEndiannessLittle};
  d.itemsize = itemsize;
  d.alignment = itemsize;
  return d;
}

// Describes 4096 items in blocks of 1024. Other tests take it as a starting point and replace
// fields; changing it here alters the bytes pinned in ArchiveFramesByteForByte.
BlockTableHeader f32_header() {
  BlockTableHeader h;
  h.dtype = scalar_dtype(10, 4);
  h.nitems = 4 * 1024;
  h.block_size = 1024;
  h.codec = Codec{.kind = Zstd{}};
  h.filters = {Filter{.kind = ByteShuffle{}}};
  h.body_description = Blocks{};
  return h;
}

// A struct element type nested `levels` deep around an f32 scalar.
Dtype nested_struct(int levels) {
  Dtype d = scalar_dtype(10, 4);
  // Builds from the inside out: d moves into a new field and is reset before it becomes the
  // wrapper. Zero levels return the bare scalar; each level adds three nested messages, a
  // DtypeStruct, its field and that field's Dtype.
  for (int i = 0; i < levels; ++i) {
    DtypeStruct s;
    s.fields.push_back(DtypeStructField{.name = "f", .offset = 0, .dtype = std::move(d)});
    d = Dtype{};
    d.kind = std::move(s);
    d.itemsize = 4;
    d.alignment = 4;
  }
  return d;
}

// The tail starts with the path to the failing field, innermost first, and ends with the cause;
// errors outside a known field have no path.
std::string decode_error(std::string_view tail) {
  return "IO error: failed to decode Protobuf message: " + std::string(tail);
}

TEST(SchemaEncode, ArchiveFramesByteForByte) {
  // A key is the field number times 8 plus the wire type, so 08 is field 1 as a varint and 10 is
  // field 2. 80 80 18 carries seven bits a byte, lowest first: 0x18 * 2^14 = 393216. The leading
  // 06 counts the body bytes.
  EXPECT_EQ(frame_hex(FileMetadata{.archive_type = kArchiveTypeArrayV1, .lib_version_semver = kLibVersionSemver}),
            "06 08 02 10 80 80 18");
  EXPECT_EQ(frame_hex(ArrayHeader{.shape = {100, 200}, .block_shape = {64, 64}}), "09 0a 03 64 c8 01 12 02 40 40");
  // 1c is 28 body bytes. The dtype record has 10 bytes of content, 80 20 is 4096 and 80 08 is
  // 1024; the empty Zstd, ByteShuffle and Blocks messages still cost a key and a zero length.
  EXPECT_EQ(frame_hex(f32_header()),
            "1c 0a 0a 0a 04 08 0a 10 01 20 04 28 04 10 80 20 18 80 08 22 02 0a 00 2a 02 0a 00 3a 00");
}

TEST(SchemaEncode, DefaultsAndPresence) {
  EXPECT_EQ(frame_hex(FileMetadata{.archive_type = 0, .lib_version_semver = kLibVersionSemver}), "04 10 80 80 18");
  EXPECT_EQ(frame_hex(ArrayHeader{}), "00");
  EXPECT_EQ(frame_hex(BlockTableHeader{}), "00");
  // A negative enum is sign-extended: ten bytes.
  EXPECT_EQ(body_hex(FileMetadata{.archive_type = -1}), "08 ff ff ff ff ff ff ff ff ff 01");
  // Present messages are written even when empty; an empty struct still has its record.
  Dtype empty_struct;
  empty_struct.kind = DtypeStruct{};
  EXPECT_EQ(body_hex(empty_struct), "12 00");
  Dtype empty_scalar;
  empty_scalar.kind = DtypeScalar{};
  EXPECT_EQ(body_hex(empty_scalar), "0a 00");
  // An unset kind gives an empty record, 22 00 or 2a 00, not a missing one, so the second filter
  // keeps its place in the list.
  EXPECT_EQ(body_hex(BlockTableHeader{.codec = Codec{}, .filters = {Filter{.kind = BitShuffle{}}, Filter{}}}),
            "22 00 2a 02 12 00 2a 00");
  // Empty name and zero offset are left out; a sub-array shape is packed.
  Dtype s;
  s.kind = DtypeStruct{.fields = {DtypeStructField{.name = "", .offset = 0, .dtype = Dtype{}},
                                  DtypeStructField{.name = "ab", .offset = 300, .dtype = std::nullopt}}};
  s.shape = {2, 300};
  // The struct takes 0d = 13 bytes. Its first field has a present but empty dtype, 1a 00; the
  // second has none and writes no key 1a. The offset and the extent 300 are both ac 02, 44 + 2 *
  // 128.
  EXPECT_EQ(body_hex(s), "12 0d 0a 02 1a 00 0a 07 0a 02 61 62 10 ac 02 1a 03 02 ac 02");
}

TEST(SchemaEncode, AppendsToCallerBuffer) {
  // The ff plays the part of bytes already in the buffer: encoding adds frames behind them, and
  // one frame can follow another directly.
  std::vector<std::byte> buf = hex("ff");
  ASSERT_THAT(encode_length_delimited(ArrayHeader{.shape = {1}, .block_shape = {1}}, buf), IsOk());
  ASSERT_THAT(encode_length_delimited(FileMetadata{.archive_type = 1}, buf), IsOk());
  EXPECT_EQ(to_hex(buf), "ff 06 0a 01 01 12 01 01 02 08 01");
}

TEST(SchemaEncode, LongBodyTakesMultiByteLengths) {
  ArrayHeader h;
  h.shape.assign(200, 1);  // packed body of 200 bytes, length varint c8 01
  std::vector<std::byte> buf;
  ASSERT_THAT(encode_length_delimited(h, buf), IsOk());
  // Two bytes of frame length, three of key and packed length, then 200 values of one byte each.
  // The body is 203 bytes, 75 + 128, hence cb 01.
  ASSERT_EQ(buf.size(), 2u + 3u + 200u);
  EXPECT_EQ(to_hex({buf.begin(), buf.begin() + 5}), "cb 01 0a c8 01");
  // decode takes the bare body, so the two length bytes are skipped.
  EXPECT_THAT(decode<ArrayHeader>(std::span(buf).subspan(2)), IsOkAndHolds(h));
}

TEST(SchemaRoundTrip, MessagesSurviveEncodeDecode) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  {
    SCOPED_TRACE("FileMetadata");
    for (FileMetadata m : {FileMetadata{}, FileMetadata{-7, u64max}, FileMetadata{std::numeric_limits<std::int32_t>::min(), 1},
                           FileMetadata{kArchiveTypeArrayV1, kLibVersionSemver}}) {
      std::vector<std::byte> buf;
      ASSERT_THAT(encode(m, buf), IsOk());
      EXPECT_THAT(decode<FileMetadata>(buf), IsOkAndHolds(m));
    }
  }
  {
    SCOPED_TRACE("ArrayHeader");
    // Zeros inside a list have to survive, unlike zero scalar fields, since dropping one would
    // shift the extents after it.
    ArrayHeader m{.shape = {0, 1, u64max, 1ull << 35}, .block_shape = {u32max, 1, 1, 0}};
    std::vector<std::byte> buf;
    ASSERT_THAT(encode(m, buf), IsOk());
    EXPECT_THAT(decode<ArrayHeader>(buf), IsOkAndHolds(m));
  }
  {
    SCOPED_TRACE("BlockTableHeader with a struct element");
    BlockTableHeader m = f32_header();
    Dtype d;
    d.kind = DtypeStruct{.fields = {
                             DtypeStructField{.name = "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", .offset = 0,
                                              .dtype = scalar_dtype(13, 16)},
                             DtypeStructField{.name = "y", .offset = 16, .dtype = nested_struct(3)},
                         }};
    d.shape = {3, u32max};
    // The itemsize does not agree with the fields, and the message still round-trips: the numbers
    // are carried as given.
    d.itemsize = u32max;
    d.alignment = 16;
    m.dtype = d;
    m.filters = {Filter{.kind = BitShuffle{}}, Filter{.kind = ByteShuffle{}}, Filter{}};
    m.nitems = u64max;
    std::vector<std::byte> buf;
    ASSERT_THAT(encode(m, buf), IsOk());
    EXPECT_THAT(decode<BlockTableHeader>(buf), IsOkAndHolds(m));
    std::vector<std::byte> dbuf;
    ASSERT_THAT(encode(d, dbuf), IsOk());
    EXPECT_THAT(decode<Dtype>(dbuf), IsOkAndHolds(d));
  }
}

TEST(SchemaDecode, AcceptsEveryConformingForm) {
  // Unpacked values, and a mix of packed and unpacked, append in the order met.
  EXPECT_THAT(decode<ArrayHeader>(hex("08 64 08 c8 01 10 40")),
              IsOkAndHolds(ArrayHeader{.shape = {100, 200}, .block_shape = {64}}));
  EXPECT_THAT(decode<ArrayHeader>(hex("0a 01 05 08 06 0a 02 07 08 0a 00")),
              IsOkAndHolds(ArrayHeader{.shape = {5, 6, 7, 8}}));
  Dtype shaped;
  shaped.shape = {1, 2};
  EXPECT_THAT(decode<Dtype>(hex("18 01 1a 01 02")), IsOkAndHolds(shaped));

  // Scalars keep their last value; integers are cut to their field's width.
  EXPECT_THAT(decode<FileMetadata>(hex("08 01 08 02 10 05 10 00")), IsOkAndHolds(FileMetadata{2, 0}));
  Dtype cut;
  cut.itemsize = 5;  // 2^32 + 5
  EXPECT_THAT(decode<Dtype>(hex("20 85 80 80 80 10")), IsOkAndHolds(cut));
  // The five bytes hold 2^32 - 1, which is -1 once cut to 32 bits. The encoder writes negative
  // numbers in the ten-byte form, and both are accepted.
  EXPECT_THAT(decode<FileMetadata>(hex("08 ff ff ff ff 0f")), IsOkAndHolds(FileMetadata{-1, 0}));

  // Repeated message fields merge: itemsize from the first `dtype`, alignment from the second.
  BlockTableHeader merged;
  merged.dtype = Dtype{};
  merged.dtype->itemsize = 4;
  merged.dtype->alignment = 8;
  EXPECT_THAT(decode<BlockTableHeader>(hex("0a 02 20 04 0a 02 28 08")), IsOkAndHolds(merged));

  // Oneof: the same member merges, another member replaces; the last filter member wins.
  Dtype scalar;
  scalar.kind = DtypeScalar{.kind = 3, .endianness = 1};
  EXPECT_THAT(decode<Dtype>(hex("0a 02 08 03 0a 02 10 01")), IsOkAndHolds(scalar));
  // The leading struct record is dropped when the scalar arrives, and the two scalar records after
  // it still merge.
  EXPECT_THAT(decode<Dtype>(hex("12 00 0a 02 08 03 0a 02 10 01")), IsOkAndHolds(scalar));
  Dtype structure;
  structure.kind = DtypeStruct{};
  EXPECT_THAT(decode<Dtype>(hex("0a 02 08 03 12 00")), IsOkAndHolds(structure));
  BlockTableHeader filters;
  filters.filters = {Filter{.kind = BitShuffle{}}, Filter{.kind = ByteShuffle{}}};
  // Each 2a record is a list element of its own, so the two do not merge; within the first, 12 00
  // comes after 0a 00 and gives BitShuffle.
  EXPECT_THAT(decode<BlockTableHeader>(hex("2a 04 0a 00 12 00 2a 04 12 00 0a 00")), IsOkAndHolds(filters));

  // Unknown members leave the oneof empty; a kind outside the enum stays as it is.
  EXPECT_THAT(decode<BlockTableHeader>(hex("22 02 12 00 2a 02 1a 00 42 00")),
              IsOkAndHolds(BlockTableHeader{.codec = Codec{}, .filters = {Filter{}}}));
  Dtype odd;
  odd.kind = DtypeScalar{.kind = 99, .endianness = 0};
  EXPECT_THAT(decode<Dtype>(hex("0a 02 08 63")), IsOkAndHolds(odd));

  // Unknown fields of every wire type, field 6 and fields inside the empty messages are dropped.
  EXPECT_THAT(decode<BlockTableHeader>(hex("30 07 32 01 00 78 ff 01 79 01 02 03 04 05 06 07 08 "
                                           "7d 01 02 03 04 7a 00 7b 08 01 0b 10 02 0c 7c 3a 07 08 01 15 00 00 00 00")),
              IsOkAndHolds(BlockTableHeader{.body_description = Blocks{}}));
  EXPECT_THAT(decode<FileMetadata>(hex("")), IsOkAndHolds(FileMetadata{}));
}

TEST(SchemaDecode, MalformedInputsGivePinnedTexts) {
  struct Case {
    const char* what;
    const char* bytes;
    std::string tail;
  };
  // Two length errors are kept apart. A length that passes the end of the input is a buffer
  // underflow, as in 0a 05 00, where one byte follows instead of five. A value whose bytes are
  // there but pass the end of its enclosing message is "delimited length exceeded", as in 0a 02 20
  // 80 01, where the dtype's two bytes end inside the varint 80 01.
  const std::vector<Case> cases = {
      {"truncated varint deep inside", "0a 03 0a 01 08", "DtypeScalar.kind: Dtype.kind: BlockTableHeader.dtype: invalid varint"},
      {"eleven-byte varint", "10 ff ff ff ff ff ff ff ff ff ff 01", "BlockTableHeader.nitems: invalid varint"},
      {"ten-byte varint past 64 bits", "10 ff ff ff ff ff ff ff ff ff 02", "BlockTableHeader.nitems: invalid varint"},
      {"truncated key", "80", "invalid varint"},
      {"wire type 6", "0e", "invalid wire type value: 6"},
      {"wire type 7 inside a dtype", "0a 01 0f", "BlockTableHeader.dtype: invalid wire type value: 7"},
      {"key beyond 32 bits", "80 80 80 80 10", "invalid key value: 4294967296"},
      {"field number 0", "02 00", "invalid tag value: 0"},
      {"varint field as bytes", "12 00", "BlockTableHeader.nitems: invalid wire type: LengthDelimited (expected Varint)"},
      {"message field as varint", "08 01", "BlockTableHeader.dtype: invalid wire type: Varint (expected LengthDelimited)"},
      {"message field as group", "0b 0c", "BlockTableHeader.dtype: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"oneof member as fixed64", "22 09 09 00 00 00 00 00 00 00 00",
       "Codec.kind: BlockTableHeader.codec: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"filter member as varint", "2a 02 10 00",
       "Filter.kind: BlockTableHeader.filters: invalid wire type: Varint (expected LengthDelimited)"},
      {"body description as fixed32", "3d 00 00 00 00",
       "BlockTableHeader.body_description: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"packed field as fixed32", "0a 05 1d 00 00 00 00",
       "Dtype.shape: BlockTableHeader.dtype: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"message longer than the input", "0a 05 00", "BlockTableHeader.dtype: buffer underflow"},
      {"huge packed length", "0a 05 1a ff ff ff ff ff ff ff ff 7f", "Dtype.shape: BlockTableHeader.dtype: buffer underflow"},
      {"huge string length", "0a 0e 12 0c 0a 0a 0a ff ff ff ff ff ff ff ff 01",
       "Field.name: DtypeStruct.fields: Dtype.kind: BlockTableHeader.dtype: buffer underflow"},
      {"unknown bytes field too long", "4a 05 00", "buffer underflow"},
      {"unknown fixed64 truncated", "49 00 00", "buffer underflow"},
      {"unknown fixed32 truncated", "4d 00", "buffer underflow"},
      {"field runs past its message", "0a 02 20 80 01", "BlockTableHeader.dtype: delimited length exceeded"},
      {"record runs past its message", "0a 04 12 02 0a 03 0a 01 61 61",
       "Dtype.kind: BlockTableHeader.dtype: delimited length exceeded"},
      {"packed value runs past its record", "0a 03 1a 01 80 01", "Dtype.shape: BlockTableHeader.dtype: delimited length exceeded"},
      {"invalid UTF-8 byte", "0a 07 12 05 0a 03 0a 01 ff",
       "Field.name: DtypeStruct.fields: Dtype.kind: BlockTableHeader.dtype: invalid string value: data is not UTF-8 encoded"},
      {"overlong UTF-8", "0a 08 12 06 0a 04 0a 02 c0 80",
       "Field.name: DtypeStruct.fields: Dtype.kind: BlockTableHeader.dtype: invalid string value: data is not UTF-8 encoded"},
      {"UTF-16 surrogate", "0a 09 12 07 0a 05 0a 03 ed a0 80",
       "Field.name: DtypeStruct.fields: Dtype.kind: BlockTableHeader.dtype: invalid string value: data is not UTF-8 encoded"},
      {"truncated UTF-8 sequence", "0a 08 12 06 0a 04 0a 02 e2 82",
       "Field.name: DtypeStruct.fields: Dtype.kind: BlockTableHeader.dtype: invalid string value: data is not UTF-8 encoded"},
      {"stray end group", "4c", "unexpected end group tag"},
      {"group closed by another field", "4b 54", "unexpected end group tag"},
      {"unterminated group", "4b 08 01", "invalid varint"},
      {"stray end group in an empty message", "3a 01 4c", "BlockTableHeader.body_description: unexpected end group tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(decode<BlockTableHeader>(hex(c.bytes)), IsError(ErrorKind::Io, decode_error(c.tail)));
  }
  EXPECT_THAT(decode<FileMetadata>(hex("0a 00")),
              IsError(ErrorKind::Io, decode_error("FileMetadata.archive_type: invalid wire type: LengthDelimited "
                                                  "(expected Varint)")));
  EXPECT_THAT(decode<ArrayHeader>(hex("0a 02 01")), IsError(ErrorKind::Io, decode_error("ArrayHeader.shape: buffer underflow")));
  EXPECT_THAT(decode<ArrayHeader>(hex("15 00 00 00 00")),
              IsError(ErrorKind::Io, decode_error("ArrayHeader.block_shape: invalid wire type: ThirtyTwoBit (expected Varint)")));
}

TEST(SchemaDecode, NestingDepthIsBounded) {
  // 32 struct levels put the innermost DtypeScalar at level 98 below the header: accepted.
  BlockTableHeader ok;
  // The header's dtype is level 1, each struct level adds three and the scalar one more: 1 + 32 *
  // 3 + 1 = 98. With 33 levels the sum is 101, past the limit of 100.
  ok.dtype = nested_struct(32);
  std::vector<std::byte> buf;
  ASSERT_THAT(encode(ok, buf), IsOk());
  EXPECT_THAT(decode<BlockTableHeader>(buf), IsOkAndHolds(ok));

  // 33 levels reach level 101.
  BlockTableHeader deep;
  deep.dtype = nested_struct(33);
  buf.clear();
  ASSERT_THAT(encode(deep, buf), IsOk());
  std::string tail = "Dtype.kind: ";
  for (int i = 0; i < 33; ++i) tail += "Field.dtype: DtypeStruct.fields: Dtype.kind: ";
  tail += "BlockTableHeader.dtype: recursion limit reached";
  EXPECT_THAT(decode<BlockTableHeader>(buf), IsError(ErrorKind::Io, decode_error(tail)));

  // Skipped groups count the same way: 100 nested unknown groups pass, 101 fail.
  for (int groups : {100, 101}) {
    SCOPED_TRACE(groups);
    std::string text;
    // 4b is 9 * 8 + 3, the start of a group with field number 9, which FileMetadata does not know;
    // 4c is 9 * 8 + 4, its end.
    for (int i = 0; i < groups; ++i) text += "4b ";
    for (int i = 0; i < groups; ++i) text += "4c ";
    const auto result = decode<FileMetadata>(hex(text));
    if (groups == 100) {
      EXPECT_THAT(result, IsOkAndHolds(FileMetadata{}));
    } else {
      EXPECT_THAT(result, IsError(ErrorKind::Io, decode_error("recursion limit reached")));
    }
  }
  // Deep groups cannot exhaust the stack: a long run of group starts fails cleanly.
  EXPECT_THAT(decode<FileMetadata>(std::vector<std::byte>(100000, std::byte{0x4b})),
              IsError(ErrorKind::Io, decode_error("recursion limit reached")));
}

// Damaged input must fail or decode, never read out of bounds (run under the sanitizers).
TEST(SchemaDecode, DamagedInputNeverCrashes) {
  BlockTableHeader m = f32_header();
  Dtype d;
  d.kind = DtypeStruct{.fields = {DtypeStructField{.name = "ab", .offset = 4, .dtype = nested_struct(2)}}};
  d.shape = {2, 3};
  m.dtype = d;
  std::vector<std::byte> good;
  ASSERT_THAT(encode(m, good), IsOk());
  // Some cuts fall between two fields and decode normally, as does the empty one at n = 0, so the
  // result is ignored and decode merely has to return.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // The copy owns exactly n bytes, so a read past the cut leaves the allocation and a sanitizer
    // can see it; a span over good would hide it.
    const std::vector<std::byte> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    (void)decode<BlockTableHeader>(cut);
  }
  std::size_t failures = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (unsigned v = 0; v < 256; ++v) {
      // Starting from a fresh copy keeps the damage to one byte at a time. One of the 256 values
      // is the original byte, which still decodes.
      std::vector<std::byte> bad = good;
      bad[i] = static_cast<std::byte>(v);
      failures += decode<BlockTableHeader>(bad).has_value() ? 0 : 1;
    }
  }
  // A changed number can still decode, so the test asks for some failures and not for a fixed
  // count.
  EXPECT_GT(failures, 0u);
}

TEST(SchemaNames, ArchiveTypeNames) {
  EXPECT_EQ(archive_type_name(kArchiveTypeUnspecified), "Unspecified");
  EXPECT_EQ(archive_type_name(kArchiveTypeBlockTable), "BlockTable");
  EXPECT_EQ(archive_type_name(kArchiveTypeArrayV1), "ArrayV1");
  // A number without a name gives an empty string, not an error.
  EXPECT_EQ(archive_type_name(3), "");
}

}  // namespace
}  // namespace kol::archive::v1
