// Fixtures of the shape-view tests: i32 iota arrays (held as Plain memory or compressed with a
// chosen block shape), a storage that records every read it gets, and the element oracle of an
// iota seen through a view (the view's index mapped back to the operand's).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "element_test_kit.h"
#include "kol/array/array.h"
#include "kol/storage/any.h"
#include "kol/storage/plain.h"
#include "storage_conformance.h"

namespace kol::testing {

// 0, 1, 2, ... (i32, C order) over NumPy-like memory.
inline storage::ArrayStorageAny plain_iota(std::vector<std::uint64_t> shape) {
  std::uint64_t n = 1;
  for (std::uint64_t e : shape) n *= e;
  std::vector<std::int32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return plain_array<std::int32_t>(std::move(v), std::move(shape));
}

// The same values compressed in blocks of `block`.
inline storage::ArrayStorageAny compact_iota(std::vector<std::uint64_t> shape, std::vector<std::uint32_t> block) {
  storage::ArrayParams p;
  EXPECT_TRUE(p.set_block_shape(block).has_value());
  ReadContext ctx;
  auto c = array::Array(plain_iota(std::move(shape))).compact_with(std::move(p), ctx);
  EXPECT_TRUE(c.has_value());
  return c->storage();
}

// The oracle of an i32 iota of `operand_shape` read through a view whose index `i` reads operand
// element `map(i)`.
inline ElementOracle iota_oracle(std::vector<std::uint64_t> operand_shape,
                                 std::function<std::vector<std::uint64_t>(std::span<const std::uint64_t>)> map) {
  return [shape = std::move(operand_shape), map = std::move(map)](std::span<const std::uint64_t> i,
                                                                  std::span<std::byte> out) {
    const std::vector<std::uint64_t> j = map(i);
    std::uint64_t lin = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) lin = lin * shape[d] + j[d];
    const auto v = static_cast<std::int32_t>(lin);
    std::memcpy(out.data(), &v, 4);
  };
}

// The values 0..5 of a 2x3 array held column-major (dim 1 outermost) in NumPy-like memory.
inline storage::ArrayStorageAny plain_column_major_2x3() {
  static const std::int32_t mem[] = {0, 3, 1, 4, 2, 5};
  struct Owner final : storage::PlainOwner {
    void release() noexcept override { delete this; }
  };
  const std::vector<std::uint64_t> shape = {2, 3};
  const std::vector<std::ptrdiff_t> strides = {4, 8};
  auto p = storage::Plain::make(storage::PlainOwnerRef::adopt(new Owner), reinterpret_cast<const std::byte*>(mem),
                                shape, strides, Dtype::new_scalar(ScalarKind::I32), {});
  EXPECT_TRUE(p.has_value());
  return storage::ArrayStorageAny::make(std::move(*p));
}

// Forwards to `inner` and records, per read, the region, the destination it was given (if any) and
// the data address of what it returned.
class CountingStorage final : public storage::ArrayStorage {
 public:
  struct Read {
    std::vector<IndexRange> region;
    bool had_out = false;
    const std::byte* out_data = nullptr;
    storage::Strides out_strides;
    const std::byte* result_data = nullptr;
  };
  struct Log {
    std::vector<Read> reads;
  };

  explicit CountingStorage(storage::ArrayStorageAny inner, std::shared_ptr<Log> log = std::make_shared<Log>())
      : inner_(std::move(inner)), log_(std::move(log)) {}

  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    Read r;
    r.region.assign(region.begin(), region.end());
    if (out != nullptr) {
      r.had_out = true;
      r.out_data = out->data().data();
      r.out_strides = out->strides();
    }
    auto result = inner_.read_data(region, ctx, out);
    if (result) r.result_data = result->data().data();
    log_->reads.push_back(std::move(r));
    return result;
  }
  std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
  const Dtype& dtype() const override { return inner_.dtype(); }
  storage::ArraySpec spec() const override { return inner_.spec(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("Counting", {&inner_}); }
  // Reads what inner_ holds directly, as the handle does: tells what that storage tells.
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    inner_.plan_reads(region, planner);
  }

 private:
  storage::ArrayStorageAny inner_;
  std::shared_ptr<Log> log_;
};

// A handle over a CountingStorage of `inner`, with its log.
inline storage::ArrayStorageAny counted(storage::ArrayStorageAny inner, std::shared_ptr<CountingStorage::Log>& log) {
  log = std::make_shared<CountingStorage::Log>();
  return storage::ArrayStorageAny::make(CountingStorage(std::move(inner), log));
}

}  // namespace kol::testing
