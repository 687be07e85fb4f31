// The output buffer of an elementwise evaluation. With a caller's buffer the output is a writable
// view of it, strides unchanged. Without one, `pick_output_layout` chooses the strides of a fresh
// pooled buffer from the region's extents and the inputs' strides:
// - a dim along which every input has stride 0 (every input broadcasts) gets stride 0 and is
//   stored once; the engine then walks it once, so each distinct value is computed once;
// - an output above 4096 bytes with two or more dims follows the memory order that all inputs
//   share, so that the walk can merge dims for all operands at once; otherwise C order.
// Consumers of a pipeline result therefore take arbitrary byte strides, zeros included.
#pragma once

#include <cstddef>
#include <span>

#include "kol/dim_bitmap.h"
#include "kol/dimension.h"
#include "kol/dtype.h"
#include "kol/storage/buf.h"
#include "kol/util/buf_pool.h"

namespace kol::storage {

class Operand;

// Outputs up to this many bytes are laid out in C order without consulting the inputs' orders.
inline constexpr std::size_t kOutputLayoutSmallBytes = 4096;

struct OutputLayout {
  // One byte stride per dim of the region; 0 on the dims outside `kept`.
  Strides strides;
  // Bit d: the output has its real extent along d (extent below 2, or an input with a nonzero
  // stride along d).
  DimBitmap kept;
};

// `inputs`: the computation's inputs in operand order, each with one stride per extent.
OutputLayout pick_output_layout(std::span<const Operand* const> inputs, std::span<const std::size_t> extents,
                                std::size_t itemsize);

// The buffer an evaluation writes: a Writable view of `out` (already validated by check_out_buf;
// the inputs are not consulted) or a Pooled buffer of `dtype`'s alignment laid out by
// `pick_output_layout`, holding item size x the product of the kept extents bytes (one item for a
// 0-d region, none for a region with a zero extent). Fails with InvalidShapeOperation "shape has
// overflowed u64 product with itemsize {}: {}" when that size does not fit in 64 bits.
Result<StridedBuf> materialize_pipeline_out_buf(std::span<const IndexRange> region,
                                                std::span<const Operand* const> inputs, const Dtype& dtype,
                                                BufferPool& pool, StridedBuf* out);

}  // namespace kol::storage
