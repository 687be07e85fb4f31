// The one loop template of every elementwise kernel, and the per-chunk callback that picks its
// variant. A kernel is a small functor: `k(a, ...)` computes one output element from one element of
// each input, and its result type is the output element type. A *stage* is what a loop evaluates:
// an input operand, or a kernel applied to stages (`Op1Pipeline`, and the binary stages that
// follow it). Every stage offers
//   using Out;                              the element type it produces
//   static constexpr std::size_t kWidest;   the largest element size among its inputs and Out
//   static constexpr std::size_t kInputs;   how many engine operands it reads
//   template <bool C> Out at(std::size_t k) const;   element k of the current chunk
//   void collect(Operand** ops) const;      its engine operands, in order
// and `at<true>` may assume that every input of the chunk is contiguous.
//
// Loop shape, the same for every kernel and type: with input and output contiguous, blocks of
// G = 128 / kWidest elements are computed into a local array and stored in one piece; the three
// variants with a strided side work in groups of 4; the rest of the chunk goes one element at a
// time, in order. A stage may declare `kBitCopy` (its output is its input's bytes, as for casts
// between integers of one width); its contiguous chunks are then one memory copy. A stage may
// also compute a whole contiguous block itself (`s.block<G>(i, Out* out)`), for rules the compiler
// does not vectorise from the element form.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "kol/storage/elementwise_pipeline.h"

namespace kol::ops {

template <class S>
concept Stage = requires(const S& s, std::size_t k) {
  typename S::Out;
  { S::kWidest } -> std::convertible_to<std::size_t>;
  { S::kInputs } -> std::convertible_to<std::size_t>;
  { s.template at<true>(k) } -> std::same_as<typename S::Out>;
  { s.template at<false>(k) } -> std::same_as<typename S::Out>;
};

// An input operand as a stage: element k of the chunk at run_ptr + k * (item size or run stride).
template <ElementType T>
struct InputStage {
  using Out = T;
  static constexpr std::size_t kWidest = sizeof(T);
  static constexpr std::size_t kInputs = 1;

  storage::OperandTyped<T>* op;

  template <bool kContig>
  [[gnu::always_inline]] T at(std::size_t k) const {
    if constexpr (kContig) return storage::load_elem<T>(op->run_ptr_aligned() + k * sizeof(T));
    return storage::load_elem<T>(op->run_ptr() + k * op->run_stride());
  }
  void collect(storage::Operand** ops) const { ops[0] = op; }
  const std::byte* contiguous_bytes() const { return op->run_ptr_aligned(); }
};

template <class S>
inline constexpr bool kIsBitCopy = [] {
  if constexpr (requires { S::kBitCopy; }) return S::kBitCopy;
  return false;
}();

// Writes `n` elements of the stage's current chunk at `out` (step: the item size when kOutContig,
// else `out_stride`). Nothing else is read or written.
template <Stage S, bool kInContig, bool kOutContig>
void inner_loop(const S& s, std::byte* out, std::size_t out_stride, std::size_t n) {
  using Out = typename S::Out;
  const std::size_t step = kOutContig ? sizeof(Out) : out_stride;
  std::size_t i = 0;
  if constexpr (kInContig && kOutContig) {
    out = storage::elem_aligned<Out>(out);
    if constexpr (kIsBitCopy<S>) {
      std::memcpy(out, s.contiguous_bytes(), n * sizeof(Out));
      return;
    }
    constexpr std::size_t G = 128 / S::kWidest;
    static_assert(G >= 1 && 8192 % G == 0);
    if constexpr (requires(Out* o) { s.template block<G>(i, o); }) {
      // Block kernels store straight into the (aligned, unaliased) output.
      for (; i + G <= n; i += G) s.template block<G>(i, reinterpret_cast<Out*>(out + i * sizeof(Out)));
    } else {
      for (; i + G <= n; i += G) {
        Out block[G];
        for (std::size_t j = 0; j < G; ++j) block[j] = s.template at<true>(i + j);
        std::memcpy(out + i * sizeof(Out), block, sizeof block);
      }
    }
  } else {
    for (; i + 4 <= n; i += 4) {
      const Out r0 = s.template at<kInContig>(i), r1 = s.template at<kInContig>(i + 1);
      const Out r2 = s.template at<kInContig>(i + 2), r3 = s.template at<kInContig>(i + 3);
      storage::store_elem<Out>(out + i * step, r0);
      storage::store_elem<Out>(out + (i + 1) * step, r1);
      storage::store_elem<Out>(out + (i + 2) * step, r2);
      storage::store_elem<Out>(out + (i + 3) * step, r3);
    }
  }
  for (; i < n; ++i) storage::store_elem<Out>(out + i * step, s.template at<kInContig>(i));
}

// The per-chunk callback handed to the engine: it holds the stage and runs the loop variant the
// chunk's flags select.
template <Stage S>
struct StageRunner {
  const S& stage;
  void operator()(storage::PtrMutNoalias<std::byte> out, std::size_t out_stride, std::size_t n,
                  storage::InnerLoopFlags flags) const {
    storage::dispatch_loop_variant(flags, [&](auto in_contig, auto out_contig) {
      inner_loop<S, decltype(in_contig)::value, decltype(out_contig)::value>(stage, out.ptr, out_stride, n);
    });
  }
};

// Evaluates `stage` over `region` into `out` (checked by the caller) or a fresh pooled buffer.
// Out of line: a node's read descends into its operands from the frame that calls this one, so
// the evaluation's locals must not widen that frame (every level of a chain holds one).
template <Stage S>
[[gnu::noinline]] Result<storage::StridedBuf> evaluate_stage(const S& stage, std::span<const IndexRange> region,
                                           BufferPool& pool, storage::StridedBuf* out) {
  std::array<storage::Operand*, S::kInputs> inputs;
  stage.collect(inputs.data());
  StageRunner<S> runner{stage};
  return storage::to_buf_impl<typename S::Out, S::kInputs>(inputs, region, pool, out, runner);
}

}  // namespace kol::ops
