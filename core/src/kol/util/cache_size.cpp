/*
 * Works out the CPU's cache sizes from a directory of small text files. `detect` starts from the
 * defaults, lets `linux::fill` overwrite what the entries report, then raises the outer levels
 * where needed; `cache_sizes` keeps one result for the process. Each file goes through
 * `read_trimmed` and then a strict number parser, and a failure at any step yields no value, so
 * the field keeps what it had.
 */
#include "kol/util/cache_size.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace kol {

namespace {

// Decodes one UTF-8 code point at s[i], advancing i; none for an invalid sequence.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t cp;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // Callers pass `i < s.size()`, so the subtraction cannot wrap; a sequence cut off by the end of
  // the text is invalid.
  if (n > s.size() - i) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. The bytes c0
  // 80 decode to 0, below 0x80, and are rejected as overlong; surrogates and values past 0x10ffff
  // are too.
  constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  i += n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Trims Unicode white space from a valid UTF-8 text.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    const std::size_t at = i;
    std::optional<char32_t> decoded = decode_utf8(s, i);
    if (!decoded) ++i;  // an invalid byte is not white space
    const char32_t c = decoded.value_or(0xfffd);
    if (!is_unicode_space(c)) {
      if (!seen) begin = at, seen = true;
      // `end` moves past each non-space character, so inner spaces stay and only the trailing run
      // is cut.
      end = i;
    }
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!decode_utf8(s, i)) return false;
  }
  return true;
}

// Optional '+', then one or more ASCII digits and nothing else, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at every digit, so `v` is at most `max` before the next multiplication; with the
    // limits used here that cannot overflow 64 bits.
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace

namespace linux {

std::optional<std::string> read_trimmed(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte more than allowed, so that a file over the limit shows as `len > max_bytes` instead
  // of being silently cut.
  std::string text(max_bytes + 1, '\0');
  std::size_t len = 0;
  bool ok = true;
  while (len < text.size()) {
    const ssize_t n = ::read(fd, text.data() + len, text.size() - len);
    // A signal may interrupt the read before any data arrives; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok || len > max_bytes) return std::nullopt;
  text.resize(len);
  if (!valid_utf8(text)) return std::nullopt;
  return std::string(trim(text));
}

std::optional<std::uint32_t> parse_size(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t multiplier;
  switch (text.back()) {
    case 'K': case 'k': multiplier = 1024; break;
    case 'M': case 'm': multiplier = 1048576; break;
    case 'G': case 'g': multiplier = 1073741824; break;
    default:
      if (text.back() < '0' || text.back() > '9') return std::nullopt;
      multiplier = 1;
  }
  // "48K" leaves "48" and gives 49152; a lone "K" leaves nothing and is refused below.
  if (multiplier != 1) text.remove_suffix(1);
  const auto number = parse_unsigned(text, UINT32_MAX);
  if (!number) return std::nullopt;
  const std::uint64_t size = *number * multiplier;  // < 2^32 * 2^30: no overflow
  // "3G" is 3221225472 and fits; "4G" is 2^32, one too many.
  if (size > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(size);
}

void fill(CacheSizes& sizes, const std::filesystem::path& cache_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(cache_dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || name.compare(0, 5, "index") != 0 || !valid_utf8(name)) continue;
    const auto size_text = read_trimmed(it->path() / "size");
    if (!size_text) continue;
    const auto size = parse_size(*size_text);
    if (!size) continue;
    const auto level_text = read_trimmed(it->path() / "level");
    if (!level_text) continue;
    const auto level = parse_unsigned(trim(*level_text), 255);
    if (!level) continue;
    // A missing type rules out only level 1, the one level that checks it.
    const std::string type = read_trimmed(it->path() / "type").value_or("");
    switch (*level) {
      case 1:
        // Level 1 may also list an instruction cache, which must not set the data size.
        if (type == "Data" || type == "Unified") sizes.l1 = *size;
        break;
      case 2: sizes.l2 = *size; break;
      case 3: sizes.l3 = *size; break;
      default: break;
    }
  }
}

}  // namespace linux

CacheSizes detect(const std::filesystem::path& cache_dir) {
  CacheSizes sizes;
  linux::fill(sizes, cache_dir);
  // Inner level first, so that a raised `l2` carries on to `l3`. With `l2` read as 2 MiB and no
  // level 3 entry, the 1 MiB default of `l3` becomes 2 MiB.
  if (sizes.l1 > sizes.l2) sizes.l2 = sizes.l1;
  if (sizes.l2 > sizes.l3) sizes.l3 = sizes.l2;
  return sizes;
}

const CacheSizes& cache_sizes() {
  static const CacheSizes sizes = detect();
  return sizes;
}

}  // namespace kol
