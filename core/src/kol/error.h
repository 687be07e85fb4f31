// The one failure type of the system: `Error`, a one-pointer handle to an immutable record of
// message and kind, and `Result<T>`, a std::expected<T, Error> that may not be dropped. Checks are
// split in two: the test is written inline at the call site; the failure constructors (declared
// beside the types they check: dimension.h, dtype.h, ...) are cold, out of line, and are the only
// code that formats a message.
//
// Display of an `Error` is its message alone; `{:?}` gives Error { kind: K, message: "M" }.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kol/util/expected.h"

namespace kol {

enum class ErrorKind : std::uint8_t {
  InvalidIndex,
  InvalidBufferSize,
  TooManyDimensions,
  InvalidShapeOperation,
  UnsupportedDtype,
  InvalidArgument,
  Io,
  InvalidArchive,
  CodecError,
  // A walk over a chain of nodes ran out of the thread's stack (stack_guard.h).
  TooDeep,
};

std::string_view error_kind_name(ErrorKind kind);

class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message);
  // Kind Io, message "IO error: {}" with the error's own text.
  [[gnu::cold]] static Error io(std::string_view error_text);
  [[gnu::cold]] static Error io(const std::error_code& ec);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  // Errors are immutable and usually moved; a copy makes a new record.
  Error(const Error& other) : Error(other.kind(), std::string(other.message())) {}
  Error& operator=(const Error& other) {
    if (this != &other) *this = Error(other);
    return *this;
  }

  ErrorKind kind() const { return rec_->kind; }
  std::string_view message() const { return rec_->message; }
  std::string debug() const;

 private:
  struct Record {
    std::string message;
    ErrorKind kind;
  };
  std::unique_ptr<Record> rec_;
};
static_assert(sizeof(Error) == sizeof(void*));

template <class T>
using Result = Expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

}  // namespace kol

#define KOL_CONCAT_INNER(a, b) a##b
#define KOL_CONCAT(a, b) KOL_CONCAT_INNER(a, b)

// Evaluates a Result/Status expression and returns its Error from the enclosing function on failure.
#define KOL_TRY(expr)                                                          \
  do {                                                                         \
    auto&& kol_try_result_ = (expr);                                           \
    if (!kol_try_result_) [[unlikely]]                                         \
      return std::unexpected(std::move(kol_try_result_).error());              \
  } while (0)

// `KOL_ASSIGN_OR_RETURN(auto x, f());` declares or assigns lhs from the value, or returns the Error.
#define KOL_ASSIGN_OR_RETURN(lhs, expr) KOL_ASSIGN_OR_RETURN_IMPL(KOL_CONCAT(kol_result_, __LINE__), lhs, expr)
#define KOL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                              \
  auto tmp = (expr);                                                           \
  if (!tmp) [[unlikely]] return std::unexpected(std::move(tmp).error());       \
  lhs = std::move(*tmp)

template <>
struct fmt::formatter<kol::ErrorKind> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(kol::ErrorKind k, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", kol::error_kind_name(k));
  }
};

// "{}" prints the message, "{:?}" the debug form.
template <>
struct fmt::formatter<kol::Error> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
  auto format(const kol::Error& e, fmt::format_context& ctx) const {
    return debug ? fmt::format_to(ctx.out(), "{}", e.debug()) : fmt::format_to(ctx.out(), "{}", e.message());
  }
};
