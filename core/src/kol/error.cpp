#include "kol/error.h"

#include "kol/dimension.h"
#include "kol/dtype.h"
#include "kol/util/checked.h"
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
  }
  return "Unknown";
}

Error::Error(ErrorKind kind, std::string message) : rec_(new Record{std::move(message), kind}) {}

Error Error::io(std::string_view error_text) { return Error(ErrorKind::Io, fmt::format("IO error: {}", error_text)); }

Error Error::io(const std::error_code& ec) { return io(ec.message()); }

std::string Error::debug() const {
  std::string out = fmt::format("Error {{ kind: {}, message: ", kind());
  append_quoted(out, message());
  out += " }";
  return out;
}

Error check_dim_fail(std::size_t ndim) {
  return Error(ErrorKind::TooManyDimensions, fmt::format("Too many dimensions: {} (max={})", ndim, NDIM_MAX));
}

Error get_range_fail_ndim(std::size_t shape_ndim, std::size_t region_ndim) {
  return Error(ErrorKind::InvalidIndex,
               fmt::format("Index has different number of dimensions {} than shape {}", region_ndim, shape_ndim));
}

Error check_range_fail(std::size_t dim, IndexRange range, std::uint64_t extent) {
  return Error(ErrorKind::InvalidIndex,
               fmt::format("Index range {} out of bounds for shape dimension {} with size {}", range, dim, extent));
}

Error fail_check_dtype(const Dtype& found, const Dtype& expected) {
  return Error(ErrorKind::UnsupportedDtype, fmt::format("expected dtype {} but got {}", expected, found));
}

Error shape_overflow_fail(std::span<const std::uint64_t> extents, std::uint64_t itemsize) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("shape has overflowed u64 product with itemsize {}: {}", itemsize, list_string(extents)));
}

Error fail_check_dtype_size_nonzero(const Dtype& dtype) {
  return Error(ErrorKind::UnsupportedDtype, fmt::format("arrays of a zero-sized dtype are not supported: {}", dtype));
}

void assert_dim_fail(std::size_t ndim, std::size_t expected) {
  if (expected == 0) internal_failure(std::string(check_dim_fail(ndim).message()));
  internal_failure_fmt("ndim {} does not match expected {} for this dimension type", ndim, expected);
}

Result<std::uint64_t> check_shape_overflow(std::span<const std::uint64_t> extents, std::uint64_t itemsize) {
  auto product = checked_product(extents);
  if (product) product = checked_mul(*product, itemsize);
  if (!product) [[unlikely]] return std::unexpected(shape_overflow_fail(extents, itemsize));
  return *product;
}

}  // namespace kol
