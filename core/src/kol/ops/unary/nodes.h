// The unary rows: the node of a kernel is its `NamedNode1` (an `Op1` over the typed view of its
// input, under the kernel's name, what its storage tree prints), and its row is `kind_row` of the
// kernel (`NamedRows1`). Included only by the translation units that instantiate the rows (one
// per kernel group, so the build parallelises): `template struct RowOf<NamedRows1, K>;`.
#pragma once

#include "kol/ops/elementwise/row_def.h"
#include "kol/ops/unary/unary.h"
