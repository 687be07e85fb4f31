// The elementwise pipeline engine: evaluates one elementwise computation (the output and one or
// two inputs, N = 2 or 3 operands) over one region into an output buffer. It sees operands only as
// bytes with an item size and an alignment and decides everything around the typed kernel: the
// walk order (output strides first), the cut of every innermost run into chunks of at most 8192
// elements, which operands go through pooled, aligned, contiguous staging buffers, which inputs
// whose stride order disagrees with the output's (transposed or permuted views) are staged tile by
// tile with a cache-blocked transpose instead, and the loop flags; the kernel contract is stated
// at `RunKernel`. Also here: the operands, the body of every
// adapter's `to_buf`, and the typed read of a storage as a pipeline input, where fusion stops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "kol/element_type.h"
#include "kol/storage/any.h"
#include "kol/storage/buf.h"
#include "kol/storage/core_trait.h"
#include "kol/storage/pipeline_out.h"
#include "kol/storage/shared_read.h"
#include "kol/util/buf_pool.h"
#include "kol/util/iter/nd_copy.h"
#include "kol/util/iter/unordered.h"

namespace kol::storage {

// Longest chunk handed to a kernel, in elements.
inline constexpr std::size_t kPipelineChunkMax = 8192;
// Shortest innermost run for which zero-stride inputs are staged (filled with copies) so that the
// all-contiguous loop can run.
inline constexpr std::size_t kBroadcastStagingMinRun = 64;

struct InnerLoopFlags {
  // Every input's chunk stride equals its item size.
  bool inputs_contiguous = false;
  // The output chunk's stride equals the output item size.
  bool output_contiguous = false;
  friend constexpr bool operator==(InnerLoopFlags, InnerLoopFlags) = default;
};

// The output chunk as handed to a kernel: during the call the kernel is the only one to access the
// `len` elements of T (bytes for std::byte) from `ptr`.
template <class T>
struct PtrMutNoalias {
  T* ptr;
  std::size_t len;
};

// One operand of one evaluation. The output form borrows a writable StridedBuf (which must outlive
// the operand); the input form owns its buffer (a pooled one goes back to its pool when the
// operand is dropped). `run_ptr`/`run_stride` locate the current chunk; the engine sets them before
// every kernel call and they mean nothing outside one.
class Operand {
 public:
  // `buf` must be writable (internal failure otherwise; callers ran check_out_buf before).
  static Operand new_output(StridedBuf& buf, const Dtype& dtype);
  static Operand new_input(StridedBuf buf, const Dtype& dtype);

  Operand(Operand&&) noexcept = default;
  Operand& operator=(Operand&&) noexcept = default;
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  bool is_output() const { return !input_.has_value(); }
  // First element of the region.
  const std::byte* data() const { return data_; }
  // Output form only.
  std::byte* data_mut() const;
  std::span<const std::size_t> strides() const { return input_ ? input_->strides().span() : out_strides_->span(); }
  std::size_t ndim() const { return strides().size(); }
  const Dtype& dtype() const { return *dtype_; }
  // Input form only: the owned buffer.
  const StridedBuf& input_buf() const;

  const std::byte* run_ptr() const { return run_ptr_; }
  std::size_t run_stride() const { return run_stride_; }

 private:
  friend struct PipelineEngineAccess;
  Operand(std::optional<StridedBuf> input, const Strides* out_strides, const std::byte* data, std::byte* data_mut,
          const Dtype& dtype)
      : input_(std::move(input)), out_strides_(out_strides), data_(data), data_mut_(data_mut), dtype_(&dtype) {}

  std::optional<StridedBuf> input_;
  const Strides* out_strides_;
  const std::byte* data_;
  std::byte* data_mut_;
  const Dtype* dtype_;
  const std::byte* run_ptr_ = nullptr;
  std::size_t run_stride_ = 0;
};

// Loads and stores of one element of T at any address, through memcpy (defined for any bytes and
// any alignment). `elem_aligned` tells the compiler once per chunk that a pointer the engine
// handed over is aligned for T; put it on the chunk's base pointers, not on every access (an
// alignment hint per access keeps loops from being vectorised).
template <ElementType T>
[[gnu::always_inline]] inline T load_elem(const std::byte* p) {
  static_assert(alignof(T) == natural_alignment(kind_of<T>) && sizeof(T) == natural_size(kind_of<T>));
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <ElementType T>
[[gnu::always_inline]] inline void store_elem(std::byte* p, const T& v) {
  std::memcpy(p, &v, sizeof(T));
}
template <ElementType T, class B>
[[gnu::always_inline]] inline B* elem_aligned(B* p) {
  static_assert(sizeof(B) == 1);
  return static_cast<B*>(__builtin_assume_aligned(p, alignof(T)));
}

// An operand whose elements are T (its dtype is T's natural dtype). Pipeline adapters hold their
// inputs as these; loops read element k of the current chunk with `at(k)` (strided) or
// `at_contiguous(k)` (when the flags say the inputs are contiguous).
template <class T>
class OperandTyped : public Operand {
  static_assert(ElementType<T>);

 public:
  explicit OperandTyped(Operand op) : Operand(std::move(op)) {
    KOL_ASSERT(dtype().is_natural(kind_of<T>), "typed operand of {} over elements of dtype {}", Ty<T>::dtype(),
               dtype());
  }
  T at(std::size_t k) const { return load_elem<T>(run_ptr() + k * run_stride()); }
  T at_contiguous(std::size_t k) const { return load_elem<T>(run_ptr() + k * sizeof(T)); }
  // The chunk's first element, with the engine's alignment guarantee made known to the compiler.
  const std::byte* run_ptr_aligned() const { return elem_aligned<T>(run_ptr()); }
};

// The per-chunk callable an adapter hands to the engine, borrowed: it refers to the caller's
// callable, which must outlive the evaluation. Called as f(out chunk p, output stride s, count n,
// flags F), with this contract:
// - the engine guarantees 1 <= n <= 8192; p, every input `run_ptr`, s and every input
//   `run_stride` are multiples of their operand's alignment; F.output_contiguous means s is the
//   output item size, F.inputs_contiguous that every input's `run_stride` is its item size (a zero
//   stride never counts unless the input was staged); F is the same for every call of one
//   evaluation;
// - the kernel computes output k from input k of each input (at run_ptr + k * run_stride) and
//   stores it at p + k * s, touches no other output memory, keeps no pointer and does not
//   allocate. An internal failure it throws ends the walk; the staging buffers still go back to
//   the pool and a staged output chunk is not copied out.
class RunKernel {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, RunKernel>)
  RunKernel(F& f) noexcept  // NOLINT: implicit by design, like a function reference
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, PtrMutNoalias<std::byte> out, std::size_t stride, std::size_t n, InnerLoopFlags flags) {
          (*static_cast<F*>(o))(out, stride, n, flags);
        }) {}
  void operator()(PtrMutNoalias<std::byte> out, std::size_t stride, std::size_t count, InnerLoopFlags flags) const {
    call_(obj_, out, stride, count, flags);
  }

 private:
  void* obj_;
  void (*call_)(void*, PtrMutNoalias<std::byte>, std::size_t, std::size_t, InnerLoopFlags);
};

// Calls f(std::bool_constant<inputs contiguous>, std::bool_constant<output contiguous>): the one
// place where a kernel's four loop variants are chosen, once per chunk.
template <class F>
[[gnu::always_inline]] inline void dispatch_loop_variant(InnerLoopFlags flags, F&& f) {
  if (flags.inputs_contiguous) {
    if (flags.output_contiguous) return f(std::true_type{}, std::true_type{});
    return f(std::true_type{}, std::false_type{});
  }
  if (flags.output_contiguous) return f(std::false_type{}, std::true_type{});
  return f(std::false_type{}, std::false_type{});
}

// A contiguous scratch run for one operand of one evaluation: `buf` holds one chunk, aligned to
// the operand's alignment; `copy_fn` moves elements between it and the operand's memory. The
// `last_*` fields remember the source of the last gather of an input (null: none yet; a fill from
// a zero-stride source records the largest count, as it serves any length).
struct Staging {
  PoolBuf buf;
  NdCopier copy_fn;
  const std::byte* last_src = nullptr;
  std::size_t last_count = 0;
  std::size_t last_stride = 0;

  static Staging make(BufferPool& pool, const Dtype& dtype, std::size_t chunk);
};

// Which operands (output first) are staged, from their innermost walk strides, contiguous and
// aligned flags, data pointers and layouts, and the innermost walk extent:
// - any operand whose strides or data pointer are misaligned;
// - with at least kBroadcastStagingMinRun elements per run, when the output and every input of
//   nonzero inner stride are contiguous or staged, every input of inner stride 0.
// (A strided aligned input would be staged only when at least four inputs, and at least half of
// them rounded down, are contiguous, which one- and two-input computations never have.)
template <std::size_t N>
std::array<bool, N> compute_need_staging(const NdOffsets<N>& inner_strides, const std::array<bool, N>& contiguous,
                                         const std::array<const std::byte*, N>& data,
                                         const std::array<ElemLayout, N>& layouts, const std::array<bool, N>& aligned,
                                         std::size_t inner_len) {
  static_assert(N >= 2);
  const auto misaligned = [&](std::size_t i) {
    return !aligned[i] || (reinterpret_cast<std::uintptr_t>(data[i]) & (layouts[i].alignment - 1u)) != 0;
  };
  std::size_t c = 0;
  for (std::size_t i = 1; i < N; ++i) c += contiguous[i];
  const bool few = c < (N - 1) / 2 || c < 4;
  std::array<bool, N> need{};
  need[0] = misaligned(0);
  for (std::size_t i = 1; i < N; ++i) need[i] = misaligned(i) || (!few && !contiguous[i]);
  if (inner_len >= kBroadcastStagingMinRun && (contiguous[0] || need[0])) {
    bool rest = true;
    for (std::size_t i = 1; i < N; ++i) rest &= inner_strides[i] == 0 || contiguous[i] || need[i];
    if (rest) {
      for (std::size_t i = 1; i < N; ++i) need[i] |= inner_strides[i] == 0;
    }
  }
  return need;
}

// Evaluates the kernel over `region` (at most 8 dims; every operand has one stride per dim):
// operands[0] is the output, the others the inputs. Dims on which every operand has stride 0 are
// walked once; a region with a zero extent calls nothing and writes nothing. The walk follows the
// output's stride order; an aligned input that steps at least a cache line per element along the
// walk's inner dim while it is contiguous along another one is copied into a pooled tile (a few
// hundred bytes of each of its rows by 128 elements) before the kernel runs over that tile's
// rows. Staging buffers and tiles come from `pool` and go back to it before the call returns, also
// when the kernel throws.
template <std::size_t N>
void to_buf_type_erased(const std::array<Operand*, N>& operands, std::span<const IndexRange> region, BufferPool& pool,
                        RunKernel kernel);
extern template void to_buf_type_erased<2>(const std::array<Operand*, 2>&, std::span<const IndexRange>, BufferPool&,
                                           RunKernel);
extern template void to_buf_type_erased<3>(const std::array<Operand*, 3>&, std::span<const IndexRange>, BufferPool&,
                                           RunKernel);

// The evaluation entry of a pipeline adapter producing elements of Out:
// `p.to_buf(region, pool, out)` returns the buffer written (a writable view of `out`, or a new
// pooled buffer), or the error of an output that cannot be sized.
template <class P, class Out>
concept ElementwisePipelineImpl =
    ElementType<Out> && requires(P& p, std::span<const IndexRange> region, BufferPool& pool, StridedBuf* out) {
      { p.to_buf(region, pool, out) } -> std::same_as<Result<StridedBuf>>;
    };

// The body of every adapter's `to_buf`: the output buffer from `materialize_pipeline_out_buf`
// over the inputs (in operand order), the output operand over it, then the evaluation with
// [output, inputs...]. `out` must have passed check_out_buf. Fails only when the output cannot be
// sized.
template <ElementType Out, std::size_t NIn, class K>
Result<StridedBuf> to_buf_impl(const std::array<Operand*, NIn>& inputs, std::span<const IndexRange> region,
                               BufferPool& pool, StridedBuf* out, K& kernel) {
  static_assert(NIn == 1 || NIn == 2, "one or two inputs");
  const Dtype& dtype = Ty<Out>::dtype();
  std::array<const Operand*, NIn> in;
  for (std::size_t i = 0; i < NIn; ++i) in[i] = inputs[i];
  KOL_ASSIGN_OR_RETURN(StridedBuf buf, materialize_pipeline_out_buf(region, in, dtype, pool, out));
  Operand output = Operand::new_output(buf, dtype);
  std::array<Operand*, NIn + 1> ops;
  ops[0] = &output;
  for (std::size_t i = 0; i < NIn; ++i) ops[i + 1] = inputs[i];
  to_buf_type_erased<NIn + 1>(ops, region, pool, RunKernel(kernel));
  return buf;
}

// The typed read of any storage as a pipeline input: the storage's dtype must be T's natural dtype
// (else UnsupportedDtype "expected dtype {T} but got {dtype}", nothing read); then the region is
// read without destination and the result, whatever its form, becomes the operand, whose dtype
// refers to the storage's (so the storage must outlive the operand). Read errors pass unchanged.
// Every storage's `read_as_elementwise_pipeline<T>` (Plain, Scalar, the handle) is this read.
template <ElementType T>
Result<OperandTyped<T>> read_storage_as_elementwise_pipeline(const ArrayStorage& s, std::span<const IndexRange> region,
                                                             ReadContext& ctx) {
  const Dtype& dtype = s.dtype();
  if (!dtype.is_natural(kind_of<T>)) [[unlikely]] return std::unexpected(fail_check_dtype(dtype, Ty<T>::dtype()));
  KOL_ASSIGN_OR_RETURN(StridedBuf buf, s.read_data(region, ctx, nullptr));
  return OperandTyped<T>(Operand::new_input(std::move(buf), dtype));
}

// A storage that offers its region as a pipeline input of T.
template <class S, class T>
concept ElementwisePipelineSource =
    ElementType<T> && requires(const S& s, std::span<const IndexRange> region, ReadContext& ctx) {
      { s.template read_as_elementwise_pipeline<T>(region, ctx) } -> std::same_as<Result<OperandTyped<T>>>;
    };

// The handle checks against its cached dtype and reads the held storage, sharing decodes within
// the evaluation (storage/shared/read_memo.h): fusion stops here.
template <class T>
Result<OperandTyped<T>> ArrayStorageAny::read_as_elementwise_pipeline(std::span<const IndexRange> region,
                                                                      ReadContext& ctx) const {
  static_assert(ElementType<T>);
  const Dtype& dtype = meta().dtype;
  if (!dtype.is_natural(kind_of<T>)) [[unlikely]] return std::unexpected(fail_check_dtype(dtype, Ty<T>::dtype()));
  KOL_ASSIGN_OR_RETURN(StridedBuf buf, read_shared(*this, region, ctx, nullptr));
  return OperandTyped<T>(Operand::new_input(std::move(buf), dtype));
}

}  // namespace kol::storage
