// The reduction node: one storage type per (operation, source element type), all over the
// generic `Reduction<Op>`. An Op names the node ("Sum", ...), its fold kernel (`Op::Kernel`, a
// `fold.h` kernel whose value the node keeps: zero-sized, or holding ddof), its output element
// type (`Op::Out`), whether it refuses an empty reduced dim (`kRejectEmpty`), whether its states
// need a finalisation pass (`kNeedsFinalize`, with `Op::finalize(kernel, Finalize1DArgs)`; without
// it the state is the output element and is copied as bits), and the value of an empty reduction
// (`Op::identity(kernel, out, n, stride)`). Selecting reductions plug in the same way.
//
// Construction reads the source's cached shape and spec only; a read is one call of the engine.
#pragma once

#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "kol/dim_bitmap.h"
#include "kol/ops/into_type.h"
#include "kol/ops/reduce/engine.h"
#include "kol/ops/reduce/fold.h"
#include "kol/ops/reduce/row.h"
#include "kol/util/assert.h"

namespace kol::ops::reduce {

// What construction derives from the source and the dims: output shape, the node's own spec and
// one reduced flag per source dim.
struct ReductionLayout {
  DimDyn output_shape;
  storage::ArraySpecDynamic output_spec;
  DimBitmap reduced;
};

// Fails with InvalidArgument "dim {} out of bounds for array of ndim {}" or "duplicate dim {}"
// (the first failing dim decides), then, with `reject_empty`, "reduction on empty dimension not
// supported" when a reduced dim has extent 0.
Result<ReductionLayout> reduction_layout(const storage::ArrayStorageAny& source, std::span<const std::size_t> dims,
                                         bool reject_empty);

// Writes `value` into n elements `stride` bytes apart.
template <class V>
void fill_elements(std::byte* out, std::size_t n, std::size_t stride, const V& value) {
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + static_cast<std::ptrdiff_t>(i * stride), &value, sizeof(V));
}

// The finalisation of kernels whose state is the output element: its bits copied.
template <std::size_t kSize>
void copy_states(const Finalize1DArgs& a) {
  if (a.state_stride == kSize && a.output_stride == kSize) {
    if (a.n != 0) std::memcpy(a.output, a.states, a.n * kSize);
    return;
  }
  for (std::size_t i = 0; i < a.n; ++i) {
    std::memcpy(a.output + static_cast<std::ptrdiff_t>(i * a.output_stride),
                a.states + static_cast<std::ptrdiff_t>(i * a.state_stride), kSize);
  }
}

template <class Op>
class Reduction final : public storage::ArrayStorage {
 public:
  using Kernel = typename Op::Kernel;
  using In = typename Kernel::In;
  using State = typename Kernel::State;
  using Out = typename Op::Out;
  static_assert(Op::kNeedsFinalize || sizeof(State) == sizeof(Out), "a state that is the output has its width");

  static Result<Reduction> make(storage::ArrayStorageAny source, std::span<const std::size_t> dims,
                                Kernel kernel = {}) {
    KOL_ASSIGN_OR_RETURN(IntoTypeOf<In> typed, IntoTypeOf<In>::make(std::move(source)));
    KOL_ASSIGN_OR_RETURN(ReductionLayout layout, reduction_layout(typed.source(), dims, Op::kRejectEmpty));
    return Reduction(std::move(typed), kernel, std::move(layout));
  }

  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    const auto fold = [this](const FoldInnerLoopArgs& run, FoldInnerLoopFlags flags) { fold_run(kernel_, run, flags); };
    const auto step = [&fold](const ReduceTileArgs& tile) {
      reduce_tile_impl(tile, ElemLayout{sizeof(In), alignof(In)}, ElemLayout{sizeof(State), alignof(State)},
                       TileClosure(fold));
    };
    const auto finalize = [this](const Finalize1DArgs& a) {
      if constexpr (Op::kNeedsFinalize) {
        Op::finalize(kernel_, a);
      } else {
        copy_states<sizeof(State)>(a);
      }
    };
    const auto identity = [this](std::byte* o, std::size_t n, std::size_t stride) { Op::identity(kernel_, o, n, stride); };
    const ReduceReadArgs args{&source_,
                              layout_.output_shape.extents(),
                              &Ty<Out>::dtype(),
                              sizeof(State),
                              alignof(State),
                              layout_.reduced,
                              Op::kNeedsFinalize,
                              TileStep(step),
                              FinalizeClosure(finalize),
                              IdentityClosure(identity),
                              layout_.output_spec.layout_order.span()};
    return read_data_impl(args, region, ctx, out);
  }
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    plan_source_tiles(source_, layout_.reduced, layout_.output_shape.extents(), region, planner);
  }
  std::optional<IndexRange> computed_cell(std::size_t dim, std::uint64_t index) const override {
    return reduce::computed_cell(source_, layout_.reduced, dim, index);
  }
  std::span<const std::uint64_t> shape() const override { return layout_.output_shape.extents(); }
  const Dtype& dtype() const override { return Ty<Out>::dtype(); }
  storage::ArraySpec spec() const override {
    return storage::ArraySpec(source_.source().spec().shared_ref(), layout_.output_spec, 0);
  }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo(Op::kName, {&source_}); }

  const Kernel& kernel() const { return kernel_; }
  const DimBitmap& reduced() const { return layout_.reduced; }

 private:
  Reduction(IntoTypeOf<In> source, Kernel kernel, ReductionLayout layout)
      : source_(std::move(source)), kernel_(kernel), layout_(std::move(layout)) {}

  IntoTypeOf<In> source_;
  Kernel kernel_;
  ReductionLayout layout_;
};

// The node of `Op` over `source`, boxed.
template <class Op>
Result<storage::ArrayStorageAny> make_reduction(storage::ArrayStorageAny source, std::span<const std::size_t> dims,
                                                typename Op::Kernel kernel = {}) {
  KOL_ASSIGN_OR_RETURN(Reduction<Op> node, Reduction<Op>::make(std::move(source), dims, kernel));
  return storage::ArrayStorageAny::make(std::move(node));
}

}  // namespace kol::ops::reduce

namespace kol::ops::reduce {

// The builders of a row: `make(Ty<T>{})` for each kind whose type T `Serves<T>` admits, null for
// the others.
template <class Row, template <class> class Serves, class Make>
constexpr std::array<typename Row::Builder, kNumScalarKinds> served_builders(Make make) {
  return make_kind_table([&](auto ty) -> typename Row::Builder {
    if constexpr (Serves<typename decltype(ty)::type>::value) {
      return make(ty);
    } else {
      return nullptr;
    }
  });
}

// The builders of a `DimsRow`: `make_reduction<Op<T>>` for each kind whose type T `Serves<T>`
// admits, null for the others.
template <template <class> class Op, template <class> class Serves>
constexpr std::array<DimsRow::Builder, kNumScalarKinds> dims_builders() {
  return served_builders<DimsRow, Serves>([]<class T>(Ty<T>) -> DimsRow::Builder {
    return [](storage::ArrayStorageAny source, std::span<const std::size_t> dims) {
      return make_reduction<Op<T>>(std::move(source), dims);
    };
  });
}

// The value of an empty reduction of kernels that have none: reached only through a reduced count
// of 0, which their constructors refuse.
inline void no_identity(std::size_t n) { KOL_ASSERT(n == 0, "identity of a reduction without one"); }

}  // namespace kol::ops::reduce
