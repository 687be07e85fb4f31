// The archive metadata messages of the protobuf package `kol.v1` as plain structs, with their own
// encoder and decoder (no protobuf library). The encoder emits the canonical bytes stored in
// archive files: fields in ascending number, zero scalars and empty strings and packed lists left
// out, present messages always written. The decoder takes any conforming encoding of the same
// messages (unknown fields skipped, packed or unpacked integer lists, merge of repeated message
// fields, last oneof member wins) and checks every length against the bytes that remain before it
// allocates. A failure is an `Error` of kind Io whose message is "IO error: failed to decode
// Protobuf message: " followed by the enclosing fields, innermost first, and the description.
// Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kol/error.h"

namespace kol::archive::v1 {

// Enum values are held raw: a value outside the enum survives decoding and is judged by its user.
inline constexpr std::int32_t kArchiveTypeUnspecified = 0;
inline constexpr std::int32_t kArchiveTypeBlockTable = 1;
inline constexpr std::int32_t kArchiveTypeArrayV1 = 2;
// "Unspecified", "BlockTable", "ArrayV1"; empty for a value outside the enum.
std::string_view archive_type_name(std::int32_t archive_type);

// The constant every writer stores in `FileMetadata::lib_version_semver`.
inline constexpr std::uint64_t kLibVersionSemver = 393216;

// `kol.v1.ScalarKind`: element kind index (in `ScalarKind` order) plus one; 0 is unspecified.
inline constexpr std::int32_t kScalarKindUnspecified = 0;
inline constexpr std::int32_t kEndiannessUnspecified = 0;
inline constexpr std::int32_t kEndiannessLittle = 1;
inline constexpr std::int32_t kEndiannessBig = 2;

struct FileMetadata {
  std::int32_t archive_type = 0;         // field 1, enum ArchiveType
  std::uint64_t lib_version_semver = 0;  // field 2
  bool operator==(const FileMetadata&) const = default;
};

struct ArrayHeader {
  std::vector<std::uint64_t> shape;        // field 1, packed
  std::vector<std::uint64_t> block_shape;  // field 2, packed
  bool operator==(const ArrayHeader&) const = default;
};

struct DtypeScalar {
  std::int32_t kind = 0;        // field 1, enum kol.v1.ScalarKind
  std::int32_t endianness = 0;  // field 2, enum kol.v1.Endianness
  bool operator==(const DtypeScalar&) const = default;
};

struct DtypeStructField;

struct DtypeStruct {
  std::vector<DtypeStructField> fields;  // field 1, in struct order
  bool operator==(const DtypeStruct&) const;
};

struct Dtype {
  // Oneof `kind`: field 1 `scalar`, field 2 `struct`.
  std::variant<std::monostate, DtypeScalar, DtypeStruct> kind;
  std::vector<std::uint32_t> shape;  // field 3, packed sub-array shape
  std::uint32_t itemsize = 0;        // field 4
  std::uint32_t alignment = 0;       // field 5
  bool operator==(const Dtype&) const = default;
};

struct DtypeStructField {
  std::string name;            // field 1, UTF-8
  std::uint32_t offset = 0;    // field 2
  std::optional<Dtype> dtype;  // field 3
  bool operator==(const DtypeStructField&) const = default;
};

inline bool DtypeStruct::operator==(const DtypeStruct& other) const { return fields == other.fields; }

// The empty messages: only their presence carries meaning.
struct Zstd {
  bool operator==(const Zstd&) const = default;
};
struct ByteShuffle {
  bool operator==(const ByteShuffle&) const = default;
};
struct BitShuffle {
  bool operator==(const BitShuffle&) const = default;
};
struct Blocks {
  bool operator==(const Blocks&) const = default;
};

struct Codec {
  std::variant<std::monostate, Zstd> kind;  // oneof `kind`: field 1 `zstd`
  bool operator==(const Codec&) const = default;
};

struct Filter {
  // Oneof `kind`: field 1 `byte_shuffle` (filter byte 0), field 2 `bit_shuffle` (filter byte 1).
  std::variant<std::monostate, ByteShuffle, BitShuffle> kind;
  bool operator==(const Filter&) const = default;
};

struct BlockTableHeader {
  std::optional<Dtype> dtype;    // field 1
  std::uint64_t nitems = 0;      // field 2: block slots times block_size
  std::uint64_t block_size = 0;  // field 3: elements per block
  std::optional<Codec> codec;    // field 4
  std::vector<Filter> filters;   // field 5, in encode order
  // Field 6 is not used. Oneof `body_description`: field 7 `blocks`.
  std::variant<std::monostate, Blocks> body_description;
  bool operator==(const BlockTableHeader&) const = default;
};

// Appends the message body (no length prefix) to `buf`.
Status encode(const FileMetadata& msg, std::vector<std::byte>& buf);
Status encode(const ArrayHeader& msg, std::vector<std::byte>& buf);
Status encode(const BlockTableHeader& msg, std::vector<std::byte>& buf);
Status encode(const Dtype& msg, std::vector<std::byte>& buf);

// Appends the varint of the body length, then the body. Fails, without touching `buf`, only when
// `buf` cannot grow by that many bytes: "IO error: failed to encode Protobuf message; insufficient
// buffer capacity (required: {}, remaining: {})".
Status encode_length_delimited(const FileMetadata& msg, std::vector<std::byte>& buf);
Status encode_length_delimited(const ArrayHeader& msg, std::vector<std::byte>& buf);
Status encode_length_delimited(const BlockTableHeader& msg, std::vector<std::byte>& buf);

// Decodes one whole message body (the length prefix already removed). `M` is one of
// FileMetadata, ArrayHeader, BlockTableHeader, Dtype.
template <class M>
Result<M> decode(std::span<const std::byte> bytes);

extern template Result<FileMetadata> decode<FileMetadata>(std::span<const std::byte>);
extern template Result<ArrayHeader> decode<ArrayHeader>(std::span<const std::byte>);
extern template Result<BlockTableHeader> decode<BlockTableHeader>(std::span<const std::byte>);
extern template Result<Dtype> decode<Dtype>(std::span<const std::byte>);

}  // namespace kol::archive::v1
