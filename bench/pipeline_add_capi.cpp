// C entry points to the elementwise pipeline engine for bench/pipeline_add.py, which calls them
// through ctypes on NumPy's own buffers, so that kol and NumPy add the very same f64 arrays in one
// process, alternating. The inputs are fed to the engine as read-only operands over those buffers
// (what a read of NumPy-backed storages yields), so the engine and its kernel are what is timed.
#include <cstddef>
#include <cstring>

#include "kol/storage/elementwise_pipeline.h"

namespace {

using namespace kol;
using namespace kol::storage;

// An add adapter in the shape of the binary operation families: two typed inputs, four loop
// variants, contiguous loops in blocks of 128 bytes, strided loops unrolled by four.
struct AddF64 {
  OperandTyped<double>& a;
  OperandTyped<double>& b;

  template <bool kInContig, bool kOutContig>
  void inner_loop(std::byte* out, std::size_t os, std::size_t n) const {
    const std::byte* pa = a.run_ptr_aligned();
    const std::byte* pb = b.run_ptr_aligned();
    out = elem_aligned<double>(out);
    const auto add = [&](std::size_t oo, std::size_t oa, std::size_t ob) {
      store_elem<double>(out + oo, load_elem<double>(pa + oa) + load_elem<double>(pb + ob));
    };
    if constexpr (kInContig && kOutContig) {
      constexpr std::size_t kBlock = 128 / sizeof(double);
      std::size_t k = 0;
      for (; k + kBlock <= n; k += kBlock) {
        for (std::size_t j = 0; j < kBlock; ++j) add((k + j) * 8, (k + j) * 8, (k + j) * 8);
      }
      for (; k < n; ++k) add(k * 8, k * 8, k * 8);
    } else {
      const std::size_t sa = kInContig ? 8 : a.run_stride(), sb = kInContig ? 8 : b.run_stride();
      const std::size_t so = kOutContig ? 8 : os;
      std::size_t k = 0;
      for (; k + 4 <= n; k += 4) {
        for (std::size_t j = 0; j < 4; ++j) add((k + j) * so, (k + j) * sa, (k + j) * sb);
      }
      for (; k < n; ++k) add(k * so, k * sa, k * sb);
    }
  }

  void operator()(PtrMutNoalias<std::byte> out, std::size_t os, std::size_t n, InnerLoopFlags flags) const {
    dispatch_loop_variant(flags, [&](auto ic, auto oc) {
      inner_loop<decltype(ic)::value, decltype(oc)::value>(out.ptr, os, n);
    });
  }

  Result<StridedBuf> to_buf(std::span<const IndexRange> region, BufferPool& pool, StridedBuf* out) {
    return to_buf_impl<double, 2>(std::array<Operand*, 2>{&a, &b}, region, pool, out, *this);
  }
};

}  // namespace

extern "C" {

void* kol_bench_pipeline_context_new() { return new ReadContext(); }
void kol_bench_pipeline_context_free(void* ctx) { delete static_cast<ReadContext*>(ctx); }

// out = a + b over n contiguous f64. `ctx` null: a new read context for this call alone, so the
// output is a new allocation. `out` null: the engine's own fresh (pooled) output, released before
// returning; with `check` set it is first compared with a + b. Returns 0, -1 on a failed read,
// -2 on a wrong sum.
int kol_bench_pipeline_add(void* ctx, const double* a, const double* b, double* out, std::size_t n, int check) {
  ReadContext* own = ctx == nullptr ? new ReadContext() : nullptr;
  ReadContext& c = own != nullptr ? *own : *static_cast<ReadContext*>(ctx);
  int rc = 0;
  {
    const Dtype& f64 = Ty<double>::dtype();
    const std::size_t bytes = n * 8;
    OperandTyped<double> oa(Operand::new_input(
        StridedBuf::read_only({reinterpret_cast<const std::byte*>(a), bytes}, Strides{8}), f64));
    OperandTyped<double> ob(Operand::new_input(
        StridedBuf::read_only({reinterpret_cast<const std::byte*>(b), bytes}, Strides{8}), f64));
    AddF64 add{oa, ob};
    const IndexRange region[] = {{0, n}};
    std::optional<StridedBuf> dst;
    if (out != nullptr) dst.emplace(StridedBuf::writable({reinterpret_cast<std::byte*>(out), bytes}, Strides{8}));
    Result<StridedBuf> res = add.to_buf(region, c.pool(), dst ? &*dst : nullptr);
    if (!res) {
      rc = -1;
    } else if (check) {
      for (std::size_t i = 0; i < n && rc == 0; ++i) {
        double v;
        std::memcpy(&v, res->data().data() + i * res->strides()[0], 8);
        if (v != a[i] + b[i]) rc = -2;
      }
    }
  }
  delete own;
  return rc;
}
}
