#include "kol/storage/shared/read_memo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kol/grid.h"
#include "kol/stack_guard.h"
#include "kol/storage/chain_walk.h"
#include "kol/storage/params.h"
#include "kol/storage/region.h"
#include "kol/storage/shared/frontier.h"
#include "kol/storage/shared/kept_bound.h"
#include "kol/storage/shared/read_plan.h"
#include "kol/storage/shared/scope_kept.h"
#include "kol/util/cache_size.h"

namespace kol::storage {

namespace {

// Whether a chain names some computed or compressed storage through two handles (or more): only
// then can a read be worth sharing in one evaluation. A view of memory named again is not (reading
// it again costs nothing: the `B` of `x = x + B`). Iterative, and stops at the first such storage.
bool names_a_node_twice(const ArrayStorage& root) {
  bool again = false;
  walk_chain(
      root, [&](const ArrayStorage&) { return !again; },
      [&](const ArrayStorageAny& handle) { again = again || !direct_memory(handle); });
  return again;
}

// The memo of one read context: the open evaluations' plans (innermost last), the results kept for
// the read scope, the bound, and what the reads computed (tests).
class ReadMemo final : public ReadContext::Memo {
 public:
  ReadMemo() : bound(kept_results_bound()) {}

  void clear() noexcept override {
    while (open_ != 0) close_plan();
    end_capture();
    next_frontier = Frontier();
    wanted.clear();
    lookahead_held.release();
    frontiers.clear();
    frontier = nullptr;
    frontier_off = false;
    bands_retry = false;
    band_eval.reset();
    whole = nullptr;
    pairing.reset();
    written.clear();
    scope.clear();
    bound.reset();
    planning = false;
    probed.reset();
    probe_work.clear();
    banded = false;
    piece_bands.reset();
    halve_dim.reset();
  }

  // Whether reads are planned in this scope: set by each outer read from its chain (a chain that
  // names no node twice has nothing to share). A read made in a scope before any outer read is a
  // plain one: every read that plans comes through `read_root`.
  bool planning = false;
  // The chain under `root`, which an outer read of this context reads: the answer is kept for the
  // next read of the same root (handle).
  bool chain_shares(const ArrayStorage& root) {
    const auto* handle = dynamic_cast<const ArrayStorageAny*>(&root);
    if (handle == nullptr) return names_a_node_twice(root);
    if (!analysed_ || !analysed_->same(*handle)) {
      analysed_shares_ = names_a_node_twice(handle->storage());
      // The plans of the root let go of may name another storage at its address.
      for (const std::unique_ptr<ReadPlan>& plan : plans_) plan->forget();
      last_probe.reset();
      analysed_ = *handle;
    }
    return analysed_shares_;
  }
  // Opens `plan` as the plan of `region` of `node`: the one it holds where it may be reused (the
  // root of this scope's outer reads, which the memo holds, read again over the same region), else
  // a new one.
  void plan(ReadPlan& plan, const ArrayStorage& node, std::span<const IndexRange> region) {
    const bool pinned = analysed_ && &analysed_->storage() == &node;
    if (trims() == nullptr && pinned && plan.restart(node, region, scope)) return;
    ++stats.plans;
    plan.build(node, region, scope, trims());
  }

  // Reads in bands (storage/shared/frontier.h). The evaluation of a band (or of a cut of one) of the
  // root, and the region of the next one, whose plan tells what this one keeps for it.
  struct BandEval {
    const ArrayStorage* root;
    Region region;
    InlineVec<Region, 2> next;  // the next cut, and its mirror where it is read beside it
  };
  std::optional<BandEval> band_eval;
  // What the last band kept for this one, for each place of a cut along the dims past dim 0 (a band
  // cut along its rows as well keeps one for each column of cuts), the one of the cut being
  // evaluated (`frontier`); what this one keeps for the next (`capture`), and the parts of its
  // results the next band's plan takes (`wanted`), while `capturing`.
  std::vector<std::pair<Region, Frontier>> frontiers;
  Frontier* frontier = nullptr;
  // What the cut being evaluated trims its reads by: its frontier's regions, none where it holds nothing.
  const HeldRegions* trims() const { return frontier != nullptr && !frontier->empty() ? &frontier->regions() : nullptr; }
  Frontier next_frontier;
  std::size_t frontier_bytes() const {
    std::size_t bytes = next_frontier.bytes();
    for (const auto& [at, f] : frontiers) bytes += f.bytes();
    return bytes;
  }
  struct Want {
    Region region;
    bool done = false;
  };
  std::unordered_map<const ArrayStorage*, std::vector<Want>> wanted;
  bool capturing = false;
  // Set after a band gave up: the read's later bands keep nothing for the next.
  bool frontier_off = false;
  // While an outer read in one piece is made in bands of rows (`evaluate_in_row_bands`): a band that
  // gives up leaves the frontier it trims by as it was, for the thinner band made in its place.
  bool bands_retry = false;
  std::size_t frontier_peak = 0;
  ReadPlan lookahead;
  HeldRegions lookahead_held;
  // The destination of the outer read being made in bands, where the mirror of a cut may be written
  // ahead of its pieces (`pair_of`); whether cuts are evaluated beside their mirrors (decided at the
  // first, by their plans), and the regions of the outer read already written there.
  StridedBuf* whole = nullptr;
  std::optional<bool> pairing;
  std::vector<Region> written;
  std::vector<ReadPlan::Taken> taken;
  void end_capture() noexcept {
    capturing = false;
    for (auto& [node, wants] : wanted) wants.clear();
    next_frontier.clear();
  }

  // The root whose first piece of this scope was asked whether its read is better made in bands
  // (`reads_in_bands`), the answer, and the extents of the cuts its bands are evaluated in.
  std::optional<ArrayStorageAny> probed;
  bool banded = false;
  Extents band_cut;
  // The root whose pieces gave up past the bound and are taken from its bands of rows
  // (`evaluate_piece`).
  std::optional<ArrayStorageAny> piece_bands;
  // What the last probe that planned found, made with a scope that kept nothing: a function of the
  // root, its outer region, the first piece and the bound alone then, and so the answer for the
  // next outer read alike (a root read again), which finds the scope as empty.
  struct Probe {
    ArrayStorageAny root;
    Region outer, piece;
    std::size_t bound;
    bool banded;
    Extents band_cut;
    std::uint64_t widened;  // the pieces it widened (`KeptBound::widen_pieces`); 0: none
    bool answers(const ArrayStorageAny& r, std::span<const IndexRange> o, std::span<const IndexRange> p,
                 std::size_t b) const {
      return root.same(r) && std::ranges::equal(outer.span(), o) && std::ranges::equal(piece.span(), p) && bound == b;
    }
  };
  std::optional<Probe> last_probe;
  // The elements that the pieces a probe planned compute of each node, at most (their tables kept).
  std::unordered_map<const ArrayStorage*, double> probe_work;
  // The dim along which evaluations past the piece limit are halved, chosen at the first give-up
  // (`least_kept_dim`); none: the longest of each region.
  std::optional<std::size_t> halve_dim;

  std::size_t open() const { return open_; }
  ReadPlan& innermost() { return *plans_[open_ - 1]; }
  ReadPlan& open_plan() {
    if (plans_.size() == open_) plans_.push_back(std::make_unique<ReadPlan>());
    return *plans_[open_++];
  }
  void close_plan() noexcept {
    ReadPlan& plan = *plans_[--open_];
    for (ReadPlan::Box& box : plan.box_list()) {
      if (box.kept) bound.release(box.bytes);
    }
    plan.close();
  }

  void count(const ArrayStorage& node, std::span<const IndexRange> region) {
    ++stats.evaluations;
    stats.evaluated_elements += region_elements(region);
    if (recording) log.emplace_back(&node, Region::from(region));
  }

  ScopeKept scope;
  KeptBound bound;
  SharedReadStats stats;
  bool recording = false;
  std::vector<std::pair<const ArrayStorage*, Region>> log;

 private:
  // Plans of the open evaluations (`open_` of them), and spares for the next ones: each keeps its
  // tables' memory from one evaluation to the next.
  std::vector<std::unique_ptr<ReadPlan>> plans_;
  std::size_t open_ = 0;
  std::optional<ArrayStorageAny> analysed_;
  bool analysed_shares_ = false;
};

ReadMemo& memo_of(ReadContext& ctx) {
  std::unique_ptr<ReadContext::Memo>& slot = ctx.memo_slot();
  if (!slot) slot = std::make_unique<ReadMemo>();
  return static_cast<ReadMemo&>(*slot);  // the storage layer is the only one to fill the slot
}

// Closes the plan it opened on every way out, failures and thrown internal failures included.
class OpenPlan {
 public:
  explicit OpenPlan(ReadMemo& memo) : memo_(memo), plan_(memo.open_plan()) {}
  ~OpenPlan() { memo_.close_plan(); }
  OpenPlan(const OpenPlan&) = delete;
  OpenPlan& operator=(const OpenPlan&) = delete;
  ReadPlan& plan() { return plan_; }

 private:
  ReadMemo& memo_;
  ReadPlan& plan_;
};

// The storage whose region an evaluation computes, as the memo names it: what a handle holds.
const ArrayStorage& named(const ArrayStorage& node) {
  const auto* handle = dynamic_cast<const ArrayStorageAny*>(&node);
  return handle != nullptr ? handle->storage() : node;
}

Status prepare(ReadMemo& memo, const ArrayStorage& node, std::span<const IndexRange> region, ReadContext& ctx);

Status compute_kept_boxes(ReadMemo& memo, ReadContext& ctx);

// The bytes of `sub` within `bytes`, a result over `computed` with strides `strides`, from the
// part's first element; none where a backward stride puts it before the result's first byte.
std::optional<std::span<const std::byte>> sub_bytes(std::span<const std::byte> bytes, std::span<const std::size_t> strides,
                                                    std::span<const IndexRange> computed,
                                                    std::span<const IndexRange> sub) {
  const std::size_t origin = sub_region_offset(computed, sub, strides);
  if (origin > bytes.size()) return std::nullopt;
  return bytes.subspan(origin);
}

// Keeps for the next band the parts of `buf`, the result of `node` over `computed`, that its plan
// takes (`ReadMemo::wanted`).
[[gnu::noinline]] void capture(ReadMemo& memo, const ArrayStorage& node, std::span<const IndexRange> computed,
                               const StridedBuf& buf) {
  const auto it = memo.wanted.find(&node);
  if (it == memo.wanted.end()) return;
  for (ReadMemo::Want& w : it->second) {
    if (w.done || !region_contains(computed, w.region.span())) continue;
    const auto src = sub_bytes(buf.data(), buf.strides().span(), computed, w.region.span());
    w.done = src && memo.next_frontier.hold(&node, w.region.span(), *src, buf.strides().span(), node.dtype(),
                                            node.spec().layout_order());
  }
  memo.frontier_peak = std::max(memo.frontier_peak, memo.frontier_bytes());
}

// Before a band (its plan `plan`, of the root `root`) is evaluated: what the next band's plan
// (`next`) would take of this band's results and of the frontier this band trims by. Those parts,
// readers first, as many as the bound holds beside the read's other frontiers, are kept for the
// next band as they are computed (`capture`); what the rest would hold the next band computes
// again. Out of line: a band's
// evaluation frame stays small.
[[gnu::noinline]] void look_ahead(ReadMemo& memo, const ReadPlan& plan, const ArrayStorage& root,
                                  std::span<const Region> next, BufferPool& pool) {
  HeldRegions& held = memo.lookahead_held;
  held.clear();
  plan.for_each_computed([&](const ArrayStorage& n, std::span<const IndexRange> r) { held.add(&n, r); });
  memo.frontier->regions().for_each([&](const ArrayStorage* n, const Region& r) { held.add(n, r.span()); });
  memo.taken.clear();
  memo.lookahead.build_many(root, next, memo.scope, &held, &memo.taken);
  memo.lookahead.clear();
  // What every frontier of the read holds at once stays within the bound: the one this band's
  // replaces is let go after it.
  const std::size_t others = memo.frontier_bytes() - memo.frontier->bytes();
  const std::size_t budget = memo.bound.bound() - std::min(memo.bound.bound(), others);
  std::size_t room = 0;
  for (const ReadPlan::Taken& t : memo.taken) {
    std::vector<ReadMemo::Want>& wants = memo.wanted[t.node];
    if (std::ranges::any_of(wants, [&](const ReadMemo::Want& w) { return region_contains(w.region.span(), t.region.span()); })) {
      continue;
    }
    const std::size_t bytes =
        Frontier::padded(static_cast<std::size_t>(region_elements(t.region.span())) * t.node->dtype().itemsize());
    if (bytes > budget - room) break;
    room += bytes;
    wants.push_back(ReadMemo::Want{t.region});
  }
  memo.next_frontier.reserve(room, pool);
  memo.capturing = true;
}

// After a band's evaluation: its kept parts become the frontier the next band trims by, with the
// parts it took from the last frontier instead of computing them.
void commit_frontier(ReadMemo& memo) {
  for (auto& [node, wants] : memo.wanted) {
    const std::span<const Region> held = memo.frontier->regions().of(node);
    for (ReadMemo::Want& w : wants) {
      for (std::size_t i = 0; i < held.size() && !w.done; ++i) {
        if (!region_contains(held[i].span(), w.region.span())) continue;
        const Frontier::Part part = memo.frontier->part(node, i);
        const auto src = sub_bytes(part.bytes, part.strides.span(), held[i].span(), w.region.span());
        w.done = src && memo.next_frontier.hold(node, w.region.span(), *src, part.strides.span(), node->dtype(),
                                                node->spec().layout_order());
      }
    }
  }
  memo.frontier_peak = std::max(memo.frontier_peak, memo.frontier_bytes());
  std::swap(*memo.frontier, memo.next_frontier);
  memo.end_capture();
}

// The window of `dst` (the destination of `region`) that holds its part `part`: a view of it.
StridedBuf window_of(StridedBuf& dst, std::span<const IndexRange> region, std::span<const IndexRange> part) {
  return dst.view_mut(sub_region_offset(region, part, dst.strides().span()), dst.strides());
}

// `compute` where the band being evaluated has a frontier: out of line, so that the frame of a
// descent outside reads in bands holds none of it.
[[gnu::noinline]] Result<StridedBuf> compute_trimmed(ReadMemo& memo, const ArrayStorage& node,
                                                     const ArrayStorage& via, std::span<const IndexRange> region,
                                                     ReadContext& ctx, StridedBuf* out) {
  const std::optional<Trimmed> t = trim(memo.frontier->regions().of(&node), region);
  if (!t) {
    memo.count(node, region);
    return via.read_data(region, ctx, out);
  }
  KOL_TRY(check_out_buf(out, node.shape()));
  const Dtype& dtype = node.dtype();
  const Extents extents = region_extents(region);
  KOL_ASSIGN_OR_RETURN(StridedBuf dst, materialize_out_buf(out, ctx.pool(), extents.span(), dtype.itemsize(),
                                                           dtype.alignment(), node.spec().layout_order()));
  const std::span<const Region> held = memo.frontier->regions().of(&node);
  for (const Trimmed::Part& p : t->parts) {
    const Frontier::Part src = memo.frontier->part(&node, p.from);
    // A held part is dense and steps forwards: its parts' bytes are within it.
    const auto bytes = sub_bytes(src.bytes, src.strides.span(), held[p.from].span(), p.region.span());
    StridedBuf window = window_of(dst, region, p.region.span());
    window.copy_from(*bytes, src.strides.span(), region_extents(p.region.span()).span(), dtype);
  }
  if (!region_empty(t->rest.span())) {
    memo.count(node, t->rest.span());
    StridedBuf window = window_of(dst, region, t->rest.span());
    KOL_TRY(via.read_data(t->rest.span(), ctx, &window));
  }
  if (out != nullptr) return out->view_mut(0, out->strides());
  return dst;
}

// The computation of `region` of `node` (`via`: the node, or a handle of it) into `out`, counted:
// where the frontier of the band being evaluated holds parts of it, those are copied and only the
// rest is read, as the plan planned it (storage/shared/frontier.h).
inline Result<StridedBuf> compute(ReadMemo& memo, const ArrayStorage& node, const ArrayStorage& via,
                                  std::span<const IndexRange> region, ReadContext& ctx, StridedBuf* out) {
  if (memo.trims() != nullptr) return compute_trimmed(memo, node, via, region, ctx, out);
  memo.count(node, region);
  return via.read_data(region, ctx, out);
}

// After a band's evaluation (`done`: it succeeded): its kept parts become its frontier; where it
// gave up (or failed), the read's later bands are made without a frontier.
void end_band(ReadMemo& memo, bool done) {
  if (done) return commit_frontier(memo);
  if (memo.bands_retry) return;
  memo.frontier->clear();
  memo.frontier_off = true;
}

// Ends the capture of a band's evaluation on every way out.
class Capturing {
 public:
  explicit Capturing(ReadMemo& memo) : memo_(memo) {}
  ~Capturing() { memo_.end_capture(); }
  Capturing(const Capturing&) = delete;
  Capturing& operator=(const Capturing&) = delete;

 private:
  ReadMemo& memo_;
};

// The evaluation `body` of `node`, planned in `plan`; where it is a band's (`band`), what the next
// band's plan takes is kept as it computes, and becomes that band's frontier where it succeeds.
template <class Body>
Result<StridedBuf> evaluate_band(ReadMemo& memo, bool band, const ReadPlan& plan, const ArrayStorage& node,
                                 ReadContext& ctx, Body&& body) {
  const Capturing capturing(memo);
  if (band) look_ahead(memo, plan, node, memo.band_eval->next.span(), ctx.pool());
  Result<StridedBuf> r = body();
  if (band) end_band(memo, r.has_value());
  return r;
}

Result<StridedBuf> evaluate_once(ReadMemo& memo, const ArrayStorage& node, std::span<const IndexRange> region,
                                 ReadContext& ctx, StridedBuf* out) {
  OpenPlan open(memo);
  memo.plan(open.plan(), node, region);
  const bool band = memo.open() == 1 && memo.band_eval && memo.frontier != nullptr && memo.band_eval->root == &node &&
                    std::ranges::equal(memo.band_eval->region.span(), region) && !memo.frontier_off;
  return evaluate_band(memo, band, open.plan(), node, ctx, [&]() -> Result<StridedBuf> {
    KOL_TRY(compute_kept_boxes(memo, ctx));
    KOL_TRY(prepare(memo, node, region, ctx));
    memo.count(named(node), region);
    return node.read_data(region, ctx, out);
  });
}

// The mirror along dim 0 of `cut` (about the root's extent `extent`), where it is to be evaluated
// beside the cut, written ahead of its pieces into the outer read's destination: it lies within
// the outer read, wholly after `after` (the band being computed), and nothing of it is written yet.
std::optional<Region> pair_of(const ReadMemo& memo, std::span<const IndexRange> cut, std::uint64_t extent,
                              std::span<const IndexRange> outer, std::uint64_t after) {
  if (memo.whole == nullptr || memo.pairing == false || cut.empty() || cut[0].end > extent) return std::nullopt;
  Region mirror = Region::from(cut);
  mirror[0] = IndexRange{extent - cut[0].end, extent - cut[0].begin};
  if (mirror[0].begin < std::max(after, cut[0].end) || !region_contains(outer, mirror.span())) return std::nullopt;
  if (std::ranges::any_of(memo.written, [&](const Region& w) { return regions_overlap(w.span(), mirror.span()); })) {
    return std::nullopt;
  }
  return mirror;
}

// Whether a cut and its mirror (`both`) cost enough less in one evaluation than apart to be read
// so: the plan of both computes less than three quarters of twice what the cut's own plan computes
// (the mirror taken to cost what the cut does), as where each level of a band of
// `x - kol.max(kol.roll(x, 1, 0), dim=1, keepdim=True) + kol.flip(x, 0)` reads the band's mirror.
// Decided once per read, at its first pair.
[[gnu::noinline]] bool pairing_pays(ReadMemo& memo, const ArrayStorage& node, std::span<const Region> both) {
  if (!memo.pairing) {
    memo.lookahead.build(node, both[0].span(), memo.scope);
    const double alone = memo.lookahead.work() + memo.lookahead.work();
    memo.lookahead.build_many(node, both, memo.scope);
    const double together = memo.lookahead.work();
    memo.lookahead.clear();
    memo.pairing = together < 0.75 * alone;
  }
  return *memo.pairing;
}

// `cut` and its mirror `mirror` of `node` in one evaluation, into `out` and the outer read's
// destination: what each computes of the other's levels below is computed once. None where it
// gave up (the read's later cuts are then made alone, and without a frontier).
Result<std::optional<StridedBuf>> evaluate_pair(ReadMemo& memo, const ArrayStorage& node,
                                                std::span<const IndexRange> cut, const Region& mirror,
                                                std::span<const IndexRange> outer, ReadContext& ctx,
                                                StridedBuf* out) {
  const std::uint64_t bytes = region_elements(cut) * node.dtype().itemsize();
  if (memo.bound.past_piece_limit(bytes)) return std::optional<StridedBuf>();
  const bool widened = memo.bound.widens_piece(bytes);
  memo.bound.set_widened(widened);
  memo.bound.take_gave_up();
  StridedBuf mirror_out = window_of(*memo.whole, outer, mirror.span());
  Result<StridedBuf> r = [&]() -> Result<StridedBuf> {
    OpenPlan open(memo);
    const Region both[2] = {Region::from(cut), mirror};
    ++memo.stats.plans;
    open.plan().build_many(node, both, memo.scope, memo.trims());
    const bool band = memo.band_eval && memo.frontier != nullptr && !memo.frontier_off;
    return evaluate_band(memo, band, open.plan(), node, ctx, [&]() -> Result<StridedBuf> {
      KOL_TRY(compute_kept_boxes(memo, ctx));
      KOL_TRY(prepare(memo, node, mirror.span(), ctx));
      memo.count(node, mirror.span());
      KOL_TRY(node.read_data(mirror.span(), ctx, &mirror_out));
      KOL_TRY(prepare(memo, node, cut, ctx));
      memo.count(node, cut);
      return node.read_data(cut, ctx, out);
    });
  }();
  memo.bound.set_widened(false);
  if (r.has_value()) {
    memo.written.push_back(mirror);
    return std::optional<StridedBuf>(std::move(*r));
  }
  if (!memo.bound.take_gave_up()) return std::unexpected(std::move(r).error());
  memo.pairing = false;
  return std::optional<StridedBuf>();
}

bool splittable(std::span<const IndexRange> region) {
  return std::ranges::any_of(region, [](const IndexRange& r) { return r.len() >= 2; });
}

// The dim along which the first half of `region` of `node` keeps the least in its plan (`plan`,
// rebuilt for each), the longer dim where two keep alike; none where no dim is two long. Halving a
// band of `kol.max(x, dim=1) + kol.flip(x, 0)` across its rows keeps what the band keeps (each
// level reads whole rows); along them, half.
struct Halving {
  std::optional<std::size_t> dim;
  std::size_t kept = SIZE_MAX;  // by the half's plan
};
Halving least_kept_dim(ReadPlan& plan, const ArrayStorage& node, std::span<const IndexRange> region,
                       const ScopeKept& scope) {
  std::optional<std::size_t> best;
  std::size_t best_kept = SIZE_MAX;
  Region half = Region::from(region);
  for (std::size_t d = 0; d < region.size(); ++d) {
    if (region[d].len() < 2) continue;
    half[d].end = region[d].begin + region[d].len() / 2;
    plan.build(node, half.span(), scope);
    half[d].end = region[d].end;
    const std::size_t kept = plan.widest_kept_bytes();
    if (kept < best_kept || (kept == best_kept && region[d].len() > region[*best].len())) {
      best_kept = kept;
      best = d;
    }
  }
  return {best, best_kept};
}

// Whether `halving` keeps enough less than `kept`, what its whole keeps, to be worth its halo
// computed twice: not where a halo far wider than the piece keeps its rows at any height of it.
bool halving_pays(const Halving& halving, std::size_t kept) { return halving.dim && halving.kept <= kept / 4 * 3; }

// `region` of `node` into one output (`out`, or a new pooled buffer) in two halves along `dim` (the
// memo's halving dim where it has one and the region is two long there, else the longest), each an
// evaluation of its own.
Result<StridedBuf> evaluate_in_halves(ReadMemo& memo, const ArrayStorage& node, std::span<const IndexRange> region,
                                      ReadContext& ctx, StridedBuf* out) {
  const Dtype& dtype = node.dtype();
  const Extents extents = region_extents(region);
  KOL_ASSIGN_OR_RETURN(StridedBuf dst, materialize_out_buf(out, ctx.pool(), extents.span(), dtype.itemsize(),
                                                           dtype.alignment(), node.spec().layout_order()));
  std::size_t dim = static_cast<std::size_t>(
      std::ranges::max_element(region, {}, [](const IndexRange& r) { return r.len(); }) - region.begin());
  if (memo.halve_dim && region[*memo.halve_dim].len() >= 2) dim = *memo.halve_dim;
  const IndexRange along = region[dim];
  const std::uint64_t mid = along.begin + along.len() / 2;
  Region half = Region::from(region);
  for (const IndexRange part : {IndexRange{along.begin, mid}, IndexRange{mid, along.end}}) {
    half[dim] = part;
    StridedBuf window = window_of(dst, region, half.span());
    KOL_TRY(detail::evaluate(node, half.span(), ctx, &window));
  }
  if (out != nullptr) return out->view_mut(0, out->strides());
  return dst;
}

// The evaluation of `piece` of `node`, a cut of the band `band` of the outer read `outer`: it keeps
// for the next cut at its place along the dims past dim 0, the one after it along dim 0 within
// `outer`, what that one's reads take of its results, and takes what the cut before it kept
// (storage/shared/frontier.h). Where its mirror along dim 0 is worth computing beside it
// (`pair_of`, `pairing_pays`), both are one evaluation, the mirror written into the outer read's
// destination ahead of its pieces.
Result<StridedBuf> evaluate_cut(ReadMemo& memo, const ArrayStorage& node, std::span<const IndexRange> piece,
                                std::span<const std::uint64_t> cut, std::span<const IndexRange> band,
                                std::span<const IndexRange> outer, ReadContext& ctx, StridedBuf* out) {
  const std::uint64_t extent = node.shape()[0];
  std::optional<Region> mirror = pair_of(memo, piece, extent, outer, band[0].end);
  if (mirror) {
    const Region both[2] = {Region::from(piece), *mirror};
    if (!pairing_pays(memo, node, both)) mirror.reset();
  }
  if (memo.frontier_off) memo.frontiers.clear();
  Frontier* frontier = nullptr;
  if (!memo.frontier_off) {
    Region at = Region::from(piece);
    at[0] = IndexRange{};
    auto it = std::ranges::find_if(memo.frontiers,
                                   [&](const auto& f) { return std::ranges::equal(f.first.span(), at.span()); });
    if (it == memo.frontiers.end()) it = memo.frontiers.emplace(memo.frontiers.end(), at, Frontier());
    frontier = &it->second;
    memo.frontier = frontier;
    if (piece[0].end < outer[0].end) {
      Region next = Region::from(piece);
      next[0] = IndexRange{piece[0].end, std::min(outer[0].end, piece[0].end + cut[0])};
      ReadMemo::BandEval eval{&node, Region::from(piece), {}};
      const std::optional<Region> next_mirror = mirror ? pair_of(memo, next.span(), extent, outer, next[0].end)
                                                       : std::nullopt;
      eval.next.push_back(std::move(next));
      if (next_mirror && !regions_overlap(next_mirror->span(), mirror->span())) eval.next.push_back(*next_mirror);
      memo.band_eval = std::move(eval);
    }
  }
  Result<StridedBuf> r = [&]() -> Result<StridedBuf> {
    if (mirror) {
      KOL_ASSIGN_OR_RETURN(std::optional<StridedBuf> paired, evaluate_pair(memo, node, piece, *mirror, outer, ctx, out));
      if (paired) return std::move(*paired);
    }
    return detail::evaluate(node, piece, ctx, out);
  }();
  memo.band_eval.reset();
  memo.frontier = nullptr;
  // The last band keeps nothing for a next one.
  if (frontier != nullptr && piece[0].end == outer[0].end) frontier->clear();
  return r;
}

// `region` of `node`, a band of the outer read `outer`, into a new pooled buffer, in cuts of `cut`
// extents on a grid anchored at the region's first index (the last along each dim shorter), each an
// evaluation of its own.
[[gnu::noinline]] Result<StridedBuf> evaluate_in_cuts(ReadMemo& memo, const ArrayStorage& node,
                                                      std::span<const IndexRange> region,
                                                      std::span<const std::uint64_t> cut,
                                                      std::span<const IndexRange> outer, ReadContext& ctx) {
  const Extents extents = region_extents(region);
  if (std::ranges::equal(extents.span(), cut)) return evaluate_cut(memo, node, region, cut, region, outer, ctx, nullptr);
  const Dtype& dtype = node.dtype();
  KOL_ASSIGN_OR_RETURN(StridedBuf dst, materialize_out_buf(nullptr, ctx.pool(), extents.span(), dtype.itemsize(),
                                                           dtype.alignment(), node.spec().layout_order()));
  Extents zeros;
  zeros.resize(region.size(), 0);
  Region piece = Region::from(region);
  KOL_TRY(for_each_grid_piece(zeros.span(), extents.span(), cut, [&](std::span<const IndexRange> at) -> Status {
    for (std::size_t d = 0; d < region.size(); ++d) {
      piece[d] = IndexRange{region[d].begin + at[d].begin, region[d].begin + at[d].end};
    }
    StridedBuf window = window_of(dst, region, piece.span());
    KOL_TRY(evaluate_cut(memo, node, piece.span(), cut, region, outer, ctx, &window));
    return {};
  }));
  return dst;
}

[[gnu::cold, gnu::noinline]] Error bound_fail() {
  return Error(ErrorKind::InvalidBufferSize, "kept results of the read exceed their bound");
}

// The part `region` of a kept result of the region `kept_region`, as a view of its bytes (or,
// should a backward stride put the part's first element before the result's, a copy).
Result<StridedBuf> part_of(const StridedBuf& kept, std::span<const IndexRange> kept_region, const Dtype& dtype,
                           std::span<const IndexRange> region, ReadContext& ctx) {
  const Strides& strides = kept.strides();
  const std::size_t origin = sub_region_offset(kept_region, region, strides.span());
  if (origin <= kept.data().size()) return kept.share().restrided(origin, strides);
  const Extents extents = region_extents(region);
  InlineVec<std::uint8_t, NDIM_MAX> order;
  for (std::size_t d = 0; d < region.size(); ++d) order.push_back(static_cast<std::uint8_t>(d));
  KOL_ASSIGN_OR_RETURN(StridedBuf copy, materialize_out_buf(nullptr, ctx.pool(), extents.span(), dtype.itemsize(),
                                                            dtype.alignment(), order.span()));
  const std::span<const std::byte> bytes = kept.data();
  const std::byte* first = bytes.data() + origin;  // wraps back to the part's first element
  copy.copy_from(std::span<const std::byte>(first, bytes.size() - std::min(bytes.size(), origin)), strides.span(),
                 extents.span(), dtype);
  return copy;
}

Status compute_box(ReadMemo& memo, const ArrayStorageAny& storage, ReadPlan::Box& box, ReadContext& ctx);

// Kept boxes that one node's read will take, computed before it, at most: a node that reads many
// takes the others as it goes, so that it never holds more of them at once than it would.
constexpr int kPreparedMax = 4;
// Levels of boxes asked once (read straight into their reader's destination) that the search for
// them looks through: a product of a reshaped operand reads it through a multiplication and two
// reshapes.
constexpr int kThroughMax = 6;

// Before a node reads `region`, the kept boxes its reads will take, directly or through boxes asked
// once, are computed (each, first, its own): a node that sets up its destination before it reads
// its operands (a roll, a join, a reshape into its own layout) would otherwise hold it while the
// chain below is computed, one buffer per level of the chain.
class Preparing {
 public:
  Preparing(ReadMemo& memo, ReadContext& ctx) : memo_(memo), ctx_(ctx) {}

  Status reads_of(const ArrayStorage& node, std::span<const IndexRange> region, int through) {
    KOL_TRY(check_stack());
    Status status;
    auto visit = [&](const ArrayStorageAny& handle, std::span<const IndexRange> r) {
      if (left_ == 0 || !status.has_value() || region_empty(r) || direct_memory(handle)) return;
      ReadPlan::Box* box = memo_.innermost().box_of(handle.storage(), r);
      if (box == nullptr || box->computed) return;
      if (box->asks > 1 || box->for_scope) {
        --left_;
        status = compute_box(memo_, handle, *box, ctx_);
      } else if (through > 0) {
        status = reads_of(handle.storage(), r, through - 1);
      }
    };
    ReadPlan::for_each_read(node, region, visit);
    return status;
  }

 private:
  ReadMemo& memo_;
  ReadContext& ctx_;
  int left_ = kPreparedMax;
};

Status prepare(ReadMemo& memo, const ArrayStorage& node, std::span<const IndexRange> region, ReadContext& ctx) {
  // The plan's other kept boxes are computed before its root reads (`compute_kept_boxes`), each
  // after those it reads: only boxes kept for the scope are left for their first reader.
  if (!memo.innermost().keeps_for_scope()) return {};
  Preparing preparing(memo, ctx);
  return preparing.reads_of(node, region, kThroughMax);
}

// Computes a box that is kept (its kept inputs not yet computed first), and keeps it.
Status compute_kept(ReadMemo& memo, ReadPlan::Box& box, ReadContext& ctx) {
  const ArrayStorage& node = *box.node;
  box.computed = true;
  KOL_TRY(prepare(memo, node, box.region.span(), ctx));
  KOL_ASSIGN_OR_RETURN(StridedBuf computed, compute(memo, node, node, box.region.span(), ctx, nullptr));
  const std::size_t bytes = static_cast<std::size_t>(region_elements(box.region.span())) * node.dtype().itemsize();
  if (!memo.bound.admit(bytes)) return std::unexpected(bound_fail());
  // Kept past the read that made it: in a buffer of its own size, so that the bound counts what
  // is held.
  const Extents extents = region_extents(box.region.span());
  KOL_ASSIGN_OR_RETURN(computed, fit_kept(std::move(computed), extents.span(), node.dtype(),
                                          node.spec().layout_order(), ctx.pool()));
  box.kept = std::move(computed).into_shared();
  box.bytes = bytes;
  if (memo.capturing) capture(memo, node, box.region.span(), *box.kept);
  return {};
}

// The same, for a box that may be kept for the read scope too (`storage` names its node there).
Status compute_box(ReadMemo& memo, const ArrayStorageAny& storage, ReadPlan::Box& box, ReadContext& ctx) {
  KOL_TRY(compute_kept(memo, box, ctx));
  if (box.for_scope) memo.scope.keep_span(storage, box.region.span(), *box.kept, box.bytes);
  return {};
}

// The kept boxes of the innermost plan, lowest record number first (the plan lists them highest
// first): each after every box it reads, and as soon as it can be, so that what a level keeps is
// let go once the levels above have read it. Boxes kept for the scope need a handle to be kept
// under, and are computed when first read.
[[gnu::noinline]] Status compute_kept_boxes(ReadMemo& memo, ReadContext& ctx) {
  const std::span<ReadPlan::Box> boxes = memo.innermost().box_list();
  for (std::size_t i = boxes.size(); i-- > 0;) {
    ReadPlan::Box& box = boxes[i];
    if (box.computed || box.for_scope || box.asks < 2) continue;
    KOL_TRY(compute_kept(memo, box, ctx));
  }
  return {};
}

// A part of a kept result, as the read's result: copied into the read's destination if it has one.
Result<StridedBuf> hand_out(Result<StridedBuf> part, const ArrayStorageAny& storage,
                            std::span<const IndexRange> region, StridedBuf* out) {
  if (out == nullptr || !part.has_value()) return part;
  KOL_TRY(check_out_buf(out, storage.shape()));
  out->copy_from(part->data(), part->strides().span(), region_extents(region).span(), storage.dtype());
  return out->view_mut(0, out->strides());
}

// A planned read: from the box's kept result, computing it first when no reader has yet; a box
// that this read alone asks for is read straight into the read's destination.
[[gnu::noinline]] Result<StridedBuf> serve(ReadMemo& memo, const ArrayStorageAny& storage, ReadPlan::Found found,
                                           std::span<const IndexRange> region, ReadContext& ctx, StridedBuf* out) {
  ReadPlan::Box& box = *found.box;
  if (!box.computed) {
    if (found.counted && box.asks == 1 && !box.for_scope) {
      box.computed = true;
      box.asks = 0;
      KOL_TRY(prepare(memo, storage.storage(), region, ctx));
      Result<StridedBuf> r = compute(memo, storage.storage(), storage, region, ctx, out);
      if (memo.capturing && r.has_value()) capture(memo, storage.storage(), region, *r);
      return r;
    }
    KOL_TRY(compute_box(memo, storage, box, ctx));
  }
  Result<StridedBuf> part = part_of(*box.kept, box.region.span(), storage.dtype(), region, ctx);
  if (found.counted && --box.asks == 0) {
    memo.bound.release(box.bytes);
    box.kept.reset();
  }
  return hand_out(std::move(part), storage, region, out);
}

// A read of a node kept (`kept`, its result over `kept_region`) over a region holding the read's:
// its part.
[[gnu::noinline]] Result<StridedBuf> serve_span(const ArrayStorageAny& storage, const StridedBuf& kept,
                                                std::span<const IndexRange> kept_region,
                                                std::span<const IndexRange> region, ReadContext& ctx,
                                                StridedBuf* out) {
  return hand_out(part_of(kept, kept_region, storage.dtype(), region, ctx), storage, region, out);
}
Result<StridedBuf> serve_span(const ScopeKept::Span& span, std::span<const IndexRange> region, ReadContext& ctx,
                              StridedBuf* out) {
  return serve_span(span.storage, span.buf, span.region.span(), region, ctx, out);
}

// The piece of the extents of `piece` (the first of an outer read of `outer`) in the middle of
// `outer`: its cones of rows reach out along every dim, cut off by no edge of the array short of
// half its extent.
Region middle_piece(std::span<const IndexRange> outer, std::span<const IndexRange> piece) {
  Region middle = Region::from(piece);
  for (std::size_t d = 0; d < outer.size(); ++d) {
    const std::uint64_t len = piece[d].len();
    if (len == 0) continue;
    const std::uint64_t begin = outer[d].begin + outer[d].len() / len / 2 * len;
    middle[d] = IndexRange{begin, std::min(outer[d].end, begin + len)};
  }
  return middle;
}

// The band of `outer` that an outer read in bands computes for the piece `piece`: `outer` cut along
// its dim 0 from the piece's first index, as thick as `room` bytes allow (a whole number of the
// piece's thickness), whole along the other dims; none where not even the piece's thickness fits.
std::optional<Region> band_of(std::span<const IndexRange> outer, std::span<const IndexRange> piece,
                              std::size_t itemsize, std::size_t room) {
  if (outer.empty() || outer[0].len() == 0) return std::nullopt;
  // Bytes of one index of dim 0; the region lies within a real array, so they do not wrap.
  const std::uint64_t layer = region_elements(outer) / outer[0].len() * itemsize;
  const std::uint64_t thick = piece[0].len();
  const std::uint64_t fit = room / layer;
  if (thick == 0 || fit < thick) return std::nullopt;
  Region band = Region::from(outer);
  band[0] = IndexRange{piece[0].begin, std::min(outer[0].end, piece[0].begin + fit / thick * thick)};
  return band;
}

// Bytes of one band, at most: half the scope's room for it, and a quarter of the kept-results
// bound, so that the band's evaluation keeps a few results of its size at once (each level of a
// stencil keeps one while the next is computed) without giving up.
std::size_t band_bytes(const ReadMemo& memo, std::size_t room) { return std::min(room / 2, memo.bound.bound() / 4); }

// Elements a box of a plan computes on average, below which its nodes are tiny: the cost of a read
// is then its nodes' (their planning, their buffers), not their elements'.
constexpr double kTinyBox = 16;

// Whether a read whose band is the whole outer read, evaluated at once (`cut`), is better made as
// that one band because its nodes are tiny (a join of thousands of small computed arrays): read in
// pieces, each piece plans and keeps its own nodes, which no two pieces share, so the pieces cost
// as much as the band, and a read again costs that again, where the band's one plan is taken
// again (`ReadPlan::restart`).
bool tiny_nodes(const ReadPlan& plan, const Region& band, const Region& cut, std::uint64_t outer_elements) {
  const std::size_t boxes = plan.box_count();
  return region_elements(band.span()) == outer_elements && std::ranges::equal(band.span(), cut.span()) &&
         boxes != 0 && plan.work() < kTinyBox * static_cast<double>(boxes);
}

// The cut after `cut` (planned in `plan`) along dim 0 of `outer`, planned trimmed by what `cut`
// computes: the elements it computes, what it keeps at its widest, and the bytes of the parts it
// takes of `cut`'s results (its frontier); none where `cut` is the last.
struct NextCut {
  double work;
  std::size_t widest_kept;
  double kept;
};
std::optional<NextCut> plan_next_cut(ReadMemo& memo, const ReadPlan& plan, const ArrayStorage& root, const Region& cut,
                                     std::span<const IndexRange> outer) {
  if (cut[0].end >= outer[0].end) return std::nullopt;
  Region next = cut;
  next[0] = IndexRange{cut[0].end, std::min(outer[0].end, cut[0].end + cut[0].len())};
  HeldRegions& held = memo.lookahead_held;
  held.clear();
  plan.for_each_computed([&](const ArrayStorage& n, std::span<const IndexRange> r) { held.add(&n, r); });
  memo.taken.clear();
  memo.lookahead.build(root, next.span(), memo.scope, &held, &memo.taken);
  NextCut n{memo.lookahead.work(), memo.lookahead.widest_kept_bytes(), 0};
  memo.lookahead.clear();
  for (const ReadPlan::Taken& t : memo.taken) {
    n.kept += region_volume(t.region.span()) * static_cast<double>(t.node->dtype().itemsize());
  }
  return n;
}

// The elements that reading `outer` in cuts like `cut` (its first, planned in `plan`; the one after
// it `next`) computes, where each cut keeps for the next along dim 0 what that one's reads take
// (storage/shared/frontier.h): the first cut of each column of cuts computes its plan, each later
// one its plan trimmed by the one before it, modelled by the second cut's. Unbounded where that
// would keep past the bound (the cuts then compute much of their cones again).
double work_with_frontiers(const ReadMemo& memo, const ReadPlan& plan, const Region& cut,
                           std::span<const IndexRange> outer, const std::optional<NextCut>& next) {
  const std::uint64_t rows = cut[0].len();
  if (rows == 0) return HUGE_VAL;
  const std::uint64_t down = outer[0].len() / rows + (outer[0].len() % rows != 0);
  const double columns = region_volume(outer) / static_cast<double>(outer[0].len()) /
                         (region_volume(cut.span()) / static_cast<double>(rows));
  if (!next) return columns * plan.work();
  if (next->kept > static_cast<double>(memo.bound.bound())) return HUGE_VAL;
  return columns * (plan.work() + static_cast<double>(down - 1) * next->work);
}

// The cut that the bands of `outer` (the first `band`) are evaluated in, planned in `plan` (left
// planned for it), and the widened pieces it leads to (`KeptBound::widen_pieces`, made; 0: none);
// where the first band is evaluated whole, widened, the band after it, as `plan_next_cut` plans it.
struct BandCut {
  Region cut;
  std::uint64_t widened = 0;
  std::optional<NextCut> next;
};
BandCut choose_band_cut(ReadMemo& memo, ReadPlan& plan, const ArrayStorage& root, const Region& band,
                        std::span<const IndexRange> outer) {
  std::uint64_t widened = 0;
  // A band of which each level keeps more than half the bound would give up, and its halves along
  // its longest dim may keep as much (a band and its mirror, each read whole along the reduced
  // dim of `kol.max(x, dim=1) + kol.flip(x, 0)`): it is evaluated in cuts, halved each time along
  // the dim whose halves keep the least (across a roll's rows; along the rows of that reduction),
  // until two levels fit.
  Region cut = band;
  plan.build(root, cut.span(), memo.scope);
  const std::size_t bound = memo.bound.bound();
  // Only the first band may keep so much: where the bands after it, trimmed by their frontiers,
  // keep two levels and their frontier within the bound (only the first computes the cone of rows
  // its levels reach below it, wider at every level down) and the first keeps two levels within
  // the widened bound, it is evaluated whole, widened. Cuts along the rows would each keep a
  // frontier and compute their columns' halos again, band after band.
  std::optional<NextCut> next;  // the band after a first band evaluated whole
  if (2 * plan.widest_kept_bytes() > bound && plan.widest_kept_bytes() <= bound / 2 * KeptBound::kWidened) {
    next = plan_next_cut(memo, plan, root, cut, outer);
    if (next && next->kept <= static_cast<double>(bound) && 2 * next->widest_kept <= bound) {
      widened = region_elements(cut.span()) * root.dtype().itemsize();
      memo.bound.widen_pieces(widened);
    } else {
      next.reset();
    }
  }
  for (int i = 0; i < 8 && widened == 0 && 2 * plan.widest_kept_bytes() > bound; ++i) {
    const std::size_t kept = plan.widest_kept_bytes();
    const Halving halving = least_kept_dim(plan, root, cut.span(), memo.scope);
    if (!halving_pays(halving, kept)) {
      // Halves would keep nearly as much (a halo far wider than the cut): a thinner cut would only
      // compute the halo more often. Its evaluations keep past the bound, up to a few times it,
      // what they need.
      widened = region_elements(cut.span()) * root.dtype().itemsize();
      memo.bound.widen_pieces(widened);
      plan.build(root, cut.span(), memo.scope);
      break;
    }
    cut[*halving.dim].end = cut[*halving.dim].begin + cut[*halving.dim].len() / 2;
    plan.build(root, cut.span(), memo.scope);
  }
  return BandCut{std::move(cut), widened, std::move(next)};
}

// Takes the answer of the last probe (`ReadMemo::last_probe`) where it answers this one, with the
// cut it chose and the pieces it widened; false where it does not.
bool take_last_probe(ReadMemo& memo, const ArrayStorageAny& root, std::span<const IndexRange> outer,
                     std::span<const IndexRange> piece) {
  const auto& last = memo.last_probe;
  if (!last || !last->answers(root, outer, piece, memo.bound.bound())) return false;
  if (last->widened != 0) memo.bound.widen_pieces(last->widened);
  memo.band_cut = last->band_cut;
  memo.banded = last->banded;
  return true;
}

// What the pieces of `outer` (the first `piece`), planned in `plan`, compute: the most that the
// first piece and the middle one do, returned, and of each node into `memo.probe_work`. The first
// alone is no measure where the halos reach only towards the array's first rows (a shift-in join,
// an upwind difference): its cone of rows is cut off there, where every later piece computes the
// whole of its own.
double piece_work(ReadMemo& memo, ReadPlan& plan, const ArrayStorageAny& root, std::span<const IndexRange> piece,
                  std::span<const IndexRange> outer) {
  std::unordered_map<const ArrayStorage*, double>& node_work = memo.probe_work;
  node_work.clear();
  double work = 0;
  const Region middle = middle_piece(outer, piece);
  for (const Region& p : {Region::from(piece), middle}) {
    plan.build(root.storage(), p.span(), memo.scope);
    work = std::max(work, plan.work());
    plan.for_each_node_work([&](const ArrayStorage& node, double elements) {
      double& most = node_work[&node];
      most = std::max(most, elements);
    });
  }
  return work;
}

// Whether `pieces` pieces, each computing of a node what `node_work` holds for it, compute some
// node of the bands' plan (`plan`, of a cut, `cuts` of them) more than twice what the cuts do: the
// levels far below the root, whose cones every piece computes again, pass twice long before the
// work of all levels does (the levels near the root keep it near once): until it did, the read
// cost more than linearly in the depth. A piece and its mirror, read by every level of
// `x + kol.flip(x)`, are twice at every level and stay in pieces. A node of the bands counts as
// its cuts compute it untrimmed: at least what the bands compute of it, so that the rule errs
// towards pieces.
bool computes_a_node_twice(const ReadPlan& plan, const std::unordered_map<const ArrayStorage*, double>& node_work,
                           double pieces, double cuts) {
  bool node_twice = false;
  plan.for_each_node_work([&](const ArrayStorage& node, double elements) {
    const auto it = node_work.find(&node);
    node_twice = node_twice || (it != node_work.end() && it->second * pieces > 2 * elements * cuts * (1 + 1e-9));
  });
  return node_twice;
}

// Whether an outer read of `outer` in pieces, of which `piece` is the first, is better made in
// bands (storage/shared/scope_kept.h): the plan of a piece (the first or the middle one, the more
// costly) times the number of pieces computes more than twice what the plans of the bands compute,
// in all or of some node (the spread of a roll's wrap or a stencil's
// halo, computed again by every piece; a piece and its mirror, read by `x + kol.flip(x)`, are
// twice, and stay in pieces, which hold less). A band is the whole read where it fits
// (`band_bytes`). Asked once per root and read scope, the answer remembered (and for the root's
// next outer read alike, `ReadMemo::last_probe`).
[[gnu::noinline]] bool reads_in_bands(ReadMemo& memo, const ArrayStorageAny& root, std::span<const IndexRange> piece,
                    std::span<const IndexRange> outer) {
  if (memo.probed && memo.probed->same(root)) return memo.banded;
  memo.probed = root;
  memo.banded = false;
  const std::uint64_t outer_elements = region_elements(outer);  // within the root: no wrap
  const std::uint64_t piece_elements = region_elements(piece);
  if (piece_elements == 0 || piece_elements == outer_elements) return false;
  const std::size_t itemsize = root.dtype().itemsize();
  const std::optional<Region> band = band_of(outer, piece, itemsize, band_bytes(memo, ScopeKept::kScopeBytes));
  if (!band || region_elements(band->span()) == piece_elements) return false;
  const bool alone = memo.scope.empty();
  if (alone && take_last_probe(memo, root, outer, piece)) return memo.banded;
  OpenPlan open(memo);
  ReadPlan& plan = open.plan();
  const double pieces = static_cast<double>(outer_elements) / static_cast<double>(piece_elements);
  const double in_pieces = piece_work(memo, plan, root, piece, outer) * pieces;
  const BandCut chosen = choose_band_cut(memo, plan, root.storage(), *band, outer);
  const Region& cut = chosen.cut;
  const std::optional<NextCut>& next = chosen.next;
  const std::size_t bound = memo.bound.bound();
  memo.band_cut = region_extents(cut.span());
  const double in_bands =
      std::min(plan.work() * static_cast<double>(outer_elements) / static_cast<double>(region_elements(cut.span())),
               work_with_frontiers(memo, plan, cut, outer,
                                   next ? next : plan_next_cut(memo, plan, root.storage(), cut, outer)));
  const double cuts = static_cast<double>(outer_elements) / static_cast<double>(region_elements(cut.span()));
  const bool node_twice = computes_a_node_twice(plan, memo.probe_work, pieces, cuts);
  // The margin is for the rounding of the counts.
  memo.banded = in_pieces > 2 * in_bands * (1 + 1e-9) || node_twice || tiny_nodes(plan, *band, cut, outer_elements);
  if (alone) {
    memo.last_probe = ReadMemo::Probe{root, Region::from(outer), Region::from(piece), bound, memo.banded, memo.band_cut,
                                      chosen.widened};
  }
  return memo.banded;
}

// The rows of the bands that an evaluation of `region` of `node` which gave up is read again in:
// `region` halved along dim 0 until its plan keeps two levels within the bound, or until halving
// keeps nearly as much (each level reads far beyond the band's rows: the cone of a stencil deeper
// than the array, a reduction along dim 0).
std::uint64_t band_rows(ReadMemo& memo, const ArrayStorage& node, std::span<const IndexRange> region) {
  OpenPlan open(memo);
  ReadPlan& plan = open.plan();
  Region cut = Region::from(region);
  plan.build(node, cut.span(), memo.scope);
  const std::size_t bound = memo.bound.bound();
  while (2 * plan.widest_kept_bytes() > bound && cut[0].len() >= 2) {
    const std::size_t kept = plan.widest_kept_bytes();
    const IndexRange rows = cut[0];
    cut[0].end = cut[0].begin + cut[0].len() / 2;
    plan.build(node, cut.span(), memo.scope);
    if (!halving_pays(Halving{0, plan.widest_kept_bytes()}, kept)) {
      cut[0] = rows;
      break;
    }
  }
  return cut[0].len();
}

// Whether the band `band` of `node`, which gave up, is better made again thinner than widened:
// the plan of its first half (trimmed by the frontier, as its evaluation would be) keeps
// enough less than its own.
bool thinner_pays(ReadMemo& memo, const ArrayStorage& node, std::span<const IndexRange> band) {
  if (band[0].len() < 2) return false;
  OpenPlan open(memo);
  ReadPlan& plan = open.plan();
  plan.build(node, band, memo.scope, memo.trims());
  const std::size_t kept = plan.widest_kept_bytes();
  Region half = Region::from(band);
  half[0].end = half[0].begin + half[0].len() / 2;
  plan.build(node, half.span(), memo.scope, memo.trims());
  return halving_pays(Halving{0, plan.widest_kept_bytes()}, kept);
}

// Sets the memo up for a read in row bands: one frontier, kept from band to band, and the bands
// that give up made again.
void start_row_bands(ReadMemo& memo) {
  memo.frontiers.clear();
  memo.frontiers.emplace_back(Region(), Frontier());
  memo.frontier_off = false;
  memo.bands_retry = true;
}

// Leaves a read in row bands: no frontier, no band made again.
void end_row_bands(ReadMemo& memo) {
  memo.frontier = nullptr;
  memo.bands_retry = false;
  memo.frontiers.clear();
}

// One band of a read in row bands (`band` of `node`, into `window`, widened or not), told the band
// of `rows` rows after it (up to `end`), whose plan tells what it keeps for that one.
Result<StridedBuf> evaluate_row_band(ReadMemo& memo, const ArrayStorage& node, const Region& band, std::uint64_t end,
                                     std::uint64_t rows, bool widened, ReadContext& ctx, StridedBuf& window) {
  if (band[0].end < end) {
    Region next = band;
    next[0] = IndexRange{band[0].end, std::min(end, band[0].end + rows)};
    ReadMemo::BandEval eval{&node, band, {}};
    eval.next.push_back(std::move(next));
    memo.band_eval = std::move(eval);
  }
  memo.bound.set_widened(widened);
  memo.bound.take_gave_up();
  Result<StridedBuf> r = evaluate_once(memo, node, band.span(), ctx, &window);
  memo.bound.set_widened(false);
  memo.band_eval.reset();
  return r;
}

// `region` of `node` into `out` (or a new pooled buffer) in bands of `rows` rows, from its first,
// each an evaluation of its own that keeps for the next what that one's reads take of its results
// and takes what the one before kept (storage/shared/frontier.h). A band that gives up is made
// again thinner where its half keeps enough less (`thinner_pays`; the read's later bands are as
// thin), else widened (and so are the later bands; a band deeper than the array computes the
// whole of its cone once, the first); the bands it follows stay made, and their frontier holds.
// Only a band that gives up widened is made as any evaluation is (`detail::evaluate`, in
// halves), with the rest of the region, and without a frontier.
[[gnu::noinline]] Result<StridedBuf> evaluate_in_row_bands(ReadMemo& memo, const ArrayStorage& node,
                                                           std::span<const IndexRange> region, std::uint64_t rows,
                                                           ReadContext& ctx, StridedBuf* out) {
  const Dtype& dtype = node.dtype();
  const Extents extents = region_extents(region);
  KOL_ASSIGN_OR_RETURN(StridedBuf dst, materialize_out_buf(out, ctx.pool(), extents.span(), dtype.itemsize(),
                                                           dtype.alignment(), node.spec().layout_order()));
  start_row_bands(memo);
  // The bands are pieces of one read that share the blocks their rows cut: each is kept for the
  // next, within the bound, whatever the walk that made the read found of its own pieces (one).
  const ReadContext::KeptBlocksScope keep(ctx, true, ctx.block_copies());
  bool widened = false;
  Region band = Region::from(region);
  std::uint64_t at = region[0].begin;
  const std::uint64_t end = region[0].end;
  Status status;
  while (at < end) {
    band[0] = IndexRange{at, std::min(end, at + rows)};
    Frontier* const frontier = &memo.frontiers.front().second;
    memo.frontier = frontier;
    StridedBuf window = window_of(dst, region, band.span());
    Result<StridedBuf> r = evaluate_row_band(memo, node, band, end, rows, widened, ctx, window);
    if (r.has_value()) {
      at = band[0].end;
      memo.frontier = nullptr;
      continue;
    }
    if (!memo.bound.take_gave_up()) {
      status = std::unexpected(std::move(r).error());
      break;
    }
    const bool thinner = !widened && thinner_pays(memo, node, band.span());
    memo.frontier = nullptr;
    if (thinner) {
      rows = band[0].len() / 2;
    } else if (!widened) {
      widened = true;
    } else {
      memo.bands_retry = false;
      frontier->clear();
      memo.frontiers.clear();
      band[0] = IndexRange{at, end};
      StridedBuf rest = window_of(dst, region, band.span());
      Result<StridedBuf> rest_done = detail::evaluate(node, band.span(), ctx, &rest);
      if (!rest_done.has_value()) status = std::unexpected(std::move(rest_done).error());
      break;
    }
  }
  end_row_bands(memo);
  KOL_TRY(std::move(status));
  if (out != nullptr) return out->view_mut(0, out->strides());
  return dst;
}

// Whether the plan of `region` of `node` keeps more than the bound, its kept results added up: its
// evaluation would give up past the bound after part of its work (a window's cone of a deep
// chain, each level held until its readers are done), which the bands would make again.
bool keeps_past_bound(ReadMemo& memo, const ArrayStorage& node, std::span<const IndexRange> region) {
  OpenPlan open(memo);
  memo.plan(open.plan(), node, region);  // the evaluation that follows takes this plan again
  return open.plan().kept_bytes() > memo.bound.bound();
}

// One evaluation of `region` of `node` under the bound, or none where it gave up past the bound and
// the caller reads the region again in bands (or, `foreseen`, where its plan keeps past the bound,
// without the attempt). A region that cannot be split, is past the bound's piece limit or is as
// small as one the bound already had to widen is evaluated as any one is (`detail::evaluate`: in
// halves past the bound), never in bands.
std::optional<Result<StridedBuf>> evaluate_within_bound(ReadMemo& memo, const ArrayStorage& node,
                                                        std::span<const IndexRange> region, ReadContext& ctx,
                                                        StridedBuf* out, bool foreseen = false) {
  const std::uint64_t bytes = region_elements(region) * node.dtype().itemsize();  // within the root: no wrap
  if (!splittable(region) || memo.bound.past_piece_limit(bytes) || memo.bound.widens_piece(bytes)) {
    return detail::evaluate(node, region, ctx, out);
  }
  if (foreseen && keeps_past_bound(memo, node, region)) return std::nullopt;
  memo.bound.take_gave_up();
  Result<StridedBuf> r = evaluate_once(memo, node, region, ctx, out);
  if (r.has_value() || !memo.bound.take_gave_up()) return r;
  return std::nullopt;
}

// An outer read made in one piece (`region` of `root`): one evaluation, and where it gives up past
// the bound or its plan keeps past it, the region in bands of its rows, cut as the bands of an
// outer read in pieces are (`choose_band_cut`), each keeping for the next what that one takes of
// its results (its frontier, storage/shared/frontier.h). Each band then computes each level's new
// rows only, so that the work stays linear in the depth; halves, each computing the cone of rows
// that its levels reach below it (a row a level for a stencil or an upwind join), made it grow
// with the depth's square.
[[gnu::noinline]] Result<StridedBuf> evaluate_alone(ReadMemo& memo, const ArrayStorageAny& root,
                                                    std::span<const IndexRange> region, ReadContext& ctx,
                                                    StridedBuf* out) {
  const ArrayStorage& node = root.storage();
  if (std::optional<Result<StridedBuf>> r = evaluate_within_bound(memo, node, region, ctx, out, true)) {
    return std::move(*r);
  }
  return evaluate_in_row_bands(memo, node, region, band_rows(memo, node, region), ctx, out);
}

// A piece (`region`) of an outer read of `outer`, too thick for a band of its own (`band_of`), so
// not read in bands of the read's choosing (`reads_in_bands`): one evaluation, and where it gives up past the bound, the outer read takes
// the strategy of its read in one piece (`evaluate_alone`): the band of `outer` that holds the
// piece, whole along the dims past dim 0 and as many rows of it as the scope has room for, is
// computed in bands of its rows with frontiers, once, and kept for the scope; this piece and every
// later one inside it take their part. Halving each piece instead computed, piece after piece, the
// cone of rows its levels reach, which the bands compute once.
[[gnu::noinline]] Result<StridedBuf> evaluate_piece(ReadMemo& memo, const ArrayStorageAny& root,
                                                    std::span<const IndexRange> region,
                                                    std::span<const IndexRange> outer, ReadContext& ctx,
                                                    StridedBuf* out) {
  const ArrayStorage& node = root.storage();
  const std::size_t itemsize = node.dtype().itemsize();
  const bool banded = memo.piece_bands && memo.piece_bands->same(root);
  if (!banded) {
    if (std::optional<Result<StridedBuf>> r = evaluate_within_bound(memo, node, region, ctx, out)) return std::move(*r);
  }
  memo.scope.drop_span(node);
  const std::optional<Region> band = band_of(outer, region, itemsize, memo.scope.room());
  if (!band) return detail::evaluate(node, region, ctx, out);
  memo.piece_bands = root;
  KOL_ASSIGN_OR_RETURN(StridedBuf computed, evaluate_in_row_bands(memo, node, band->span(),
                                                                  band_rows(memo, node, band->span()), ctx, nullptr));
  const StridedBuf shared = std::move(computed).into_shared();
  const std::size_t band_size = region_elements(band->span()) * itemsize;
  // A band the scope could not keep is not made again for each piece: the later ones are read alone.
  if (!memo.scope.keep_span(root, band->span(), shared, band_size)) memo.piece_bands.reset();
  return serve_span(root, shared, band->span(), region, ctx, out);
}

// A piece of the outer read `outer` that a band wrote into the read's destination `whole` beside
// its own cuts: its part of `whole`, copied into `out` unless `out` is that part.
[[gnu::noinline]] Result<StridedBuf> written_part(StridedBuf& whole, std::span<const IndexRange> outer,
                                                  const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                                  StridedBuf* out) {
  StridedBuf part = window_of(whole, outer, region);
  if (out == nullptr) return part;
  KOL_TRY(check_out_buf(out, storage.shape()));
  if (out->data().data() != part.data().data() || !std::ranges::equal(out->strides().span(), part.strides().span())) {
    out->copy_from(part.data(), part.strides().span(), region_extents(region).span(), storage.dtype());
  }
  return out->view_mut(0, out->strides());
}

}  // namespace

std::size_t kept_results_bound() {
  return std::max(std::size_t{32} << 20, std::size_t{32} * cache_sizes().l2);
}

void set_kept_results_bound(ReadContext& ctx, std::size_t bytes) { memo_of(ctx).bound.set_bound(bytes); }

SharedReadStats shared_read_stats(ReadContext& ctx) {
  ReadMemo& memo = memo_of(ctx);
  SharedReadStats s = memo.stats;
  s.peak_bytes = memo.bound.peak_bytes();
  s.peak_entries = memo.bound.peak_entries();
  s.decodes = ctx.decodes().blocks;
  s.decoded_bytes = ctx.decodes().bytes;
  s.kept_blocks_peak = ctx.kept_blocks_peak();
  s.frontier_peak = memo.frontier_peak;
  return s;
}

std::size_t kept_blocks_bound(ReadContext& ctx) { return memo_of(ctx).bound.bound(); }

void record_evaluations(ReadContext& ctx) { memo_of(ctx).recording = true; }

std::vector<std::pair<const ArrayStorage*, Region>> recorded_evaluations(ReadContext& ctx) {
  return memo_of(ctx).log;
}

namespace {

// Whether halving `region`, which gave up, keeps less: not where each level of its chain keeps a
// halo far wider than the piece, at any height of it (halving again and again would compute the
// halo once per sliver). Chooses the read's halving dim at its first give-up. Out of line: the
// frame of an evaluation stays small below the reads it makes.
[[gnu::noinline]] bool halving_helps(ReadMemo& memo, const ArrayStorage& node, std::span<const IndexRange> region) {
  OpenPlan open(memo);
  ReadPlan& plan = open.plan();
  const Halving halving = least_kept_dim(plan, node, region, memo.scope);
  plan.build(node, region, memo.scope);
  if (!halving_pays(halving, plan.widest_kept_bytes())) return false;
  if (!memo.halve_dim) memo.halve_dim = halving.dim;
  return true;
}

// A read of a region that cuts cells of the storage's grid: each cell it touches read whole through
// the scope's kept results (`read_memoized`), and its part copied out, so that every reader of a
// part of a cell, in this piece of an outer read or a later one, takes it from one computation.
// Out of line: the frame of `read_shared`, live at every level of a chain, holds none of it.
[[gnu::noinline]] Result<StridedBuf> read_by_cells(const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                                   ReadContext& ctx, StridedBuf* out) {
  KOL_TRY(check_out_buf(out, storage.shape()));
  const Dtype& dtype = storage.dtype();
  const Extents extents = region_extents(region);
  KOL_ASSIGN_OR_RETURN(StridedBuf dst, materialize_out_buf(out, ctx.pool(), extents.span(), dtype.itemsize(),
                                                           dtype.alignment(), storage.spec().layout_order()));
  Region part = Region::from(region);
  KOL_TRY(for_each_cut_cell(storage.storage(), region, [&](std::span<const IndexRange> cell) -> Status {
    // Kept for the scope, or, where the scope had no room for it, the read's own result in any form.
    KOL_ASSIGN_OR_RETURN(const StridedBuf whole, read_memoized(storage, cell, ctx));
    for (std::size_t d = 0; d < region.size(); ++d) {
      part[d] = IndexRange{std::max(cell[d].begin, region[d].begin), std::min(cell[d].end, region[d].end)};
    }
    const std::size_t origin = sub_region_offset(cell, part.span(), whole.strides().span());
    const std::span<const std::byte> bytes = whole.data();
    const std::byte* first = bytes.data() + origin;  // wraps back to the part's first element, as in `part_of`
    StridedBuf window = window_of(dst, region, part.span());
    window.copy_from(std::span<const std::byte>(first, bytes.size() - std::min(bytes.size(), origin)),
                     whole.strides().span(), region_extents(part.span()).span(), dtype);
    return {};
  }));
  if (out != nullptr) return out->view_mut(0, out->strides());
  return dst;
}

}  // namespace

namespace detail {

bool opens_evaluation(ReadContext& ctx) {
  if (!ctx.in_read_scope()) return false;
  const ReadMemo& memo = memo_of(ctx);
  return memo.planning && memo.open() == 0;
}

Result<StridedBuf> evaluate(const ArrayStorage& node, std::span<const IndexRange> region, ReadContext& ctx,
                            StridedBuf* out) {
  ReadMemo& memo = memo_of(ctx);
  if (region_empty(region)) return node.read_data(region, ctx, out);
  if (memo.open() != 0) return evaluate_once(memo, node, region, ctx, out);
  const std::uint64_t bytes = region_elements(region) * node.dtype().itemsize();
  const bool single = !splittable(region);
  // One element, and past the bound: its results are kept beyond it.
  const auto lifted = [&] {
    memo.bound.set_lifted(true);
    Result<StridedBuf> r = evaluate_once(memo, node, region, ctx, out);
    memo.bound.set_lifted(false);
    return r;
  };
  const auto in_halves = [&] {
    memo.bound.lower_piece_limit(std::max<std::uint64_t>(bytes / 2, 1));
    return evaluate_in_halves(memo, node, region, ctx, out);
  };
  // A piece whose halves would keep nearly what it keeps: up to a few times the bound, else halved.
  const auto widened = [&] {
    memo.bound.set_widened(true);
    memo.bound.take_gave_up();
    Result<StridedBuf> r = evaluate_once(memo, node, region, ctx, out);
    memo.bound.set_widened(false);
    if (r.has_value() || !memo.bound.take_gave_up()) return r;
    return in_halves();
  };
  if (single && memo.bound.lifts_single()) return lifted();
  if (!single && memo.bound.past_piece_limit(bytes)) return evaluate_in_halves(memo, node, region, ctx, out);
  if (!single && memo.bound.widens_piece(bytes)) return widened();
  memo.bound.take_gave_up();
  Result<StridedBuf> r = evaluate_once(memo, node, region, ctx, out);
  if (r.has_value() || !memo.bound.take_gave_up()) return r;
  if (single) {
    memo.bound.lift_single();
    return lifted();
  }
  if (!halving_helps(memo, node, region)) {
    memo.bound.widen_pieces(bytes);
    return widened();
  }
  return in_halves();
}

}  // namespace detail

Result<StridedBuf> read_root(const ArrayStorage& root, std::span<const IndexRange> region,
                             std::span<const IndexRange> outer, ReadContext& ctx, StridedBuf* out,
                             StridedBuf* whole) {
  std::optional<ReadContext::ReadScope> scope;
  if (!ctx.in_read_scope()) scope.emplace(ctx);
  ReadMemo& memo = memo_of(ctx);
  const ArrayStorage& node = named(root);
  if (memo.open() != 0) {
    // Made from inside an evaluation: one more read of the chain.
    if (const auto* handle = dynamic_cast<const ArrayStorageAny*>(&root)) return read_shared(*handle, region, ctx, out);
    return node.read_data(region, ctx, out);
  }
  memo.planning = memo.chain_shares(root);
  if (!memo.planning) return node.read_data(region, ctx, out);
  const auto* handle = dynamic_cast<const ArrayStorageAny*>(&root);
  if (handle == nullptr) return detail::evaluate(node, region, ctx, out);
  if (const ScopeKept::Span* span = memo.scope.covering(node, region)) return serve_span(*span, region, ctx, out);
  if (whole != nullptr) {
    for (const Region& w : memo.written) {
      if (region_contains(w.span(), region)) return written_part(*whole, outer, *handle, region, out);
    }
  }
  if (region_elements(region) == region_elements(outer)) return evaluate_alone(memo, *handle, region, ctx, out);
  if (!reads_in_bands(memo, *handle, region, outer)) {
    // Pieces too thick for a band of their own (`band_of`) that give up take the bands of the read
    // in one piece; the others halve as any evaluation does, as the probe modelled them.
    const bool thick = !band_of(outer, region, handle->dtype().itemsize(), band_bytes(memo, ScopeKept::kScopeBytes));
    if (thick) return evaluate_piece(memo, *handle, region, outer, ctx, out);
    return detail::evaluate(node, region, ctx, out);
  }
  // The band that holds this piece and those after it, computed once for all of them, in place of
  // the band the pieces before took; it ends where the mirrors of the bands before begin.
  memo.scope.drop_span(node);
  std::optional<Region> band = band_of(outer, region, handle->dtype().itemsize(), band_bytes(memo, memo.scope.room()));
  if (!band) return detail::evaluate(node, region, ctx, out);
  for (const Region& w : memo.written) {
    IndexRange& rows = (*band)[0];
    if (w[0].begin >= rows.begin && w[0].begin < rows.end) rows.end = std::max(region[0].end, w[0].begin);
  }
  memo.whole = whole;
  Result<StridedBuf> banded = evaluate_in_cuts(memo, node, band->span(), memo.band_cut.span(), outer, ctx);
  memo.whole = nullptr;
  KOL_ASSIGN_OR_RETURN(StridedBuf computed, std::move(banded));
  const StridedBuf shared = std::move(computed).into_shared();
  // A band that the scope could not keep (its buffer larger than the room) is not made again for
  // every piece: the later pieces are read on their own.
  const std::size_t bytes = region_elements(band->span()) * handle->dtype().itemsize();
  if (!memo.scope.keep_span(*handle, band->span(), shared, bytes)) memo.banded = false;
  return serve_span(*handle, shared, band->span(), region, ctx, out);
}

LentResult::LentResult(ReadContext& ctx, const ArrayStorageAny& node, std::span<const IndexRange> region,
                       const StridedBuf& result)
    : ctx_(ctx), node_(&node.storage()) {
  const std::size_t bytes = region_elements(region) * node.dtype().itemsize();  // within the node: no wrap
  lent_ = ctx.in_read_scope() && memo_of(ctx).scope.keep_span(node, region, result, bytes);
}

LentResult::~LentResult() {
  if (lent_) memo_of(ctx_).scope.drop_span(*node_);
}

// Every read below is the descent into the next node of the chain: this frame, live at every level
// of a chain, holds nothing beyond the call, and the memo's work is done out of line.
Result<StridedBuf> read_shared(const ArrayStorageAny& storage, std::span<const IndexRange> region, ReadContext& ctx,
                               StridedBuf* out) {
  if (!ctx.in_read_scope()) return storage.read_data(region, ctx, out);
  ReadMemo& memo = memo_of(ctx);
  if (region_empty(region) || direct_memory(storage)) return storage.read_data(region, ctx, out);
  if (cuts_cells(storage.storage(), region)) return read_by_cells(storage, region, ctx, out);
  if (!memo.planning) {
    // Unplanned reads still take their part of what the scope keeps: a node that the outer read
    // lends its pieces (`LentResult`).
    if (const ScopeKept::Span* span = memo.scope.covering(storage.storage(), region)) {
      return serve_span(*span, region, ctx, out);
    }
    return storage.read_data(region, ctx, out);
  }
  if (memo.open() == 0) return detail::evaluate(storage, region, ctx, out);
  const ReadPlan::Found found = memo.innermost().find(storage.storage(), region);
  if (found.box != nullptr) return serve(memo, storage, found, region, ctx, out);
  // Nothing of the plan holds it: a part of what the scope keeps, else an evaluation of its own.
  if (const ScopeKept::Span* span = memo.scope.covering(storage.storage(), region)) {
    return serve_span(*span, region, ctx, out);
  }
  return detail::evaluate(storage, region, ctx, out);
}

Result<StridedBuf> read_memoized(const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                 ReadContext& ctx) {
  if (!ctx.in_read_scope() || (storage.spec().flags() & SPEC_FLAG_DIRECT) != 0) {
    return storage.read_data(region, ctx, nullptr);
  }
  ReadMemo& memo = memo_of(ctx);
  if (std::optional<StridedBuf> kept = memo.scope.take(storage, region)) return std::move(*kept);
  KOL_ASSIGN_OR_RETURN(StridedBuf buf, read_shared(storage, region, ctx, nullptr));
  return memo.scope.keep(storage, region, std::move(buf), ctx.pool());
}

bool reads_planned(ReadContext& ctx) {
  if (!ctx.in_read_scope()) return false;
  const ReadMemo& memo = memo_of(ctx);
  return memo.planning && memo.open() != 0;
}

}  // namespace kol::storage
