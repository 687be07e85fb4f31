// A small in-memory storage for tests of the storage interface: C-contiguous bytes of any dtype,
// read element by element (an oracle independent of the copy kernels), with a destruction counter.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "kol/storage/core_trait.h"
#include "kol/storage/region.h"

namespace kol::testing {

// Each read walks the requested region one element at a time, computing the source offset from the
// shape and the destination offset from the output buffer's strides. The declared move constructor
// makes the type move-only, so the bytes have one owner at a time.
class VecStorage final : public storage::ArrayStorage {
 public:
  // `bytes` must hold the product of `shape` times the item size, last dimension varying fastest,
  // because reads index it without a bounds check. A null `destroyed` turns counting off.
  VecStorage(Dtype dtype, DimDyn shape, std::vector<std::byte> bytes, std::uint8_t flags = storage::SPEC_FLAG_DIRECT,
             std::shared_ptr<int> destroyed = nullptr)
      : dtype_(std::move(dtype)), shape_(shape), bytes_(std::move(bytes)), destroyed_(std::move(destroyed)) {
    shared_ = std::make_shared<storage::ArraySpecShared>();
    for (std::size_t d = 0; d < shape_.ndim(); ++d) {
      // A zero extent still gets a block extent of 1, so shape {0, 3} yields blocks {1, 3}.
      dynamic_.block_shape.push_back(static_cast<std::uint32_t>(std::max<std::uint64_t>(shape_[d], 1)));
      dynamic_.weights.push_back(0);
      dynamic_.layout_order.push_back(static_cast<std::uint8_t>(d));
      dynamic_.scale_order.push_back(static_cast<std::uint8_t>(d));
    }
    dynamic_.fixed_dims = DimBitmap::new_clear(shape_.ndim());
    flags_ = flags;
  }
  // Moving empties the source's `destroyed_`, so a moved-from object adds nothing to the counter
  // and only the last holder counts.
  VecStorage(VecStorage&& o) noexcept = default;
  ~VecStorage() override {
    if (destroyed_) ++*destroyed_;
  }

  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    KOL_TRY(storage::check_read_args(*this, region, out));
    const storage::Extents ext = storage::region_extents(region);
    KOL_ASSIGN_OR_RETURN(storage::StridedBuf buf,
                         storage::materialize_out_buf(out, ctx.pool(), ext, dtype_.itemsize(), dtype_.alignment(),
                                                      dynamic_.layout_order.span()));
    const std::size_t n = num_elements(std::span<const std::uint64_t>(
        reinterpret_cast<const std::uint64_t*>(ext.data()), ext.size()));
    std::vector<std::uint64_t> idx(ext.size(), 0);
    std::span<std::byte> dst = buf.data_mut();
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t src_off = 0, dst_off = 0;
      for (std::size_t d = 0; d < ext.size(); ++d) {
        // Folds the index into a linear element number, outermost dimension first. With shape {2,
        // 3}, begins {1, 1} and idx {0, 1}, it goes 0*2+1+0 = 1, then 1*3+1+1 = 5.
        src_off = src_off * shape_[d] + region[d].begin + idx[d];
        // Strides are in bytes and come from the buffer itself, so a caller's `out` need not be
        // packed; only the source offset is scaled by the item size.
        dst_off += idx[d] * buf.strides()[d];
      }
      std::memcpy(dst.data() + dst_off, bytes_.data() + src_off * dtype_.itemsize(), dtype_.itemsize());
      // Steps `idx` like an odometer, last dimension first: for extents {2, 2} it runs 00, 01, 10,
      // 11. The final carry wraps to 00, and the count `n` ends the loop.
      for (std::size_t d = ext.size(); d-- > 0;) {
        if (++idx[d] < ext[d]) break;
        idx[d] = 0;
      }
    }
    return buf;
  }
  std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
  const Dtype& dtype() const override { return dtype_; }
  storage::ArraySpec spec() const override { return storage::ArraySpec(shared_, dynamic_, flags_); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("Vec"); }
  // Adds nothing to the planner, so SpecStorage, which forwards here, adds nothing either.
  void plan_reads(std::span<const IndexRange>, storage::ReadPlanner&) const override {}

 private:
  Dtype dtype_;
  DimDyn shape_;
  std::vector<std::byte> bytes_;
  std::shared_ptr<int> destroyed_;
  storage::ArraySpecSharedRef shared_;
  storage::ArraySpecDynamic dynamic_;
  std::uint8_t flags_;
};

// i32 values 0, 1, 2, ... in a C-contiguous array of `shape`.
inline VecStorage iota_i32(DimDyn shape, std::shared_ptr<int> destroyed = nullptr) {
  std::vector<std::byte> bytes(shape.size() * 4);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const auto v = static_cast<std::int32_t>(i);
    std::memcpy(bytes.data() + 4 * i, &v, 4);
  }
  return VecStorage(Dtype::new_scalar(ScalarKind::I32), shape, std::move(bytes), storage::SPEC_FLAG_DIRECT,
                    std::move(destroyed));
}

// Element at `offset` bytes of a buffer, as i32.
inline std::int32_t load_i32(std::span<const std::byte> bytes, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// A VecStorage behind a chosen block shape and read size that records its reads and can fail the k-th.
class SpecStorage final : public storage::ArrayStorage {
 public:
  struct Log {
    std::vector<std::vector<IndexRange>> reads;
    // Counts from 1 and matches one read only: with 2, the second read fails and the third goes
    // through. The default -1 never matches.
    int fail_at = -1;
  };
  // The default log is created anew per call; pass one in to keep a handle for setting `fail_at`
  // or reading the log later. `block` sets the rank of the spec, so it needs one entry per
  // dimension of `inner`.
  SpecStorage(VecStorage inner, storage::BlockShape block, storage::ReadSize rs,
              std::shared_ptr<Log> log = std::make_shared<Log>())
      : inner_(std::move(inner)), log_(std::move(log)) {
    auto shared = std::make_shared<storage::ArraySpecShared>();
    shared->read_size = rs;
    shared_ = shared;
    storage::Weights w;
    storage::DimOrder order;
    for (std::size_t d = 0; d < block.size(); ++d) {
      w.push_back(0);
      order.push_back(static_cast<std::uint8_t>(d));
    }
    dynamic_ = storage::ArraySpecDynamic::make(block, DimBitmap::new_clear(block.size()), 1.0f, w, order);
  }
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    // Recorded before the failure check, so a failed read is also logged and counted.
    log_->reads.emplace_back(region.begin(), region.end());
    if (static_cast<int>(log_->reads.size()) == log_->fail_at) return make_error(ErrorKind::Io, "IO error: gone");
    return inner_.read_data(region, ctx, out);
  }
  std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
  const Dtype& dtype() const override { return inner_.dtype(); }
  // Flags are 0, so unlike a default VecStorage this one does not carry SPEC_FLAG_DIRECT.
  storage::ArraySpec spec() const override { return storage::ArraySpec(shared_, dynamic_, 0); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("Spec"); }
  // Reads what inner_ holds directly, as the handle does: tells what that storage tells.
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    inner_.plan_reads(region, planner);
  }

  const Log& log() const { return *log_; }

 private:
  VecStorage inner_;
  std::shared_ptr<Log> log_;
  storage::ArraySpecSharedRef shared_;
  storage::ArraySpecDynamic dynamic_;
};

}  // namespace kol::testing
