// The power nodes, and with them their loops.
#include "kol/ops/binary/nodes.h"

#include "kol/ops/elementwise/accepts.h"

namespace kol::ops::binary {

constinit const PowTable kPowTable = make_kind_table([](auto base) {
  using A = typename decltype(base)::type;
  return make_kind_table([](auto exponent) -> NodeBuilder2 {
    using E = typename decltype(exponent)::type;
    if constexpr (Accepts<PowKernel, A, E>) {
      return &make_node2<Pow<A, E>>;
    } else {
      return nullptr;
    }
  });
});

}  // namespace kol::ops::binary
