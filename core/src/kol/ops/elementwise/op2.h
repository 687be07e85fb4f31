// `Op2`: the generic two-operand elementwise node, and `Op2Pipeline`, the stage it evaluates. Every
// two-input elementwise operation of every family (arithmetic, comparisons, extrema, bitwise,
// tolerance tests) is an `Op2` over two sources and a kernel, under the node's name:
// `Op2<IntoTypeOf<f64>, IntoTypeOf<f64>, AddKernel, "Add">`. A kernel is a functor whose call on
// one element of each input gives the output element; its result type is the node's output type.
// It may hold data (tolerances); the node owns it and stages refer to it.
//
// Sources: typed views of handles, or unary nodes (casts included) held directly, in which case
// one read runs their kernels and this one in one pass over the two innermost input buffers.
//
// Construction (`make`) checks that both operands have one shape (no broadcasting here: the
// callers broadcast first) and derives the block layout and cost hints from both operands; it
// reads nothing. `swapped` says that the caller's own order is the reverse of the stored one (the
// greater-than tests store their operands exchanged to run the less-than kernels): the message
// of a mismatch, the hints, the spec's shared part and `info` then follow the caller's order.
//
// A read checks the caller's buffer, reads the first operand, then the second (an error of the
// first means the second is not read), and runs the stage; errors of the reads pass unchanged.
// A kernel may end the read with an internal failure (integer division by zero); the operand
// buffers go back to the pool as it unwinds and the node stays usable.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "kol/dimension.h"
#include "kol/error.h"
#include "kol/ops/elementwise/op1.h"

namespace kol::ops {

// The stage of a two-input kernel over two source stages; engine operands are the first
// stage's, then the second's.
template <Stage SA, Stage SB, class K>
struct Op2Pipeline {
  using A = typename SA::Out;
  using B = typename SB::Out;
  using Out = std::invoke_result_t<const K&, A, B>;
  static_assert(ElementType<Out>, "a kernel returns one of the element types");
  static constexpr std::size_t kWidest = std::max({SA::kWidest, SB::kWidest, sizeof(Out)});
  static constexpr std::size_t kInputs = SA::kInputs + SB::kInputs;

  SA a;
  SB b;
  const K* kernel;

  template <bool kContig>
  [[gnu::always_inline]] Out at(std::size_t k) const {
    return (*kernel)(a.template at<kContig>(k), b.template at<kContig>(k));
  }
  void collect(storage::Operand** ops) const {
    a.collect(ops);
    b.collect(ops + SA::kInputs);
  }

  // A kernel that computes whole blocks itself (`k.block<G>(const A*, const B*, Out*)`) reads
  // both inputs in place: contiguous, element-aligned, G elements each.
  template <std::size_t G>
    requires(kIsInputStage<SA> && kIsInputStage<SB> &&
             requires(const K& k, const A* x, const B* y, Out* out) { k.template block<G>(x, y, out); })
  [[gnu::always_inline]] void block(std::size_t i, Out* out) const {
    kernel->template block<G>(reinterpret_cast<const A*>(a.contiguous_bytes()) + i,
                              reinterpret_cast<const B*>(b.contiguous_bytes()) + i, out);
  }
};

namespace detail {

Error op2_shape_mismatch(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

}  // namespace detail

template <class SourceA, class SourceB, class K, NodeName Name = "Op2">
class Op2 final : public storage::ArrayStorage {
  using TraitsA = SourceTraits<SourceA>;
  using TraitsB = SourceTraits<SourceB>;

 public:
  using A = typename TraitsA::Element;
  using B = typename TraitsB::Element;
  using Out = std::invoke_result_t<const K&, A, B>;
  using Element = Out;
  using Kernel = K;

  // Takes over both sources either way; on a shape mismatch they are released (the second
  // stored first) and the error is InvalidArgument "Op2 shape mismatch between `a` {} and `b` {}"
  // with the caller's shapes.
  static Result<Op2> make(SourceA a, SourceB b, K kernel = K{}, bool swapped = false) {
    if (!std::ranges::equal(a.shape(), b.shape())) [[unlikely]] {
      Error e = swapped ? detail::op2_shape_mismatch(b.shape(), a.shape())
                        : detail::op2_shape_mismatch(a.shape(), b.shape());
      { [[maybe_unused]] SourceB drop_b = std::move(b); }
      return std::unexpected(std::move(e));
    }
    return Op2(std::move(a), std::move(b), std::move(kernel), swapped);
  }

  const SourceA& a() const { return a_; }
  const SourceB& b() const { return b_; }
  const K& kernel() const { return kernel_; }

  // Both innermost typed operands, read in stored order.
  struct Operands {
    typename TraitsA::Operand a;
    typename TraitsB::Operand b;
  };
  Result<Operands> read_operands(std::span<const IndexRange> region, ReadContext& ctx) const {
    KOL_ASSIGN_OR_RETURN(auto opa, TraitsA::read(a_, region, ctx));
    KOL_ASSIGN_OR_RETURN(auto opb, TraitsB::read(b_, region, ctx));
    return Operands{std::move(opa), std::move(opb)};
  }
  auto stage(Operands& ops) const {
    using SA = decltype(TraitsA::stage(a_, ops.a));
    using SB = decltype(TraitsB::stage(b_, ops.b));
    return Op2Pipeline<SA, SB, K>{TraitsA::stage(a_, ops.a), TraitsB::stage(b_, ops.b), &kernel_};
  }

  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    KOL_TRY(storage::check_out_buf(out, shape()));
    return storage::shared_evaluation(*this, region, ctx, out, [&]() -> Result<storage::StridedBuf> {
      // Not moved out of the result: the frame that descends into the operands stays small.
      Result<Operands> ops = read_operands(region, ctx);
      if (!ops.has_value()) return std::unexpected(std::move(ops).error());
      // The operands return their pooled buffers when they go out of scope, on every path.
      return evaluate_stage(stage(*ops), region, ctx.pool(), out);
    });
  }
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    TraitsA::plan(a_, region, planner);
    TraitsB::plan(b_, region, planner);
  }
  std::span<const std::uint64_t> shape() const override { return a_.shape(); }
  const Dtype& dtype() const override { return Ty<Out>::dtype(); }
  storage::ArraySpec spec() const override {
    return storage::ArraySpec(swapped_ ? b_.spec().shared_ref() : a_.spec().shared_ref(), spec_, 0);
  }
  storage::ArrayStorageInfo info() const override {
    if (swapped_) return storage::ArrayStorageInfo(Name.view(), {&b_, &a_});
    return storage::ArrayStorageInfo(Name.view(), {&a_, &b_});
  }

 private:
  Op2(SourceA a, SourceB b, K kernel, bool swapped)
      : a_(std::move(a)), b_(std::move(b)), kernel_(std::move(kernel)), swapped_(swapped) {
    const storage::ArraySpecDynamic& da = a_.spec().dynamic();
    const storage::ArraySpecDynamic& db = b_.spec().dynamic();
    const auto* first = swapped ? &db : &da;
    const auto* second = swapped ? &da : &db;
    const std::array hints{first->cost_hints(), second->cost_hints()};
    const std::array layouts{first->block_layout(), second->block_layout()};
    spec_ = storage::ArraySpecDynamic::make(storage::combine_block_layout(layouts),
                                            storage::combine_elementwise_hints(hints));
  }

  SourceA a_;
  SourceB b_;
  [[no_unique_address]] K kernel_;
  bool swapped_;
  storage::ArraySpecDynamic spec_;
};

// A two-operand node held directly by a unary one: both of its operands are the outer node's.
template <class SourceA, class SourceB, class K, NodeName Name>
struct SourceTraits<Op2<SourceA, SourceB, K, Name>> {
  using Node = Op2<SourceA, SourceB, K, Name>;
  using Element = typename Node::Out;
  using Operand = typename Node::Operands;
  static Result<Operand> read(const Node& s, std::span<const IndexRange> region, ReadContext& ctx) {
    return s.read_operands(region, ctx);
  }
  static auto stage(const Node& s, Operand& ops) { return s.stage(ops); }
  static void plan(const Node& s, std::span<const IndexRange> region, storage::ReadPlanner& planner) {
    s.plan_reads(region, planner);
  }
};

}  // namespace kol::ops
