#include "kol/ops/shape/reshape.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kol/ops/shape/view.h"
#include "kol/storage/region.h"
#include "kol/util/checked.h"

namespace kol::ops::shape {

namespace {

using Counts = InlineVec<std::uint64_t, NDIM_MAX>;

[[gnu::cold, gnu::noinline]] Error reshape_fail(std::span<const std::uint64_t> from, std::span<const std::uint64_t> to) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("cannot reshape array of shape {} into shape {}", list_string(from), list_string(to)));
}

// Row-major element strides: 1 for the last dim, wrapping like the extents' products may not.
Counts row_major_strides(std::span<const std::uint64_t> extents) {
  Counts s;
  s.resize(extents.size(), 1);
  for (std::size_t d = extents.size(); d-- > 1;) s[d - 1] = s[d] * extents[d];
  return s;
}

// Each group takes one dim from each side (while there are any), then the side whose product is
// behind takes more until the products agree. With equal non-zero totals the side that is behind
// always has a dim left, and no product exceeds the total.
InlineVec<Reshape::Group, NDIM_MAX> group_dims(std::span<const std::uint64_t> oe, std::span<const std::uint64_t> ne) {
  InlineVec<Reshape::Group, NDIM_MAX> groups;
  std::size_t i = 0, j = 0;
  while (i < oe.size() || j < ne.size()) {
    const std::size_t i0 = i, j0 = j;
    std::uint64_t po = i < oe.size() ? oe[i++] : 1;
    std::uint64_t pn = j < ne.size() ? ne[j++] : 1;
    while (po != pn) {
      if (po < pn) {
        KOL_ASSERT(i < oe.size(), "reshape grouping ran out of operand dims");
        po *= oe[i++];
      } else {
        KOL_ASSERT(j < ne.size(), "reshape grouping ran out of new dims");
        pn *= ne[j++];
      }
    }
    groups.push_back({static_cast<std::uint8_t>(i0), static_cast<std::uint8_t>(i),
                      static_cast<std::uint8_t>(j0), static_cast<std::uint8_t>(j)});
  }
  return groups;
}

// The block extent of a new dim of extent `e` matched to operand dim i. When the new dim merges
// operand dims [i0, i] whole (their extents multiply to e), a row-major run of block[i0] of its
// rows, block[i0] * oe[i0+1] * ... * oe[i], covers whole blocks of the operand and nothing else: the
// unit in which pieces of a read decode every block once. Otherwise block[i], clipped to e.
std::uint32_t merged_block_extent(const storage::BlockShape& block, std::span<const std::uint64_t> oe, std::size_t i,
                                  std::uint64_t e) {
  std::uint64_t b = std::min<std::uint64_t>(block[i], e);
  std::uint64_t inner = 1;  // the extents of operand dims (i0, i]
  for (std::size_t k = i + 1; k-- > 0;) {
    if (oe[k] == 0 || inner > e / oe[k]) break;
    if (inner * oe[k] == e) {
      KOL_ASSERT(k < block.size(), "operand spec lacks dim {}", k);
      b = saturating_mul<std::uint64_t>(std::min<std::uint64_t>(block[k], oe[k]), inner);
      break;
    }
    inner *= oe[k];
  }
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(b, std::numeric_limits<std::uint32_t>::max())));
}

// The spec of the new shape: new dims whose element stride equals an operand dim's (searched from
// the last match on, by strides alone) take over that dim's block extent, weight and pinning.
storage::ArraySpecDynamic reshape_spec(const storage::ArraySpecDynamic& src, std::span<const std::uint64_t> oe,
                                       std::span<const std::uint64_t> ne) {
  const std::size_t m = oe.size(), n = ne.size();
  const Counts os = row_major_strides(oe);
  const Counts ns = row_major_strides(ne);
  constexpr std::uint8_t kNone = 0xff;
  InlineVec<std::uint8_t, NDIM_MAX> match;
  std::size_t c = 0;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t i = c;
    while (i < m && os[i] != ns[j]) ++i;
    match.push_back(i < m ? static_cast<std::uint8_t>(i) : kNone);
    c = i;
  }

  storage::BlockShape block;
  DimBitmap fixed = DimBitmap::new_clear(n);
  storage::Weights weights;
  bool keeps_order = n == m;
  DimBitmap used = DimBitmap::new_clear(m);
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint8_t i = match[j];
    if (i == kNone) {
      block.push_back(1);
      weights.push_back(0);
      keeps_order = false;
      continue;
    }
    KOL_ASSERT(i < src.block_shape.size() && i < src.weights.size() && i < src.fixed_dims.size(),
               "operand spec lacks dim {}", i);
    block.push_back(merged_block_extent(src.block_shape, oe, i, ne[j]));
    weights.push_back(src.weights[i]);
    fixed.set(j, src.fixed_dims.get(i) && oe[i] == ne[j]);
    if (used.get(i)) keeps_order = false;
    used.set(i, true);
  }
  storage::DimOrder order;
  if (keeps_order) {
    storage::DimOrder new_of_old;
    new_of_old.resize(m, 0);
    for (std::size_t j = 0; j < n; ++j) new_of_old[match[j]] = static_cast<std::uint8_t>(j);
    for (const std::uint8_t e : src.layout_order) order.push_back(new_of_old[e]);
  } else {
    for (std::size_t j = 0; j < n; ++j) order.push_back(static_cast<std::uint8_t>(j));
  }
  return storage::ArraySpecDynamic::make(block, fixed, src.cost, weights, order);
}

// The boxes of one read of a non-empty region into an output of strides `ost`: the boxes of every
// group, combined, each handed to `sink(box, output offset, strides)` to be read by the operand
// straight into the output seen through the operand's dims at that offset with those strides.
template <class Sink>
class PieceReader {
 public:
  PieceReader(std::span<const std::uint64_t> oe, std::span<const std::uint64_t> ne,
              std::span<const Reshape::Group> groups, std::span<const IndexRange> region, const storage::Strides& ost,
              Sink& sink)
      : groups_(groups), region_(region), ost_(ost), sink_(sink) {
    oe_ = Counts::from(oe);
    box_.resize(oe.size(), IndexRange{0, 1});
    strides_.resize(oe.size(), 0);
    for (const Reshape::Group& g : groups) {
      // Element strides inside the group: the group is one row-major block of its own.
      for (std::size_t i = g.old_end; i-- > g.old_begin;) os_[i] = i + 1 == g.old_end ? 1 : os_[i + 1] * oe[i + 1];
      for (std::size_t j = g.new_end; j-- > g.new_begin;) ns_[j] = j + 1 == g.new_end ? 1 : ns_[j + 1] * ne[j + 1];
      Plan p{g.new_end, 0};
      if (g.new_begin < g.new_end) {
        // One element of the group is one step along its innermost dim longer than 1.
        std::size_t inner = g.new_end - 1;
        while (inner > g.new_begin && ne[inner] == 1) --inner;
        p.es = ost[inner];
        // A run spans new dims [k, new_end): those after k whole, and each stepping through the
        // output as it does through the group's elements.
        std::size_t k = g.new_end - 1;
        while (k > g.new_begin) {
          const IndexRange r = region[k];
          if (r.begin != 0 || r.end != ne[k]) break;
          const std::size_t o = k - 1;
          if (ne[o] > 1 && region[o].len() > 1 && ost[o] != p.es * ns_[o]) break;
          k = o;
        }
        p.split = k;
      }
      plans_.push_back(p);
    }
  }

  Status read() { return visit(0, 0); }

 private:
  struct Plan {
    std::size_t split;  // the first new dim of a run: the outer dims are stepped one index at a time
    std::size_t es;     // the output's byte step from one element of the group to the next
  };

  Status visit(std::size_t gi, std::size_t offset) {
    if (gi == groups_.size()) return sink_(box_.span(), offset, strides_);
    const Reshape::Group& g = groups_[gi];
    const Plan& p = plans_[gi];
    for (std::size_t i = g.old_begin; i < g.old_end; ++i) strides_[i] = p.es * static_cast<std::size_t>(os_[i]);
    const storage::Strides& ost = ost_;
    // Runs: one per index of the new dims before the split.
    InlineVec<std::uint64_t, NDIM_MAX> t;
    t.resize(p.split - g.new_begin, 0);
    while (true) {
      std::uint64_t first = 0;
      std::size_t base = offset;
      for (std::size_t j = g.new_begin; j < p.split; ++j) {
        const std::uint64_t tj = t[j - g.new_begin];
        first += (region_[j].begin + tj) * ns_[j];
        base += static_cast<std::size_t>(tj) * ost[j];
      }
      std::uint64_t len = 1;
      if (p.split < g.new_end) {
        first += region_[p.split].begin * ns_[p.split];
        len = region_[p.split].len() * ns_[p.split];
      }
      KOL_TRY(visit_run(gi, first, first + len, base));
      // Next run: the last outer dim fastest.
      std::size_t d = t.size();
      while (d > 0) {
        const std::size_t j = g.new_begin + d - 1;
        if (++t[d - 1] < region_[j].len()) break;
        t[d - 1] = 0;
        --d;
      }
      if (d == 0) return {};
    }
  }

  // The group elements [first, end), written from output offset `base` on: each box starts where
  // the last one ended and runs along the outermost dim it can fill whole rows of.
  Status visit_run(std::size_t gi, std::uint64_t first, std::uint64_t end, std::size_t base) {
    const Reshape::Group& g = groups_[gi];
    const std::size_t es = plans_[gi].es;
    if (g.old_begin == g.old_end) return visit(gi + 1, base);
    for (std::uint64_t at = first; at < end;) {
      InlineVec<std::uint64_t, NDIM_MAX> idx;
      for (std::size_t i = g.old_begin; i < g.old_end; ++i) idx.push_back(at / os_[i] % oe_[i]);
      std::size_t d = g.old_end - 1;
      while (d > g.old_begin && idx[d - g.old_begin] == 0 && os_[d - 1] <= end - at) --d;
      const std::uint64_t count = std::min(oe_[d] - idx[d - g.old_begin], (end - at) / os_[d]);
      for (std::size_t i = g.old_begin; i < g.old_end; ++i) {
        const std::uint64_t x = idx[i - g.old_begin];
        box_[i] = i < d ? IndexRange{x, x + 1} : i == d ? IndexRange{x, x + count} : IndexRange{0, oe_[i]};
      }
      KOL_TRY(visit(gi + 1, base + static_cast<std::size_t>(at - first) * es));
      at += count * os_[d];
    }
    return {};
  }

  std::span<const Reshape::Group> groups_;
  std::span<const IndexRange> region_;
  const storage::Strides& ost_;
  Sink& sink_;
  Counts oe_;
  std::uint64_t os_[NDIM_MAX] = {};
  std::uint64_t ns_[NDIM_MAX] = {};
  InlineVec<Plan, NDIM_MAX> plans_;
  InlineVec<IndexRange, NDIM_MAX> box_;
  storage::Strides strides_;
};

}  // namespace

Result<Reshape> Reshape::make(storage::ArrayStorageAny operand, std::span<const std::uint64_t> shape) {
  KOL_TRY(check_ndim(shape.size()));
  const std::span<const std::uint64_t> oe = operand.shape();
  const std::optional<std::uint64_t> count = checked_product(oe);
  const std::optional<std::uint64_t> new_count = checked_product(shape);
  if (!count || !new_count || *count != *new_count) [[unlikely]] return std::unexpected(reshape_fail(oe, shape));
  storage::ArraySpecDynamic spec = reshape_spec(operand.spec().dynamic(), oe, shape);
  InlineVec<Group, NDIM_MAX> groups;
  if (*count != 0) groups = group_dims(oe, shape);
  return Reshape(std::move(operand), DimDyn(shape), std::move(spec), groups);
}

Result<storage::StridedBuf> Reshape::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                               storage::StridedBuf* out) const {
  KOL_TRY(check_get_range(region, shape()));
  KOL_TRY(storage::check_out_buf(out, shape()));
  const Dtype& dt = dtype();
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf buf,
                       storage::materialize_out_buf(out, ctx.pool(), storage::region_extents(region).span(),
                                                    dt.itemsize(), dt.alignment(), spec_.layout_order.span()));
  if (storage::region_empty(region)) return buf;
  const storage::Extents ext = storage::region_extents(region);
  const storage::Strides own = storage::layout_strides(ext.span(), dt.itemsize(), spec_.layout_order.span());
  // The boxes follow the destination's strides; a planned read reads the boxes it planned, which
  // follow its own layout.
  if (out != nullptr && buf.strides() != own && storage::reads_planned(ctx)) {
    KOL_ASSIGN_OR_RETURN(const storage::StridedBuf mine, read_data(region, ctx, nullptr));
    out->copy_from(mine.data(), mine.strides().span(), ext.span(), dt);
    return out->view_mut(0, out->strides());
  }
  auto sink = [&](std::span<const IndexRange> box, std::size_t offset, const storage::Strides& strides) -> Status {
    storage::StridedBuf into = buf.view_mut(offset, strides);
    KOL_TRY(storage::read_shared(operand_, box, ctx, &into));
    return {};
  };
  PieceReader reader(operand_.shape(), shape(), groups_.span(), region, buf.strides(), sink);
  KOL_TRY(reader.read());
  return buf;
}

void Reshape::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  if (region.size() != shape_.ndim() || storage::region_empty(region) || groups_.empty()) return;
  const storage::Extents ext = storage::region_extents(region);
  const storage::Strides own = storage::layout_strides(ext.span(), dtype().itemsize(), spec_.layout_order.span());
  auto sink = [&](std::span<const IndexRange> box, std::size_t, const storage::Strides&) -> Status {
    planner.ask(operand_, box);
    return {};
  };
  PieceReader reader(operand_.shape(), shape(), groups_.span(), region, own, sink);
  static_cast<void>(reader.read());
}

}  // namespace kol::ops::shape
