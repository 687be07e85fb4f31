#include "kol/storage/buf.h"

#include "kol/util/checked.h"

namespace kol::storage {

StridedBuf StridedBuf::pooled(PoolBuf buf, std::size_t offset, const Strides& strides) {
  KOL_ASSERT(offset <= buf.capacity(), "pooled StridedBuf offset {} beyond its buffer of {} bytes", offset,
             buf.capacity());
  return StridedBuf(Pooled{std::move(buf), offset}, strides);
}

std::span<const std::byte> StridedBuf::data() const {
  return std::visit(
      [](const auto& d) -> std::span<const std::byte> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, Pooled>) {
          return {d.buf.data() + d.offset, d.buf.capacity() - d.offset};
        } else {
          return {d.ptr, d.len};
        }
      },
      data_);
}

std::span<std::byte> StridedBuf::data_mut() {
  if (auto* w = std::get_if<Writable>(&data_)) return {w->ptr, w->len};
  if (auto* p = std::get_if<Pooled>(&data_)) return {p->buf.data() + p->offset, p->buf.capacity() - p->offset};
  internal_failure("data_mut on a read-only StridedBuf view");
}

Status check_out_buf(const StridedBuf* out, std::span<const std::uint64_t> shape) {
  if (out == nullptr) return {};
  if (out->ndim() != shape.size()) [[unlikely]] {
    return make_error(ErrorKind::InvalidArgument,
                      fmt::format("out buffer has {} strides but array has {} dimensions", out->ndim(), shape.size()));
  }
  if (out->is_read_only()) [[unlikely]] {
    return make_error(ErrorKind::InvalidArgument, "out buffer must be a writable destination, not a read-only view");
  }
  return {};
}

Result<StridedBuf> materialize_out_buf(StridedBuf* out, BufferPool& pool, std::span<const std::size_t> extents,
                                       std::uint16_t itemsize, Alignment alignment,
                                       std::span<const std::uint8_t> order) {
  if (out != nullptr) return StridedBuf::writable(out->data_mut(), out->strides());
  KOL_ASSERT(order.size() == extents.size(), "layout order of {} dims for a region of {}", order.size(),
             extents.size());
  const std::span<const std::uint64_t> extents64(reinterpret_cast<const std::uint64_t*>(extents.data()),
                                                 extents.size());
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  KOL_ASSIGN_OR_RETURN(const std::uint64_t bytes, check_shape_overflow(extents64, itemsize));
  Strides strides;
  strides.resize(extents.size(), itemsize);
  // Innermost entry of `order` gets stride itemsize; each outer one the next inner stride times
  // its extent. Only a region with a zero extent can push the running product past `bytes`; its
  // strides are never used to address anything, so saturation is harmless there.
  std::size_t s = itemsize;
  for (std::size_t k = order.size(); k-- > 0;) {
    const std::size_t d = order[k];
    KOL_ASSERT(d < extents.size(), "layout order entry {} out of {} dims", d, extents.size());
    strides[d] = s;
    s = saturating_mul(s, extents[d]);
  }
  return StridedBuf::pooled(pool.get(bytes, alignment), 0, strides);
}

Extents region_extents(std::span<const IndexRange> region) {
  Extents e;
  for (const IndexRange& r : region) e.push_back(r.len());
  return e;
}

}  // namespace kol::storage
