// Reads through the read context's memo of repeated sub-reads. Inside a `ReadContext::ReadScope`
// two kinds of reads are shared:
// - A broadcast view reads its operand over the same collapsed region for every piece of an outer
//   read: every row band of `a - a.mean(dim=0)` asks for the column means again. The first read of
//   a (storage, region) pair is kept for the rest of the scope (`read_memoized`) and later pieces
//   read its bytes.
// - One elementwise evaluation may read one compressed array several times over the same region
//   (`a * a`, `where(a > 0, a, 0)`): its nodes all read the region of the outermost one, so that
//   node opens a `ShareScope` and every decode of a compressed operand inside it is made once
//   (`read_shared`); what was decoded is dropped when the scope ends.
// - A chain may name one computed node several times (`d * d`, `x = x + x` repeated): the read
//   scope of a chain (`ChainReadScope`) finds the nodes that the chain reaches along more than one
//   path (once per root: the context keeps the finding, and a reference to the root, until it
//   reads another root or ends), and `read_shared` keeps their results as it keeps decodes,
//   so that each is computed once per region within an evaluation instead of once per path.
//
// Contracts. Storages are immutable, so a kept result is bit for bit what a new read would return.
// An entry holds a reference to its storage, so its key can never meet another storage at a reused
// address. Kept are pooled results only, within a bound on entries and bytes; beyond it results
// pass through unkept. A kept result is handed out as a read-only view, valid until the scope that
// kept it ends: the end of the outermost memo scope for broadcast operands, the end of the share
// scope for shared decodes, which is the end of the read of the node that opened it.
#pragma once

#include <span>

#include "kol/storage/any.h"

namespace kol::storage {

class ReadMemo;

// Reads `region` of `storage` without destination: through the memo inside a memo scope, as a
// plain read outside one; direct storages (views of memory) are always read plainly. Errors of
// the read are returned unchanged and nothing is kept for them.
Result<StridedBuf> read_memoized(const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                 ReadContext& ctx);

// The share scope of one elementwise read over `region`: a node whose region is that of the
// enclosing share scope joins it (it is part of the same evaluation), any other opens its own.
// Does nothing outside a memo scope.
class ShareScope {
 public:
  ShareScope(ReadContext& ctx, std::span<const IndexRange> region);
  ~ShareScope();
  ShareScope(const ShareScope&) = delete;
  ShareScope& operator=(const ShareScope&) = delete;

 private:
  ReadMemo* opened_ = nullptr;  // null when joined or outside a memo scope
};

// The read scope (`ReadContext::ReadScope`) of one outer read of the chain under `root`. The
// outermost one also records the nodes that the chain reaches along more than one path (besides
// compressed ones, whose decodes are shared anyway, and direct ones, which read memory), for
// `read_shared`; a context that reads the same root (handle) again reuses what it found. `root`
// must outlive the scope.
class ChainReadScope {
 public:
  ChainReadScope(ReadContext& ctx, const ArrayStorage& root);
  ChainReadScope(const ChainReadScope&) = delete;
  ChainReadScope& operator=(const ChainReadScope&) = delete;

 private:
  ChainReadScope(ReadContext& ctx, const ArrayStorage& root, bool outermost);
  ReadContext::ReadScope scope_;
};

// `storage.read_data(region, ctx, out)`, except that inside a share scope the region of a
// compressed storage, or of a node that the chain of the enclosing `ChainReadScope` names more
// than once, is read once: the first read without destination keeps its result, and every later
// read of that region, with or without destination, takes the kept bytes.
Result<StridedBuf> read_shared(const ArrayStorageAny& storage, std::span<const IndexRange> region, ReadContext& ctx,
                               StridedBuf* out);

}  // namespace kol::storage
