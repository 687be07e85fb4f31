// `Map<S, F>`: the closure node, an `Op1<S, F>` under its own name. The callable F carries captured
// values (a factor, bounds) and runs as one more stage of its source's pipeline, in the same pass
// (a source that is itself a unary node is held directly, not behind a handle). Every storage
// operation is the wrapped node's; `info` prints "Map" with the wrapped node, printed "Op1", as
// its one child. Building one cannot fail.
#pragma once

#include <span>
#include <utility>

#include "kol/ops/elementwise/op1.h"

namespace kol::ops {

template <class Source, class F>
class Map final : public storage::ArrayStorage {
 public:
  using Inner = Op1<Source, F>;
  using Element = typename Inner::Element;

  explicit Map(Inner inner) : inner_(std::move(inner)) {}

  const Inner& inner() const { return inner_; }

  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    return inner_.read_data(region, ctx, out);
  }
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    inner_.plan_reads(region, planner);
  }
  std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
  const Dtype& dtype() const override { return inner_.dtype(); }
  storage::ArraySpec spec() const override { return inner_.spec(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("Map", {&inner_}); }

 private:
  Inner inner_;
};

}  // namespace kol::ops
