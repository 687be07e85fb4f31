// What every shape view shares. A view is a storage node over one operand (a join: over several)
// that maps its own index space onto the operand's and computes no element: a read translates the
// region, reads the operand and re-strides what comes back (`StridedBuf::restrided`), or hands the
// caller's destination down re-strided (`StridedBuf::view_mut`) so the operand writes straight into
// it. Only where data must be repeated or gathered from several boxes does a view copy, from the
// operand's own result into the destination.
//
// Contracts common to the views: the constructor checks every argument and derives shape and spec
// once; on failure it returns the error and releases the operand it was given. A view is immutable,
// holds its operand's reference for its whole life, and keeps no per-read state, so any number of
// threads may read it at once. dtype and the spec's shared part are the operand's (a view over one
// operand takes them, with its shape and spec, from one_operand_view.h); the flags byte is 0 except
// where a view says otherwise; `as_compact` is none; an error of the operand's read is returned
// unchanged. A view reads its operand handles through `storage::read_shared`, and its `plan_reads`
// tells exactly those reads (their regions depend on the region read, never on the destination).
#pragma once

#include <cstdint>
#include <span>

#include "kol/dimension.h"
#include "kol/storage/any.h"
#include "kol/storage/buf.h"
#include "kol/storage/params.h"
#include "kol/storage/shared_read.h"
#include "kol/util/assert.h"
#include "kol/util/iter/nd_copy.h"

namespace kol::ops::shape {

// The rank check of a view that leaves the range checks to its operand's read.
inline Status check_region_rank(std::span<const IndexRange> region, std::size_t ndim) {
  if (region.size() != ndim) [[unlikely]] return std::unexpected(get_range_fail_ndim(ndim, region.size()));
  return {};
}

// The flags byte of a view that keeps its operand cheap to read in one piece (a length-1 dim added
// or removed over NumPy memory or a constant is still that): the operand's, without "compressed".
inline std::uint8_t flags_kept_direct(std::uint8_t operand_flags) {
  return static_cast<std::uint8_t>(operand_flags & ~storage::SPEC_FLAG_COMPRESSED);
}

// The read of a view that forwards one box to its operand: with a destination, the operand reads
// `inner` straight into it, seen through the strides `to_operand(out strides)` (one per operand
// dim), and the result is the destination itself; without one, the operand's own buffer comes back
// re-strided by `to_view(its strides)`, keeping its ownership. Nothing is copied or allocated.
template <class ToOperand, class ToView>
Result<storage::StridedBuf> forward_read(const storage::ArrayStorageAny& operand, std::span<const IndexRange> inner,
                                         ReadContext& ctx, storage::StridedBuf* out, ToOperand to_operand,
                                         ToView to_view) {
  if (out != nullptr) {
    storage::StridedBuf into = out->view_mut(0, to_operand(out->strides()));
    KOL_TRY(storage::read_shared(operand, inner, ctx, &into));
    return out->view_mut(0, out->strides());
  }
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf buf, storage::read_shared(operand, inner, ctx, nullptr));
  KOL_ASSERT(buf.ndim() == inner.size(), "operand of {} dims returned {} strides", inner.size(), buf.ndim());
  const storage::Strides strides = to_view(buf.strides());
  return std::move(buf).restrided(0, strides);
}

// Copies one box of `extents` from `src` into `dst`, each given as its bytes from the box's first
// element on with its own strides; nothing when an extent is 0. `copy` is chosen once per read
// (`NdCopier::for_layout`).
inline void copy_box(NdCopier copy, std::span<const std::byte> src, std::span<const std::size_t> src_strides,
                     std::span<std::byte> dst, std::span<const std::size_t> dst_strides,
                     std::span<const std::size_t> extents, std::uint16_t itemsize) {
  for (const std::size_t e : extents) {
    if (e == 0) return;
  }
  copy(NdCopyArgs{src, dst, extents, src_strides, dst_strides, itemsize});
}

// The byte offset of index `k` along `dim` of a buffer with `strides`.
inline std::size_t offset_along(const storage::Strides& strides, std::size_t dim, std::uint64_t k) {
  return static_cast<std::size_t>(k) * strides[dim];
}

// Row-major byte strides of a dense box of `extents`.
inline storage::Strides c_order_strides(std::span<const std::size_t> extents, std::size_t itemsize) {
  storage::Strides s;
  s.resize(extents.size(), itemsize);
  for (std::size_t d = extents.size(); d-- > 1;) s[d - 1] = s[d] * extents[d];
  return s;
}

// The destination of one input of a join: `out` from byte `offset` on. When `dense` (out holds the
// region in row-major order and nothing before the joined dim repeats), the input's part is one
// dense run of out: the view covers exactly its bytes, with row-major strides over `part`.
// Otherwise it runs to the end of out's data with `strides` (out's own, less any joined dim).
inline storage::StridedBuf join_part_view(storage::StridedBuf& out, std::size_t offset, bool dense,
                                          std::span<const std::size_t> part, const storage::Strides& strides,
                                          std::size_t itemsize) {
  if (!dense) return out.view_mut(offset, strides);
  std::size_t bytes = itemsize;
  for (const std::size_t e : part) bytes *= e;
  const std::span<std::byte> mem = out.data_mut();
  KOL_ASSERT(offset <= mem.size() && bytes <= mem.size() - offset, "join part of {} bytes at {} beyond {} bytes",
             bytes, offset, mem.size());
  return storage::StridedBuf::writable(mem.subspan(offset, bytes), c_order_strides(part, itemsize));
}

}  // namespace kol::ops::shape
