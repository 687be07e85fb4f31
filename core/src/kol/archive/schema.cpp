#include "kol/archive/schema.h"

#include <fmt/format.h>

#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "kol/util/assert.h"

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

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return {};
}

// ---------------------------------------------------------------- encoding

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// An enum is an int32 sign-extended to 64 bits: a negative value takes ten bytes.
std::uint64_t enum_bits(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

constexpr std::uint64_t key_of(std::uint32_t field, WireType wt) {
  return (std::uint64_t{field} << 3) | static_cast<std::uint64_t>(wt);
}

std::size_t varint_field_size(std::uint32_t field, std::uint64_t v) {
  return v == 0 ? 0 : varint_size(key_of(field, WireType::Varint)) + varint_size(v);
}

std::size_t delimited_field_size(std::uint32_t field, std::size_t len) {
  return varint_size(key_of(field, WireType::LengthDelimited)) + varint_size(len) + len;
}

template <class T>
std::size_t packed_body_size(const std::vector<T>& values) {
  std::size_t n = 0;
  for (T v : values) n += varint_size(v);
  return n;
}

template <class T>
std::size_t packed_field_size(std::uint32_t field, const std::vector<T>& values) {
  return values.empty() ? 0 : delimited_field_size(field, packed_body_size(values));
}

// Writes into storage sized beforehand; the size functions below and the writers agree byte for
// byte, which `encode_into` asserts.
class Writer {
 public:
  explicit Writer(std::byte* p) : p_(p) {}
  std::byte* pos() const { return p_; }

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<std::byte>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<std::byte>(v);
  }
  void key(std::uint32_t field, WireType wt) { varint(key_of(field, wt)); }
  void varint_field(std::uint32_t field, std::uint64_t v) {
    if (v == 0) return;
    key(field, WireType::Varint);
    varint(v);
  }
  void delimited_header(std::uint32_t field, std::size_t len) {
    key(field, WireType::LengthDelimited);
    varint(len);
  }
  template <class T>
  void packed_field(std::uint32_t field, const std::vector<T>& values) {
    if (values.empty()) return;
    delimited_header(field, packed_body_size(values));
    for (T v : values) varint(v);
  }
  void bytes(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

 private:
  std::byte* p_;
};

std::size_t body_size(const Dtype& m);

std::size_t body_size(const DtypeScalar& m) {
  return varint_field_size(1, enum_bits(m.kind)) + varint_field_size(2, enum_bits(m.endianness));
}

std::size_t body_size(const DtypeStructField& m) {
  std::size_t n = m.name.empty() ? 0 : delimited_field_size(1, m.name.size());
  n += varint_field_size(2, m.offset);
  if (m.dtype) n += delimited_field_size(3, body_size(*m.dtype));
  return n;
}

std::size_t body_size(const DtypeStruct& m) {
  std::size_t n = 0;
  for (const auto& f : m.fields) n += delimited_field_size(1, body_size(f));
  return n;
}

std::size_t body_size(const Dtype& m) {
  std::size_t n = 0;
  if (const auto* s = std::get_if<DtypeScalar>(&m.kind)) n += delimited_field_size(1, body_size(*s));
  if (const auto* s = std::get_if<DtypeStruct>(&m.kind)) n += delimited_field_size(2, body_size(*s));
  n += packed_field_size(3, m.shape);
  n += varint_field_size(4, m.itemsize);
  n += varint_field_size(5, m.alignment);
  return n;
}

std::size_t body_size(const FileMetadata& m) {
  return varint_field_size(1, enum_bits(m.archive_type)) + varint_field_size(2, m.lib_version_semver);
}

std::size_t body_size(const ArrayHeader& m) {
  return packed_field_size(1, m.shape) + packed_field_size(2, m.block_shape);
}

std::size_t body_size(const Codec& m) {
  return std::holds_alternative<Zstd>(m.kind) ? delimited_field_size(1, 0) : 0;
}

std::size_t body_size(const Filter& m) {
  if (std::holds_alternative<ByteShuffle>(m.kind)) return delimited_field_size(1, 0);
  if (std::holds_alternative<BitShuffle>(m.kind)) return delimited_field_size(2, 0);
  return 0;
}

std::size_t body_size(const BlockTableHeader& m) {
  std::size_t n = 0;
  if (m.dtype) n += delimited_field_size(1, body_size(*m.dtype));
  n += varint_field_size(2, m.nitems);
  n += varint_field_size(3, m.block_size);
  if (m.codec) n += delimited_field_size(4, body_size(*m.codec));
  for (const auto& f : m.filters) n += delimited_field_size(5, body_size(f));
  if (std::holds_alternative<Blocks>(m.body_description)) n += delimited_field_size(7, 0);
  return n;
}

void write_body(Writer& w, const Dtype& m);

void write_body(Writer& w, const DtypeScalar& m) {
  w.varint_field(1, enum_bits(m.kind));
  w.varint_field(2, enum_bits(m.endianness));
}

void write_body(Writer& w, const DtypeStructField& m) {
  if (!m.name.empty()) {
    w.delimited_header(1, m.name.size());
    w.bytes(m.name);
  }
  w.varint_field(2, m.offset);
  if (m.dtype) {
    w.delimited_header(3, body_size(*m.dtype));
    write_body(w, *m.dtype);
  }
}

void write_body(Writer& w, const DtypeStruct& m) {
  for (const auto& f : m.fields) {
    w.delimited_header(1, body_size(f));
    write_body(w, f);
  }
}

void write_body(Writer& w, const Dtype& m) {
  if (const auto* s = std::get_if<DtypeScalar>(&m.kind)) {
    w.delimited_header(1, body_size(*s));
    write_body(w, *s);
  }
  if (const auto* s = std::get_if<DtypeStruct>(&m.kind)) {
    w.delimited_header(2, body_size(*s));
    write_body(w, *s);
  }
  w.packed_field(3, m.shape);
  w.varint_field(4, m.itemsize);
  w.varint_field(5, m.alignment);
}

void write_body(Writer& w, const FileMetadata& m) {
  w.varint_field(1, enum_bits(m.archive_type));
  w.varint_field(2, m.lib_version_semver);
}

void write_body(Writer& w, const ArrayHeader& m) {
  w.packed_field(1, m.shape);
  w.packed_field(2, m.block_shape);
}

void write_body(Writer& w, const Codec& m) {
  if (std::holds_alternative<Zstd>(m.kind)) w.delimited_header(1, 0);
}

void write_body(Writer& w, const Filter& m) {
  if (std::holds_alternative<ByteShuffle>(m.kind)) w.delimited_header(1, 0);
  if (std::holds_alternative<BitShuffle>(m.kind)) w.delimited_header(2, 0);
}

void write_body(Writer& w, const BlockTableHeader& m) {
  if (m.dtype) {
    w.delimited_header(1, body_size(*m.dtype));
    write_body(w, *m.dtype);
  }
  w.varint_field(2, m.nitems);
  w.varint_field(3, m.block_size);
  if (m.codec) {
    w.delimited_header(4, body_size(*m.codec));
    write_body(w, *m.codec);
  }
  for (const auto& f : m.filters) {
    w.delimited_header(5, body_size(f));
    write_body(w, f);
  }
  if (std::holds_alternative<Blocks>(m.body_description)) w.delimited_header(7, 0);
}

[[gnu::cold, gnu::noinline]] Error encode_capacity_fail(std::size_t required, std::size_t remaining) {
  return Error::io(fmt::format(
      "failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})", required,
      remaining));
}

template <class M>
Status encode_into(const M& msg, std::vector<std::byte>& buf, bool prefixed) {
  const std::size_t body = body_size(msg);
  const std::size_t remaining = buf.max_size() - buf.size();
  // The prefix is at most ten bytes; compare without forming a sum that could wrap.
  const std::size_t prefix = prefixed ? varint_size(body) : 0;
  if (body > remaining || prefix > remaining - body) [[unlikely]] {
    return std::unexpected(encode_capacity_fail(body > remaining ? body : body + prefix, remaining));
  }
  const std::size_t start = buf.size();
  buf.resize(start + prefix + body);
  Writer w(buf.data() + start);
  if (prefixed) w.varint(body);
  write_body(w, msg);
  KOL_ASSERT(w.pos() == buf.data() + buf.size(), "protobuf encoder wrote a body of the wrong size");
  return {};
}

// ---------------------------------------------------------------- decoding

// Nesting levels a decode may still enter below the message being decoded.
constexpr int kRecursionLimit = 100;

// A cursor over the whole input. Every length is compared with the bytes left in the whole input
// (not the enclosing message); a nested message that reads past its own end is caught afterwards
// ("delimited length exceeded"). Functions return false after recording the failure; enclosing
// fields then add their names on the way out, innermost first.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes)
      : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())), size_(bytes.size()) {}

  bool done() const { return pos_ == size_; }

  bool varint(std::uint64_t& out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == size_) return fail("invalid varint");
      const std::uint8_t b = data_[pos_++];
      v |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (b < 0x80) {
        // The tenth byte holds bit 63 alone; anything more does not fit 64 bits.
        if (i == 9 && b > 1) return fail("invalid varint");
        out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& field, WireType& wt) {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > 0xffffffffu) return fail(fmt::format("invalid key value: {}", k));
    const auto w = static_cast<unsigned>(k & 7);
    if (w > 5) return fail(fmt::format("invalid wire type value: {}", w));
    wt = static_cast<WireType>(w);
    field = static_cast<std::uint32_t>(k >> 3);
    if (field == 0) return fail("invalid tag value: 0");
    return true;
  }

  // A length prefix, checked against the bytes left before anything is sized from it.
  bool length(std::size_t& len) {
    std::uint64_t v = 0;
    if (!varint(v)) return false;
    if (v > size_ - pos_) return fail("buffer underflow");
    len = static_cast<std::size_t>(v);
    return true;
  }

  bool expect(WireType actual, WireType expected) {
    if (actual == expected) return true;
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
  }

  bool u64(WireType wt, std::uint64_t& out) { return expect(wt, WireType::Varint) && varint(out); }
  bool u32(WireType wt, std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!u64(wt, v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  bool i32(WireType wt, std::int32_t& out) {
    std::uint32_t v = 0;
    if (!u32(wt, v)) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }

  // A repeated integer field: packed (one record of varints) or one unpacked value.
  template <class T>
  bool repeated(WireType wt, std::vector<T>& out) {
    if (wt == WireType::LengthDelimited) {
      std::size_t len = 0;
      if (!length(len)) return false;
      const std::size_t end = pos_ + len;
      while (pos_ < end) {
        std::uint64_t v = 0;
        if (!varint(v)) return false;
        out.push_back(static_cast<T>(v));
      }
      if (pos_ != end) return fail("delimited length exceeded");
      return true;
    }
    std::uint64_t v = 0;
    if (!u64(wt, v)) return false;
    out.push_back(static_cast<T>(v));
    return true;
  }

  bool string(WireType wt, std::string& out) {
    std::size_t len = 0;
    if (!expect(wt, WireType::LengthDelimited) || !length(len)) return false;
    const auto* p = data_ + pos_;
    if (!valid_utf8(p, len)) return fail("invalid string value: data is not UTF-8 encoded");
    out.assign(reinterpret_cast<const char*>(p), len);
    pos_ += len;
    return true;
  }

  // A nested message: `merge_field(reader, field, wire type, limit)` is called for each field of
  // its body, with the nesting levels left below it.
  template <class F>
  bool message(WireType wt, int limit, F&& merge_field) {
    if (!expect(wt, WireType::LengthDelimited)) return false;
    if (limit == 0) return fail("recursion limit reached");
    std::size_t len = 0;
    if (!length(len)) return false;
    const std::size_t end = pos_ + len;
    while (pos_ < end) {
      std::uint32_t field = 0;
      WireType fwt{};
      if (!key(field, fwt) || !merge_field(*this, field, fwt, limit - 1)) return false;
    }
    if (pos_ != end) return fail("delimited length exceeded");
    return true;
  }

  bool skip(std::uint32_t field, WireType wt, int limit) {
    if (limit == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wt) {
      case WireType::Varint: {
        std::uint64_t v = 0;
        if (!varint(v)) return false;
        break;
      }
      case WireType::SixtyFourBit: len = 8; break;
      case WireType::ThirtyTwoBit: len = 4; break;
      case WireType::LengthDelimited:
        if (!varint(len)) return false;
        break;
      case WireType::StartGroup:
        for (;;) {
          std::uint32_t inner = 0;
          WireType iwt{};
          if (!key(inner, iwt)) return false;
          if (iwt == WireType::EndGroup) {
            if (inner != field) return fail("unexpected end group tag");
            break;
          }
          if (!skip(inner, iwt, limit - 1)) return false;
        }
        break;
      case WireType::EndGroup: return fail("unexpected end group tag");
    }
    if (len > size_ - pos_) return fail("buffer underflow");
    pos_ += static_cast<std::size_t>(len);
    return true;
  }

  [[gnu::cold]] bool fail(std::string description) {
    description_ = std::move(description);
    return false;
  }
  // Returns false so a failed field can be reported as `return r.context(...)`.
  [[gnu::cold]] bool context(std::string_view message, std::string_view field) {
    path_.emplace_back(message, field);
    return false;
  }

  [[gnu::cold]] Error error() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& [m, f] : path_) fmt::format_to(std::back_inserter(text), "{}.{}: ", m, f);
    text += description_;
    return Error::io(text);
  }

 private:
  static bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      const std::uint8_t b = p[i];
      if (b < 0x80) {
        ++i;
        continue;
      }
      std::size_t extra = 0;
      std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
      if (b >= 0xc2 && b <= 0xdf) {
        extra = 1;
      } else if (b >= 0xe0 && b <= 0xef) {
        extra = 2;
        if (b == 0xe0) lo = 0xa0;  // overlong
        if (b == 0xed) hi = 0x9f;  // surrogates
      } else if (b >= 0xf0 && b <= 0xf4) {
        extra = 3;
        if (b == 0xf0) lo = 0x90;  // overlong
        if (b == 0xf4) hi = 0x8f;  // beyond U+10FFFF
      } else {
        return false;
      }
      if (extra > n - i - 1) return false;
      if (p[i + 1] < lo || p[i + 1] > hi) return false;
      for (std::size_t k = 2; k <= extra; ++k) {
        if ((p[i + k] & 0xc0) != 0x80) return false;
      }
      i += extra + 1;
    }
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;
};

// merge_field(reader, message, field number, wire type, levels left): one overload per message.
template <class M>
bool merge_message(Reader& r, M& msg, WireType wt, int limit);

// A oneof member: merges into the member already held, or replaces another member.
template <class Member, class Variant>
bool merge_oneof(Reader& r, Variant& var, WireType wt, int limit) {
  if (auto* held = std::get_if<Member>(&var)) return merge_message(r, *held, wt, limit);
  Member value{};
  if (!merge_message(r, value, wt, limit)) return false;
  var = std::move(value);
  return true;
}

template <class M>
bool merge_optional(Reader& r, std::optional<M>& opt, WireType wt, int limit) {
  if (!opt) opt.emplace();
  return merge_message(r, *opt, wt, limit);
}

template <class M>
bool merge_repeated(Reader& r, std::vector<M>& out, WireType wt, int limit) {
  M value{};
  if (!merge_message(r, value, wt, limit)) return false;
  out.push_back(std::move(value));
  return true;
}

template <class Empty>
  requires std::is_empty_v<Empty>
bool merge_field(Reader& r, Empty&, std::uint32_t field, WireType wt, int limit) {
  return r.skip(field, wt, limit);
}

bool merge_field(Reader& r, FileMetadata& m, std::uint32_t field, WireType wt, int limit) {
  switch (field) {
    case 1: return r.i32(wt, m.archive_type) || r.context("FileMetadata", "archive_type");
    case 2: return r.u64(wt, m.lib_version_semver) || r.context("FileMetadata", "lib_version_semver");
    default: return r.skip(field, wt, limit);
  }
}

bool merge_field(Reader& r, ArrayHeader& m, std::uint32_t field, WireType wt, int limit) {
  switch (field) {
    case 1: return r.repeated(wt, m.shape) || r.context("ArrayHeader", "shape");
    case 2: return r.repeated(wt, m.block_shape) || r.context("ArrayHeader", "block_shape");
    default: return r.skip(field, wt, limit);
  }
}

bool merge_field(Reader& r, DtypeScalar& m, std::uint32_t field, WireType wt, int limit) {
  switch (field) {
    case 1: return r.i32(wt, m.kind) || r.context("DtypeScalar", "kind");
    case 2: return r.i32(wt, m.endianness) || r.context("DtypeScalar", "endianness");
    default: return r.skip(field, wt, limit);
  }
}

bool merge_field(Reader& r, Dtype& m, std::uint32_t field, WireType wt, int limit);

bool merge_field(Reader& r, DtypeStructField& m, std::uint32_t field, WireType wt, int limit) {
  switch (field) {
    case 1: return r.string(wt, m.name) || r.context("Field", "name");
    case 2: return r.u32(wt, m.offset) || r.context("Field", "offset");
    case 3: return merge_optional(r, m.dtype, wt, limit) || r.context("Field", "dtype");
    default: return r.skip(field, wt, limit);
  }
}

bool merge_field(Reader& r, DtypeStruct& m, std::uint32_t field, WireType wt, int limit) {
  switch (field) {
    case 1: return merge_repeated(r, m.fields, wt, limit) || r.context("DtypeStruct", "fields");
    default: return r.skip(field, wt, limit);
  }
}

bool merge_field(Reader& r, Dtype& m, std::uint32_t field, WireType wt, int limit) {
  switch (field) {
    case 1: return merge_oneof<DtypeScalar>(r, m.kind, wt, limit) || r.context("Dtype", "kind");
    case 2: return merge_oneof<DtypeStruct>(r, m.kind, wt, limit) || r.context("Dtype", "kind");
    case 3: return r.repeated(wt, m.shape) || r.context("Dtype", "shape");
    case 4: return r.u32(wt, m.itemsize) || r.context("Dtype", "itemsize");
    case 5: return r.u32(wt, m.alignment) || r.context("Dtype", "alignment");
    default: return r.skip(field, wt, limit);
  }
}

bool merge_field(Reader& r, Codec& m, std::uint32_t field, WireType wt, int limit) {
  switch (field) {
    case 1: return merge_oneof<Zstd>(r, m.kind, wt, limit) || r.context("Codec", "kind");
    default: return r.skip(field, wt, limit);
  }
}

bool merge_field(Reader& r, Filter& m, std::uint32_t field, WireType wt, int limit) {
  switch (field) {
    case 1: return merge_oneof<ByteShuffle>(r, m.kind, wt, limit) || r.context("Filter", "kind");
    case 2: return merge_oneof<BitShuffle>(r, m.kind, wt, limit) || r.context("Filter", "kind");
    default: return r.skip(field, wt, limit);
  }
}

bool merge_field(Reader& r, BlockTableHeader& m, std::uint32_t field, WireType wt, int limit) {
  switch (field) {
    case 1: return merge_optional(r, m.dtype, wt, limit) || r.context("BlockTableHeader", "dtype");
    case 2: return r.u64(wt, m.nitems) || r.context("BlockTableHeader", "nitems");
    case 3: return r.u64(wt, m.block_size) || r.context("BlockTableHeader", "block_size");
    case 4: return merge_optional(r, m.codec, wt, limit) || r.context("BlockTableHeader", "codec");
    case 5: return merge_repeated(r, m.filters, wt, limit) || r.context("BlockTableHeader", "filters");
    case 7:
      return merge_oneof<Blocks>(r, m.body_description, wt, limit) || r.context("BlockTableHeader", "body_description");
    default: return r.skip(field, wt, limit);
  }
}

template <class M>
bool merge_message(Reader& r, M& msg, WireType wt, int limit) {
  return r.message(wt, limit, [&msg](Reader& rr, std::uint32_t field, WireType fwt, int inner) {
    return merge_field(rr, msg, field, fwt, inner);
  });
}

}  // namespace

Status encode(const FileMetadata& msg, std::vector<std::byte>& buf) { return encode_into(msg, buf, false); }
Status encode(const ArrayHeader& msg, std::vector<std::byte>& buf) { return encode_into(msg, buf, false); }
Status encode(const BlockTableHeader& msg, std::vector<std::byte>& buf) { return encode_into(msg, buf, false); }
Status encode(const Dtype& msg, std::vector<std::byte>& buf) { return encode_into(msg, buf, false); }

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
  Reader r(bytes);
  M msg{};
  while (!r.done()) {
    std::uint32_t field = 0;
    WireType wt{};
    if (!r.key(field, wt) || !merge_field(r, msg, field, wt, kRecursionLimit)) return std::unexpected(r.error());
  }
  return msg;
}

template Result<FileMetadata> decode<FileMetadata>(std::span<const std::byte>);
template Result<ArrayHeader> decode<ArrayHeader>(std::span<const std::byte>);
template Result<BlockTableHeader> decode<BlockTableHeader>(std::span<const std::byte>);
template Result<Dtype> decode<Dtype>(std::span<const std::byte>);

}  // namespace kol::archive::v1
