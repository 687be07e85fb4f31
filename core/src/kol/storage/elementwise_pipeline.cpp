#include "kol/storage/elementwise_pipeline.h"

#include <algorithm>
#include <cstring>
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
  // Inputs staged by tiles: the row of the current tile that the next run reads (null: not tiled).
  std::array<const std::byte*, N> tile_row{};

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
        if (tile_row[i] != nullptr) {
          // A tile row holds the whole run (tile runs are never longer than a chunk).
          PipelineEngineAccess::set_run(*ops[i], tile_row[i], layouts[i].itemsize);
        } else if (staging[i]) {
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

// Copies a tile of `rows` x `cols` elements of S bytes whose rows are contiguous in the source
// (element (r, c) at src + r * S + c * col_stride) into `dst`, row-major: the source is read
// along its contiguous rows, one column of the tile at a time, and the writes stay in the tile.
// `cols_left` (>= cols): the columns of the source from the tile's first on, the next tiles'
// included.
// Each column's source lines lie in another row (often another page) of the operand, beyond
// what the hardware prefetchers follow, so they are fetched a few columns ahead.
template <std::size_t S>
void transpose_tile(const std::byte* src, std::size_t col_stride, std::byte* dst, std::size_t rows,
                    std::size_t cols, std::size_t cols_left) {
  constexpr std::size_t kAhead = 12;
  const std::size_t row_bytes = cols * S;
  for (std::size_t c = 0; c < cols; ++c) {
    const std::byte* s = at(src, c * col_stride);
    if (c + kAhead < cols_left) {
      const std::byte* ahead = at(src, (c + kAhead) * col_stride);
      for (std::size_t b = 0; b < rows * S; b += 64) __builtin_prefetch(ahead + b);
    }
    std::byte* d = dst + c * S;
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(d + r * row_bytes, s + r * S, S);
  }
}

using TransposeTileFn = void (*)(const std::byte*, std::size_t, std::byte*, std::size_t, std::size_t, std::size_t);

TransposeTileFn transpose_tile_for(std::size_t itemsize) {
  switch (itemsize) {
    case 1: return transpose_tile<1>;
    case 2: return transpose_tile<2>;
    case 4: return transpose_tile<4>;
    case 8: return transpose_tile<8>;
    case 16: return transpose_tile<16>;
    default: return nullptr;
  }
}

// The tile staging of one evaluation: every input whose run along the walk's inner dim q strides
// across at least a cache line per element while it is contiguous along another merged dim p
// (the transposed or permuted views) is staged tile by tile, `rows` positions along p by `cols`
// along q, with one cache-blocked transpose per tile, instead of element by element across its
// large stride. Only inputs that agree on p are tiled; an input staged for another reason
// (misaligned) never is.
struct TilePlan {
  static constexpr std::size_t kMinStride = 64;  // one cache line per element
  static constexpr std::size_t kMinExtent = 8;   // along p and q, for a tile to pay its set-up
  static constexpr std::size_t kRowBytes = 256;  // of each source row read per tile column
  static constexpr std::size_t kCols = 128;      // elements per kernel run

  std::size_t p = 0;
  std::size_t rows = 0;
};

template <std::size_t N>
std::optional<TilePlan> plan_tiles(const NdIterUnordered<N>& it, const std::array<ElemLayout, N>& layouts,
                                   const std::array<const std::byte*, N>& data, std::array<bool, N>& tiled) {
  const std::size_t q = it.ndim() - 1;
  if (q == 0 || it.inner_len() < TilePlan::kMinExtent) return std::nullopt;
  std::optional<TilePlan> plan;
  for (std::size_t i = 1; i < N; ++i) {
    const std::size_t size = layouts[i].itemsize;
    const std::size_t inner = it.strides[i][q];
    // Negative strides (two's complement) count as large; such inputs are left to the gathers.
    if (transpose_tile_for(size) == nullptr || !it.aligned[i] || inner < TilePlan::kMinStride ||
        inner > std::numeric_limits<std::size_t>::max() / 2 ||
        (reinterpret_cast<std::uintptr_t>(data[i]) & (layouts[i].alignment - 1u)) != 0) {
      continue;
    }
    for (std::size_t d = 0; d < q; ++d) {
      if (it.strides[i][d] != size || it.shape[d] < TilePlan::kMinExtent) continue;
      if (!plan) plan = TilePlan{d, std::max<std::size_t>(TilePlan::kRowBytes / size, 1)};
      tiled[i] = plan->p == d;
      break;
    }
  }
  return plan;
}

// Walks the region tile by tile: the merged dims other than p and q in row-major order, then
// tiles along p, then along q; every run of the walk is one row of one tile. `process` must
// have the tiled inputs' rows set per run; a tile buffer per tiled input holds rows x cols.
template <std::size_t N>
void walk_tiles(const NdIterUnordered<N>& it, const TilePlan& plan, const std::array<bool, N>& tiled,
                const std::array<PoolBuf*, N>& tiles, const std::array<ElemLayout, N>& layouts,
                const std::array<Operand*, N>& ops, RunProcessor<N>& process) {
  const std::size_t nd = it.ndim();
  const std::size_t p = plan.p;
  const std::size_t q = nd - 1;
  const NdOffsets<N> inner = it.inner_strides();
  std::array<TransposeTileFn, N> transpose{};
  for (std::size_t i = 1; i < N; ++i) {
    if (tiled[i]) transpose[i] = transpose_tile_for(layouts[i].itemsize);
  }

  const auto band = [&](const NdOffsets<N>& base) {
    for (std::size_t r0 = 0; r0 < it.shape[p]; r0 += plan.rows) {
      const std::size_t rows = std::min(plan.rows, it.shape[p] - r0);
      for (std::size_t c0 = 0; c0 < it.shape[q]; c0 += TilePlan::kCols) {
        const std::size_t cols = std::min(TilePlan::kCols, it.shape[q] - c0);
        NdOffsets<N> corner;
        for (std::size_t i = 0; i < N; ++i) corner[i] = base[i] + r0 * it.strides[i][p] + c0 * inner[i];
        for (std::size_t i = 1; i < N; ++i) {
          if (tiled[i]) {
            transpose[i](at(ops[i]->data(), corner[i]), inner[i], tiles[i]->data(), rows, cols, it.shape[q] - c0);
          }
        }
        for (std::size_t r = 0; r < rows; ++r) {
          NdOffsets<N> off;
          for (std::size_t i = 0; i < N; ++i) off[i] = corner[i] + r * it.strides[i][p];
          for (std::size_t i = 1; i < N; ++i) {
            if (tiled[i]) process.tile_row[i] = tiles[i]->data() + r * cols * layouts[i].itemsize;
          }
          process(off, cols, inner);
        }
      }
    }
  };

  // The other dims, odometer-style, innermost fastest.
  std::array<std::size_t, NDIM_MAX> idx{};
  NdOffsets<N> base{};
  for (;;) {
    band(base);
    bool stepped = false;
    for (std::size_t d = q; d-- > 0 && !stepped;) {
      if (d == p) continue;
      if (++idx[d] < it.shape[d]) {
        for (std::size_t i = 0; i < N; ++i) base[i] += it.strides[i][d];
        stepped = true;
      } else {
        for (std::size_t i = 0; i < N; ++i) base[i] -= (it.shape[d] - 1) * it.strides[i][d];
        idx[d] = 0;
      }
    }
    if (!stepped) return;
  }
}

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

  std::array<bool, N> tiled{};
  const std::optional<TilePlan> tiles = plan_tiles<N>(it, layouts, data, tiled);
  // A tiled input is read as contiguous runs, like a staged one.
  std::array<bool, N> contiguous = it.contiguous;
  for (std::size_t i = 1; i < N; ++i) contiguous[i] |= tiled[i];
  const std::size_t chunk = std::min(tiles ? TilePlan::kCols : it.inner_len(), kPipelineChunkMax);
  std::array<bool, N> need =
      compute_need_staging<N>(it.inner_strides(), contiguous, data, layouts, it.aligned, it.inner_len());
  for (std::size_t i = 1; i < N; ++i) need[i] &= !tiled[i];
  // Destroyed on every way out of this function, so the buffers always go back to the pool.
  std::array<std::optional<Staging>, N> staging;
  for (std::size_t i = 0; i < N; ++i) {
    if (need[i]) staging[i].emplace(Staging::make(pool, operands[i]->dtype(), chunk));
  }
  std::array<std::optional<PoolBuf>, N> tile_bufs;
  std::array<PoolBuf*, N> tile_ptrs{};
  for (std::size_t i = 1; i < N; ++i) {
    if (!tiled[i]) continue;
    // rows * kCols * itemsize <= 32 KiB for item sizes up to 16 bytes.
    tile_bufs[i].emplace(pool.get(tiles->rows * TilePlan::kCols * layouts[i].itemsize, operands[i]->dtype().alignment()));
    tile_ptrs[i] = &*tile_bufs[i];
  }

  InnerLoopFlags flags{.inputs_contiguous = true, .output_contiguous = it.contiguous[0] || need[0]};
  for (std::size_t i = 1; i < N; ++i) flags.inputs_contiguous &= contiguous[i] || need[i];

  RunProcessor<N> process_run{operands, staging, layouts, operands[0]->data_mut(), chunk, flags, kernel};
  if (tiles) {
    walk_tiles<N>(it, *tiles, tiled, tile_ptrs, layouts, operands, process_run);
    return;
  }
  it.walk(process_run);
}

template void to_buf_type_erased<2>(const std::array<Operand*, 2>&, std::span<const IndexRange>, BufferPool&,
                                    RunKernel);
template void to_buf_type_erased<3>(const std::array<Operand*, 3>&, std::span<const IndexRange>, BufferPool&,
                                    RunKernel);

}  // namespace kol::storage
