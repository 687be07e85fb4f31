/*
 * Range-checks encoder settings before storing them in 8-bit members; whether zstd accepts the
 * level shows only in `Encoder::make`.
 */
#include "kol/codec/encoder_params.h"

#include <fmt/format.h>

namespace kol::codec {

Status EncoderParams::set_level(std::int32_t level) {
  if (level < -128 || level > 127) [[unlikely]] {
    return make_error(ErrorKind::InvalidArgument, fmt::format("compression level {} is out of the supported range", level));
  }
  level_ = static_cast<std::int8_t>(level);
  return {};
}

Status EncoderParams::set_filters(std::span<const Filter> filters) {
  if (filters.size() > kMaxFilters) [[unlikely]] {
    return make_error(ErrorKind::InvalidArgument, fmt::format("At most {} filters are supported", kMaxFilters));
  }
  // Slots past the new count keep their old values: going from three filters to one leaves slots 1
  // and 2 stale, so readers must stop at `count_`.
  std::copy(filters.begin(), filters.end(), filters_.begin());
  count_ = static_cast<std::uint8_t>(filters.size());
  return {};
}

}  // namespace kol::codec
