#include "kol/storage/elementwise_pipeline.h"

#include <algorithm>
#include <limits>

namespace kol::storage {

// The engine's write access to the chunk fields of an operand.
struct PipelineEngineAccess {
  static void set_run(Operand& op, const std::byte* ptr, std::size_t stride) {
    op.run_ptr_ = ptr;
    op.run_stride_ = stride;
  }
};

Operand Operand::new_output(StridedBuf& buf, const Dtype& dtype) {
  const std::span<std::byte> d = buf.data_mut();
  return Operand(std::nullopt, &buf.strides(), d.data(), d.data(), dtype);
}

Operand Operand::new_input(StridedBuf buf, const Dtype& dtype) {
  const std::byte* d = buf.data().data();
  return Operand(std::move(buf), nullptr, d, nullptr, dtype);
}

std::byte* Operand::data_mut() const {
  KOL_ASSERT(is_output(), "data_mut of an input operand");
  return data_mut_;
}

const StridedBuf& Operand::input_buf() const {
  KOL_ASSERT(!is_output(), "input_buf of the output operand");
  return *input_;
}

Staging Staging::make(BufferPool& pool, const Dtype& dtype, std::size_t chunk) {
  // chunk <= 8192 and itemsize <= 65535: the product cannot overflow.
  return Staging{pool.get(chunk * dtype.itemsize(), dtype.alignment()), NdCopier::for_layout(dtype.itemsize(), dtype.alignment().get())};
}

namespace {

// Offsets and strides wrap as unsigned values; an address is formed once with signed arithmetic.
inline const std::byte* at(const std::byte* p, std::size_t off) { return p + static_cast<std::ptrdiff_t>(off); }
inline std::byte* at(std::byte* p, std::size_t off) { return p + static_cast<std::ptrdiff_t>(off); }

// State of one evaluation; `operator()` is the per-run step that the walk calls.
template <std::size_t N>
struct RunProcessor {
  const std::array<Operand*, N>& ops;
  std::array<std::optional<Staging>, N>& staging;
  const std::array<ElemLayout, N>& layouts;
  std::byte* out_data;
  std::size_t chunk;
  InnerLoopFlags flags;
  RunKernel kernel;

  void gather(Staging& st, const Operand& op, const std::byte* src, std::size_t len, std::size_t stride,
              std::size_t itemsize) const {
    st.last_src = src;
    st.last_stride = stride;
    if (stride == 0) {
      st.last_count = std::numeric_limits<std::size_t>::max();
      fill_contiguous(src, st.buf.data(), len, itemsize);
      return;
    }
    st.last_count = len;
    st.copy_fn(NdCopyArgs{.src = {src, (len - 1) * stride + itemsize},
                          .dst = {st.buf.data(), st.buf.capacity()},
                          .shape = {&len, 1},
                          .src_strides = {&stride, 1},
                          .dst_strides = {&itemsize, 1},
                          .itemsize = op.dtype().itemsize()});
  }

  void operator()(const NdOffsets<N>& offsets, std::size_t count, const NdOffsets<N>& strides) {
    if (chunk == 0) [[unlikely]] internal_failure("assertion failed: step != 0");
    NdOffsets<N> off = offsets;
    const std::size_t out_size = layouts[0].itemsize;
    for (std::size_t remaining = count; remaining != 0;) {
      const std::size_t len = std::min(remaining, chunk);

      std::byte* const out_dst = at(out_data, off[0]);
      std::byte* out_ptr = out_dst;
      std::size_t out_stride = strides[0];
      if (staging[0]) {
        out_ptr = staging[0]->buf.data();
        out_stride = out_size;
      }
      PipelineEngineAccess::set_run(*ops[0], out_ptr, out_stride);

      for (std::size_t i = 1; i < N; ++i) {
        const std::byte* const src = at(ops[i]->data(), off[i]);
        if (staging[i]) {
          Staging& st = *staging[i];
          const std::size_t size = layouts[i].itemsize;
          if (!(st.last_src == src && st.last_count >= len && st.last_stride == strides[i])) {
            gather(st, *ops[i], src, len, strides[i], size);
          }
          PipelineEngineAccess::set_run(*ops[i], st.buf.data(), size);
        } else {
          PipelineEngineAccess::set_run(*ops[i], src, strides[i]);
        }
      }

      kernel(PtrMutNoalias<std::byte>{out_ptr, (len - 1) * out_stride + out_size}, out_stride, len, flags);

      if (staging[0]) {
        std::size_t dst_stride = strides[0];
        std::size_t src_stride = out_size;
        staging[0]->copy_fn(NdCopyArgs{.src = {staging[0]->buf.data(), staging[0]->buf.capacity()},
                                       .dst = {out_dst, (len - 1) * dst_stride + out_size},
                                       .shape = {&len, 1},
                                       .src_strides = {&src_stride, 1},
                                       .dst_strides = {&dst_stride, 1},
                                       .itemsize = ops[0]->dtype().itemsize()});
      }

      for (std::size_t k = 0; k < N; ++k) off[k] += chunk * strides[k];
      remaining -= len;
    }
  }
};

}  // namespace

template <std::size_t N>
void to_buf_type_erased(const std::array<Operand*, N>& operands, std::span<const IndexRange> region, BufferPool& pool,
                        RunKernel kernel) {
  const std::size_t ndim = region.size();
  if (ndim > NDIM_MAX) [[unlikely]] internal_failure("assertion failed: ndim <= NDIM_MAX");
  KOL_ASSERT(operands[0]->is_output(), "the first pipeline operand must be the output");
  std::array<std::span<const std::size_t>, N> strides;
  for (std::size_t i = 0; i < N; ++i) {
    strides[i] = operands[i]->strides();
    KOL_ASSERT(strides[i].size() == ndim, "pipeline operand {} has {} strides for a region of {} dims", i,
               strides[i].size(), ndim);
  }

  // A dim along which every operand has stride 0 (the output stores it once) is walked once.
  std::array<std::size_t, NDIM_MAX> walk{};
  for (std::size_t d = 0; d < ndim; ++d) {
    const std::size_t extent = region[d].end - region[d].begin;
    bool all_zero = true;
    for (std::size_t i = 0; i < N; ++i) all_zero &= strides[i][d] == 0;
    walk[d] = all_zero && extent != 0 ? 1 : extent;
    if (walk[d] == 0) return;
  }

  std::array<ElemLayout, N> layouts;
  std::array<const std::byte*, N> data;
  for (std::size_t i = 0; i < N; ++i) {
    layouts[i] = ElemLayout{operands[i]->dtype().itemsize(), operands[i]->dtype().alignment().get()};
    data[i] = operands[i]->data();
    KOL_ASSERT(data[i] != nullptr, "pipeline operand {} has no data for a non-empty region", i);
  }
  std::array<bool, N> order_by;
  order_by.fill(true);
  const NdIterUnordered<N> it =
      NdIterUnordered<N>::new_with(std::span<const std::size_t>(walk.data(), ndim), strides, layouts, order_by);

  const std::size_t chunk = std::min(it.inner_len(), kPipelineChunkMax);
  const std::array<bool, N> need =
      compute_need_staging<N>(it.inner_strides(), it.contiguous, data, layouts, it.aligned, it.inner_len());
  // Destroyed on every way out of this function, so the buffers always go back to the pool.
  std::array<std::optional<Staging>, N> staging;
  for (std::size_t i = 0; i < N; ++i) {
    if (need[i]) staging[i].emplace(Staging::make(pool, operands[i]->dtype(), chunk));
  }

  InnerLoopFlags flags{.inputs_contiguous = true, .output_contiguous = it.contiguous[0] || need[0]};
  for (std::size_t i = 1; i < N; ++i) flags.inputs_contiguous &= it.contiguous[i] || need[i];

  RunProcessor<N> process_run{operands, staging, layouts, operands[0]->data_mut(), chunk, flags, kernel};
  it.walk(process_run);
}

template void to_buf_type_erased<2>(const std::array<Operand*, 2>&, std::span<const IndexRange>, BufferPool&,
                                    RunKernel);
template void to_buf_type_erased<3>(const std::array<Operand*, 3>&, std::span<const IndexRange>, BufferPool&,
                                    RunKernel);

}  // namespace kol::storage
