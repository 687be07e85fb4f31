// The clamp nodes of bool and the integer types, and with them their loops.
#include "kol/ops/clamp/nodes.h"

namespace kol::ops::clamp {

#define KOL_CLAMP_DEFINE(T) \
  template storage::ArrayStorageAny make_clamp<T>(storage::ArrayStorageAny, std::optional<T>, std::optional<T>);
KOL_CLAMP_DEFINE(Bool)
KOL_CLAMP_DEFINE(std::uint8_t)
KOL_CLAMP_DEFINE(std::int8_t)
KOL_CLAMP_DEFINE(std::uint16_t)
KOL_CLAMP_DEFINE(std::int16_t)
KOL_CLAMP_DEFINE(std::uint32_t)
KOL_CLAMP_DEFINE(std::int32_t)
KOL_CLAMP_DEFINE(std::uint64_t)
KOL_CLAMP_DEFINE(std::int64_t)
#undef KOL_CLAMP_DEFINE

}  // namespace kol::ops::clamp
