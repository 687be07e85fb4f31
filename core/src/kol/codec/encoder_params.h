// Encoder settings of a block-compressed array: zstd compression level (signed 8-bit) and up to 4
// byte filters applied in list order before compression. The codec is always zstd. The default is
// level 3 with one filter, byte shuffle. Setters refuse out-of-range values and leave the settings
// unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kol/codec/filter/kind.h"
#include "kol/error.h"

namespace kol::codec {

class EncoderParams {
 public:
  static constexpr std::size_t kMaxFilters = 4;

  constexpr EncoderParams() = default;  // level 3, [ByteShuffle]

  Status set_level(std::int32_t level);
  Status set_filters(std::span<const Filter> filters);

  constexpr std::int8_t level() const { return level_; }
  constexpr std::span<const Filter> filters() const { return {filters_.data(), count_}; }
  // The raw slots: the first filters().size() are meaningful.
  constexpr const std::array<Filter, kMaxFilters>& filter_slots() const { return filters_; }
  friend constexpr bool operator==(const EncoderParams& a, const EncoderParams& b) {
    return a.level_ == b.level_ && std::equal(a.filters().begin(), a.filters().end(), b.filters().begin(),
                                               b.filters().end());
  }

 private:
  std::int8_t level_ = 3;
  std::uint8_t count_ = 1;
  std::array<Filter, kMaxFilters> filters_{Filter::ByteShuffle, Filter::ByteShuffle, Filter::ByteShuffle,
                                           Filter::ByteShuffle};
};

}  // namespace kol::codec
