// Reads through the read context's memo, which makes one outer read compute each node of its
// chain once per region asked, however often the chain names the node and through whatever
// readers (elementwise nodes, views, joins, reductions that keep a dim). This header holds the
// outer read (`read_root`) and the bound and figures of a context; what storages call to read
// their inputs and to tell their reads is in storage/shared_read.h. Inside a
// `ReadContext::ReadScope`:
// - An outer read (`read_root`) of a chain that names no computed or compressed node through two
//   handles or more has nothing to share: it is read unplanned, and so are the reads it makes;
//   so is a read made in the scope before any outer read. Any other outer read starts an
//   evaluation, which plans its reads first (storage/shared/read_plan.h) and then computes: a region
//   asked once is read straight into its reader's destination, one asked more is computed once,
//   kept, and let go after its last counted reader took its part. Every node reads its input
//   handles with `read_shared`, which serves them from the plan. A read the plan did not foresee
//   takes what the plan holds of it where it can (`ReadPlan::find`), else its part of what the
//   scope keeps, else is an evaluation of its own, nested in the one that made it.
//   Before a node reads, the kept results its reads will take are computed (`prepare`, a few per
//   node), so that a node which sets up its destination before reading its operands (a roll, a
//   join) does not hold it while the chain below it is computed: what a deep chain holds at once
//   stays its width, not one buffer per level.
// - Broadcast views read their operand through `read_memoized`, which keeps the result for the
//   whole scope (storage/shared/scope_kept.h); so are the cells of a storage that computes in cells
//   where a read cuts them (`cuts_cells`, read_plan.h).
// - An outer read in pieces whose pieces would compute more than twice what the same read in bands
//   of its rows does, in all or of some node (a roll's wrap or a stencil's halo, spreading far
//   beyond each piece; measured on the first piece and on the middle one, whose halo no edge of the
//   array cuts off), computes the root in those bands instead (the whole region where it fits),
//   each once and kept for the scope (storage/shared/scope_kept.h), and every piece takes its part
//   of the band that holds it. So does one whose nodes are tiny (their boxes of fewer than
//   `kTinyBox` elements on average: a join of thousands of small computed arrays) where one band,
//   evaluated at once, is the whole read: each piece would plan and keep nodes that no two pieces
//   share, and a read again takes the band's one plan again (`ReadPlan::restart`).
//   Each band keeps for the next what that one's reads take of its results (its frontier,
//   storage/shared/frontier.h), so that the next computes each level's new rows only. Given the
//   destination of the whole outer read, a band whose mirror along dim 0 its levels read is
//   computed beside that mirror in one evaluation, the mirror written into the destination ahead of
//   its pieces.
//
// The bound (storage/shared/kept_bound.h). What the evaluations of one read keep at once is bounded
// by `kept_results_bound` bytes. When a result would pass it, the evaluation gives up, and the
// outermost one evaluates its region again in halves, each into its part of one output, down to a
// single element if need be (the read's later evaluations start at the size that worked, in
// bytes). Some evaluations keep past the bound. One whose halves would keep nearly what it keeps (a
// halo far wider than the piece, `halving_pays`), and the first band of a read in bands evaluated
// whole where the bands after it fit (`choose_band_cut`), are widened: they keep up to
// `KeptBound::kWidened` times the bound, and one that still gives up is made again as any
// evaluation past the bound is (in halves; a band of rows together with the rest of its region).
// An evaluation of one element still past the bound keeps its results beyond it, however much:
// the memory then grows with the chain's width. The work stays one computation of each node and
// region plus the evaluations that gave up, a few per halving.
//
// Correctness. Storages are immutable, and the bits of an element depend only on its node's inputs
// and the element, not on the region or the layout it is read with (a reduction folds the same
// tiles of its source in the same order and layout on every read path): a kept result, or a part
// of one, is bit for bit what a new read of that region returns, so the counts, the boxes and the
// bands decide only what is computed and kept and for how long, never the bytes of a read.
//
// Lifetimes. Kept are pooled, shared or read-only results only, each in a buffer of about its own
// size (`fit_kept`: a pooled buffer lent for a larger region is not what is kept); a reader takes
// a share of a kept buffer (read-only), which stays valid while the reader holds it and at most
// until the read scope ends. The root of an evaluation keeps every node of its plan alive.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "kol/storage/any.h"
#include "kol/storage/region.h"
#include "kol/storage/shared_read.h"

namespace kol::storage {

// Bytes that the evaluations of one read keep at once, at most: room for 64 of the largest pieces
// the read-size heuristics choose (half the level-2 cache each), and at least 32 MiB.
std::size_t kept_results_bound();
// Sets the bound of the reads made through `ctx` (tests; callers that want less memory held).
void set_kept_results_bound(ReadContext& ctx, std::size_t bytes);

// What the reads made through `ctx` computed and kept, since it was made (tests).
struct SharedReadStats {
  std::size_t evaluations = 0;        // reads of a computed or compressed node's region, views included
  std::uint64_t evaluated_elements = 0;  // and their elements
  std::size_t plans = 0;              // plans that evaluations built (one taken again, `ReadPlan::restart`, is not)
  std::size_t peak_entries = 0;       // results kept at once by the evaluations, at most
  std::size_t peak_bytes = 0;         // and their bytes
  std::uint64_t decodes = 0;          // compressed blocks decoded, whole or as a window
  std::uint64_t decoded_bytes = 0;    // and their decoded bytes (whole blocks)
  std::size_t kept_blocks_peak = 0;   // bytes of decoded blocks kept at once for later pieces, at most
  std::size_t frontier_peak = 0;      // bytes that reads in bands kept at once for their next band, at most
};
SharedReadStats shared_read_stats(ReadContext& ctx);
// From now on, every evaluation counted in the stats is also listed (tests).
void record_evaluations(ReadContext& ctx);
std::vector<std::pair<const ArrayStorage*, Region>> recorded_evaluations(ReadContext& ctx);

// While it lives, the reads made through `ctx` of `node` over regions inside `region` take their
// part of `result`, the node's result over `region`, instead of reading the node: what an outer
// read that laid the node out in its destination lends each piece (storage/shared/piece_walk.h,
// `OuterWalk`). Reads of the node elsewhere read it as ever. The bits are the node's own, `result`
// being what a read of it returned. Lends nothing where the scope has no room for it (the reads
// then read the node); inside a read scope only.
class LentResult {
 public:
  LentResult(ReadContext& ctx, const ArrayStorageAny& node, std::span<const IndexRange> region,
             const StridedBuf& result);
  ~LentResult();
  LentResult(const LentResult&) = delete;
  LentResult& operator=(const LentResult&) = delete;

 private:
  ReadContext& ctx_;
  const ArrayStorage* node_;
  bool lent_;
};

// The read of `region` of `root` that a caller outside the chain makes, a piece of its outer read
// of `outer` (which holds `region`; `region` itself when read in one): one evaluation, planned,
// inside the caller's read scope (one is opened when none is), or a part of a band of `outer`
// computed once for the pieces it holds (see the top of this file). A handle is read through what
// it holds, so that the stack check guards only descents into operands. `whole`, when given, is the
// destination of all of `outer` (of which `out` is the part of `region`), stepping forwards: a read
// in bands may write there the mirror of a band along dim 0 ahead of its pieces, computed beside the
// band, and the later pieces inside it then take what is there.
Result<StridedBuf> read_root(const ArrayStorage& root, std::span<const IndexRange> region,
                             std::span<const IndexRange> outer, ReadContext& ctx, StridedBuf* out,
                             StridedBuf* whole = nullptr);

}  // namespace kol::storage
