/*
 * Turns a shape and N stride lists into the short merged form that the walk runs over. Dims are
 * first filtered, then sorted, then merged, and the order matters: merging compares a dim only
 * with the group just before it, so larger strides must already sit outside smaller ones. The
 * alignment and contiguity flags come last because they describe the merged strides, not the
 * caller's.
 */
#include "kol/util/iter/unordered.h"

namespace kol {

namespace {

// The sort treats the last two cases differently: kEqual stops a moving dim, which keeps ties
// stable, while kUnordered is skipped and the search goes on.
enum class DimOrder : std::uint8_t { kUnordered, kLarger, kSmaller, kEqual };

template <std::size_t N>
struct KeptDim {
  std::size_t extent = 0;
  NdOffsets<N> strides{};
};

// How dim `a` compares with dim `b`: the voting operands with a nonzero stride on both dims are
// asked in index order; the first unsigned difference decides.
template <std::size_t N>
DimOrder compare_dims(const KeptDim<N>& a, const KeptDim<N>& b, const std::array<bool, N>& order_by) {
  bool any = false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!order_by[i] || a.strides[i] == 0 || b.strides[i] == 0) continue;
    any = true;
    // Being unsigned, a negative step such as -8 compares as a huge value and moves outward.
    if (a.strides[i] != b.strides[i]) return a.strides[i] > b.strides[i] ? DimOrder::kLarger : DimOrder::kSmaller;
  }
  return any ? DimOrder::kEqual : DimOrder::kUnordered;
}

// Builds a single dim of extent 0 or 1 whose strides are the item sizes, so both flags hold. With
// extent 0 the walk still calls its callable once, with a count of 0.
template <std::size_t N>
NdIterUnordered<N> degenerate(std::size_t extent, const std::array<ElemLayout, N>& layouts) {
  NdIterUnordered<N> r;
  r.shape.push_back(extent);
  for (std::size_t i = 0; i < N; ++i) {
    r.strides[i].push_back(layouts[i].itemsize);
    r.aligned[i] = true;
    r.contiguous[i] = true;
  }
  return r;
}

}  // namespace

template <std::size_t N>
NdIterUnordered<N> NdIterUnordered<N>::new_with(std::span<const std::size_t> shape,
                                                const std::array<std::span<const std::size_t>, N>& strides,
                                                const std::array<ElemLayout, N>& layouts,
                                                const std::array<bool, N>& order_by) {
  for (std::size_t i = 0; i < N; ++i) {
    KOL_ASSERT(strides[i].size() == shape.size(), "operand {} has {} strides for a shape of {} dims", i,
               strides[i].size(), shape.size());
  }

  InlineVec<KeptDim<N>, NDIM_MAX> kept;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    // The index along such a dim is always 0, so its stride adds nothing and must not block a
    // merge or clear the aligned flag.
    if (shape[d] == 1) continue;
    if (shape[d] == 0) return degenerate<N>(0, layouts);
    KeptDim<N> k;
    k.extent = shape[d];
    for (std::size_t i = 0; i < N; ++i) k.strides[i] = strides[i][d];
    kept.push_back(k);
  }
  if (kept.empty()) return degenerate<N>(1, layouts);

  // Stable insertion sort, outermost (largest stride) first. A dim unordered with respect to
  // another is passed over, so zero-stride dims never move themselves but let others pass.
  for (std::size_t k = 1; k < kept.size(); ++k) {
    const KeptDim<N> moving = kept[k];
    std::size_t insert_at = k;
    for (std::size_t l = k; l-- > 0;) {
      const DimOrder c = compare_dims(moving, kept[l], order_by);
      if (c == DimOrder::kUnordered) continue;
      if (c == DimOrder::kLarger) {
        // Only a larger result moves the target. With strides 8, 0, 64 the 64 passes the 0, beats
        // the 8 and lands in front: 64, 8, 0.
        insert_at = l;
        continue;
      }
      break;
    }
    if (insert_at < k) {
      for (std::size_t j = k; j > insert_at; --j) kept[j] = kept[j - 1];
      kept[insert_at] = moving;
    }
  }

  // Merge a dim into the group before it when, in every operand, the group's innermost stride is
  // exactly one pass of the dim.
  NdIterUnordered r;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const KeptDim<N>& d = kept[k];
    bool merge = !r.shape.empty();
    // Extents 3, 4 with strides 32, 8 merge into extent 12, stride 8, since 32 == 4 * 8. Two zero
    // strides also pass, and negative ones work because the product wraps.
    for (std::size_t i = 0; merge && i < N; ++i) merge = r.strides[i].back() == d.extent * d.strides[i];
    if (merge) {
      r.shape.back() *= d.extent;
      for (std::size_t i = 0; i < N; ++i) r.strides[i].back() = d.strides[i];
    } else {
      r.shape.push_back(d.extent);
      for (std::size_t i = 0; i < N; ++i) r.strides[i].push_back(d.strides[i]);
    }
  }

  for (std::size_t i = 0; i < N; ++i) {
    // The mask needs a power-of-two alignment. The result covers strides only; the base pointer's
    // alignment is left to the caller.
    const std::size_t mask = std::size_t{layouts[i].alignment} - 1;
    bool aligned = true;
    for (std::size_t s : r.strides[i]) aligned = aligned && (s & mask) == 0;
    r.aligned[i] = aligned;
    r.contiguous[i] = r.strides[i].back() == layouts[i].itemsize;
  }
  return r;
}

template struct NdIterUnordered<1>;
template struct NdIterUnordered<2>;
template struct NdIterUnordered<3>;

// Only walks through `NdRunFnMut` are compiled here; those with the callable built in are
// instantiated where they are used.
#define KOL_ND_WALK_INSTANTIATE(N)                                                                        \
  template void nd_iter_unordered_nd_walk_impl<N, 2, NdRunFnMut<N>>(                                      \
      std::span<const std::size_t>, const std::array<std::span<const std::size_t>, N>&, NdRunFnMut<N>&&); \
  template void nd_iter_unordered_nd_walk_impl<N, 3, NdRunFnMut<N>>(                                      \
      std::span<const std::size_t>, const std::array<std::span<const std::size_t>, N>&, NdRunFnMut<N>&&); \
  template void nd_iter_unordered_nd_walk_impl<N, std::dynamic_extent, NdRunFnMut<N>>(                    \
      std::span<const std::size_t>, const std::array<std::span<const std::size_t>, N>&, NdRunFnMut<N>&&);
KOL_ND_WALK_INSTANTIATE(1)
KOL_ND_WALK_INSTANTIATE(2)
KOL_ND_WALK_INSTANTIATE(3)
#undef KOL_ND_WALK_INSTANTIATE

}  // namespace kol
