// `Filter`: the identifier of a byte filter, the byte that encoder settings, specs and archives
// store for it. The filters themselves and their dispatch on this byte live beside it.
#pragma once

#include <cstdint>

namespace kol::codec {

enum class Filter : std::uint8_t {
  ByteShuffle = 0,
  BitShuffle = 1,
};

}  // namespace kol::codec
