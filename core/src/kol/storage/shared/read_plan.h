// The plan of one evaluation: before a region of a chain is computed, which regions of which
// nodes its reads will ask for, and how often. The planner walks the chain from the evaluation's
// root, each node telling the reads it will make over the regions asked of it
// (`ArrayStorage::plan_reads`); nodes are taken in decreasing record number
// (`ArrayStorageAny::seq`), so every node is planned once, after all of its readers. A node's asks
// become its boxes: identical asks are one box; overlapping asks merge into the box that covers
// them, each reader taking its part, and so do two touching boxes whose union is a box, one of
// them asked more than once (any two on a node crowded with boxes). Each box counts the asks it
// serves.
//
// The counts decide only what is kept and for how long, never which bytes a read returns: a box
// asked once is read straight into its reader's destination; a box asked more is computed once,
// kept, handed in parts to each asker, and let go after its last counted ask. The kept boxes are
// computed before the evaluation's root reads, lowest record number first: level by level up a
// chain, each held while the next levels read it, never a whole side chain of them held for a
// reader that the other side computes last (a roll's wrap beside its band). A read the plan did
// not foresee is still served (`find`): by an ask of its exact region, taking one of its counts
// while some are left, else from a live box of its node that contains it (without counting), else
// (storage/shared/read_memo.h) from what the scope keeps or as an evaluation of its own. Storages
// are immutable, and an element's bits depend only on the node's inputs and the element, not on the
// region or the layout it is read with (a reduction folds the same tiles of its source in the same
// layout on every read path), so a part of a kept box is bit for bit what a new read of that
// region returns.
//
// Where the boxes of a node cover its whole shape while a reader's box was only a part of its own
// node, the node is kept for the read scope as well, whole; a later plan of the scope asks nothing
// of it (its reads take their parts of that result).
//
// Views of memory (direct storages that are not compressed) and empty regions are not planned:
// reading them again costs nothing.
//
// A plan is a function of the chain and the region while the scope keeps nothing: the outer read
// of a root read before over the same region takes its plan again, counts reset (`restart`), so
// that reading a small chain again costs its arithmetic, not its planning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kol/storage/any.h"
#include "kol/storage/region.h"
#include "kol/storage/shared/frontier.h"
#include "kol/storage/shared_read.h"
#include "kol/util/assert.h"
#include "kol/util/id_table.h"

namespace kol::storage {

class ScopeKept;

// A view of memory that is not compressed: never planned nor kept, since reading it again costs
// nothing.
bool direct_memory(const ArrayStorageAny& handle);

// Whether `region` (of the storage's rank and within its shape) cuts a cell of the grid in which
// `storage` computes (`ArrayStorage::computed_cell`): a read of it then computes more than it
// returns, and its shared reads and asks are made cell by cell, each cell kept for the read scope,
// so that the bits and the work of each cell are one computation's whatever the pieces.
bool cuts_cells(const ArrayStorage& storage, std::span<const IndexRange> region);

// Calls `f(cell)` for each cell of the grid of `storage` that `region` touches, in row-major
// order; stops at the first failure, which it returns. `region` cuts cells (`cuts_cells`).
template <class F>
Status for_each_cut_cell(const ArrayStorage& storage, std::span<const IndexRange> region, F&& f) {
  const std::size_t n = region.size();
  const auto cell_at = [&](std::size_t d, std::uint64_t i) {
    const std::optional<IndexRange> c = storage.computed_cell(d, i);
    KOL_ASSERT(c && c->begin <= i && i < c->end, "no cell holds index {} of dim {}", i, d);
    return *c;
  };
  Region cell;
  for (std::size_t d = 0; d < n; ++d) cell.push_back(cell_at(d, region[d].begin));
  for (;;) {
    KOL_TRY(f(cell.span()));
    std::size_t d = n;
    while (d-- > 0) {
      if (cell[d].end < region[d].end) {
        cell[d] = cell_at(d, cell[d].end);
        break;
      }
      cell[d] = cell_at(d, region[d].begin);
    }
    if (d == SIZE_MAX) return {};
  }
}

class ReadPlan {
 public:
  // One region of one node that the plan's reads ask for, and what is kept of it.
  struct Box {
    Region region;
    const ArrayStorage* node = nullptr;  // the storage it is a region of
    std::uint32_t asks = 0;  // counted asks not yet served
    bool computed = false;   // computed once; `kept` holds it while asks remain
    std::optional<StridedBuf> kept;
    std::size_t bytes = 0;  // the kept result's own bytes, while kept
    // The node's whole shape, reached from a part of a reader: kept for the read scope too, for
    // the later pieces of the read (storage/shared/scope_kept.h).
    bool for_scope = false;
  };
  // Where a read of (node, region) is served from: a box, and whether the read is one of its
  // counted asks; without a box, the plan holds nothing for it.
  struct Found {
    Box* box = nullptr;
    bool counted = false;
  };

  // A part of an ask that the held regions the plan trims by hold (storage/shared/frontier.h).
  struct Taken {
    const ArrayStorage* node;
    Region region;
  };
  // Plans the evaluation of `region` of `root` (the root itself is not a box: its read is the
  // evaluation). Drops what an earlier use of this plan held. With `trims`, each box is trimmed by
  // the regions held of its node (`trim`): its computation takes the held parts and reads only the
  // rest, whose reads alone are planned; the parts held are appended to `taken` (when given),
  // readers before what they read.
  void build(const ArrayStorage& root, std::span<const IndexRange> region, const ScopeKept& scope,
             const HeldRegions* trims = nullptr, std::vector<Taken>* taken = nullptr);
  // The same for an evaluation of several disjoint regions of `root`, read one after the other.
  void build_many(const ArrayStorage& root, std::span<const Region> regions, const ScopeKept& scope,
                  const HeldRegions* trims = nullptr, std::vector<Taken>* taken = nullptr);
  // Makes the plan built last the plan of a new evaluation, where that is what `build` would plan:
  // it was built for the same root and region, and the scope kept nothing then and keeps nothing
  // now (a plan is then a function of the chain and the region alone, and the chain is immutable).
  // Its counts start again; returns whether it did. The caller vouches that `root` is the storage
  // the plan was built for, not another at its address: it has held the root since the build, or
  // called `forget` when it let go of it.
  bool restart(const ArrayStorage& root, std::span<const IndexRange> region, const ScopeKept& scope);
  void forget() noexcept { reusable_ = false; }
  // Drops the kept results, keeping the plan for `restart`.
  void close() noexcept;
  // Drops every box and kept result.
  void clear() noexcept;

  // The box that serves a read of `region` of `held`: the box of its exact ask, counting the read
  // against that ask while it has counts left, else while the box is live; for a read that is no
  // ask of the plan, a live box of the node that contains it, uncounted; none when the plan holds
  // nothing for it.
  Found find(const ArrayStorage& held, std::span<const IndexRange> region);

  std::span<Box> box_list() { return boxes_; }
  // Calls `f(node, region)` for each region the evaluation will compute of a node: a box asked more
  // than once (or kept for the scope) whole, a box asked once as its ask (read straight). Before the
  // evaluation starts.
  template <class F>
  void for_each_computed(F&& f) const {
    for (const Box& b : boxes_) {
      if (b.asks >= 2 || b.for_scope) f(*b.node, b.region.span());
    }
    for (const Ask& a : asks_) {
      const Box& b = boxes_[a.box];
      if (b.asks < 2 && !b.for_scope) f(*b.node, a.region.span());
    }
  }
  std::size_t box_count() const { return boxes_.size(); }
  // Whether a box of the plan is kept for the read scope (`Box::for_scope`).
  bool keeps_for_scope() const { return keeps_for_scope_; }
  // The elements the plan's boxes compute.
  double work() const;
  // Calls `f(node, elements)` for each node the plan computes, with the elements of its boxes.
  template <class F>
  void for_each_node_work(F&& f) const {
    for (const Node& n : nodes_) {
      double elements = 0;
      for (std::uint32_t b = n.first_box; b < n.first_box + n.box_count; ++b) {
        elements += region_volume(boxes_[b].region.span());
      }
      if (n.box_count != 0) f(*n.held, elements);
    }
  }
  // The bytes of the kept boxes of the node that keeps the most: about what one level of a chain
  // holds while the next is computed from it.
  std::size_t widest_kept_bytes() const;
  // The bytes of all its kept boxes: what it holds at most.
  std::size_t kept_bytes() const;
  // The box that serves the exact ask (held, region), without counting; none when unplanned.
  Box* box_of(const ArrayStorage& held, std::span<const IndexRange> region);

  // Calls `f(handle, region)` for each read of a handle that `node` tells for `region` (as its
  // `plan_reads` tells them, a read that cuts cells as the cells; reads through the scope's kept
  // results are not told, unless `as_told`: then every read is told as the node asks it).
  template <class F>
  static void for_each_read(const ArrayStorage& node, std::span<const IndexRange> region, F& f,
                            bool as_told = false) {
    ReadPlanner planner(
        [](void* state, const ArrayStorageAny& handle, std::span<const IndexRange> r) {
          (*static_cast<F*>(state))(handle, r);
        },
        &f, as_told);
    node.plan_reads(region, planner);
  }

 private:
  friend class ReadPlanner;
  struct Node {
    const ArrayStorage* held;
    std::uint32_t first_ask;  // the node's asks, newest first, linked through `Ask::next` (kNone: none)
    std::uint32_t first_box = 0;
    std::uint32_t box_count = 0;
  };
  struct Ask {
    Region region;
    std::uint32_t node;
    std::uint32_t next;
    std::uint32_t count = 1;  // asks of this exact region
    std::uint32_t left = 0;   // of them, not yet read
    std::uint32_t box = 0;
    bool scoped = false;
    bool from_part = false;  // asked by a read of a part of its reader (or of the plan's root)
  };
  static constexpr std::uint32_t kNone = IdTable::kNone;

  // The id of the node that holds `held` (`node_of_`), of its ask of `region` (`ask_of_`); kNone
  // where the plan has none.
  std::uint32_t node_id(const ArrayStorage* held, std::uint64_t hash) const;
  std::uint32_t ask_id(const ArrayStorage* held, std::span<const IndexRange> region, std::uint64_t hash) const;
  void add_ask(const ArrayStorageAny& handle, std::span<const IndexRange> region, bool scoped);
  // Turns the node's asks into boxes and tells the reads of each.
  void plan_node(const ArrayStorage& held, std::uint32_t node, ReadPlanner& planner);

  IdTable node_of_;  // of `nodes_`, by their node
  std::vector<Node> nodes_;
  IdTable ask_of_;  // of `asks_`, by their node and region
  std::vector<Ask> asks_;
  std::vector<Box> boxes_;
  // Nodes to plan: (seq, node id), a max-heap on seq.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> queue_;
  std::vector<std::uint32_t> scratch_ids_;
  std::vector<Region> scratch_regions_;
  std::vector<std::uint32_t> scratch_counts_;
  const ScopeKept* scope_ = nullptr;
  const HeldRegions* trims_ = nullptr;
  std::vector<Taken>* taken_ = nullptr;
  // Whether the reads being planned are those of a part of their node.
  bool asking_part_ = false;
  bool keeps_for_scope_ = false;
  // What the plan was built for, where `restart` may reuse it.
  const ArrayStorage* root_ = nullptr;
  Region root_region_;
  bool reusable_ = false;
};

}  // namespace kol::storage
