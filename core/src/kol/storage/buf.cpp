/*
 * Implements a strided byte buffer whose storage form, held in a variant, decides who owns the
 * bytes and whether they may be written. Reads go through `data` and writes through `data_mut`, so
 * range and access rules are settled there, while re-striding only moves the start and replaces
 * the strides. The free functions serve a region read in order: check the optional destination,
 * obtain a buffer to fill, then perhaps move an oversized result into a smaller one. Sizes and
 * strides for new buffers come from `region_byte_size` and `layout_strides`.
 */
#include "kol/storage/buf.h"

#include "kol/util/checked.h"
#include "kol/util/iter/nd_copy.h"

namespace kol::storage {

StridedBuf StridedBuf::pooled(PoolBuf buf, std::size_t offset, const Strides& strides) {
  // An offset equal to the capacity passes and gives an empty range; a larger one would make the
  // capacity-minus-offset lengths in `data` and `data_mut` wrap around.
  KOL_ASSERT(offset <= buf.capacity(), "pooled StridedBuf offset {} beyond its buffer of {} bytes", offset,
             buf.capacity());
  return StridedBuf(Pooled{std::move(buf), offset}, strides);
}

std::span<const std::byte> StridedBuf::data() const {
  return std::visit(
      [](const auto& d) -> std::span<const std::byte> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, Pooled>) {
          // The length runs to the end of the pooled capacity, so it can exceed the bytes the
          // region itself needs.
          return {d.buf.data() + d.offset, d.buf.capacity() - d.offset};
        } else if constexpr (std::is_same_v<D, Shared>) {
          return {d.buf->data() + d.offset, d.buf->capacity() - d.offset};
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

std::size_t StridedBuf::held_bytes() const {
  if (const auto* p = std::get_if<Pooled>(&data_)) return p->buf.capacity();
  if (const auto* s = std::get_if<Shared>(&data_)) return s->buf->capacity();
  return 0;
}

StridedBuf StridedBuf::into_shared() && {
  // These forms return early, so a null `p` below can only mean Writable.
  if (is_shared() || is_read_only()) return std::move(*this);
  auto* p = std::get_if<Pooled>(&data_);
  if (p == nullptr) internal_failure("into_shared on a StridedBuf that owns no pooled buffer");
  // Only the PoolBuf handle moves under shared ownership, so no bytes are copied and the start
  // offset carries over.
  return StridedBuf(Shared{std::make_shared<const PoolBuf>(std::move(p->buf)), p->offset}, strides_);
}

StridedBuf StridedBuf::share() const {
  if (const auto* r = std::get_if<ReadOnly>(&data_)) return StridedBuf(*r, strides_);
  const auto* s = std::get_if<Shared>(&data_);
  if (s == nullptr) internal_failure("share of a StridedBuf that is not shared");
  return StridedBuf(*s, strides_);
}

StridedBuf StridedBuf::restrided(std::size_t origin, const Strides& strides) && {
  const std::size_t len = data().size();
  KOL_ASSERT(origin <= len, "re-strided origin {} beyond a {}-byte buffer", origin, len);
  std::visit(
      [origin](auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, Pooled> || std::is_same_v<D, Shared>) {
          // Owning forms keep the whole buffer and derive their length from the offset: capacity
          // 4096 at offset 64, moved by 32, gives offset 96 and 4000 readable bytes. Views store
          // their length, so it must shrink along with the pointer.
          d.offset += origin;
        } else {
          d.ptr += origin;
          d.len -= origin;
        }
      },
      data_);
  strides_ = strides;
  return std::move(*this);
}

StridedBuf StridedBuf::view_mut(std::size_t origin, const Strides& strides) {
  const std::span<std::byte> bytes = data_mut();
  KOL_ASSERT(origin <= bytes.size(), "re-strided origin {} beyond a {}-byte buffer", origin, bytes.size());
  return StridedBuf(Writable{bytes.data() + origin, bytes.size() - origin}, strides);
}

StridedBuf StridedBuf::offset_by(std::size_t bytes) && {
  const Strides strides = strides_;
  return std::move(*this).restrided(bytes, strides);
}

void StridedBuf::copy_from(std::span<const std::byte> src, std::span<const std::size_t> src_strides,
                           std::span<const std::size_t> extents, const Dtype& dtype) {
  const std::span<std::byte> dst = data_mut();
  KOL_ASSERT(src_strides.size() == extents.size() && strides_.size() == extents.size(),
             "copy_from of {} dims with {} source and {} destination strides", extents.size(), src_strides.size(),
             strides_.size());
  // The routine follows the element's (item size, alignment): whole-word units for the six
  // natural layouts, item-size byte copies for any other.
  const NdCopier copy = NdCopier::for_layout(dtype.itemsize(), dtype.alignment().get());
  // An empty region copies nothing, but the writability and dimension checks above have already
  // run.
  for (const std::size_t e : extents) {
    if (e == 0) return;
  }
  copy(NdCopyArgs{src, dst, extents, src_strides, strides_.span(), dtype.itemsize()});
}

Status check_out_buf(const StridedBuf* out, std::span<const std::uint64_t> shape) {
  // No destination is valid: `materialize_out_buf` then takes a buffer from the pool.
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
  // With a destination, its own strides decide the layout; `extents`, `order` and `alignment` are
  // not consulted.
  if (out != nullptr) return StridedBuf::writable(out->data_mut(), out->strides());
  KOL_ASSERT(order.size() == extents.size(), "layout order of {} dims for a region of {}", order.size(),
             extents.size());
  KOL_ASSIGN_OR_RETURN(const std::size_t bytes, region_byte_size(extents, itemsize));
  return StridedBuf::pooled(pool.get(bytes, alignment), 0, layout_strides(extents, itemsize, order));
}

Result<StridedBuf> fit_kept(StridedBuf buf, std::span<const std::size_t> extents, const Dtype& dtype,
                            std::span<const std::uint8_t> order, BufferPool& pool) {
  KOL_ASSIGN_OR_RETURN(const std::size_t bytes, region_byte_size(extents, dtype.itemsize()));
  // Views hold 0 bytes and so come back here unchanged, as does a small enough pooled buffer, with
  // whatever strides it had; only the copy below is sure to be dense.
  if (buf.held_bytes() <= BufferPool::fit_limit(bytes)) return buf;
  StridedBuf fitted = StridedBuf::pooled(pool.get_fitted(bytes, dtype.alignment()), 0,
                                         layout_strides(extents, dtype.itemsize(), order));
  fitted.copy_from(buf.data(), buf.strides().span(), extents, dtype);
  return fitted;
}

Strides layout_strides(std::span<const std::size_t> extents, std::size_t itemsize, std::span<const std::uint8_t> order) {
  Strides strides;
  strides.resize(extents.size(), itemsize);
  // Innermost entry of `order` gets stride itemsize; each outer one the next inner stride times
  // its extent. Only a region with a zero extent can push the running product past its bytes; its
  // strides are never used to address anything, so saturation is harmless there.
  std::size_t s = itemsize;
  // Walks from innermost to outermost. Extents {2, 3, 4} with itemsize 8 and order {0, 1, 2} give
  // strides {96, 32, 8}; order {2, 1, 0} gives {8, 16, 48}.
  for (std::size_t k = order.size(); k-- > 0;) {
    const std::size_t d = order[k];
    KOL_ASSERT(d < extents.size(), "layout order entry {} out of {} dims", d, extents.size());
    strides[d] = s;
    s = saturating_mul(s, extents[d]);
  }
  return strides;
}

Result<std::size_t> region_byte_size(std::span<const std::size_t> extents, std::uint64_t itemsize) {
  std::uint64_t bytes = itemsize;
  bool overflow = false;
  for (std::size_t e : extents) {
    // Returning here also discards an overflow already noted: {2^40, 2^40, 0} yields 0, not an
    // error.
    if (e == 0) return 0;  // an empty region needs no bytes, however large its other extents
    // The flag accumulates because a wrapped product can look valid later: 2^32 * 2^32 wraps to 0,
    // and multiplying that by 5 no longer overflows. Failing at once would miss a later zero
    // extent.
    overflow |= __builtin_mul_overflow(bytes, std::uint64_t{e}, &bytes);
  }
  if (overflow) [[unlikely]] {
    // Guards the fixed-size array that the extents are copied into for the error message.
    KOL_ASSERT(extents.size() <= NDIM_MAX, "region of {} dims", extents.size());
    std::uint64_t shown[NDIM_MAX];
    std::copy(extents.begin(), extents.end(), shown);
    return std::unexpected(shape_overflow_fail(std::span<const std::uint64_t>(shown, extents.size()), itemsize));
  }
  return bytes;
}

}  // namespace kol::storage
