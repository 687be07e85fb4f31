// The plan of one evaluation: before a region of a chain is computed, which regions of which
// nodes its reads will ask for, and how often. The planner walks the chain from the evaluation's
// root, each node telling the reads it will make over the regions asked of it
// (`ArrayStorage::plan_reads`); nodes are taken in decreasing record number (`ArrayStorageAny::seq`),
// so every node is planned once, after all of its readers. A node's asks become its boxes:
// identical asks are one box; overlapping asks of a node whose bits do not depend on the region
// (`AnyMeta::region_invariant`) merge into the box that covers them, each reader taking its part,
// and so do two boxes asked more than once that touch where their union is a box;
// a node that folds by region gets one box per distinct ask. The asks of a reader that folds by
// region are boxes of their own as well, whatever node they ask, and so are the reads those boxes
// make, down the chain: its fold follows the layout of what it reads (the lanes of a contiguous run
// are not those of a strided one), a part of a larger box is laid out as that box, not as the
// reader's own read of the part, and a view hands its operand's layout on. Each box counts the
// asks it serves.
//
// The counts decide only what is kept and for how long, never which bytes a read returns: a box
// asked once is read straight into its reader's destination; a box asked more is computed once,
// kept, handed in parts to each asker, and let go after its last counted ask. A read the plan did
// not foresee is still served: from a live box of a region-invariant node that contains it
// (without counting), else as an evaluation of its own. Since storages are immutable, a part of a
// kept box of a region-invariant node is bit for bit what a new read of that region returns; a
// node that folds by region, and a reader that folds, are only ever served exact asks.
//
// Where the boxes of a node that does not fold by region cover its whole shape while a reader's
// box was only a part of its own node, the node is kept for the read scope as well, whole; a later
// plan of the scope asks nothing of it (its reads take their parts of that result), but for the
// asks of a reader that folds, which stay asks of their own.
//
// Views of memory (direct storages that are not compressed) and empty regions are not planned:
// reading them again costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kol/storage/any.h"
#include "kol/storage/region_key.h"

namespace kol::storage {

class ReadPlan;
class ScopeKept;

// A view of memory that is not compressed: never planned nor kept, since reading it again costs
// nothing.
bool direct_memory(const ArrayStorageAny& handle);

// What a node's `plan_reads` tells its reads to.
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
  using Visit = void (*)(void* state, const ArrayStorageAny& handle, std::span<const IndexRange> region);
  ReadPlanner(ReadPlan& plan, const ScopeKept& scope) : plan_(&plan), scope_(&scope) {}
  ReadPlanner(Visit visit, void* state) : visit_(visit), state_(state) {}
  // Planning (`plan_`, `scope_`), or telling each read to `visit_` (scoped reads are not told).
  ReadPlan* plan_ = nullptr;
  const ScopeKept* scope_ = nullptr;
  Visit visit_ = nullptr;
  void* state_ = nullptr;
};

class ReadPlan {
 public:
  // One region of one node that the plan's reads ask for, and what is kept of it.
  struct Box {
    Region region;
    std::uint32_t asks = 0;  // counted asks not yet served
    bool computed = false;   // computed once; `kept` holds it while asks remain
    std::optional<StridedBuf> kept;
    std::size_t bytes = 0;  // the kept result's own bytes, while kept
    // The node's whole shape, reached from a part of a reader: kept for the read scope too, for
    // the later pieces of the read (storage/scope_kept.h).
    bool for_scope = false;
    // Asked by a reader that folds by region, or by the reads of such a box: its reads are asks of
    // their own as well, since a view hands the layout of what it reads on to its reader.
    bool own = false;
  };
  // Where a read of (node, region) is served from: a box, and whether the read is one of its
  // counted asks. Without a box, `own` says that the read may be one of a reader that folds by
  // region, which no kept result may serve in part (the scope's included): it is computed as an
  // evaluation of its own, whose reads are asks of their own too.
  struct Found {
    Box* box = nullptr;
    bool counted = false;
    bool own = false;
  };

  // Plans the evaluation of `region` of `root` (the root itself is not a box: its read is the
  // evaluation); with `own`, for a reader that folds by region (its reads are asks of their own).
  // Drops what an earlier use of this plan held.
  void build(const ArrayStorage& root, std::span<const IndexRange> region, const ScopeKept& scope,
             bool own = false);
  // Drops every box and kept result.
  void clear() noexcept;

  // The box that serves a read of `region` of `held`, counting the read against its exact ask
  // while that ask has counts left; none when the plan holds nothing for it. A read that is no ask
  // of the plan is served from a box that contains it only for a region-invariant node.
  Found find(const ArrayStorage& held, std::span<const IndexRange> region);

  std::span<Box> box_list() { return boxes_; }
  // The elements the plan's boxes compute, and those of its largest box.
  double work() const;
  double largest_box() const;
  // The box that serves the exact ask (held, region), without counting; none when unplanned.
  Box* box_of(const ArrayStorage& held, std::span<const IndexRange> region);

  // Calls `f(handle, region)` for each read of a handle that `node` tells for `region` (as its
  // `plan_reads` tells them; reads through the scope's kept results are not told).
  template <class F>
  static void for_each_read(const ArrayStorage& node, std::span<const IndexRange> region, F& f) {
    ReadPlanner planner(
        [](void* state, const ArrayStorageAny& handle, std::span<const IndexRange> r) {
          (*static_cast<F*>(state))(handle, r);
        },
        &f);
    node.plan_reads(region, planner);
  }

 private:
  friend class ReadPlanner;
  struct Node {
    std::uint64_t seq;
    bool mergeable;
    std::uint32_t first_ask;  // the node's asks, linked through `Ask::next` (kNone: none)
    std::uint32_t first_box = 0;
    std::uint32_t box_count = 0;
  };
  struct Ask {
    const Key* key;  // in `ask_of_`, whose entries stay where they are
    std::uint32_t node;
    std::uint32_t next;
    std::uint32_t count = 1;  // asks of this exact region
    std::uint32_t left = 0;   // of them, not yet read
    std::uint32_t box = 0;
    bool scoped = false;
    bool from_part = false;  // asked by a read of a part of its reader (or of the plan's root)
    bool own = false;        // asked by a reader that folds by region (or an own box): a box of its own
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;

  void add_ask(const ArrayStorageAny& handle, std::span<const IndexRange> region, bool scoped);
  // Turns the node's asks into boxes and tells the reads of each.
  void plan_node(const ArrayStorage& held, std::uint32_t node, ReadPlanner& planner);

  std::unordered_map<const ArrayStorage*, std::uint32_t> node_of_;
  std::vector<Node> nodes_;
  std::unordered_map<Key, std::uint32_t, KeyHash, KeyEq> ask_of_;
  std::vector<Ask> asks_;
  std::vector<Box> boxes_;
  // Nodes to plan: (seq, held storage), a max-heap on seq.
  std::vector<std::pair<std::uint64_t, const ArrayStorage*>> queue_;
  std::vector<std::uint32_t> scratch_ids_;
  std::vector<Region> scratch_regions_;
  std::vector<std::uint32_t> scratch_counts_;
  const ScopeKept* scope_ = nullptr;
  // Whether the reads being planned are those of a part of their node, and those of a reader that
  // folds by region.
  bool asking_part_ = false;
  bool asking_own_ = false;
  // An ask of a reader that folds by region went unplanned past `kAsksMax`: its read, unforeseen,
  // must not be served a part.
  bool dropped_own_ = false;
};

}  // namespace kol::storage
