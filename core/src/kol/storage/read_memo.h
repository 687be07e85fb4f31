// Reads through the read context's memo of repeated sub-reads. Inside a `ReadContext::ReadScope`
// two kinds of reads are shared:
// - A broadcast view reads its operand over the same collapsed region for every piece of an outer
//   read: every row band of `a - a.mean(dim=0)` asks for the column means again. The first read of
//   a (storage, region) pair is kept for the rest of the scope (`read_memoized`) and later pieces
//   read its bytes.
// - One elementwise evaluation may read one compressed array several times over the same region
//   (`a * a`, `where(a > 0, a, 0)`), and a chain may name one computed node several times
//   (`d * d`, `x = x + x` repeated). Every elementwise node evaluates its region through
//   `shared_evaluation`, and reads its operands through `read_shared`, which computes such a
//   (node, region) once and hands the result to its other readers.
//
// What is kept, and for how long. The read scope of a chain (`ChainReadScope`) counts once per
// root, for every node of the chain, the handles that name it: its readers. A result is kept only
// for a node with more than one reader (a compressed one, or a computed one that is not a view of
// memory), and only until the last of its readers in the evaluation has taken it, so that what is
// held at once is the chain's width, not its depth. Readers that read around the memo (views) are
// counted too; a result they leave untaken goes when the evaluation that kept it ends. A compressed
// node that no counted chain names is kept until that end. Lookups hash the node and the region.
//
// The bound. What the evaluations of one read keep at once is bounded by `kept_results_bound`
// bytes. When a result would pass it, the evaluation gives up, and the outermost one evaluates its
// region again in halves, each into its part of one output, down to a piece small enough for what
// must be held (the read's later pieces start at that size); only a piece of the smallest size
// still past the bound passes the results that do not fit on unkept, to be computed once per path.
// The work per element stays one evaluation of each node, plus the evaluations that gave up (at
// most one per halving, on the first piece that needed them).
//
// Contracts. Storages are immutable, so a kept result is bit for bit what a new read would return.
// An entry holds a reference to its storage, so its key can never meet another storage at a reused
// address. Kept are pooled results only; a reader takes a share of the kept buffer (read-only),
// which stays valid while the reader holds it and at most until the read scope ends.
#pragma once

#include <cstddef>
#include <span>

#include "kol/storage/any.h"

namespace kol::storage {

class ReadMemo;

// Bytes that the evaluations of one read keep at once, at most: room for 64 of the largest pieces
// the read-size heuristics choose (half the level-2 cache each), and at least 32 MiB.
std::size_t kept_results_bound();
// Sets the bound of the reads made through `ctx` (tests; callers that want less memory held).
void set_kept_results_bound(ReadContext& ctx, std::size_t bytes);
// What the evaluations made through `ctx` kept, since it was made (tests).
struct SharedReadStats {
  std::size_t computed = 0;      // results of nodes with more than one reader computed, kept or not
  std::size_t peak_entries = 0;  // results kept at once by the evaluations, at most
  std::size_t peak_bytes = 0;    // and their bytes
};
SharedReadStats shared_read_stats(ReadContext& ctx);

// Reads `region` of `storage` without destination: through the memo inside a memo scope, as a
// plain read outside one; direct storages (views of memory) are always read plainly. Errors of
// the read are returned unchanged and nothing is kept for them.
Result<StridedBuf> read_memoized(const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                 ReadContext& ctx);

// The read scope (`ReadContext::ReadScope`) of one outer read of the chain under `root`. The
// outermost one also counts the readers of every node of the chain, for `read_shared`; a context
// that reads the same root (handle) again reuses what it counted. `root` must outlive the scope.
class ChainReadScope {
 public:
  ChainReadScope(ReadContext& ctx, const ArrayStorage& root);
  ChainReadScope(const ChainReadScope&) = delete;
  ChainReadScope& operator=(const ChainReadScope&) = delete;

 private:
  ChainReadScope(ReadContext& ctx, const ArrayStorage& root, bool outermost);
  ReadContext::ReadScope scope_;
};

// `storage.read_data(region, ctx, out)`, except that inside an evaluation (`shared_evaluation`)
// the region of a node with more than one reader is read once: the first read without destination
// keeps its result, and the node's other readers of that region, with or without destination, take
// the kept bytes; the last of them releases it.
Result<StridedBuf> read_shared(const ArrayStorageAny& storage, std::span<const IndexRange> region, ReadContext& ctx,
                               StridedBuf* out);

namespace detail {

// The share level of one elementwise evaluation over `region`: a node whose region is that of the
// enclosing level joins it (it is part of the same evaluation), any other opens its own, which
// drops what it kept when it closes. Does nothing outside a memo scope.
class ShareLevel {
 public:
  ShareLevel(ReadContext& ctx, std::span<const IndexRange> region);
  ~ShareLevel() { close(); }
  ShareLevel(const ShareLevel&) = delete;
  ShareLevel& operator=(const ShareLevel&) = delete;

  // Whether this outermost evaluation is to be made in pieces at once (an earlier piece of the
  // read needed it).
  bool split_first() const { return split_first_; }
  // After a failed evaluation: whether it gave up on the bound and this level is the outermost,
  // which then evaluates its region in pieces (`read_in_pieces`). Closes the level.
  bool gave_up();

 private:
  void close() noexcept;
  ReadMemo* opened_ = nullptr;  // null when joined or outside a memo scope
  bool split_first_ = false;
};

// Reads `region` of `node` into one output (`out`, or a new pooled buffer) in halves, each an
// evaluation of its own, or, at the smallest piece, once more with the bound lifted.
Result<StridedBuf> read_in_pieces(const ArrayStorage& node, std::span<const IndexRange> region, ReadContext& ctx,
                                  StridedBuf* out);

}  // namespace detail

// The read of `node` over `region` into `out`, whose body is `eval()`, as one evaluation of the
// memo (see the top of this file): `eval` reads the node's operands with `read_shared` and
// computes; it may be called more than once, and must not call into `node.read_data` itself.
template <class Eval>
Result<StridedBuf> shared_evaluation(const ArrayStorage& node, std::span<const IndexRange> region, ReadContext& ctx,
                                     StridedBuf* out, Eval&& eval) {
  {
    detail::ShareLevel level(ctx, region);
    if (!level.split_first()) {
      Result<StridedBuf> r = eval();
      if (r.has_value() || !level.gave_up()) return r;
    }
  }
  return detail::read_in_pieces(node, region, ctx, out);
}

}  // namespace kol::storage
