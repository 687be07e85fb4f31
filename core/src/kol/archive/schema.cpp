/*
 * Encodes and decodes the archive's metadata messages from one description of each: a `fields`
 * overload that shows the message's members to a visitor. Encoding walks the list twice, with
 * `SizeOf` to learn the body length and then with `WriteTo` to emit the bytes, so these two must
 * agree on when a field is left out. In decoding the bytes set the order: for each field read,
 * `merge_field` walks the list with `MergeField`, which takes the entry of that number. Nested
 * messages recurse through the same functions.
 */
#include "kol/archive/schema.h"

#include <concepts>
#include <type_traits>
#include <utility>

#include "kol/archive/wire.h"

namespace kol::archive::v1 {

std::string_view archive_type_name(std::int32_t archive_type) {
  switch (archive_type) {
    case kArchiveTypeUnspecified: return "Unspecified";
    case kArchiveTypeBlockTable: return "BlockTable";
    case kArchiveTypeArrayV1: return "ArrayV1";
    default: return {};
  }
}

namespace {

using wire::Reader;
using wire::WireType;

// Accepts M with or without const, so one `fields` overload serves both the encoder, which passes
// a const message, and the decoder, which passes a mutable one.
template <class M, class T>
concept Is = std::same_as<std::remove_const_t<M>, T>;

// ---------------------------------------------------------------- the messages' fields

// Each message lists its fields once, in ascending field number, to a visitor `v`: first
// `v.message(name)`, the name the decoder reports, then one call per field with its number and
// the name the decoder reports for it (a oneof member reports the oneof). `M` is the message,
// const when encoding. The visitors below size, write and decode every message from these lists.

template <class V, Is<FileMetadata> M>
void fields(V& v, M& m) {
  v.message("FileMetadata");
  v.integer(1, "archive_type", m.archive_type);
  v.integer(2, "lib_version_semver", m.lib_version_semver);
}

template <class V, Is<ArrayHeader> M>
void fields(V& v, M& m) {
  v.message("ArrayHeader");
  v.packed(1, "shape", m.shape);
  v.packed(2, "block_shape", m.block_shape);
}

template <class V, Is<DtypeScalar> M>
void fields(V& v, M& m) {
  v.message("DtypeScalar");
  v.integer(1, "kind", m.kind);
  v.integer(2, "endianness", m.endianness);
}

template <class V, Is<DtypeStructField> M>
void fields(V& v, M& m) {
  // The reported name differs from the struct's: a bad offset appears as "Field.offset" in the
  // error text.
  v.message("Field");
  v.string(1, "name", m.name);
  v.integer(2, "offset", m.offset);
  // A Dtype may hold a struct whose fields hold a Dtype again, so the types set no bound on
  // nesting; the decoder has to carry a limit.
  v.optional(3, "dtype", m.dtype);
}

template <class V, Is<DtypeStruct> M>
void fields(V& v, M& m) {
  v.message("DtypeStruct");
  v.repeated(1, "fields", m.fields);
}

template <class V, Is<Dtype> M>
void fields(V& v, M& m) {
  v.message("Dtype");
  // The `std::type_identity` argument carries the member type, so the visitor can deduce it. Both
  // calls get the same variant, which holds one alternative at a time, so at most one of them
  // writes anything.
  v.oneof(1, "kind", m.kind, std::type_identity<DtypeScalar>{});
  v.oneof(2, "kind", m.kind, std::type_identity<DtypeStruct>{});
  v.packed(3, "shape", m.shape);
  v.integer(4, "itemsize", m.itemsize);
  v.integer(5, "alignment", m.alignment);
}

template <class V, Is<Codec> M>
void fields(V& v, M& m) {
  v.message("Codec");
  v.oneof(1, "kind", m.kind, std::type_identity<Zstd>{});
}

template <class V, Is<Filter> M>
void fields(V& v, M& m) {
  v.message("Filter");
  v.oneof(1, "kind", m.kind, std::type_identity<ByteShuffle>{});
  v.oneof(2, "kind", m.kind, std::type_identity<BitShuffle>{});
}

template <class V, Is<BlockTableHeader> M>
void fields(V& v, M& m) {
  v.message("BlockTableHeader");
  v.optional(1, "dtype", m.dtype);
  v.integer(2, "nitems", m.nitems);
  v.integer(3, "block_size", m.block_size);
  v.optional(4, "codec", m.codec);
  v.repeated(5, "filters", m.filters);
  // Field 6 is not used.
  v.oneof(7, "body_description", m.body_description, std::type_identity<Blocks>{});
}

// The empty messages (Zstd, ByteShuffle, BitShuffle, Blocks) have no field.
template <class V, class M>
  requires std::is_empty_v<std::remove_const_t<M>>
void fields(V&, M&) {}

// ---------------------------------------------------------------- encoding

template <class M>
std::size_t body_size(const M& m);
// Declared ahead because `SizeOf` and `WriteTo` call these two for nested messages, while their
// definitions construct those visitors.
template <class M>
void write_body(wire::Writer& w, const M& m);

// Each method must count exactly the bytes that the `WriteTo` method of the same name emits. These
// sums become the length prefixes, so a difference would make a reader cut a nested message at the
// wrong place.
class SizeOf {
 public:
  std::size_t bytes = 0;

  void message(std::string_view) {}
  template <class T>
  void integer(std::uint32_t f, std::string_view, T v) {
    bytes += wire::varint_field_size(f, wire::varint_bits(v));
  }
  template <class T>
  void packed(std::uint32_t f, std::string_view, const std::vector<T>& v) {
    bytes += wire::packed_field_size(f, v);
  }
  void string(std::uint32_t f, std::string_view, const std::string& s) {
    // With field 1 and "abc" this adds 5 bytes: one for the key, one for the length and three of
    // text.
    if (!s.empty()) bytes += wire::delimited_field_size(f, s.size());
  }
  template <class M>
  void optional(std::uint32_t f, std::string_view, const std::optional<M>& m) {
    if (m) bytes += wire::delimited_field_size(f, body_size(*m));
  }
  template <class M>
  void repeated(std::uint32_t f, std::string_view, const std::vector<M>& ms) {
    // An element with an empty body is still counted, since dropping it would change the number of
    // elements after decoding.
    for (const M& m : ms) bytes += wire::delimited_field_size(f, body_size(m));
  }
  template <class Member, class Variant>
  void oneof(std::uint32_t f, std::string_view, const Variant& var, std::type_identity<Member>) {
    // A held member counts even when its body is empty. A Codec holding Zstd takes 2 bytes, the
    // key 0x0a and the length 0, and those bytes are all that records the choice.
    if (const auto* m = std::get_if<Member>(&var)) bytes += wire::delimited_field_size(f, body_size(*m));
  }
};

class WriteTo {
 public:
  explicit WriteTo(wire::Writer& w) : w_(w) {}

  void message(std::string_view) {}
  template <class T>
  void integer(std::uint32_t f, std::string_view, T v) {
    w_.varint_field(f, wire::varint_bits(v));
  }
  template <class T>
  void packed(std::uint32_t f, std::string_view, const std::vector<T>& v) {
    w_.packed_field(f, v);
  }
  void string(std::uint32_t f, std::string_view, const std::string& s) {
    if (s.empty()) return;
    w_.delimited_header(f, s.size());
    w_.bytes(s);
  }
  template <class M>
  void optional(std::uint32_t f, std::string_view, const std::optional<M>& m) {
    if (m) nested(f, *m);
  }
  template <class M>
  void repeated(std::uint32_t f, std::string_view, const std::vector<M>& ms) {
    for (const M& m : ms) nested(f, m);
  }
  template <class Member, class Variant>
  void oneof(std::uint32_t f, std::string_view, const Variant& var, std::type_identity<Member>) {
    if (const auto* m = std::get_if<Member>(&var)) nested(f, *m);
  }

 private:
  template <class M>
  void nested(std::uint32_t f, const M& m) {
    // The length stands before the body, so the nested message is measured again here. A message
    // at depth d below the root is therefore sized d + 1 times in one encoding.
    w_.delimited_header(f, body_size(m));
    write_body(w_, m);
  }
  wire::Writer& w_;
};

template <class M>
std::size_t body_size(const M& m) {
  SizeOf s;
  fields(s, m);
  return s.bytes;
}

template <class M>
void write_body(wire::Writer& w, const M& m) {
  WriteTo v(w);
  fields(v, m);
}

template <class M>
Status encode_into(const M& msg, std::vector<std::byte>& buf, bool prefixed) {
  return wire::append_message(buf, body_size(msg), prefixed, [&msg](wire::Writer& w) { write_body(w, msg); });
}

// ---------------------------------------------------------------- decoding

template <class M>
bool merge_field(Reader& r, M& m, std::uint32_t field, WireType wt, int limit);

// Merges a nested message of type M into `msg`.
template <class M>
bool merge_message(Reader& r, M& msg, WireType wt, int limit) {
  // The fields inside are merged with the limit that `Reader::message` hands to the callback, not
  // with the outer one, so the limit follows the nesting.
  return r.message(wt, limit, [&msg](Reader& rr, std::uint32_t field, WireType fwt, int inner) {
    return merge_field(rr, msg, field, fwt, inner);
  });
}

// Decodes the one field of number `field` into the member that the message's list names for it;
// a field of another number is left to the caller (skipped). A failure adds the field's place.
class MergeField {
 public:
  MergeField(Reader& r, std::uint32_t field, WireType wt, int limit) : r_(r), field_(field), wt_(wt), limit_(limit) {}

  // False after the walk means that the list has no such field number. In that case `ok()` is
  // still true and says nothing about the field.
  bool matched() const { return matched_; }
  bool ok() const { return ok_; }

  // Has to be the first call of every list, because the methods below put this name into the error
  // path.
  void message(std::string_view name) { message_ = name; }
  template <class T>
  void integer(std::uint32_t f, std::string_view name, T& v) {
    // `context` returns false itself, so a failed read records its place and still leaves `ok_`
    // false. The other methods use the same pattern.
    if (take(f)) ok_ = r_.integer(wt_, v) || r_.context(message_, name);
  }
  template <class T>
  void packed(std::uint32_t f, std::string_view name, std::vector<T>& v) {
    if (take(f)) ok_ = r_.repeated(wt_, v) || r_.context(message_, name);
  }
  void string(std::uint32_t f, std::string_view name, std::string& s) {
    if (take(f)) ok_ = r_.string(wt_, s) || r_.context(message_, name);
  }
  template <class M>
  void optional(std::uint32_t f, std::string_view name, std::optional<M>& m) {
    if (!take(f)) return;
    // A member already present is kept, so a second occurrence merges into it: one Dtype carrying
    // `itemsize` and a later one carrying only `alignment` give a Dtype with both.
    if (!m) m.emplace();
    ok_ = merge_message(r_, *m, wt_, limit_) || r_.context(message_, name);
  }
  template <class M>
  void repeated(std::uint32_t f, std::string_view name, std::vector<M>& ms) {
    if (!take(f)) return;
    // Each occurrence is a new element, never merged with an earlier one, and it joins the list
    // only once it has been decoded whole.
    M value{};
    ok_ = merge_message(r_, value, wt_, limit_) || r_.context(message_, name);
    if (ok_) ms.push_back(std::move(value));
  }
  // Merges into the member already held, or replaces another member.
  template <class Member, class Variant>
  void oneof(std::uint32_t f, std::string_view name, Variant& var, std::type_identity<Member>) {
    if (!take(f)) return;
    if (auto* held = std::get_if<Member>(&var)) {
      ok_ = merge_message(r_, *held, wt_, limit_) || r_.context(message_, name);
      return;
    }
    // The new member is decoded apart, and the variant keeps its old one until that succeeds. A
    // Filter with field 1 followed by field 2 ends up holding BitShuffle.
    Member value{};
    ok_ = merge_message(r_, value, wt_, limit_) || r_.context(message_, name);
    if (ok_) var = std::move(value);
  }

 private:
  bool take(std::uint32_t f) {
    // Testing `matched_` as well lets one visitor consume at most one field; a second entry of the
    // same number would otherwise read on into the bytes that follow.
    if (matched_ || f != field_) return false;
    matched_ = true;
    return true;
  }

  Reader& r_;
  std::uint32_t field_;
  WireType wt_;
  int limit_;
  std::string_view message_;
  bool matched_ = false;
  bool ok_ = true;
};

template <class M>
bool merge_field(Reader& r, M& m, std::uint32_t field, WireType wt, int limit) {
  MergeField v(r, field, wt, limit);
  fields(v, m);
  // An unknown field must still be consumed, or the next key would be read from the middle of its
  // value.
  return v.matched() ? v.ok() : r.skip(field, wt, limit);
}

}  // namespace

Status encode(const FileMetadata& msg, std::vector<std::byte>& buf) { return encode_into(msg, buf, false); }
Status encode(const ArrayHeader& msg, std::vector<std::byte>& buf) { return encode_into(msg, buf, false); }
Status encode(const BlockTableHeader& msg, std::vector<std::byte>& buf) { return encode_into(msg, buf, false); }
Status encode(const Dtype& msg, std::vector<std::byte>& buf) { return encode_into(msg, buf, false); }

// With `archive_type` 2 and `lib_version_semver` 393216 the body is 08 02 10 80 80 18, so the
// prefix is 06 and seven bytes are appended.
Status encode_length_delimited(const FileMetadata& msg, std::vector<std::byte>& buf) {
  return encode_into(msg, buf, true);
}
Status encode_length_delimited(const ArrayHeader& msg, std::vector<std::byte>& buf) {
  return encode_into(msg, buf, true);
}
Status encode_length_delimited(const BlockTableHeader& msg, std::vector<std::byte>& buf) {
  return encode_into(msg, buf, true);
}

template <class M>
Result<M> decode(std::span<const std::byte> bytes) {
  // Starts from the defaults, which is what a field missing from the bytes keeps. A message left
  // half merged by a failure is not returned.
  M msg{};
  KOL_TRY(wire::decode_body(bytes, [&msg](Reader& r, std::uint32_t field, WireType wt, int limit) {
    return merge_field(r, msg, field, wt, limit);
  }));
  return msg;
}

// The body of `decode` is visible only here, and the header declares these instantiations extern.
// Another root message needs a line in both places, or its callers will not link.
template Result<FileMetadata> decode<FileMetadata>(std::span<const std::byte>);
template Result<ArrayHeader> decode<ArrayHeader>(std::span<const std::byte>);
template Result<BlockTableHeader> decode<BlockTableHeader>(std::span<const std::byte>);
template Result<Dtype> decode<Dtype>(std::span<const std::byte>);

}  // namespace kol::archive::v1
