/*
 * Wraps strided memory owned elsewhere as a storage and serves reads from it without copying where
 * it can. Construction validates and converts the strides, tunes a spec from the shape and
 * parameters, then replaces the spec's layout order with the one the strides imply. Reads turn a
 * region into a start pointer and a byte span using those same strides, and either hand that
 * window out directly or copy it into the destination.
 */
#include "kol/storage/plain.h"

#include "kol/storage/region.h"
#include "kol/util/cache_size.h"

namespace kol::storage {

PlainOwnerRef PlainOwnerRef::adopt(PlainOwner* owner) {
  KOL_ASSERT(owner != nullptr, "PlainOwnerRef::adopt of a null owner");
  PlainOwnerRef r;
  // The custom deleter is what ends ownership: PlainOwner's destructor is protected and
  // non-virtual, so the pointer cannot be deleted through this type.
  r.p_ = std::shared_ptr<PlainOwner>(owner, [](PlainOwner* o) noexcept { o->release(); });
  return r;
}

DimOrder layout_order_from_strides(std::span<const std::uint64_t> shape, std::span<const std::size_t> strides) {
  KOL_ASSERT(shape.size() <= NDIM_MAX && strides.size() == shape.size(), "layout order of {} dims with {} strides",
             shape.size(), strides.size());
  // For shape {4, 1, 5, 3} with strides {8, 8, 0, 32}, broadcast is [2] and strided is [3, 0]; dim
  // 1 then goes in before 2, giving [1, 2, 3, 0].
  DimOrder broadcast, strided;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] < 2) continue;
    const auto dim = static_cast<std::uint8_t>(d);
    if (strides[d] == 0) {
      broadcast.push_back(dim);
      continue;
    }
    // Insertion by decreasing stride; a dim goes after every earlier one of equal stride.
    std::size_t pos = strided.size();
    while (pos > 0 && strides[strided[pos - 1]] < strides[d]) --pos;
    strided.insert(pos, dim);
  }
  DimOrder order = broadcast;
  order.extend(strided.span());
  // Runs last because each insertion position depends on the dims already placed.
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] < 2) read_layout_order_insert_dont_care_dim(order, static_cast<std::uint8_t>(d));
  }
  return order;
}

Result<Plain> Plain::make(PlainOwnerRef owner, const std::byte* data, std::span<const std::uint64_t> shape,
                          std::span<const std::ptrdiff_t> strides, Dtype dtype, ArrayParams params) {
  return make(std::move(owner), data, shape, strides, std::move(dtype), std::move(params), cache_sizes());
}

Result<Plain> Plain::make(PlainOwnerRef owner, const std::byte* data, std::span<const std::uint64_t> shape,
                          std::span<const std::ptrdiff_t> strides, Dtype dtype, ArrayParams params,
                          const CacheSizes& caches) {
  // Every early return drops `owner`, which releases it unless the caller kept another reference.
  const std::size_t ndim = shape.size();
  KOL_TRY(check_ndim(ndim));
  if (strides.size() != ndim) [[unlikely]] {
    return make_error(ErrorKind::InvalidArgument,
                      fmt::format("Strides length {} does not match number of dimensions {}", strides.size(), ndim));
  }
  Strides ustrides;
  for (std::size_t d = 0; d < ndim; ++d) {
    // Must precede the cast, which would turn a negative stride into a huge unsigned one.
    KOL_ASSERT(strides[d] >= 0, "Plain over a negative stride {} in dim {}", strides[d], d);
    ustrides.push_back(static_cast<std::size_t>(strides[d]));
  }

  params.apply_leaf_defaults(ndim);
  KOL_ASSIGN_OR_RETURN(ArraySpecOwned spec, params.into_spec(shape, dtype, SPEC_FLAG_DIRECT, caches));
  spec.dynamic.layout_order = layout_order_from_strides(shape, ustrides.span());
  // Reads the layout order stored just above, so the two assignments cannot be swapped.
  spec.dynamic.scale_order = scale_order_from_weights(spec.dynamic.weights.span(), spec.dynamic.layout_order.span());
  return Plain(std::move(dtype), std::move(spec), DimDyn(shape), std::move(owner), data, ustrides);
}

Result<StridedBuf> Plain::read_data(std::span<const IndexRange> region, ReadContext&, StridedBuf* out) const {
  KOL_TRY(check_read_args(*this, region, out));
  const Extents extents = region_extents(region);
  // The region's bytes: from its first element to the end of its last one. Offsets of elements
  // inside the array fit; unsigned arithmetic keeps them free of overflow traps.
  const std::byte* start = data_;
  std::size_t span = 0;
  bool empty = false;
  for (const std::size_t e : extents) empty |= e == 0;
  // With a zero extent, `extents[d] - 1` would wrap, so the span stays 0 and the start stays at
  // `data_`.
  if (!empty) {
    std::size_t offset = 0;
    span = dtype_.itemsize();
    for (std::size_t d = 0; d < extents.size(); ++d) {
      offset += static_cast<std::size_t>(region[d].begin) * strides_[d];
      // Extents {2, 3} with strides {32, 8} and 8-byte items span 8 + 32 + 16 = 56 bytes, gaps
      // between rows included; a stride of 0 adds nothing.
      span += strides_[d] * (extents[d] - 1);
    }
    start += offset;
  }
  const std::span<const std::byte> bytes(start, span);
  if (out == nullptr) return StridedBuf::read_only(bytes, strides_);
  out->copy_from(bytes, strides_.span(), extents.span(), dtype_);
  return StridedBuf::writable(out->data_mut(), out->strides());
}

}  // namespace kol::storage
