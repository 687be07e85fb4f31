// kol_schema_dump: runs the archive schema's own encoder and decoder on requests read from stdin,
// one per line, so that an independent protobuf implementation can check the bytes both ways.
//
//   encode TYPE JSON            -> ok HEX       (the message body)
//   encode-delimited TYPE JSON  -> ok HEX       (length prefix and body; not for Dtype)
//   decode TYPE HEX             -> ok JSON  or  error MESSAGE (the decoder's exact text)
//
// TYPE is FileMetadata, ArrayHeader, BlockTableHeader or Dtype. A message is a JSON object keyed
// by field names: integers, lists of integers, strings, and objects for messages; a oneof member
// is its member name (`scalar`, `struct`, `zstd`, `byte_shuffle`, `bit_shuffle`, `blocks`) and an
// absent key is a default scalar or an absent message. Decoded messages are printed in the same
// form with every scalar and list written and only the present messages. An empty HEX is "-".
// A malformed request ends the run with status 2.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kol/archive/schema.h"

namespace {

namespace v1 = kol::archive::v1;

// Thrown for a request this tool cannot understand and caught in main, which stops the run.
// Failures reported by the schema's encoder or decoder are not thrown; they become an "error"
// reply and the run goes on.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- A JSON subset: objects, arrays, strings and integers ----

struct Json {
  // The kind tells which of the other members carry the value; the rest keep their defaults.
  enum class Kind { Int, Str, Arr, Obj } kind = Kind::Int;
  // Integers are held as a sign and a 64-bit magnitude, so both the largest uint64 and negative
  // int32 values fit without loss. Range checks wait until the target field's type is known.
  bool neg = false;
  std::uint64_t mag = 0;
  std::string str;
  std::vector<Json> arr;
  std::vector<std::pair<std::string, Json>> obj;

  // Returns the first entry with this key, so {"a":1,"a":2} yields 1. Null means the key is
  // absent, which the as_ helpers turn into a default. The pointer refers into this object and
  // must not outlive it.
  const Json* get(std::string_view key) const {
    for (const auto& [k, v] : obj)
      if (k == key) return &v;
    return nullptr;
  }
};

// A recursive-descent parser in which p_ is the index of the next unread character. It keeps a
// view, not a copy, so the text must outlive the parser. Errors are thrown as BadRequest, which
// means callers need no failure checks.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Json parse_all() {
    Json v = value();
    skip();
    // Blanks after the value are fine, but a second value or stray text is refused rather than
    // ignored.
    if (p_ != s_.size()) throw BadRequest("trailing characters after the JSON value");
    return v;
  }

 private:
  void skip() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  // Skips blanks and returns the next character without consuming it. Running out of input throws,
  // so a caller can use the result without a bounds check of its own.
  char peek() {
    skip();
    if (p_ >= s_.size()) throw BadRequest("unexpected end of JSON");
    return s_[p_];
  }
  void expect(char c) {
    if (peek() != c) throw BadRequest(fmt::format("expected '{}' at {}", c, p_));
    ++p_;
  }

  // The first character decides the kind, and on return p_ stands just past the value. Nested
  // values come from calling this method again.
  Json value() {
    const char c = peek();
    Json v;
    if (c == '{') {
      v.kind = Json::Kind::Obj;
      ++p_;
      // The empty object is handled apart because the loop below demands a key. For the same
      // reason a comma before the closing brace is an error.
      if (peek() == '}') {
        ++p_;
        return v;
      }
      for (;;) {
        std::string key = string();
        expect(':');
        // The move is only a cast, so the key is taken when the pair is built, after value() has
        // returned.
        v.obj.emplace_back(std::move(key), value());
        if (peek() == ',') {
          ++p_;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = Json::Kind::Arr;
      ++p_;
      // As with objects, the empty list needs its own exit, and [1,] fails because a value must
      // follow the comma.
      if (peek() == ']') {
        ++p_;
        return v;
      }
      for (;;) {
        v.arr.push_back(value());
        if (peek() == ',') {
          ++p_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Json::Kind::Str;
      v.str = string();
      return v;
    }
    if (c == '-') {
      v.neg = true;
      ++p_;
    }
    const std::size_t start = p_;
    // Reading stops at the first non-digit. Given 1.5 it yields 1 and leaves ".5", which the
    // caller then rejects as unexpected text, so fractions and exponents are not accepted.
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(s_[p_] - '0');
      // Tests for overflow before it happens. With 1844674407370955161 read so far, a next digit
      // of 5 gives exactly UINT64_MAX and passes, while for 6 the limit drops to
      // 1844674407370955160 and the number is refused.
      if (v.mag > (UINT64_MAX - d) / 10) throw BadRequest("integer out of range");
      v.mag = v.mag * 10 + d;
      ++p_;
    }
    // No digit was read. This catches a lone minus sign as well as words such as true or null,
    // which this subset does not have.
    if (p_ == start) throw BadRequest(fmt::format("unexpected character at {}", p_));
    return v;
  }

  // Appends the code point as one to four UTF-8 bytes, the first byte marking the length. For
  // example 0xE9 takes the two-byte form: 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
  void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::uint32_t hex4() {
    // The subtraction cannot wrap because p_ never passes the end of the text.
    if (s_.size() - p_ < 4) throw BadRequest("short \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[p_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else throw BadRequest("bad \\u escape");
    }
    return v;
  }

  // Raw bytes pass unchanged (the decoder under test judges UTF-8); escapes become UTF-8.
  std::string string() {
    // Blanks before the opening quote are skipped by expect. From here on characters are read
    // directly from s_, so blanks inside the string are kept.
    expect('"');
    std::string out;
    for (;;) {
      if (p_ >= s_.size()) throw BadRequest("unterminated string");
      const char c = s_[p_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) throw BadRequest("unterminated escape");
      const char e = s_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            // The second escape must follow at once, as a high surrogate has no meaning alone.
            if (s_.size() - p_ < 2 || s_[p_] != '\\' || s_[p_ + 1] != 'u') throw BadRequest("lone surrogate");
            p_ += 2;
            const std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo >= 0xE000) throw BadRequest("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: throw BadRequest("bad escape");
      }
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

// ---- JSON to messages ----

void check_keys(const Json& j, std::initializer_list<std::string_view> keys) {
  // Unknown keys are refused so that a misspelt field cannot pass as an absent one and be encoded
  // as its default.
  if (j.kind != Json::Kind::Obj) throw BadRequest("message is not an object");
  for (const auto& [k, v] : j.obj) {
    bool known = false;
    for (const std::string_view key : keys) known = known || key == k;
    if (!known) throw BadRequest(fmt::format("unknown field '{}'", k));
  }
}

// A null pointer stands for an absent key and gives 0. A minus sign is refused whatever follows
// it, so even -0 is an error.
std::uint64_t as_u64(const Json* v) {
  if (v == nullptr) return 0;
  if (v->kind != Json::Kind::Int || v->neg) throw BadRequest("expected an unsigned integer");
  return v->mag;
}
std::uint32_t as_u32(const Json* v) {
  const std::uint64_t x = as_u64(v);
  if (x > UINT32_MAX) throw BadRequest("uint32 out of range");
  return static_cast<std::uint32_t>(x);
}
std::int32_t as_i32(const Json* v) {
  if (v == nullptr) return 0;
  if (v->kind != Json::Kind::Int) throw BadRequest("expected an integer");
  // The negative side reaches one further: -2147483648 has magnitude 0x80000000 and passes, while
  // +2147483648 is refused.
  if (v->neg ? v->mag > 0x80000000u : v->mag > 0x7FFFFFFFu) throw BadRequest("int32 out of range");
  // The negation is done in 64 bits because the magnitude 2147483648 does not fit in an int32.
  return v->neg ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v->mag)) : static_cast<std::int32_t>(v->mag);
}
template <class T, class F>
std::vector<T> as_list(const Json* v, F elem) {
  // The converter takes a pointer so that as_u32 and as_u64 serve both single fields and list
  // elements. An absent key gives an empty list.
  std::vector<T> out;
  if (v == nullptr) return out;
  if (v->kind != Json::Kind::Arr) throw BadRequest("expected a list");
  for (const Json& e : v->arr) out.push_back(elem(&e));
  return out;
}
// For messages without fields, where the presence of the object is the whole content; only {}
// passes.
void check_empty(const Json& j) { check_keys(j, {}); }

// Declared ahead because a dtype can hold struct fields and a field holds a dtype, so the two
// converters call each other.
v1::Dtype dtype_from(const Json& j);

v1::DtypeStructField field_from(const Json& j) {
  check_keys(j, {"name", "offset", "dtype"});
  v1::DtypeStructField f;
  if (const Json* n = j.get("name")) {
    if (n->kind != Json::Kind::Str) throw BadRequest("name is not a string");
    f.name = n->str;
  }
  f.offset = as_u32(j.get("offset"));
  // Without the key the member stays unset, which differs from "dtype":{}, a message that is
  // present with default content.
  if (const Json* d = j.get("dtype")) f.dtype = dtype_from(*d);
  return f;
}

v1::Dtype dtype_from(const Json& j) {
  check_keys(j, {"scalar", "struct", "shape", "itemsize", "alignment"});
  v1::Dtype d;
  // Without this check the struct would silently replace the scalar assigned before it.
  if (j.get("scalar") && j.get("struct")) throw BadRequest("two members of oneof kind");
  if (const Json* s = j.get("scalar")) {
    check_keys(*s, {"kind", "endianness"});
    // Both values are passed on as plain integers, so a request can also carry numbers outside the
    // known enumerators.
    d.kind = v1::DtypeScalar{as_i32(s->get("kind")), as_i32(s->get("endianness"))};
  }
  if (const Json* s = j.get("struct")) {
    check_keys(*s, {"fields"});
    v1::DtypeStruct st;
    if (const Json* fs = s->get("fields")) {
      if (fs->kind != Json::Kind::Arr) throw BadRequest("fields is not a list");
      for (const Json& f : fs->arr) st.fields.push_back(field_from(f));
    }
    // Assigned even when no fields were given, so "struct":{} selects the struct member with an
    // empty list.
    d.kind = std::move(st);
  }
  d.shape = as_list<std::uint32_t>(j.get("shape"), as_u32);
  d.itemsize = as_u32(j.get("itemsize"));
  d.alignment = as_u32(j.get("alignment"));
  return d;
}

v1::FileMetadata file_metadata_from(const Json& j) {
  check_keys(j, {"archive_type", "lib_version_semver"});
  return v1::FileMetadata{as_i32(j.get("archive_type")), as_u64(j.get("lib_version_semver"))};
}

v1::ArrayHeader array_header_from(const Json& j) {
  check_keys(j, {"shape", "block_shape"});
  return v1::ArrayHeader{as_list<std::uint64_t>(j.get("shape"), as_u64),
                         as_list<std::uint64_t>(j.get("block_shape"), as_u64)};
}

v1::BlockTableHeader block_table_header_from(const Json& j) {
  check_keys(j, {"dtype", "nitems", "block_size", "codec", "filters", "blocks"});
  v1::BlockTableHeader h;
  if (const Json* d = j.get("dtype")) h.dtype = dtype_from(*d);
  h.nitems = as_u64(j.get("nitems"));
  h.block_size = as_u64(j.get("block_size"));
  if (const Json* c = j.get("codec")) {
    check_keys(*c, {"zstd"});
    // Three states are kept apart: no codec key leaves the codec unset, "codec":{} gives a codec
    // without a kind, and {"zstd":{}} sets the kind too.
    h.codec = v1::Codec{};
    if (const Json* z = c->get("zstd")) {
      check_empty(*z);
      h.codec->kind = v1::Zstd{};
    }
  }
  if (const Json* fs = j.get("filters")) {
    if (fs->kind != Json::Kind::Arr) throw BadRequest("filters is not a list");
    for (const Json& f : fs->arr) {
      check_keys(f, {"byte_shuffle", "bit_shuffle"});
      v1::Filter filter;
      if (f.get("byte_shuffle") && f.get("bit_shuffle")) throw BadRequest("two members of oneof kind");
      if (const Json* m = f.get("byte_shuffle")) {
        check_empty(*m);
        filter.kind = v1::ByteShuffle{};
      }
      if (const Json* m = f.get("bit_shuffle")) {
        check_empty(*m);
        filter.kind = v1::BitShuffle{};
      }
      // An empty object still adds an entry, a filter with no kind, so the list keeps its length
      // and order.
      h.filters.push_back(filter);
    }
  }
  if (const Json* b = j.get("blocks")) {
    check_empty(*b);
    h.body_description = v1::Blocks{};
  }
  return h;
}

// ---- Messages to JSON ----

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

template <class T>
std::string list(const std::vector<T>& v) {
  return fmt::format("[{}]", fmt::join(v, ","));
}

std::string to_json(const v1::Dtype& d);

std::string to_json(const v1::DtypeStructField& f) {
  std::string s = fmt::format("{{\"name\":{},\"offset\":{}", quote(f.name), f.offset);
  if (f.dtype) s += ",\"dtype\":" + to_json(*f.dtype);
  return s + "}";
}

std::string to_json(const v1::Dtype& d) {
  // The optional kind is written with a trailing comma, which is valid because the shape follows
  // in either case.
  std::string s = "{";
  if (const auto* sc = std::get_if<v1::DtypeScalar>(&d.kind)) {
    s += fmt::format("\"scalar\":{{\"kind\":{},\"endianness\":{}}},", sc->kind, sc->endianness);
  } else if (const auto* st = std::get_if<v1::DtypeStruct>(&d.kind)) {
    std::vector<std::string> fields;
    for (const auto& f : st->fields) fields.push_back(to_json(f));
    s += fmt::format("\"struct\":{{\"fields\":[{}]}},", fmt::join(fields, ","));
  }
  return s + fmt::format("\"shape\":{},\"itemsize\":{},\"alignment\":{}}}", list(d.shape), d.itemsize, d.alignment);
}

std::string to_json(const v1::FileMetadata& m) {
  return fmt::format("{{\"archive_type\":{},\"lib_version_semver\":{}}}", m.archive_type, m.lib_version_semver);
}

std::string to_json(const v1::ArrayHeader& m) {
  return fmt::format("{{\"shape\":{},\"block_shape\":{}}}", list(m.shape), list(m.block_shape));
}

std::string to_json(const v1::BlockTableHeader& h) {
  // Optional parts ahead of the fixed fields carry a trailing comma. The blocks member comes after
  // them and so brings a leading one.
  std::string s = "{";
  if (h.dtype) s += "\"dtype\":" + to_json(*h.dtype) + ",";
  s += fmt::format("\"nitems\":{},\"block_size\":{},", h.nitems, h.block_size);
  if (h.codec) s += std::holds_alternative<v1::Zstd>(h.codec->kind) ? "\"codec\":{\"zstd\":{}}," : "\"codec\":{},";
  std::vector<std::string> filters;
  for (const auto& f : h.filters) {
    filters.push_back(std::holds_alternative<v1::ByteShuffle>(f.kind)  ? "{\"byte_shuffle\":{}}"
                      : std::holds_alternative<v1::BitShuffle>(f.kind) ? "{\"bit_shuffle\":{}}"
                                                                        : "{}");
  }
  s += fmt::format("\"filters\":[{}]", fmt::join(filters, ","));
  if (std::holds_alternative<v1::Blocks>(h.body_description)) s += ",\"blocks\":{}";
  return s + "}";
}

// ---- Requests ----

std::string hex(std::span<const std::byte> b) {
  if (b.empty()) return "-";
  std::string out;
  for (const std::byte x : b) out += fmt::format("{:02x}", static_cast<unsigned>(x));
  return out;
}

std::vector<std::byte> unhex(std::string_view s) {
  std::vector<std::byte> out;
  if (s == "-") return out;
  // The loop below reads digits in pairs, so an odd length would run past the end.
  if (s.size() % 2 != 0) throw BadRequest("odd number of hex digits");
  const auto digit = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw BadRequest("bad hex digit");
  };
  for (std::size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<std::byte>(digit(s[i]) * 16 + digit(s[i + 1])));
  return out;
}

template <class M>
std::string run_encode(const M& msg, bool delimited) {
  std::vector<std::byte> buf;
  kol::Status st;
  // The delimited encoder is not mentioned in this branch, so the template compiles for Dtype
  // without needing such an overload.
  if constexpr (std::is_same_v<M, v1::Dtype>) {
    if (delimited) throw BadRequest("encode-delimited does not take Dtype");
    st = v1::encode(msg, buf);
  } else {
    st = delimited ? v1::encode_length_delimited(msg, buf) : v1::encode(msg, buf);
  }
  // An encoder failure is a regular reply, not a BadRequest, so the requests after it are still
  // handled.
  if (!st) return fmt::format("error {}", st.error().message());
  return "ok " + hex(buf);
}

template <class M>
std::string run_decode(std::string_view arg) {
  const std::vector<std::byte> bytes = unhex(arg);
  auto r = v1::decode<M>(bytes);
  if (!r) return fmt::format("error {}", r.error().message());
  return "ok " + to_json(*r);
}

// Splits at the first two spaces only, so the argument keeps its own: encode Dtype {"shape": [2,
// 3]} passes the whole object on.
std::string handle(std::string_view line) {
  const std::size_t a = line.find(' ');
  // When the first space is missing b takes over npos, so the one test below covers both missing
  // separators.
  const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) throw BadRequest("expected: VERB TYPE ARGUMENT");
  const std::string_view verb = line.substr(0, a), type = line.substr(a + 1, b - a - 1), arg = line.substr(b + 1);
  if (verb == "decode") {
    if (type == "FileMetadata") return run_decode<v1::FileMetadata>(arg);
    if (type == "ArrayHeader") return run_decode<v1::ArrayHeader>(arg);
    if (type == "BlockTableHeader") return run_decode<v1::BlockTableHeader>(arg);
    if (type == "Dtype") return run_decode<v1::Dtype>(arg);
    throw BadRequest(fmt::format("unknown message type '{}'", type));
  }
  if (verb != "encode" && verb != "encode-delimited") throw BadRequest(fmt::format("unknown verb '{}'", verb));
  const bool delimited = verb == "encode-delimited";
  // The JSON is parsed before the type is looked at, so a request wrong in both ways reports the
  // JSON error.
  const Json j = Parser(arg).parse_all();
  if (type == "FileMetadata") return run_encode(file_metadata_from(j), delimited);
  if (type == "ArrayHeader") return run_encode(array_header_from(j), delimited);
  if (type == "BlockTableHeader") return run_encode(block_table_header_from(j), delimited);
  if (type == "Dtype") return run_encode(dtype_from(j), delimited);
  throw BadRequest(fmt::format("unknown message type '{}'", type));
}

}  // namespace

int main() {
  std::string line;
  std::size_t n = 0;
  while (std::getline(std::cin, line)) {
    ++n;
    // A blank line gets no reply but is counted, so the number in an error message matches the
    // input line.
    if (line.empty()) continue;
    try {
      const std::string out = handle(line);
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fputc('\n', stdout);
    } catch (const BadRequest& e) {
      // Replies to earlier requests have already been written to stdout; the rest of the input is
      // not read.
      fmt::print(stderr, "kol_schema_dump: line {}: {}\n", n, e.what());
      return 2;
    }
  }
  // Replies may still sit in the stdio buffer, so a failed write can first show up here.
  if (std::fflush(stdout) != 0) {
    std::fputs("kol_schema_dump: cannot write stdout\n", stderr);
    return 1;
  }
  return 0;
}
