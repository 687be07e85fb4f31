/*
 * Builds the heap record behind each `Error` and renders kinds and messages as text; both `io`
 * overloads end in the one constructor, which takes its message already formatted.
 */
#include "kol/error.h"

#include "kol/util/escape.h"

namespace kol {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidIndex: return "InvalidIndex";
    case ErrorKind::InvalidBufferSize: return "InvalidBufferSize";
    case ErrorKind::TooManyDimensions: return "TooManyDimensions";
    case ErrorKind::InvalidShapeOperation: return "InvalidShapeOperation";
    case ErrorKind::UnsupportedDtype: return "UnsupportedDtype";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::Io: return "Io";
    case ErrorKind::InvalidArchive: return "InvalidArchive";
    case ErrorKind::CodecError: return "CodecError";
    case ErrorKind::TooDeep: return "TooDeep";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new kind lacks its case.
  return "Unknown";
}

Error::Error(ErrorKind kind, std::string message) : rec_(new Record{std::move(message), kind}) {}

Error Error::io(std::string_view error_text) { return Error(ErrorKind::Io, fmt::format("IO error: {}", error_text)); }

Error Error::io(const std::error_code& ec) { return io(ec.message()); }

std::string Error::debug() const {
  // Doubled braces are fmt's escape for a literal one, so kind Io opens as `Error { kind: Io,
  // message: `.
  std::string out = fmt::format("Error {{ kind: {}, message: ", kind());
  append_quoted(out, message());
  out += " }";
  return out;
}

}  // namespace kol
