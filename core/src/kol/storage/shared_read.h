// What a storage sees of shared reads (storage/shared/, whose read_memo.h and read_plan.h say how
// they work): how it tells the reads it will make (`ReadPlanner`, given to
// `ArrayStorage::plan_reads`), how it reads an input handle (`read_shared`, `read_memoized`), how
// its own read joins an evaluation (`shared_evaluation`, `reads_planned`), and what a compressed
// storage may keep of its decoded blocks (`kept_blocks_bound`). Outside a read scope each read is
// a plain read of the storage. Implemented in storage/shared/.
#pragma once

#include <cstddef>
#include <span>

#include "kol/storage/any.h"
#include "kol/storage/region.h"

namespace kol::storage {

class ReadPlan;
class ScopeKept;

// What a node's `plan_reads` tells its reads to: a plan (storage/shared/read_plan.h), or a visit of
// each read (`ReadPlan::for_each_read`).
class ReadPlanner {
 public:
  // The read will read `region` of what `handle` holds, once per call.
  void ask(const ArrayStorageAny& handle, std::span<const IndexRange> region);
  // `storage` will be read over `region`: a handle is asked; a node held by value tells its reads.
  void ask_through(const ArrayStorage& storage, std::span<const IndexRange> region);
  // A read through the scope's kept results (`read_memoized`): nothing to plan when they hold it;
  // asked once per plan however many readers ask it (the later ones find it kept for the scope).
  void ask_scoped(const ArrayStorageAny& handle, std::span<const IndexRange> region);

 private:
  friend class ReadPlan;
  // A read of a region that cuts the cells of the handle's grid (`ArrayStorage::computed_cell`):
  // told as the reads of its cells, each asked through the scope's kept results.
  void ask_cells(const ArrayStorageAny& handle, std::span<const IndexRange> region);
  using Visit = void (*)(void* state, const ArrayStorageAny& handle, std::span<const IndexRange> region);
  ReadPlanner(ReadPlan& plan, const ScopeKept& scope) : plan_(&plan), scope_(&scope) {}
  ReadPlanner(Visit visit, void* state, bool as_told) : visit_(visit), state_(state), as_told_(as_told) {}
  // Planning (`plan_`, `scope_`), or telling each read to `visit_`: scoped reads are not told and
  // a read that cuts cells is told as its cells, unless `as_told_` (each read as its node asks it).
  ReadPlan* plan_ = nullptr;
  const ScopeKept* scope_ = nullptr;
  Visit visit_ = nullptr;
  void* state_ = nullptr;
  bool as_told_ = false;
};

// `storage.read_data(region, ctx, out)`, served from the open evaluation's plan
// (storage/shared/read_memo.h); outside a read scope, a plain read.
Result<StridedBuf> read_shared(const ArrayStorageAny& storage, std::span<const IndexRange> region, ReadContext& ctx,
                               StridedBuf* out);

// Reads `region` of `storage` without destination: kept for the whole scope inside a read scope
// (storage/shared/scope_kept.h), as a plain read outside one; direct storages (views of memory) are
// always read plainly. Errors of the read are returned unchanged and nothing is kept for them.
Result<StridedBuf> read_memoized(const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                 ReadContext& ctx);

// Whether reads made through `ctx` now are served from a plan: a storage whose reads depend on its
// destination (a reshape's boxes follow the destination's strides) then reads into its own layout,
// so that its reads are the ones it planned.
bool reads_planned(ReadContext& ctx);

namespace detail {

// Whether a read made now must open an evaluation (a read scope whose outer read is planned, and
// none is open).
bool opens_evaluation(ReadContext& ctx);
// One evaluation of `region` of `node` into `out`: planned, read, and, past the bound, made again
// in halves.
Result<StridedBuf> evaluate(const ArrayStorage& node, std::span<const IndexRange> region, ReadContext& ctx,
                            StridedBuf* out);

}  // namespace detail

// The read of `node` over `region` into `out`, whose body is `eval()`: `eval` reads the node's
// operands with `read_shared` and computes. A read of a planned outer read with no evaluation open
// opens one first, whose read of the node comes back here and runs `eval` (once, or once per piece
// past the bound). An empty region opens none (it is not planned, and `evaluate` reads it straight
// back here).
template <class Eval>
Result<StridedBuf> shared_evaluation(const ArrayStorage& node, std::span<const IndexRange> region, ReadContext& ctx,
                                     StridedBuf* out, Eval&& eval) {
  if (!region_empty(region) && detail::opens_evaluation(ctx)) return detail::evaluate(node, region, ctx, out);
  return eval();
}

// Bytes of decoded blocks that the reads made through `ctx` keep at once for their later pieces:
// the kept-results bound of the context (a figure of its own, beside the kept results).
std::size_t kept_blocks_bound(ReadContext& ctx);

}  // namespace kol::storage
