/*
 * Merges the cost hints and block layouts of several inputs into those of one result, and keeps
 * each spec's scale order in step with its weights. A weight is a dim's share of the total cost,
 * held as an integer out of 65535. The hint combiners turn weights back into shares, scale them by
 * the inputs' costs, and divide by the new total before rounding again. The layout order is taken
 * whole from one input, and it later settles ties when dims are sorted by weight.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kol/storage/params.h"
#include "kol/util/assert.h"

namespace kol::storage {
namespace {

constexpr double kOne = 65535.0;

double share_of(ScaleWeight w) { return static_cast<double>(w) / kOne; }

// The combiners' common precondition: every input carries the first one's number of weights.
std::size_t hints_ndim(std::span<const CostHints> inputs) {
  KOL_ASSERT(!inputs.empty(), "cost hints combined from no inputs");
  const std::size_t ndim = inputs[0].weights.size();
  for (const CostHints& h : inputs) {
    KOL_ASSERT(h.weights.size() == ndim, "cost hints with {} weights combined with {}", h.weights.size(), ndim);
  }
  return ndim;
}

}  // namespace

ScaleWeight scale_weight_from_share(double share) {
  // `!(share > 0)` also sends NaN to 0, keeping the conversion below in range.
  if (!(share > 0.0)) return 0;
  if (share >= 1.0) return kScaleWeightOne;
  const double r = std::round(share * kOne);  // halves away from zero; lies in 0..=65535
  const auto w = static_cast<ScaleWeight>(r);
  // A positive share never becomes 0: 1e-6 * 65535 is about 0.07 and rounds to 0, yet yields 1.
  // Weight 0 thus means no share at all.
  return w == 0 ? ScaleWeight{1} : w;
}

// Dims come out by ascending weight, with ties in layout order: weights {5, 0, 5} with layout
// order {2, 0, 1} give {1, 2, 0}.
DimOrder scale_order_from_weights(std::span<const ScaleWeight> weights, std::span<const std::uint8_t> layout_order) {
  DimOrder order = DimOrder::from(layout_order);
  for (std::uint8_t d : order) {
    KOL_ASSERT(d < weights.size(), "layout order dim {} out of {} weights", d, weights.size());
  }
  // Insertion sort: an entry moves before another only when its weight is strictly smaller.
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::uint8_t d = order[i];
    std::size_t j = i;
    while (j > 0 && weights[d] < weights[order[j - 1]]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = d;
  }
  return order;
}

ArraySpecDynamic ArraySpecDynamic::make(const BlockShape& block_shape, DimBitmap fixed_dims, float cost,
                                        const Weights& weights, const DimOrder& layout_order) {
  ArraySpecDynamic d;
  d.block_shape = block_shape;
  d.cost = cost;
  d.fixed_dims = fixed_dims;
  d.weights = weights;
  d.layout_order = layout_order;
  d.scale_order = scale_order_from_weights(weights, layout_order);
  return d;
}

ArraySpecDynamic ArraySpecDynamic::make(const BlockLayout& layout, const CostHints& hints) {
  return make(layout.block_shape, layout.fixed_dims, hints.cost, hints.weights, hints.layout_order);
}

void ArraySpecDynamic::add_elementwise_cost(float c) {
  const float old_cost = cost;
  const float new_cost = old_cost + c;
  cost = new_cost;
  // The added cost belongs to no dim, so every share shrinks by old / new: cost 3 plus 1 gives
  // ratio 0.75, and weight 65535 becomes 49151. A total that is not positive clears the weights.
  const double ratio = new_cost > 0.0f ? static_cast<double>(old_cost / new_cost) : 0.0;
  for (ScaleWeight& w : weights) {
    if (w != 0) w = scale_weight_from_share(ratio * share_of(w));
  }
  // Rounding can make different weights equal, and the tie then falls back to layout order, so the
  // old order cannot be kept.
  scale_order = scale_order_from_weights(weights, layout_order);
}

DimOrder max_cost_layout_order(std::span<const CostHints> inputs) {
  KOL_ASSERT(!inputs.empty(), "layout order chosen from no inputs");
  std::size_t best = 0;
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    // Strictly greater, so the first of equally costly inputs wins.
    if (inputs[i].cost > inputs[best].cost) best = i;
  }
  return inputs[best].layout_order;
}

CostHints combine_elementwise_hints(std::span<const CostHints> inputs) {
  const std::size_t ndim = hints_ndim(inputs);
  double cost_sum = -0.0;
  for (const CostHints& h : inputs) cost_sum += static_cast<double>(h.cost);
  // The 1.0 enters the total but no dim's sum. Costs 1 and 3 with weights 65535 and 0 give v = 5,
  // s = 1 and a share of 0.2, stored as 13107.
  const double v = 1.0 + cost_sum;

  CostHints out;
  for (std::size_t d = 0; d < ndim; ++d) {
    double s = -0.0;
    for (const CostHints& h : inputs) s += share_of(h.weights[d]) * static_cast<double>(h.cost);
    out.weights.push_back(scale_weight_from_share(s / v));
  }
  out.cost = static_cast<float>(v);
  out.layout_order = max_cost_layout_order(inputs);
  return out;
}

CostHints combine_select_hints(std::span<const CostHints> inputs, std::span<const double> shares) {
  const std::size_t ndim = hints_ndim(inputs);
  KOL_ASSERT(shares.size() == inputs.size(), "{} shares for {} inputs", shares.size(), inputs.size());
  double total = -0.0;
  for (double p : shares) total += p;
  // Shares need not sum to 1, as each is divided by the total. The floor keeps all-zero shares
  // from computing 0 / 0: they give cost 1 and zero weights.
  if (std::isnan(total) || total <= DBL_MIN) total = DBL_MIN;

  double cost_sum = -0.0;
  for (std::size_t i = 0; i < inputs.size(); ++i) cost_sum += static_cast<double>(inputs[i].cost) * (shares[i] / total);
  const double v = 1.0 + cost_sum;

  CostHints out;
  for (std::size_t d = 0; d < ndim; ++d) {
    double s = -0.0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      s += share_of(inputs[i].weights[d]) * ((shares[i] / total) * static_cast<double>(inputs[i].cost));
    }
    out.weights.push_back(scale_weight_from_share(s / v));
  }
  out.cost = static_cast<float>(v);
  // Chosen by the raw costs; the shares play no part here.
  out.layout_order = max_cost_layout_order(inputs);
  return out;
}

BlockLayout combine_block_layout(std::span<const BlockLayout> inputs) {
  KOL_ASSERT(!inputs.empty(), "block layout combined from no inputs");
  const std::size_t ndim = inputs[0].block_shape.size();
  for (const BlockLayout& b : inputs) {
    KOL_ASSERT(b.block_shape.size() == ndim && b.fixed_dims.size() == ndim,
               "block layout of {} extents and {} fixed-dims bits combined with {} dims", b.block_shape.size(),
               b.fixed_dims.size(), ndim);
  }
  BlockLayout out;
  out.fixed_dims = DimBitmap::new_clear(ndim);
  for (std::size_t d = 0; d < ndim; ++d) {
    std::uint32_t largest = 0;
    for (const BlockLayout& b : inputs) largest = std::max(largest, b.block_shape[d]);
    bool agree = true, pinned = false;
    for (const BlockLayout& b : inputs) {
      agree = agree && b.block_shape[d] == largest;
      pinned = pinned || b.fixed_dims.get(d);
    }
    out.block_shape.push_back(largest);
    // Extents 64 and 64 with one of them fixed stay fixed at 64; a fixed 64 beside 128 gives 128,
    // not fixed.
    out.fixed_dims.set(d, agree && pinned);
  }
  return out;
}

void read_layout_order_insert_dont_care_dim(DimOrder& order, std::uint8_t dim) {
  KOL_ASSERT(order.size() < NDIM_MAX, "layout order of {} entries has no room for dim {}", order.size(), dim);
  // Stops at the first larger entry, even if smaller ones follow: dim 2 into {0, 3, 1} gives {0,
  // 2, 3, 1}. Existing entries are not renumbered.
  std::size_t pos = 0;
  while (pos < order.size() && order[pos] <= dim) ++pos;
  order.insert(pos, dim);
}

}  // namespace kol::storage
