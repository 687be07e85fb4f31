// ArrayStorage: the one interface through which every array source is seen: leaf storages,
// compressed storages, lazy operation nodes, typed views and the type-erased handle. A storage is
// immutable once built and safe to read from several threads at once, each read with its own
// ReadContext.
//
// read_data(region, ctx, out) checks, before writing anything and in this order: the region's pair
// count, each dim's range from dim 0 up (InvalidIndex), then the destination (InvalidArgument).
// Elementwise nodes check the destination first and let their inputs' reads check the region.
// With `out` the result is a writable view of out's memory with out's strides; without it, a
// read-only view of memory the storage exposes, a re-strided input result, a pooled buffer, or a
// share of a result that the read's memo keeps (storage/shared/read_memo.h; read-only, valid while
// held). Callers read every form through data() and strides().
//
// plan_reads(region, planner) tells, before a read of `region` inside a planned evaluation
// (storage/shared/read_plan.h), every read of an input handle that the read will make and its
// region, as the read will make them whatever its destination; it reads nothing. Every storage
// states it (there is no default, so a node that forgets it does not compile): a leaf tells
// nothing. A read it does not tell is still served, and its bytes are the same: it takes a count of
// an ask of the same region that another reader told (which that reader may then have to compute
// again), or a part of a live box of the node that contains it, or a part of what the read scope
// keeps, and else is an evaluation of its own, nested in the one that made it, which on a chain
// that names a node twice costs twice per level.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kol/codec/read_context.h"
#include "kol/dimension.h"
#include "kol/dtype.h"
#include "kol/storage/buf.h"
#include "kol/storage/info.h"
#include "kol/storage/params.h"
#include "kol/storage/region.h"

namespace kol::storage {

// The block-compressed view of a compressed storage (its blocks, borrowed); defined with the
// compressed storages.
class CompactView;
class ReadPlanner;

class ArrayStorage {
 public:
  virtual ~ArrayStorage() = default;

  // `out`, when given, is caller-owned; every element of the region lies inside it and it does
  // not overlap memory this read reads.
  virtual Result<StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                       StridedBuf* out) const = 0;
  virtual std::span<const std::uint64_t> shape() const = 0;
  virtual const Dtype& dtype() const = 0;
  virtual ArraySpec spec() const = 0;
  virtual ArrayStorageInfo info() const = 0;
  // The compact view of a block-compressed storage (valid while this storage lives), else null.
  // Forwarding wrappers forward it.
  virtual const CompactView* as_compact() const { return nullptr; }
  // See the top of this file.
  virtual void plan_reads(std::span<const IndexRange> region, ReadPlanner& planner) const = 0;
  // Where this storage computes its results in the cells of a fixed grid (a reduction along its
  // kept dims: a read of any region computes each cell it touches whole and copies its part out),
  // the cell along `dim` that holds `index` (the caller's: dim < ndim, index < the dim's extent);
  // none where it computes what it is asked. The cells of each dim partition its extent, the grid
  // is their product, and an element's bits are the same in any read that holds it: shared reads
  // of a region that cuts cells read the cells whole and keep them for the read scope
  // (storage/shared_read.h), so that every reader inside a cell takes its part of one computation.
  virtual std::optional<IndexRange> computed_cell(std::size_t dim, std::uint64_t index) const {
    static_cast<void>(dim);
    static_cast<void>(index);
    return std::nullopt;
  }

  std::size_t ndim() const { return shape().size(); }
};

// The checks every storage that reads memory or blocks itself runs first (order 1, 2, 3).
inline Status check_read_args(const ArrayStorage& s, std::span<const IndexRange> region, const StridedBuf* out) {
  KOL_TRY(check_get_range(region, s.shape()));
  return check_out_buf(out, s.shape());
}

}  // namespace kol::storage
