// A C entry point to the strided n-d copy for bench/nd_copy.py, which calls it through ctypes on
// NumPy's own buffers so that kol and NumPy are timed on the very same memory in one process.
#include <cstddef>
#include <cstdint>

#include "kol/dimension.h"
#include "kol/dtype.h"
#include "kol/util/iter/nd_copy.h"

extern "C" {

// Copies the region `shape` (ndim <= 8) from src to dst with per-dim byte strides (two's
// complement for negative ones). The element is the natural scalar of `itemsize` bytes (1, 2, 4
// or 8) or Complex<f64> (16). Returns 0, or -1 for an unsupported item size or rank.
int kol_bench_nd_copy(void* dst, const void* src, std::size_t ndim, const std::size_t* shape,
                      const std::size_t* dst_strides, const std::size_t* src_strides, std::size_t itemsize) {
  kol::ScalarKind kind;
  switch (itemsize) {
    case 1: kind = kol::ScalarKind::U8; break;
    case 2: kind = kol::ScalarKind::U16; break;
    case 4: kind = kol::ScalarKind::F32; break;
    case 8: kind = kol::ScalarKind::F64; break;
    case 16: kind = kol::ScalarKind::ComplexF64; break;
    default: return -1;
  }
  if (ndim > kol::NDIM_MAX) return -1;
  const kol::Dtype dt = kol::Dtype::new_scalar(kind);
  // The spans' lengths are not used by the routines; the caller's arrays bound every access.
  const kol::NdCopyArgs args{.src = {static_cast<const std::byte*>(src), 0},
                             .dst = {static_cast<std::byte*>(dst), 0},
                             .shape = {shape, ndim},
                             .src_strides = {src_strides, ndim},
                             .dst_strides = {dst_strides, ndim},
                             .itemsize = dt.itemsize()};
  const kol::NdCopier copier = kol::NdCopier::for_layout(dt.itemsize(), dt.alignment().get());
  copier(args);
  return 0;
}
}
