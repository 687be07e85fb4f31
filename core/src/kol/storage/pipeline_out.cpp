#include "kol/storage/pipeline_out.h"

#include <array>
#include <limits>

#include "kol/storage/elementwise_pipeline.h"
#include "kol/storage/region.h"
#include "kol/util/checked.h"

namespace kol::storage {

namespace {

using Order = InlineVec<std::uint8_t, NDIM_MAX>;

// The input's dim order, outermost first: dims sorted stably by descending stride, where a dim of
// extent below 2 or of stride 0 sorts as the largest (those are the dims whose order is free).
Order input_dim_order(std::span<const std::size_t> strides, std::span<const std::size_t> extents) {
  const auto key = [&](std::uint8_t d) {
    return extents[d] < 2 || strides[d] == 0 ? std::numeric_limits<std::size_t>::max() : strides[d];
  };
  Order o;
  for (std::size_t d = 0; d < extents.size(); ++d) o.push_back(static_cast<std::uint8_t>(d));
  for (std::size_t k = 1; k < o.size(); ++k) {
    const std::uint8_t v = o[k];
    const std::size_t kv = key(v);
    std::size_t j = k;
    for (; j > 0 && kv > key(o[j - 1]); --j) o[j] = o[j - 1];
    o[j] = v;
  }
  return o;
}

}  // namespace

OutputLayout pick_output_layout(std::span<const Operand* const> inputs, std::span<const std::size_t> extents,
                                std::size_t itemsize) {
  const std::size_t ndim = extents.size();
  DimBitmap kept = DimBitmap::new_clear(ndim);
  for (std::size_t d = 0; d < ndim; ++d) {
    if (extents[d] < 2) kept.set(d, true);
  }
  bool large = false;
  if (ndim >= 2) {
    // Only compared with the threshold: saturation keeps an unrepresentable size "large".
    std::size_t total = itemsize;
    for (std::size_t e : extents) total = saturating_mul(total, e);
    large = total > kOutputLayoutSmallBytes;
  }

  Order order;
  bool have_order = false, agree = true;
  for (const Operand* in : inputs) {
    const std::span<const std::size_t> st = in->strides();
    KOL_ASSERT(st.size() == ndim, "pipeline input has {} strides for a region of {} dims", st.size(), ndim);
    for (std::size_t d = 0; d < ndim; ++d) {
      if (st[d] != 0) kept.set(d, true);
    }
    if (large && agree) {
      const Order o = input_dim_order(st, extents);
      if (!have_order) {
        order = o;
        have_order = true;
      } else {
        agree = o == order;
      }
    }
  }
  if (!have_order || !agree) {
    order.clear();
    for (std::size_t d = 0; d < ndim; ++d) order.push_back(static_cast<std::uint8_t>(d));
  }

  // A dim outside `kept` contributes a factor 1, so the buffer is packed without holes. Only a
  // region with a zero extent or one whose size overflows (refused by the caller) can saturate.
  OutputLayout r{Strides{}, kept};
  r.strides.resize(ndim, 0);
  std::size_t s = itemsize;
  for (std::size_t k = ndim; k-- > 0;) {
    const std::size_t d = order[k];
    r.strides[d] = s;
    s = saturating_mul(s, kept.get(d) ? extents[d] : std::size_t{1});
  }
  for (std::size_t d = 0; d < ndim; ++d) {
    if (!kept.get(d)) r.strides[d] = 0;
  }
  return r;
}

Result<StridedBuf> materialize_pipeline_out_buf(std::span<const IndexRange> region,
                                                std::span<const Operand* const> inputs, const Dtype& dtype,
                                                BufferPool& pool, StridedBuf* out) {
  if (region.size() > NDIM_MAX) [[unlikely]] internal_failure("assertion failed: ndim <= NDIM_MAX");
  if (out != nullptr) return StridedBuf::writable(out->data_mut(), out->strides());
  const Extents extents = region_extents(region);
  OutputLayout layout = pick_output_layout(inputs, extents, dtype.itemsize());

  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  std::array<std::uint64_t, NDIM_MAX> stored{};
  bool empty = false;
  for (std::size_t d = 0; d < extents.size(); ++d) {
    stored[d] = layout.kept.get(d) ? extents[d] : 1;
    empty |= extents[d] == 0;
  }
  std::uint64_t bytes = 0;
  if (!empty) {
    KOL_ASSIGN_OR_RETURN(bytes, check_shape_overflow(std::span(stored.data(), extents.size()), dtype.itemsize()));
  }
  return StridedBuf::pooled(pool.get(bytes, dtype.alignment()), 0, layout.strides);
}

}  // namespace kol::storage
