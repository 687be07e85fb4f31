/*
 * Holds the protobuf wire-level pieces that need no templates: the primitive reads of `Reader`,
 * its error record, and helpers for the encoder. A read that fails stores its reason through
 * `fail` and returns false; callers stop there and add the enclosing fields with `context` on the
 * way out, and `error` joins it all. The reads here compare with `size_` before they move `pos_`,
 * which keeps `size_ - pos_` from wrapping.
 */
#include "kol/archive/wire.h"

#include <fmt/format.h>

#include <iterator>

#include "kol/util/assert.h"

namespace kol::archive::wire {

namespace {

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

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // Lead bytes start at 0xc2 because 0xc0 and 0xc1 could only encode values below 0x80, which
    // have a one-byte form.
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
    // Must come before the reads of `p[i + 1]` and beyond. `i < n` holds here, so the subtraction
    // cannot wrap.
    if (extra > n - i - 1) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

Error encode_capacity_fail(std::size_t required, std::size_t remaining) {
  return Error::io(fmt::format(
      "failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})", required,
      remaining));
}

// Catches a disagreement between the size computed beforehand and the bytes written: the writer
// must stand exactly at the buffer's end.
void check_written(const Writer& w, const std::vector<std::byte>& buf) {
  KOL_ASSERT(w.pos() == buf.data() + buf.size(), "protobuf encoder wrote a body of the wrong size");
}

// Seven bits per byte, lowest group first: AC 02 gives 0x2c + (2 << 7) = 300. `out` is set only on
// success, though `pos_` may have moved by then.
bool Reader::varint(std::uint64_t& out) {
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

bool Reader::key(std::uint32_t& field, WireType& wt) {
  std::uint64_t k = 0;
  if (!varint(k)) return false;
  if (k > 0xffffffffu) return fail(fmt::format("invalid key value: {}", k));
  // The low three bits are the wire type and the rest the field number: 0x3a gives type 2
  // (length-delimited) and field 7.
  const auto w = static_cast<unsigned>(k & 7);
  if (w > 5) return fail(fmt::format("invalid wire type value: {}", w));
  wt = static_cast<WireType>(w);
  field = static_cast<std::uint32_t>(k >> 3);
  if (field == 0) return fail("invalid tag value: 0");
  return true;
}

bool Reader::length(std::size_t& len) {
  std::uint64_t v = 0;
  if (!varint(v)) return false;
  // Compared as 64 bits before the cast, so a huge length cannot be narrowed into a small one that
  // passes.
  if (v > size_ - pos_) return fail("buffer underflow");
  len = static_cast<std::size_t>(v);
  return true;
}

bool Reader::expect(WireType actual, WireType expected) {
  if (actual == expected) return true;
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
}

bool Reader::string(WireType wt, std::string& out) {
  std::size_t len = 0;
  if (!expect(wt, WireType::LengthDelimited) || !length(len)) return false;
  const auto* p = data_ + pos_;
  // Checked before the assignment, so bad text leaves `out` as it was. A repeated string field
  // replaces the earlier value.
  if (!valid_utf8(p, len)) return fail("invalid string value: data is not UTF-8 encoded");
  out.assign(reinterpret_cast<const char*>(p), len);
  pos_ += len;
  return true;
}

bool Reader::skip(std::uint32_t field, WireType wt, int limit) {
  // Groups nest through the recursive call below, and this bounds the stack they can use.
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
          // A group ends only at an end tag with its own field number; inner groups have already
          // consumed theirs in the recursive call.
          if (inner != field) return fail("unexpected end group tag");
          break;
        }
        if (!skip(inner, iwt, limit - 1)) return false;
      }
      break;
    case WireType::EndGroup: return fail("unexpected end group tag");
  }
  // Serves the fixed and length-delimited types. For varints and groups `len` is still 0, as their
  // bytes are already consumed.
  if (len > size_ - pos_) return fail("buffer underflow");
  pos_ += static_cast<std::size_t>(len);
  return true;
}

bool Reader::fail(std::string description) {
  description_ = std::move(description);
  return false;
}

bool Reader::context(std::string_view message, std::string_view field) {
  path_.emplace_back(message, field);
  return false;
}

Error Reader::error() const {
  std::string text = "failed to decode Protobuf message: ";
  // Places were added while unwinding, so the innermost comes first: bad text in a struct field's
  // name gives "Field.name: DtypeStruct.fields: Dtype.kind: " and then the outer fields.
  for (const auto& [m, f] : path_) fmt::format_to(std::back_inserter(text), "{}.{}: ", m, f);
  text += description_;
  return Error::io(text);
}

}  // namespace kol::archive::wire
