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
// threads may read it at once. dtype and the spec's shared part are the operand's; the flags byte
// is 0 except where a view says otherwise; `as_compact` is none; an error of the operand's read is
// returned unchanged.
#pragma once

#include <cstdint>
#include <span>

#include "kol/dimension.h"
#include "kol/storage/params.h"

namespace kol::ops::shape {

// True when some range of the region is empty.
inline bool has_empty_range(std::span<const IndexRange> region) {
  for (const IndexRange& r : region) {
    if (r.begin == r.end) return true;
  }
  return false;
}

// The flags byte of a view that keeps its operand cheap to read in one piece (a length-1 dim added
// or removed over NumPy memory or a constant is still that): the operand's, without "compressed".
inline std::uint8_t flags_kept_direct(std::uint8_t operand_flags) {
  return static_cast<std::uint8_t>(operand_flags & ~storage::SPEC_FLAG_COMPRESSED);
}

}  // namespace kol::ops::shape
