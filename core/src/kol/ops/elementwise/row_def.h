// The one definition of every family's rows (`RowOf`, row.h): the family's builder table of the
// kernel, filled at compile time. Included only by the translation units that instantiate rows
// (one per kernel group, so the build parallelises), which also see their family's `make`; a
// translation unit that merely names a row must not see it, or it would compile the row's nodes.
#pragma once

#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/row.h"

namespace kol::ops {

template <class Family, class K>
constinit const typename Family::template Row<K> RowOf<Family, K>::row = Family::template make<K>();

}  // namespace kol::ops
