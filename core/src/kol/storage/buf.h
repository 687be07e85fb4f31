// StridedBuf: the buffer in which region data travels: a byte range plus one unsigned byte stride
// per dim (at most NDIM_MAX). It does not know its extents; whoever holds it holds the region.
// The range has one of four forms:
//   ReadOnly  - someone else's memory (a storage's own bytes, NumPy memory, a constant); only a
//               read without destination returns it; must not outlive that memory.
//   Writable  - caller-owned memory (a destination); must not outlive it.
//   Pooled    - a PoolBuf owned by the buffer, from a start offset to the pooled buffer's end;
//               goes back to its pool on release; must not outlive the read's ReadContext.
//   Shared    - a PoolBuf owned jointly by every buffer made from it with `share` (a result that
//               several readers of one read take, storage/shared/read_memo.h); read-only; goes back
//               to its pool when the last holder lets go; must not outlive the read's ReadContext.
// Element i of a region lies at sum(i[d] * strides[d]) bytes from the start of the range; a stride
// is a signed step held in two's complement (a backward step wraps, as in the copy kernels), and
// 0 repeats one position.
//
// Re-striding is how views move data without copying: `restrided` hands a buffer on with another
// rank, other strides and its element 0 moved forward by an origin offset, keeping its ownership
// (a pooled buffer stays owned, a read-only view stays read-only); `view_mut` lends a writable
// view of a destination's memory re-expressed the same way, for a read to write straight into it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "kol/dimension.h"
#include "kol/dtype.h"
#include "kol/storage/region.h"
#include "kol/util/buf_pool.h"
#include "kol/util/inline_vec.h"

namespace kol::storage {

using Strides = InlineVec<std::size_t, NDIM_MAX>;

class StridedBuf {
 public:
  struct ReadOnly {
    const std::byte* ptr;
    std::size_t len;
  };
  struct Writable {
    std::byte* ptr;
    std::size_t len;
  };
  struct Pooled {
    PoolBuf buf;
    std::size_t offset;
  };
  struct Shared {
    std::shared_ptr<const PoolBuf> buf;
    std::size_t offset;
  };

  static StridedBuf read_only(std::span<const std::byte> bytes, const Strides& strides) {
    return StridedBuf(ReadOnly{bytes.data(), bytes.size()}, strides);
  }
  static StridedBuf writable(std::span<std::byte> bytes, const Strides& strides) {
    return StridedBuf(Writable{bytes.data(), bytes.size()}, strides);
  }
  static StridedBuf pooled(PoolBuf buf, std::size_t offset, const Strides& strides);

  StridedBuf(StridedBuf&&) noexcept = default;
  StridedBuf& operator=(StridedBuf&&) noexcept = default;
  StridedBuf(const StridedBuf&) = delete;
  StridedBuf& operator=(const StridedBuf&) = delete;

  bool is_read_only() const { return std::holds_alternative<ReadOnly>(data_); }
  bool is_pooled() const { return std::holds_alternative<Pooled>(data_); }
  bool is_shared() const { return std::holds_alternative<Shared>(data_); }
  std::span<const std::byte> data() const;
  // The bytes of the pooled buffer this one owns, alone or jointly (its whole capacity, whatever
  // part of it the region takes); 0 for a view of memory owned elsewhere.
  std::size_t held_bytes() const;
  // Writable and Pooled only; a ReadOnly or Shared buffer here is a broken invariant.
  std::span<std::byte> data_mut();

  // A Pooled buffer turned into the Shared form (same bytes and strides; throws std::bad_alloc
  // when its owner cannot be allocated); a Shared or ReadOnly one stays as it is. Not Writable.
  StridedBuf into_shared() &&;
  // One more holder of a Shared buffer, or one more view of a ReadOnly one: the same bytes and
  // strides. Shared and ReadOnly only.
  StridedBuf share() const;
  const Strides& strides() const { return strides_; }
  std::size_t ndim() const { return strides_.size(); }

  // The same bytes with element 0 at `origin` bytes past this buffer's element 0 and `strides`
  // (any rank): ownership and writability move into the result. The caller guarantees that every
  // element the new strides address lies inside this buffer's memory; `origin` must not exceed
  // the range's length (checked).
  StridedBuf restrided(std::size_t origin, const Strides& strides) &&;
  // A Writable view (owning nothing) of this buffer's memory, re-strided as `restrided` does; it
  // must not outlive this buffer. Writable and Pooled only, like data_mut.
  StridedBuf view_mut(std::size_t origin, const Strides& strides);
  // The same buffer (same form, ndim and strides) with its start `bytes` further on and its length
  // shorter by as much, so that each element is read `bytes` into the original one (one field of
  // struct elements). `bytes` must not exceed the length.
  StridedBuf offset_by(std::size_t bytes) &&;

  // Copies a region of `extents` from `src` (byte strides `src_strides`, 0 replicating) into this
  // buffer. Preconditions: writable; equal lengths; every element inside both ranges; no overlap.
  void copy_from(std::span<const std::byte> src, std::span<const std::size_t> src_strides,
                 std::span<const std::size_t> extents, const Dtype& dtype);

 private:
  StridedBuf(std::variant<ReadOnly, Writable, Pooled, Shared> data, const Strides& strides)
      : data_(std::move(data)), strides_(strides) {}

  std::variant<ReadOnly, Writable, Pooled, Shared> data_;
  Strides strides_;
};

// Validates an optional destination against a storage's ndim (InvalidArgument on failure).
Status check_out_buf(const StridedBuf* out, std::span<const std::uint64_t> shape);

// The buffer a read writes into: a Writable view of `out` with out's strides, or, without `out`,
// a fresh pooled buffer laid out in `order` (outermost first; every dim exactly once). Fails with
// InvalidShapeOperation when the region's byte size overflows.
Result<StridedBuf> materialize_out_buf(StridedBuf* out, BufferPool& pool, std::span<const std::size_t> extents,
                                       std::uint16_t itemsize, Alignment alignment,
                                       std::span<const std::uint8_t> order);

// `buf`, a read's result over a region of `extents`, in a buffer that fits the region: `buf`
// itself when it holds no more than `BufferPool::fit_limit` of the region's bytes (or owns no
// pooled buffer), else a dense copy laid out in `order` in a buffer from `pool.get_fitted`, and
// `buf` goes back to its pool. For results kept past the read that made them, which a pooled
// buffer lent for a larger region would otherwise make hold that region.
Result<StridedBuf> fit_kept(StridedBuf buf, std::span<const std::size_t> extents, const Dtype& dtype,
                            std::span<const std::uint8_t> order, BufferPool& pool);

// The strides of a dense buffer of `extents` laid out in `order` (outermost first; every dim
// exactly once): what `materialize_out_buf` gives a new pooled buffer.
Strides layout_strides(std::span<const std::size_t> extents, std::size_t itemsize, std::span<const std::uint8_t> order);

// Bytes of a dense region: 0 when any extent is 0, else the extents times the item size, failing
// with InvalidShapeOperation ("shape has overflowed u64 product with itemsize {}: {}") on overflow.
Result<std::size_t> region_byte_size(std::span<const std::size_t> extents, std::uint64_t itemsize);

}  // namespace kol::storage
