// User parameters and storage specs.
//
// `ArrayParams` is what a user asks for when an array is stored or wrapped: block layout, read
// sizes and encoder settings, each optional. A spec is what every storage reports about itself:
// a shared, immutable part (`ArraySpecShared`: read-size range, block size, encoder settings) held
// through an atomically counted handle so nodes can report their first input's part without
// copying it; a per-node dynamic part (`ArraySpecDynamic`: block shape, cost hints, orders); and a
// flags byte. `ArraySpecOwned` owns the three; `ArraySpec` is the by-value view of them that
// `ArrayStorage::spec` returns, valid as long as the storage.
//
// Also here: block-shape tuning (`ArrayParams::tune`, `scale_block_shape`), which completes
// partial parameters for one shape and item size from the CPU cache sizes; the conversion of
// parameters into a stored array's spec (`into_spec`) and the filling of unset parameters from a
// source storage (`override_from_storage`); the read-shape query of a spec; and the cost-hint
// combiners with which node constructors derive their dynamic part from their inputs'. All of it is
// integer-exact or, for cost shares, 64-bit float arithmetic in a fixed order; sizes derived from
// extents saturate rather than wrap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "kol/codec/encoder_params.h"
#include "kol/dim_bitmap.h"
#include "kol/dimension.h"
#include "kol/util/inline_vec.h"
#include "kol/util/read_shape.h"

namespace kol {
class Dtype;
struct CacheSizes;
}  // namespace kol

namespace kol::storage {

class ArrayStorage;

using kol::ScaleWeight;  // fixed point share of a cost: 65535 = 1.0
inline constexpr ScaleWeight kScaleWeightOne = 65535;

// The weight of a real share x: 0 for x <= 0 (and for NaN), 65535 for x >= 1, otherwise
// x * 65535 rounded to nearest with halves away from zero and raised to 1 if it rounds to 0, so a
// positive share never becomes weight 0.
ScaleWeight scale_weight_from_share(double share);

using BlockShape = InlineVec<std::uint32_t, NDIM_MAX>;
using Weights = InlineVec<ScaleWeight, NDIM_MAX>;
using DimOrder = InlineVec<std::uint8_t, NDIM_MAX>;

inline constexpr std::uint8_t SPEC_FLAG_COMPRESSED = 1;
inline constexpr std::uint8_t SPEC_FLAG_DIRECT = 2;

struct ReadSize {
  std::uint64_t min = 1;
  std::uint64_t max = 1;
  friend constexpr bool operator==(const ReadSize&, const ReadSize&) = default;
};

struct ArraySpecShared {
  ReadSize read_size;          // bytes; min >= 1, max >= min
  std::uint64_t block_size = 1;  // bytes; >= 1
  codec::EncoderParams encoder;
};
using ArraySpecSharedRef = std::shared_ptr<const ArraySpecShared>;

// The cost-hint fields of one spec. `cost` is the work of producing one element (1.0 per stored
// array, 0.0 for a constant, +1.0 per elementwise operation); `weights[d]` is the share of that
// cost spent on inputs broadcast along d; `layout_order` is the preferred memory order.
struct CostHints {
  float cost = 1.0f;
  Weights weights;
  DimOrder layout_order;
};

// The block fields of one spec.
struct BlockLayout {
  BlockShape block_shape;
  DimBitmap fixed_dims;
};

struct ArraySpecDynamic {
  BlockShape block_shape;
  float cost = 1.0f;
  DimBitmap fixed_dims;
  Weights weights;
  DimOrder scale_order;   // layout_order sorted stably by ascending weight
  DimOrder layout_order;  // preferred memory order, outermost dim first

  // The record with `scale_order` derived from the weights and the layout order.
  static ArraySpecDynamic make(const BlockShape& block_shape, DimBitmap fixed_dims, float cost,
                               const Weights& weights, const DimOrder& layout_order);
  static ArraySpecDynamic make(const BlockLayout& layout, const CostHints& hints);

  // What a unary operation node does after copying its source's record (c = 1.0): cost += c, every
  // nonzero weight is diluted by old / new cost (never to 0), and the scale order is rederived.
  void add_elementwise_cost(float c);

  CostHints cost_hints() const { return CostHints{cost, weights, layout_order}; }
  BlockLayout block_layout() const { return BlockLayout{block_shape, fixed_dims}; }
};

// Combiners used by node constructors. Preconditions (faults of the program, checked as internal
// failures): at least one input; every input has as many weights, block extents and fixed-dims bits
// as the first; every dim of a layout order indexes the weights; costs are not NaN.
//
// Two-operand operations and select: cost = 1 + sum of costs; weight[d] = the cost-weighted sum of
// the inputs' shares / that cost; the layout order of the costliest input.
CostHints combine_elementwise_hints(std::span<const CostHints> inputs);
// Concatenation and stacking: as above with input i's cost scaled by shares[i] / sum(shares)
// (shares: the inputs' extents along the joined dim; a sum that is NaN or below the smallest
// normal double is replaced by it). `shares` has one entry per input.
CostHints combine_select_hints(std::span<const CostHints> inputs, std::span<const double> shares);
// The layout order of the input with the largest cost; the first one among equals.
DimOrder max_cost_layout_order(std::span<const CostHints> inputs);
// Per dim the largest block extent; a dim stays pinned only when every input has that extent and at
// least one input pins it.
BlockLayout combine_block_layout(std::span<const BlockLayout> inputs);
// `layout_order` sorted stably by ascending weight: equal weights keep their layout order.
DimOrder scale_order_from_weights(std::span<const ScaleWeight> weights, std::span<const std::uint8_t> layout_order);
// Inserts `dim` before the first entry greater than it (or at the end); existing entries are not
// renumbered. The order must have fewer than NDIM_MAX entries.
void read_layout_order_insert_dont_care_dim(DimOrder& order, std::uint8_t dim);

struct ArraySpecOwned;

// The view every storage reports. The references point into the storage (or a storage it holds).
class ArraySpec {
 public:
  ArraySpec(const ArraySpecSharedRef& shared, const ArraySpecDynamic& dynamic, std::uint8_t flags)
      : shared_(&shared), dynamic_(&dynamic), flags_(flags) {}

  const ArraySpecSharedRef& shared_ref() const { return *shared_; }
  const ArraySpecShared& shared() const { return **shared_; }
  const ArraySpecDynamic& dynamic() const { return *dynamic_; }
  std::uint8_t flags() const { return flags_; }

  std::span<const std::uint32_t> block_shape() const { return dynamic_->block_shape.span(); }
  std::uint64_t block_size() const { return shared().block_size; }
  ReadSize read_size() const { return shared().read_size; }
  const codec::EncoderParams& encoder() const { return shared().encoder; }
  float cost() const { return dynamic_->cost; }
  DimBitmap fixed_dims() const { return dynamic_->fixed_dims; }
  std::span<const ScaleWeight> weights() const { return dynamic_->weights.span(); }
  std::span<const std::uint8_t> scale_order() const { return dynamic_->scale_order.span(); }
  std::span<const std::uint8_t> layout_order() const { return dynamic_->layout_order.span(); }

  // One more reference on the shared part; copies of the dynamic part and the flags.
  ArraySpecOwned to_owned() const;

  // The shape of the next piece when a region of `region` extents (of an array of shape `full`) is
  // read piecewise: the block shape scaled so that a piece holds between read minimum / itemsize
  // and read maximum / itemsize elements (each at least 1), by the spec's weights and scale order.
  // Preconditions: the block shape has at least ndim entries, the weights too; itemsize > 0;
  // `region`, `full` and `out` have ndim entries.
  void read_shape_heuristic_into(std::span<std::uint64_t> out, std::span<const std::uint64_t> region,
                                 std::span<const std::uint64_t> full, std::uint64_t itemsize) const;
  DimDyn read_shape_heuristic(const DimDyn& region, const DimDyn& full, std::uint64_t itemsize) const {
    DimDyn out = DimDyn::filled(region.ndim());
    read_shape_heuristic_into(out.extents_mut(), region.extents(), full.extents(), itemsize);
    return out;
  }
  template <std::size_t N>
  Dim<N> read_shape_heuristic(const Dim<N>& region, const Dim<N>& full, std::uint64_t itemsize) const {
    Dim<N> out;
    read_shape_heuristic_into(out.extents_mut(), region.extents(), full.extents(), itemsize);
    return out;
  }

 private:
  const ArraySpecSharedRef* shared_;
  const ArraySpecDynamic* dynamic_;
  std::uint8_t flags_;
};

struct ArraySpecOwned {
  ArraySpecSharedRef shared;
  ArraySpecDynamic dynamic;
  std::uint8_t flags = 0;
  ArraySpec view() const { return ArraySpec(shared, dynamic, flags); }
};

inline ArraySpecOwned ArraySpec::to_owned() const { return ArraySpecOwned{*shared_, *dynamic_, flags_}; }

enum class CodecKind : std::uint8_t { Zstd };

// All fields optional; a fresh record has every field unset.
struct ArrayParams {
  std::optional<std::uint64_t> block_size;  // no setter: assigned directly, 0 included
  std::optional<ReadSize> read_size;
  std::optional<BlockShape> block_shape;
  std::optional<DimBitmap> block_shape_fixed_dims;  // bit i set: dim i pinned
  std::optional<codec::EncoderParams> encoder;

  // Setters. Sequences longer than NDIM_MAX are refused with TooManyDimensions, leaving the
  // params unchanged.
  // Defaults of the leaf storages (Plain, Scalar): unless the caller pins dims, none is pinned and
  // an unset block shape becomes ndim ones, so tuning derives every block extent from the shape
  // and a block shape given alone is checked for its length only.
  void apply_leaf_defaults(std::size_t ndim);

  Status set_block_shape(std::span<const std::uint32_t> extents);
  Status set_block_shape_fixed_dims(std::span<const bool> flags);
  // Stores min' = max(min, 1) and max' = max(max, min').
  ArrayParams& set_read_size(std::uint64_t min, std::uint64_t max);
  // zstd is the only codec: inserts the default encoder when unset.
  ArrayParams& set_codec(CodecKind kind);
  // Insert the default encoder when unset, then set; the defaults stay after a refusal.
  Status set_level(std::int32_t level);
  Status set_filters(std::span<const codec::Filter> filters);

  // Completes the params for one array: on success `block_shape` (one extent b per dim with
  // 1 <= b <= max(extent, 1)), `block_shape_fixed_dims` (length ndim), `block_size` (>= 1) and
  // `read_size` are all set; unset ones are derived from the shape, the dtype's itemsize and the
  // L1/L2 cache sizes. On failure the params are unchanged. Failures, checked in this order: too
  // many dims, zero itemsize, fixed dims without a block shape, fixed dims of the wrong length, a
  // block shape of the wrong length, a block extent outside 1..=max(extent, 1).
  // The first form uses the process-wide `cache_sizes()`.
  Status tune(std::span<const std::uint64_t> shape, const Dtype& dtype);
  Status tune(std::span<const std::uint64_t> shape, const Dtype& dtype, const CacheSizes& caches);

  // Grows the scalable dims of `base`, last dim first, toward `target` elements per block, in
  // granules that keep 8 to 16 granules per extent, accepting a multiple of the granule only when
  // rounding the extent up to whole blocks wastes at most an eighth of it; a dim whose extent is
  // reached whole takes it. Non-scalable dims keep their base extent. Returns shape.size() extents;
  // scaled ones are at most 2^30. Preconditions: `base` and
  // `scalable` have at least shape.size() entries; scalable dims have a base extent >= 1. The
  // running block product saturates, so pinned extents whose product exceeds 64 bits leave no
  // room to grow.
  static BlockShape scale_block_shape(std::span<const std::uint32_t> base, std::span<const bool> scalable,
                                      std::uint64_t target, std::span<const std::uint64_t> shape);

  // The spec of a leaf or stored array: a tuned copy of these params, the default encoder when none
  // is set, neutral cost hints (cost 1.0, zero weights, identity layout and scale orders) and
  // `flags`. Fails only with the errors of `tune`.
  Result<ArraySpecOwned> into_spec(std::span<const std::uint64_t> shape, const Dtype& dtype,
                                   std::uint8_t flags) const;
  Result<ArraySpecOwned> into_spec(std::span<const std::uint64_t> shape, const Dtype& dtype, std::uint8_t flags,
                                   const CacheSizes& caches) const;

  // Fills only the unset fields from a source storage's spec, so a recompressed array keeps its
  // source's layout and codec: the encoder; the block shape together with its fixed dims (fixed
  // dims set without a block shape are replaced as well); the block size; the read size.
  void override_from_storage(const ArrayStorage& storage);
  void override_from_spec(const ArraySpec& spec);
};

}  // namespace kol::storage
