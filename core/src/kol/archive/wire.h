// The protobuf wire layer under the archive messages: varints, keys and wire types, the sizes of
// encoded fields, a writer into storage sized beforehand and a bounds-checked reader over
// untrusted bytes. It knows no message; schema.cpp lists the messages' fields over it.
//
// Writer: the size functions and the writer agree byte for byte; a zero varint, an empty packed
// list and an empty string are left out by both. Reader: every length is compared with the bytes
// left in the whole input before anything is sized from it (a nested message that reads past its
// own end is caught afterwards, "delimited length exceeded"). Its functions return false after
// recording the failure; enclosing fields then add their names on the way out, innermost first,
// and `error()` gives "IO error: failed to decode Protobuf message: " with the path and the
// description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kol/error.h"

namespace kol::archive::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// Nesting levels a decode may still enter below the message being decoded.
inline constexpr int kRecursionLimit = 100;

constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The varint value of an integer field: an enum or int32 is sign-extended to 64 bits (a negative
// value takes ten bytes), an unsigned value is widened.
constexpr std::uint64_t varint_bits(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
constexpr std::uint64_t varint_bits(std::uint32_t v) { return v; }
constexpr std::uint64_t varint_bits(std::uint64_t v) { return v; }

constexpr std::uint64_t key_of(std::uint32_t field, WireType wt) {
  return (std::uint64_t{field} << 3) | static_cast<std::uint64_t>(wt);
}

constexpr std::size_t varint_field_size(std::uint32_t field, std::uint64_t v) {
  return v == 0 ? 0 : varint_size(key_of(field, WireType::Varint)) + varint_size(v);
}

constexpr std::size_t delimited_field_size(std::uint32_t field, std::size_t len) {
  return varint_size(key_of(field, WireType::LengthDelimited)) + varint_size(len) + len;
}

template <class T>
std::size_t packed_body_size(const std::vector<T>& values) {
  std::size_t n = 0;
  for (T v : values) n += varint_size(varint_bits(v));
  return n;
}

template <class T>
std::size_t packed_field_size(std::uint32_t field, const std::vector<T>& values) {
  return values.empty() ? 0 : delimited_field_size(field, packed_body_size(values));
}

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
    for (T v : values) varint(varint_bits(v));
  }
  void bytes(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

 private:
  std::byte* p_;
};

// Appends a message of `body` bytes, after the varint of its length when `prefixed`, written by
// `write(Writer&)`, which must write exactly `body` bytes (checked). Fails, without touching
// `buf`, only when `buf` cannot grow by that many bytes: "IO error: failed to encode Protobuf
// message; insufficient buffer capacity (required: {}, remaining: {})".
[[gnu::cold]] Error encode_capacity_fail(std::size_t required, std::size_t remaining);
void check_written(const Writer& w, const std::vector<std::byte>& buf);

template <class Write>
Status append_message(std::vector<std::byte>& buf, std::size_t body, bool prefixed, Write&& write) {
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
  write(w);
  check_written(w, buf);
  return {};
}

// A cursor over the whole input.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes)
      : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())), size_(bytes.size()) {}

  bool done() const { return pos_ == size_; }

  bool varint(std::uint64_t& out);
  bool key(std::uint32_t& field, WireType& wt);
  // A length prefix, checked against the bytes left before anything is sized from it.
  bool length(std::size_t& len);
  bool expect(WireType actual, WireType expected);

  // A varint field; a value wider than the field keeps its low bits.
  bool integer(WireType wt, std::uint64_t& out) { return expect(wt, WireType::Varint) && varint(out); }
  bool integer(WireType wt, std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!integer(wt, v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  bool integer(WireType wt, std::int32_t& out) {
    std::uint32_t v = 0;
    if (!integer(wt, v)) return false;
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
    if (!integer(wt, v)) return false;
    out.push_back(static_cast<T>(v));
    return true;
  }

  // A string field, whose bytes must be UTF-8.
  bool string(WireType wt, std::string& out);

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

  // Skips a field of any wire type (groups included, nested up to `limit`).
  bool skip(std::uint32_t field, WireType wt, int limit);

  [[gnu::cold]] bool fail(std::string description);
  // Returns false so a failed field can be reported as `return r.context(...)`.
  [[gnu::cold]] bool context(std::string_view message, std::string_view field);
  [[gnu::cold]] Error error() const;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;
};

// Decodes the fields of one whole message body: `merge_field(reader, field, wire type, limit)`
// for each, with `kRecursionLimit` levels below the message.
template <class F>
Status decode_body(std::span<const std::byte> bytes, F&& merge_field) {
  Reader r(bytes);
  while (!r.done()) {
    std::uint32_t field = 0;
    WireType wt{};
    if (!r.key(field, wt) || !merge_field(r, field, wt, kRecursionLimit)) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace kol::archive::wire
