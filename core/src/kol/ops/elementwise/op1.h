// `Op1`: the generic unary elementwise node, and `Op1Pipeline`, the stage it evaluates. Every
// one-input elementwise operation of every family (the named unary nodes, casts, the bitwise unary
// operations, closures such as clamp) is an `Op1` over a source and a kernel, under the node's
// name: `Op1<IntoTypeOf<f32>, SqrtKernel, "Sqrt">`. The name is what `info` reports; nothing else
// differs between named nodes.
//
// Source: a typed view of a handle (`IntoTypeOf<T>`), or another unary node held directly, in which
// case one read runs both kernels in one pass over one input buffer (only the innermost typed
// source is read). Kernel: a functor whose call on one input element gives the output element; its
// result type is the node's output type. It may hold data (a closure's captured values); the node
// owns it and stages refer to it.
//
// Construction copies the source's dynamic spec and adds one unit of elementwise cost; it checks
// nothing and cannot fail. A read checks the caller's buffer (strides count, then writability),
// reads the source region as the pipeline input and runs the stage; errors of the source's read
// pass unchanged, and nothing is written before the source has been read.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kol/ops/elementwise/loop.h"
#include "kol/ops/elementwise/node_name.h"
#include "kol/ops/into_type.h"

namespace kol::ops {

// A kernel that only moves bytes for input type In (its output is In's bits): contiguous chunks
// become one memory copy. Declared by the kernel as `template <class In> static constexpr bool
// kBitCopy`.
template <class K, class In>
inline constexpr bool kKernelBitCopy = [] {
  if constexpr (requires { K::template kBitCopy<In>; }) return K::template kBitCopy<In>;
  return false;
}();

template <class S>
inline constexpr bool kIsInputStage = false;
template <class T>
inline constexpr bool kIsInputStage<InputStage<T>> = true;

// The stage of a unary kernel over a source stage.
template <Stage Src, class K>
struct Op1Pipeline {
  using In = typename Src::Out;
  using Out = std::invoke_result_t<const K&, In>;
  static_assert(ElementType<Out>, "a kernel returns one of the element types");
  static constexpr std::size_t kWidest = std::max(Src::kWidest, sizeof(Out));
  static constexpr std::size_t kInputs = Src::kInputs;
  static constexpr bool kBitCopy = kIsInputStage<Src> && kKernelBitCopy<K, In>;

  Src source;
  const K* kernel;

  template <bool kContig>
  [[gnu::always_inline]] Out at(std::size_t k) const {
    return (*kernel)(source.template at<kContig>(k));
  }
  void collect(storage::Operand** ops) const { source.collect(ops); }
  const std::byte* contiguous_bytes() const { return source.contiguous_bytes(); }

  // A kernel that converts whole blocks itself (`k.block<G>(const In*, Out*)`) gets the input
  // block copied out of the chunk.
  template <std::size_t G>
    requires(kIsInputStage<Src> && requires(const K& k, const In* in, Out* out) { k.template block<G>(in, out); })
  [[gnu::always_inline]] void block(std::size_t i, Out* out) const {
    In in[G];
    std::memcpy(in, source.contiguous_bytes() + i * sizeof(In), sizeof in);
    kernel->template block<G>(in, out);
  }
};

// How a unary node reaches its source: the element type it yields, the operand of its innermost
// typed input, the stage over that operand, and the plan of the reads that make the operand.
template <class S>
struct SourceTraits;

template <ElementType T>
struct SourceTraits<IntoTypeOf<T>> {
  using Element = T;
  using Operand = storage::OperandTyped<T>;
  static Result<Operand> read(const IntoTypeOf<T>& s, std::span<const IndexRange> region, ReadContext& ctx) {
    return s.read_as_elementwise_pipeline(region, ctx);
  }
  static InputStage<T> stage(const IntoTypeOf<T>&, Operand& op) { return InputStage<T>{&op}; }
  static void plan(const IntoTypeOf<T>& s, std::span<const IndexRange> region, storage::ReadPlanner& planner) {
    planner.ask(s.source(), region);
  }
};

template <class Source, class K, NodeName Name = "Op1">
class Op1 final : public storage::ArrayStorage {
  using Traits = SourceTraits<Source>;

 public:
  using In = typename Traits::Element;
  using Out = std::invoke_result_t<const K&, In>;
  using Element = Out;
  using Kernel = K;

  explicit Op1(Source source, K kernel = K{})
      : source_(std::move(source)), spec_(source_.spec().dynamic()), kernel_(std::move(kernel)) {
    spec_.add_elementwise_cost(1.0f);
  }

  const Source& source() const { return source_; }
  const K& kernel() const { return kernel_; }

  // The operand of the innermost typed source, and this node's stage over it (used by the read
  // below and by a node that holds this one directly).
  Result<typename Traits::Operand> read_operand(std::span<const IndexRange> region, ReadContext& ctx) const {
    return Traits::read(source_, region, ctx);
  }
  auto stage(typename Traits::Operand& op) const {
    using SrcStage = decltype(Traits::stage(source_, op));
    return Op1Pipeline<SrcStage, K>{Traits::stage(source_, op), &kernel_};
  }

  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    KOL_TRY(storage::check_out_buf(out, shape()));
    return storage::shared_evaluation(*this, region, ctx, out, [&]() -> Result<storage::StridedBuf> {
      // Not moved out of the result: the frame that descends into the operand stays small.
      Result<typename Traits::Operand> operand = read_operand(region, ctx);
      if (!operand.has_value()) return std::unexpected(std::move(operand).error());
      // The input operand returns its pooled buffer when it goes out of scope, on every path.
      return evaluate_stage(stage(*operand), region, ctx.pool(), out);
    });
  }
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    Traits::plan(source_, region, planner);
  }
  std::span<const std::uint64_t> shape() const override { return source_.shape(); }
  const Dtype& dtype() const override { return Ty<Out>::dtype(); }
  storage::ArraySpec spec() const override { return storage::ArraySpec(source_.spec().shared_ref(), spec_, 0); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo(Name.view(), {&source_}); }

 private:
  Source source_;
  storage::ArraySpecDynamic spec_;
  [[no_unique_address]] K kernel_;
};

// A unary node held directly by another: its innermost operand is the outer node's operand.
template <class Source, class K, NodeName Name>
struct SourceTraits<Op1<Source, K, Name>> {
  using Node = Op1<Source, K, Name>;
  using Element = typename Node::Out;
  using Operand = typename SourceTraits<Source>::Operand;
  static Result<Operand> read(const Node& s, std::span<const IndexRange> region, ReadContext& ctx) {
    return s.read_operand(region, ctx);
  }
  static auto stage(const Node& s, Operand& op) { return s.stage(op); }
  static void plan(const Node& s, std::span<const IndexRange> region, storage::ReadPlanner& planner) {
    s.plan_reads(region, planner);
  }
};

}  // namespace kol::ops
