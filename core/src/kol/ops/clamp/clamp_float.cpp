// The clamp nodes of the float types, and with them their loops.
#include "kol/ops/clamp/nodes.h"

namespace kol::ops::clamp {

template storage::ArrayStorageAny make_clamp<f16>(storage::ArrayStorageAny, std::optional<f16>, std::optional<f16>);
template storage::ArrayStorageAny make_clamp<float>(storage::ArrayStorageAny, std::optional<float>,
                                                    std::optional<float>);
template storage::ArrayStorageAny make_clamp<double>(storage::ArrayStorageAny, std::optional<double>,
                                                     std::optional<double>);

}  // namespace kol::ops::clamp
