// The conformance suite every storage runs: `check_storage_conformance(storage, oracle)` reads
// the storage in many ways and compares every element with an independent oracle (a function of
// the element's index alone). It checks that:
//   - a full read, every block-aligned read (the grid of the spec's block shape, sampled when
//     large) and random sub-regions (fixed seed, empty ranges included) give the oracle's
//     elements, without `out` and into C-contiguous, column-major, padded, misaligned (base + 1
//     byte) and pooled (start offset) destinations;
//   - with `out`, the result is a writable view of exactly out's memory with out's strides, every
//     element lands where out's strides say, and no other byte of out changes (slack included);
//   - without `out`, every element of the result lies inside its data range;
//   - the region and destination checks fail in their order (pair count, then each dim's range from
//     dim 0 up, then the destination; or the destination first, for storages that say so) with
//     their exact messages, before anything is written.
// Every read is made twice: plainly (`read_data`, no read scope), and as a production read makes
// it, inside a read scope through `read_root`, in a chain that names a node twice so that the
// evaluation is planned and the storage is one of its nodes, read straight into the destination
// given. Each planned read must also make only the reads its plan told: every evaluation the read
// memo records for it is a box of the plan of that read, computed once, and every box of the plan
// is computed (a storage whose `plan_reads` tells too little makes a read of its own, one it tells
// wrongly leaves a box unread). The kept-results bound is fixed, so no read depends on the caches.
// Failures are reported through GoogleTest; the suite stops at the first failing read. Meant for
// small storages (up to some 10^5 elements).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kol/storage/any.h"
#include "kol/storage/core_trait.h"
#include "kol/storage/plain.h"
#include "kol/storage/region.h"
#include "kol/storage/shared/read_memo.h"
#include "kol/storage/shared/read_plan.h"
#include "kol/storage/shared/scope_kept.h"

namespace kol::testing {

// Writes the element at `index` (absolute, one entry per dim) into `out` (item size bytes).
using ElementOracle = std::function<void(std::span<const std::uint64_t> index, std::span<std::byte> out)>;

struct ConformanceOptions {
  std::uint64_t seed = 0x6b6f6c;
  int random_reads = 40;
  std::size_t max_blocks = 48;
  // The storage checks its destination before the region (as InsertDim and elementwise nodes do).
  bool destination_first = false;
  // The storage leaves its ranges to an operand's read (RemoveDim, PermuteDims), whose error names
  // the operand's dim: the range errors are not checked here.
  bool own_range_check = true;
  // False for a storage that by design tells none of its reads, each of which is then an
  // evaluation of its own (a reduction over every dim): the planned reads check that it tells
  // none, and not which reads it makes.
  bool tells_its_reads = true;
};

namespace conformance_detail {

inline constexpr std::byte kSentinel{0xA5};
inline constexpr std::size_t kSlack = 24;

enum class OutLayout { Contiguous, ColumnMajor, Padded, Misaligned, Pooled };
inline constexpr OutLayout kOutLayouts[] = {OutLayout::Contiguous, OutLayout::ColumnMajor, OutLayout::Padded,
                                            OutLayout::Misaligned, OutLayout::Pooled};

inline const char* layout_name(OutLayout l) {
  switch (l) {
    case OutLayout::Contiguous: return "contiguous out";
    case OutLayout::ColumnMajor: return "column-major out";
    case OutLayout::Padded: return "padded out";
    case OutLayout::Misaligned: return "misaligned out";
    case OutLayout::Pooled: return "pooled out";
  }
  return "?";
}

inline std::string region_string(std::span<const IndexRange> region) {
  std::string s = "[";
  for (std::size_t d = 0; d < region.size(); ++d) s += fmt::format("{}{}..{}", d ? ", " : "", region[d].begin, region[d].end);
  return s + "]";
}

// Calls f(i) for every index i below `extents`, row-major; once for no dims; never for an empty box.
template <class F>
void for_each_index(std::span<const std::size_t> extents, F&& f) {
  for (std::size_t e : extents) {
    if (e == 0) return;
  }
  std::vector<std::uint64_t> i(extents.size(), 0);
  while (true) {
    f(std::span<const std::uint64_t>(i));
    std::size_t d = extents.size();
    while (d > 0 && ++i[d - 1] == extents[d - 1]) i[--d] = 0;
    if (d == 0) return;
  }
}

inline std::size_t offset_of(std::span<const std::uint64_t> i, const storage::Strides& strides) {
  std::size_t off = 0;
  for (std::size_t d = 0; d < i.size(); ++d) off += static_cast<std::size_t>(i[d]) * strides[d];
  return off;
}

// A destination for a region in one layout, over sentinel-filled memory with slack after it.
struct Dest {
  std::vector<std::byte> backing;
  std::optional<storage::StridedBuf> buf;
};

inline Dest make_dest(OutLayout layout, std::span<const std::size_t> e, const Dtype& dtype, BufferPool& pool) {
  const std::size_t isz = dtype.itemsize();
  const std::size_t n = e.size();
  storage::Strides st;
  st.resize(n, isz);
  if (layout == OutLayout::ColumnMajor) {
    for (std::size_t d = 1; d < n; ++d) st[d] = st[d - 1] * e[d - 1];
  } else if (layout == OutLayout::Padded) {
    if (n > 0) st[n - 1] = 2 * isz;
    for (std::size_t d = n - 1; n > 0 && d-- > 0;) st[d] = st[d + 1] * e[d + 1] + 3 * isz;
  } else {
    for (std::size_t d = n; d-- > 1;) st[d - 1] = st[d] * e[d];
  }
  bool empty = false;
  std::size_t len = isz;
  for (std::size_t d = 0; d < n; ++d) {
    empty |= e[d] == 0;
    if (e[d] > 0) len += st[d] * (e[d] - 1);
  }
  if (empty) len = 0;
  len += kSlack;

  Dest dest;
  if (layout == OutLayout::Pooled) {
    const std::size_t offset = 64;
    PoolBuf pb = pool.get(offset + len, dtype.alignment());
    std::memset(pb.data(), static_cast<int>(kSentinel), pb.capacity());
    dest.buf.emplace(storage::StridedBuf::pooled(std::move(pb), offset, st));
    return dest;
  }
  dest.backing.assign(len + 128, kSentinel);
  const auto addr = reinterpret_cast<std::uintptr_t>(dest.backing.data());
  std::size_t base = (64 - addr % 64) % 64;
  if (layout == OutLayout::Misaligned) base += 1;
  dest.buf.emplace(storage::StridedBuf::writable(std::span(dest.backing).subspan(base, len), st));
  return dest;
}

// The storage under test behind a handle, without owning it: every call forwards, so that a plan
// reaches the storage's own reads as it reaches those of a node behind a handle.
class Borrowed final : public storage::ArrayStorage {
 public:
  explicit Borrowed(const storage::ArrayStorage& s) : s_(&s) {}
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    return s_->read_data(region, ctx, out);
  }
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    s_->plan_reads(region, planner);
  }
  std::span<const std::uint64_t> shape() const override { return s_->shape(); }
  const Dtype& dtype() const override { return s_->dtype(); }
  storage::ArraySpec spec() const override { return s_->spec(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("Borrowed", {s_}); }
  const storage::CompactView* as_compact() const override { return s_->as_compact(); }

 private:
  const storage::ArrayStorage* s_;
};

// One i32, computed: a node worth sharing when a chain reads it twice (a view of memory is not,
// and a chain that names only such views again is read unplanned).
class OneComputed final : public storage::ArrayStorage {
 public:
  OneComputed() : memory_(memory()) {}
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    return storage::shared_evaluation(*this, region, ctx, out, [&] { return memory_.read_data(region, ctx, out); });
  }
  void plan_reads(std::span<const IndexRange>, storage::ReadPlanner&) const override {}
  std::span<const std::uint64_t> shape() const override { return memory_.shape(); }
  const Dtype& dtype() const override { return memory_.dtype(); }
  storage::ArraySpec spec() const override {
    const storage::ArraySpec s = memory_.spec();
    return storage::ArraySpec(s.shared_ref(), s.dynamic(), s.flags() & ~storage::SPEC_FLAG_DIRECT);
  }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("OneComputed", {}); }

 private:
  static constexpr std::int32_t kValue = 7;
  static storage::ArrayStorageAny memory() {
    auto p = storage::Plain::make(storage::PlainOwnerRef(), reinterpret_cast<const std::byte*>(&kValue),
                                  std::vector<std::uint64_t>{1}, std::vector<std::ptrdiff_t>{4},
                                  Dtype::new_scalar(ScalarKind::I32), {});
    EXPECT_TRUE(p.has_value());
    return storage::ArrayStorageAny::make(std::move(*p));
  }
  storage::ArrayStorageAny memory_;
};

inline storage::ArrayStorageAny one_element() { return storage::ArrayStorageAny::make(OneComputed()); }

// The root of a planned read of a storage `s`: reads one element twice (so the chain names a node
// twice and its reads are planned) and then `s` over the region asked, once, straight into the
// destination given. Tells exactly those reads.
class PlannedRoot final : public storage::ArrayStorage {
 public:
  explicit PlannedRoot(const storage::ArrayStorage& s)
      : s_(storage::ArrayStorageAny::make(Borrowed(s))), twice_(one_element()) {}
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    for (int k = 0; k < 2; ++k) KOL_TRY(storage::read_shared(twice_, kOne, ctx, nullptr));
    return storage::read_shared(s_, region, ctx, out);
  }
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    for (int k = 0; k < 2; ++k) planner.ask(twice_, kOne);
    planner.ask(s_, region);
  }
  std::span<const std::uint64_t> shape() const override { return s_.shape(); }
  const Dtype& dtype() const override { return s_.dtype(); }
  storage::ArraySpec spec() const override { return s_.spec(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("PlannedRoot", {&s_, &twice_, &twice_}); }

 private:
  static constexpr IndexRange kOne[] = {{0, 1}};
  storage::ArrayStorageAny s_;
  storage::ArrayStorageAny twice_;
};

// Bytes kept at once by the planned reads: fixed, above what the small storages of the suite keep.
inline constexpr std::size_t kKeptBound = std::size_t{64} << 20;

class Checker {
 public:
  Checker(const storage::ArrayStorage& s, const ElementOracle& oracle, bool tells_its_reads = true)
      : s_(s),
        oracle_(oracle),
        isz_(s.dtype().itemsize()),
        expected_(isz_),
        abs_(s.ndim()),
        root_(s),
        tells_its_reads_(tells_its_reads) {
    storage::set_kept_results_bound(ctx_, kKeptBound);
    storage::record_evaluations(ctx_);
  }

  // Reads from now on are made plainly or planned.
  void set_planned(bool planned) { planned_ = planned; }

  // Every element of `region` in `buf` (laid out by its strides) equals the oracle's and lies
  // inside buf's data range. `covered`, when given, marks the bytes of every element.
  bool elements_match(const storage::StridedBuf& buf, std::span<const IndexRange> region, const std::string& what,
                      std::vector<bool>* covered = nullptr) {
    if (buf.ndim() != region.size()) {
      ADD_FAILURE() << what << ": result has " << buf.ndim() << " strides for " << region.size() << " dims";
      return false;
    }
    const std::span<const std::byte> data = buf.data();
    const storage::Extents ext = storage::region_extents(region);
    bool ok = true;
    for_each_index(ext.span(), [&](std::span<const std::uint64_t> i) {
      if (!ok) return;
      const std::size_t off = offset_of(i, buf.strides());
      if (off > data.size() || data.size() - off < isz_) {
        ADD_FAILURE() << what << ": element " << ::testing::PrintToString(std::vector(i.begin(), i.end()))
                      << " at byte " << off << " lies outside the " << data.size() << "-byte result";
        ok = false;
        return;
      }
      for (std::size_t d = 0; d < i.size(); ++d) abs_[d] = region[d].begin + i[d];
      oracle_(abs_, expected_);
      if (std::memcmp(data.data() + off, expected_.data(), isz_) != 0) {
        ADD_FAILURE() << what << ": element " << ::testing::PrintToString(std::vector(i.begin(), i.end()))
                      << " of region " << region_string(region) << " is "
                      << ::testing::PrintToString(std::vector(data.begin() + off, data.begin() + off + isz_))
                      << ", expected " << ::testing::PrintToString(expected_);
        ok = false;
        return;
      }
      if (covered != nullptr) {
        for (std::size_t k = 0; k < isz_; ++k) (*covered)[off + k] = true;
      }
    });
    return ok;
  }

  bool read_without_out(std::span<const IndexRange> region, const std::string& what0) {
    const std::string what = what0 + (planned_ ? ", planned" : "");
    // A planned result may be a share of a kept one: checked before the scope ends.
    std::optional<ReadContext::ReadScope> scope;
    if (planned_) scope.emplace(ctx_);
    const std::size_t from = storage::recorded_evaluations(ctx_).size();
    auto r = read(region, nullptr);
    if (!r) {
      ADD_FAILURE() << what << ": read of " << region_string(region) << " failed with " << r.error().debug();
      return false;
    }
    return elements_match(*r, region, what + ", no out") && reads_told(region, from, what + ", no out");
  }

  bool read_into(std::span<const IndexRange> region, OutLayout layout, const std::string& what0) {
    const std::string what = what0 + (planned_ ? ", planned, " : ", ") + layout_name(layout);
    const storage::Extents ext = storage::region_extents(region);
    Dest dest = make_dest(layout, ext.span(), s_.dtype(), ctx_.pool());
    storage::StridedBuf& out = *dest.buf;
    const std::span<const std::byte> out_data = out.data();
    std::optional<ReadContext::ReadScope> scope;
    if (planned_) scope.emplace(ctx_);
    const std::size_t from = storage::recorded_evaluations(ctx_).size();
    auto r = read(region, &out);
    if (!r) {
      ADD_FAILURE() << what << ": read of " << region_string(region) << " failed with " << r.error().debug();
      return false;
    }
    if (r->is_read_only() || r->data().data() != out_data.data() || r->data().size() != out_data.size() ||
        r->strides() != out.strides()) {
      ADD_FAILURE() << what << ": the result is not a writable view of out's memory with out's strides";
      return false;
    }
    std::vector<bool> covered(out_data.size(), false);
    if (!elements_match(out, region, what, &covered)) return false;
    for (std::size_t k = 0; k < out_data.size(); ++k) {
      if (!covered[k] && out_data[k] != kSentinel) {
        ADD_FAILURE() << what << ": byte " << k << " of out outside the region's elements was written";
        return false;
      }
    }
    return reads_told(region, from, what);
  }

  // One read without out and one into each destination layout in turn (all of them when `all`).
  bool read_all_ways(std::span<const IndexRange> region, const std::string& what, std::size_t pick, bool all) {
    if (!read_without_out(region, what)) return false;
    if (all) {
      for (OutLayout l : kOutLayouts) {
        if (!read_into(region, l, what)) return false;
      }
      return true;
    }
    return read_into(region, kOutLayouts[pick % std::size(kOutLayouts)], what);
  }

  ReadContext& ctx() { return ctx_; }

 private:
  using Evaluation = std::pair<const storage::ArrayStorage*, storage::Region>;

  Result<storage::StridedBuf> read(std::span<const IndexRange> region, storage::StridedBuf* out) {
    if (!planned_) return s_.read_data(region, ctx_, out);
    return storage::read_root(root_, region, region, ctx_, out);
  }

  // Whether the planned read of `region` just made (its evaluations recorded from entry `from`
  // on) made the reads its plan told: it is one evaluation of the root, each other one computes a
  // box of the plan of (root, region), no box is computed twice, and every box is computed. The boxes are
  // those the told reads reach from the root, each node telling its reads over its boxes (as the
  // plan tells them), and, for reads through the scope's kept results (which are not told to a
  // visitor), the boxes of exactly the region a recorded evaluation computes.
  bool reads_told(std::span<const IndexRange> region, std::size_t from, const std::string& what) {
    // An empty region is read without a plan.
    if (!planned_ || storage::region_empty(region)) return true;
    const std::vector<Evaluation> log = storage::recorded_evaluations(ctx_);
    const auto name = [](const Evaluation& e) {
      return std::string(e.first->info().name()) + " over " + region_string(e.second.span());
    };
    // The root's own evaluation, once; the kept results its reads take are computed before it.
    const Evaluation root_read{&root_, storage::Region::from(region)};
    if (std::count(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), root_read) != 1) {
      std::string made;
      for (std::size_t k = from; k < log.size(); ++k) made += "\n  " + name(log[k]);
      ADD_FAILURE() << what << ": the read is not one evaluation of its root; made:" << made;
      return false;
    }
    storage::ScopeKept scope;
    storage::ReadPlan plan;
    plan.build(root_, region, scope);
    std::vector<Evaluation> boxes;
    std::vector<Evaluation> todo;
    auto visit = [&](const storage::ArrayStorageAny& handle, std::span<const IndexRange> r) {
      const storage::ReadPlan::Box* box = plan.box_of(handle.storage(), r);
      if (box == nullptr) return;  // not planned: memory, or an empty region
      Evaluation e{&handle.storage(), box->region};
      if (std::ranges::find(boxes, e) != boxes.end()) return;
      boxes.push_back(e);
      todo.push_back(std::move(e));
    };
    storage::ReadPlan::for_each_read(root_, region, visit);
    if (!tells_its_reads_) {
      int told = 0;
      auto count = [&](const storage::ArrayStorageAny&, std::span<const IndexRange>) { ++told; };
      storage::ReadPlan::for_each_read(s_, region, count);
      if (told != 0) ADD_FAILURE() << what << ": a storage that tells none of its reads told " << told;
      return told == 0;
    }
    while (!todo.empty()) {
      const Evaluation e = std::move(todo.back());
      todo.pop_back();
      storage::ReadPlan::for_each_read(*e.first, e.second.span(), visit);
    }
    std::vector<int> computed(boxes.size(), 0);
    std::vector<Evaluation> scoped;
    for (std::size_t k = from; k < log.size(); ++k) {
      const Evaluation& e = log[k];
      if (e == root_read) continue;
      const std::string node = name(e);
      if (const auto it = std::ranges::find(boxes, e); it != boxes.end()) {
        if (++computed[static_cast<std::size_t>(it - boxes.begin())] > 1) {
          ADD_FAILURE() << what << ": " << node << " was computed twice";
          return false;
        }
        continue;
      }
      const storage::ReadPlan::Box* box = plan.box_of(*e.first, e.second.span());
      if (box == nullptr || !std::ranges::equal(box->region.span(), e.second.span())) {
        ADD_FAILURE() << what << ": a read of " << node << " matches no read its plan told";
        return false;
      }
      if (std::ranges::find(scoped, e) != scoped.end()) {
        ADD_FAILURE() << what << ": " << node << " was computed twice";
        return false;
      }
      scoped.push_back(e);
    }
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      if (computed[b] == 0) {
        ADD_FAILURE() << what << ": the plan told a read of " << boxes[b].first->info().name() << " over "
                      << region_string(boxes[b].second.span()) << " that was not made";
        return false;
      }
    }
    return true;
  }

  const storage::ArrayStorage& s_;
  const ElementOracle& oracle_;
  std::size_t isz_;
  std::vector<std::byte> expected_;
  std::vector<std::uint64_t> abs_;
  ReadContext ctx_;
  PlannedRoot root_;
  bool tells_its_reads_;
  bool planned_ = false;
};

inline void check_error(const storage::ArrayStorage& s, std::span<const IndexRange> region, storage::StridedBuf* out,
                        std::span<const std::byte> out_mem, ErrorKind kind, const std::string& message,
                        ReadContext& ctx) {
  SCOPED_TRACE("region " + region_string(region) + (out ? ", with out" : ""));
  auto r = s.read_data(region, ctx, out);
  if (r.has_value()) {
    ADD_FAILURE() << "read succeeded; expected " << error_kind_name(kind) << " \"" << message << "\"";
    return;
  }
  EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
  EXPECT_EQ(r.error().message(), message);
  for (std::byte b : out_mem) {
    if (b != kSentinel) {
      ADD_FAILURE() << "out was written by a failing read";
      return;
    }
  }
}

inline void check_errors(const storage::ArrayStorage& s, ReadContext& ctx, bool destination_first,
                         bool own_range_check) {
  const std::span<const std::uint64_t> shape = s.shape();
  const std::size_t n = shape.size();
  std::vector<IndexRange> full;
  for (std::uint64_t e : shape) full.push_back({0, e});
  std::vector<std::byte> mem(256, kSentinel);
  storage::Strides right, more;
  right.resize(n, 0);
  more.resize(n + 1, 0);
  storage::StridedBuf ro = storage::StridedBuf::read_only(mem, right);
  storage::StridedBuf ro_more = storage::StridedBuf::read_only(mem, more);
  storage::StridedBuf wr_more = storage::StridedBuf::writable(mem, more);
  const auto ndim_msg = [&](std::size_t pairs) {
    return fmt::format("Index has different number of dimensions {} than shape {}", pairs, n);
  };
  const auto range_msg = [&](std::size_t d, IndexRange r) {
    return fmt::format("Index range {}..{} out of bounds for shape dimension {} with size {}", r.begin, r.end, d,
                       shape[d]);
  };

  const std::string count_msg = fmt::format("out buffer has {} strides but array has {} dimensions", n + 1, n);
  const std::string read_only_msg = "out buffer must be a writable destination, not a read-only view";
  // A bad region given with a bad destination: whichever the storage checks first reports.
  const auto check_both = [&](std::span<const IndexRange> region, storage::StridedBuf* out,
                              const std::string& region_msg, const std::string& out_msg) {
    if (destination_first) {
      check_error(s, region, out, mem, ErrorKind::InvalidArgument, out_msg, ctx);
    } else {
      check_error(s, region, out, mem, ErrorKind::InvalidIndex, region_msg, ctx);
    }
  };

  // Pair count, checked before the ranges.
  std::vector<IndexRange> extra = full;
  extra.push_back({0, 0});
  check_error(s, extra, nullptr, mem, ErrorKind::InvalidIndex, ndim_msg(n + 1), ctx);
  check_both(extra, &wr_more, ndim_msg(n + 1), count_msg);
  if (n > 0) {
    const std::vector<IndexRange> fewer(full.begin(), full.end() - 1);
    check_both(fewer, &ro, ndim_msg(n - 1), read_only_msg);
  }
  // Each dim's range, dim 0 first.
  for (std::size_t d = 0; d < n && own_range_check; ++d) {
    std::vector<IndexRange> r = full;
    if (shape[d] < UINT64_MAX) {
      r[d] = {0, shape[d] + 1};
      check_both(r, &ro, range_msg(d, r[d]), read_only_msg);
    }
    r[d] = {1, 0};
    check_error(s, r, nullptr, mem, ErrorKind::InvalidIndex, range_msg(d, r[d]), ctx);
  }
  if (n >= 2 && own_range_check) {
    std::vector<IndexRange> r = full;
    r[1] = {2, 1};
    if (shape[0] < UINT64_MAX) r[0] = {0, shape[0] + 1};
    else r[0] = {3, 2};
    check_error(s, r, nullptr, mem, ErrorKind::InvalidIndex, range_msg(0, r[0]), ctx);
  }
  // The destination: stride count first, then writability.
  check_error(s, full, &wr_more, mem, ErrorKind::InvalidArgument, count_msg, ctx);
  check_error(s, full, &ro_more, mem, ErrorKind::InvalidArgument, count_msg, ctx);
  if (n > 0) {
    storage::Strides fewer;
    fewer.resize(n - 1, 0);
    storage::StridedBuf wr_fewer = storage::StridedBuf::writable(mem, fewer);
    check_error(s, full, &wr_fewer, mem, ErrorKind::InvalidArgument,
                fmt::format("out buffer has {} strides but array has {} dimensions", n - 1, n), ctx);
  }
  check_error(s, full, &ro, mem, ErrorKind::InvalidArgument, read_only_msg, ctx);
}

}  // namespace conformance_detail

namespace conformance_detail {

// The full read, the block-aligned reads and the random sub-regions, each in every way; false at
// the first failing read.
inline bool reads_conform(const storage::ArrayStorage& s, Checker& check, const ConformanceOptions& opt) {
  const std::span<const std::uint64_t> shape = s.shape();
  const std::size_t n = shape.size();
  std::mt19937_64 rng(opt.seed);

  std::vector<IndexRange> full;
  for (std::uint64_t e : shape) full.push_back({0, e});
  if (!check.read_all_ways(full, "full read", 0, true)) return false;

  // Block-aligned reads over the spec's block grid; edge blocks are clipped to the shape.
  const std::span<const std::uint32_t> block = s.spec().block_shape();
  if (block.size() != n) {
    ADD_FAILURE() << "spec block shape " << ::testing::PrintToString(std::vector(block.begin(), block.end()));
    return false;
  }
  std::vector<std::size_t> grid;
  std::size_t nblocks = 1;
  for (std::size_t d = 0; d < n; ++d) {
    if (block[d] < 1) {
      ADD_FAILURE() << "spec block extent 0 in dim " << d;
      return false;
    }
    grid.push_back(static_cast<std::size_t>((shape[d] + block[d] - 1) / block[d]));
    nblocks *= grid.back();
  }
  const auto block_region = [&](std::span<const std::uint64_t> g) {
    std::vector<IndexRange> r;
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint64_t b = g[d] * block[d];
      r.push_back({b, std::min<std::uint64_t>(b + block[d], shape[d])});
    }
    return r;
  };
  std::size_t k = 0;
  if (nblocks <= opt.max_blocks) {
    bool ok = true;
    for_each_index(grid, [&](std::span<const std::uint64_t> g) {
      if (ok) ok = check.read_all_ways(block_region(g), "block read " + region_string(block_region(g)), k++, false);
    });
    if (!ok) return false;
  } else {
    for (std::size_t j = 0; j < opt.max_blocks; ++j) {
      std::vector<std::uint64_t> g(n);
      for (std::size_t d = 0; d < n; ++d) g[d] = rng() % grid[d];
      if (!check.read_all_ways(block_region(g), "block read " + region_string(block_region(g)), k++, false)) {
        return false;
      }
    }
  }

  // Random sub-regions, empty and full ranges included.
  for (int j = 0; j < opt.random_reads; ++j) {
    std::vector<IndexRange> r(n);
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint64_t e = shape[d];
      const auto pick = rng() % 8;
      if (pick == 0 || e == 0) {
        const std::uint64_t at = e == 0 ? 0 : rng() % (e + 1);
        r[d] = {at, at};
      } else if (pick == 1) {
        r[d] = {0, e};
      } else {
        const std::uint64_t a = rng() % e;
        r[d] = {a, a + 1 + rng() % (e - a)};
      }
    }
    if (!check.read_all_ways(r, "random read " + region_string(r), static_cast<std::size_t>(j), false)) return false;
  }
  return true;
}

}  // namespace conformance_detail

inline void check_storage_conformance(const storage::ArrayStorage& s, const ElementOracle& oracle,
                                      const ConformanceOptions& opt = {}) {
  using namespace conformance_detail;
  Checker check(s, oracle, opt.tells_its_reads);
  // The same reads plainly, then planned: each way must give the oracle's elements.
  for (const bool planned : {false, true}) {
    SCOPED_TRACE(planned ? "planned reads (read_root in a read scope)" : "plain reads");
    check.set_planned(planned);
    if (!reads_conform(s, check, opt)) return;
  }
  check.set_planned(false);
  check_errors(s, check.ctx(), opt.destination_first, opt.own_range_check);
}

}  // namespace kol::testing
