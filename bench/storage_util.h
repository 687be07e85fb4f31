// Helpers of the storage benchmarks: a 2-d f64 `Plain` over a caller's vector with its block shape
// pinned (level 3, byte shuffle), and its in-memory compaction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kol/array/compaction.h"
#include "kol/storage/compact.h"
#include "kol/storage/plain.h"

#include "bench_util.h"

namespace kol::bench {

// The params of every storage benchmark: `block_shape` pinned in every dim, level 3, the default
// filters (byte shuffle).
inline storage::ArrayParams pinned_params(std::span<const std::uint32_t> block_shape) {
  storage::ArrayParams p;
  const bool fixed[] = {true, true, true, true, true, true, true, true};
  if (!p.set_block_shape(block_shape) || !p.set_block_shape_fixed_dims(std::span(fixed, block_shape.size())) ||
      !p.set_level(3))
    fail("params");
  return p;
}

// No owner: the vector outlives the storage.
inline storage::Plain plain_over(const std::vector<double>& v, std::span<const std::uint64_t> shape,
                                 std::span<const std::uint32_t> block_shape) {
  const std::ptrdiff_t strides[] = {static_cast<std::ptrdiff_t>(shape[1] * sizeof(double)), sizeof(double)};
  return value_or_die(storage::Plain::make(storage::PlainOwnerRef(), reinterpret_cast<const std::byte*>(v.data()),
                                           shape, strides, Dtype::new_scalar(ScalarKind::F64),
                                           pinned_params(block_shape)),
                      "plain");
}

inline storage::Compact compact_pinned(const std::vector<double>& v, std::span<const std::uint64_t> shape,
                                       std::span<const std::uint32_t> block_shape) {
  const storage::Plain plain = plain_over(v, shape, block_shape);
  storage::ArrayParams p = pinned_params(block_shape);
  ReadContext ctx;
  return value_or_die(array::compact_storage(plain, p, ctx), "compact_storage");
}

}  // namespace kol::bench
