/*
 * Copies n-dimensional strided elements and fills dense buffers with one repeated element. A
 * copier is picked by item size and alignment; each copy then handles a single dim directly, or
 * builds an unordered walk with the destination as operand 0 and the source as operand 1, and
 * picks one inner loop to run along the innermost dim. Typed copies that transpose their two
 * innermost dims use the same loop in bands. Source and destination must not overlap, because
 * dense runs use memcpy.
 */
#include "kol/util/iter/nd_copy.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kol/util/assert.h"
#include "kol/util/iter/unordered.h"

namespace kol {

namespace {

// Offsets and strides wrap as unsigned values; an address is formed once per access with signed
// arithmetic, so a negative step never computes a pointer outside the buffer.
inline const std::byte* at(const std::byte* p, std::size_t off) { return p + static_cast<std::ptrdiff_t>(off); }
inline std::byte* at(std::byte* p, std::size_t off) { return p + static_cast<std::ptrdiff_t>(off); }

// Every access goes through memcpy: with kAligned the compiler may use the unit's aligned access.
template <class T, bool kAligned>
inline T load(const std::byte* p) {
  // A false promise here is undefined behaviour, so kAligned may only be chosen after both
  // addresses and both steps have been tested.
  if constexpr (kAligned) p = static_cast<const std::byte*>(__builtin_assume_aligned(p, alignof(T)));
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T, bool kAligned>
inline void store(std::byte* p, const T& v) {
  if constexpr (kAligned) p = static_cast<std::byte*>(__builtin_assume_aligned(p, alignof(T)));
  std::memcpy(p, &v, sizeof(T));
}

// One run: n elements, source step ss, destination step ds, item size s (untyped loops only).
using InnerFn = void (*)(const std::byte* src, std::byte* dst, std::size_t n, std::size_t ss, std::size_t ds,
                         std::size_t s);

// Copies one run of typed elements. The template flags turn a dense step into a constant the
// compiler can build on, so the passed ss or ds is ignored on a dense side. An empty run returns
// before memcpy, whose pointers must be valid even for zero bytes.
template <class T, bool kAligned, bool kSrcContig, bool kDstContig>
void inner_loop(const std::byte* src, std::byte* dst, std::size_t n, std::size_t ss, std::size_t ds, std::size_t) {
  if (n == 0) return;
  if constexpr (kSrcContig && kDstContig) {
    std::memcpy(dst, src, n * sizeof(T));
  } else {
    if constexpr (kSrcContig) ss = sizeof(T);
    if constexpr (kDstContig) ds = sizeof(T);
    std::size_t so = 0, dof = 0;
    for (std::size_t k = 0; k < n; ++k) {
      store<T, kAligned>(at(dst, dof), load<T, kAligned>(at(src, so)));
      so += ss;
      dof += ds;
    }
  }
}

// Repeats one source element over the run, for a source step of 0. The element is loaded once
// before the first store, and n is tested first because an empty copy may have no element to read.
template <class T, bool kAligned, bool kDstContig>
void inner_loop_broadcast(const std::byte* src, std::byte* dst, std::size_t n, std::size_t, std::size_t ds,
                          std::size_t) {
  if (n == 0) return;
  if constexpr (sizeof(T) == 1 && kDstContig) {
    std::memset(dst, static_cast<int>(src[0]), n);
  } else {
    if constexpr (kDstContig) ds = sizeof(T);
    const T v = load<T, kAligned>(src);
    std::size_t dof = 0;
    for (std::size_t k = 0; k < n; ++k) {
      store<T, kAligned>(at(dst, dof), v);
      dof += ds;
    }
  }
}

// Copies exactly K elements and ignores n, so it may only be called for runs of that length; the
// constant size lets the compiler expand the memcpy inline.
template <class T, std::size_t K, bool kAligned>
void inner_loop_contiguous_const_len(const std::byte* src, std::byte* dst, std::size_t, std::size_t, std::size_t,
                                     std::size_t) {
  if constexpr (kAligned) {
    src = static_cast<const std::byte*>(__builtin_assume_aligned(src, alignof(T)));
    dst = static_cast<std::byte*>(__builtin_assume_aligned(dst, alignof(T)));
  }
  std::memcpy(dst, src, K * sizeof(T));
}

void inner_loop_untyped_contiguous(const std::byte* src, std::byte* dst, std::size_t n, std::size_t, std::size_t,
                                   std::size_t s) {
  if (n != 0) std::memcpy(dst, src, n * s);
}

void inner_loop_untyped_strided(const std::byte* src, std::byte* dst, std::size_t n, std::size_t ss, std::size_t ds,
                                std::size_t s) {
  std::size_t so = 0, dof = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::memcpy(at(dst, dof), at(src, so), s);
    so += ss;
    dof += ds;
  }
}

// Fill by doubling: 1 + ceil(log2 n) memory copies for n elements of s bytes.
void fill_doubling(const std::byte* elem, std::byte* dst, std::size_t n, std::size_t s) {
  if (n == 0) return;
  std::memcpy(dst, elem, s);
  const std::size_t total = n * s;
  std::size_t filled = s;
  while (filled < total) {
    // Copying at most what is already filled keeps the two ranges apart. For n = 5 and s = 3 the
    // filled bytes go 3, 6, 12, 15.
    const std::size_t c = std::min(total - filled, filled);
    std::memcpy(dst + filled, dst, c);
    filled += c;
  }
}

void inner_loop_untyped_broadcast(const std::byte* src, std::byte* dst, std::size_t n, std::size_t, std::size_t,
                                  std::size_t s) {
  fill_doubling(src, dst, n, s);
}

// Longest run given a fixed-length copy: 32 elements of 16 bytes or 64 of smaller units, so 512
// bytes at most.
template <class T>
inline constexpr std::size_t kMaxConstLen = sizeof(T) == 16 ? 32 : 64;

template <class T, bool kAligned>
InnerFn const_len_fn(std::size_t n) {
  switch (n) {
    case 1: return &inner_loop_contiguous_const_len<T, 1, kAligned>;
    case 2: return &inner_loop_contiguous_const_len<T, 2, kAligned>;
    case 4: return &inner_loop_contiguous_const_len<T, 4, kAligned>;
    case 8: return &inner_loop_contiguous_const_len<T, 8, kAligned>;
    case 16: return &inner_loop_contiguous_const_len<T, 16, kAligned>;
    case 32: return &inner_loop_contiguous_const_len<T, 32, kAligned>;
    default:
      if constexpr (kMaxConstLen<T> >= 64) {
        if (n == 64) return &inner_loop_contiguous_const_len<T, 64, kAligned>;
      }
      return nullptr;
  }
}

template <class T, bool kAligned>
InnerFn choose_typed(bool src_contig, bool dst_contig, std::size_t n, std::size_t ss) {
  if (src_contig && dst_contig) {
    // Each power of two up to the limit has a case in const_len_fn, so its null result is not
    // reached from here. A length of 0 is not a single bit and falls through to inner_loop, which
    // accepts it. For 8-byte units n = 32 takes a fixed-length copy, 48 or 128 the general one.
    if (std::has_single_bit(n) && n <= kMaxConstLen<T>) return const_len_fn<T, kAligned>(n);
    return &inner_loop<T, kAligned, true, true>;
  }
  if (src_contig) return &inner_loop<T, kAligned, true, false>;
  if (ss == 0) {
    return dst_contig ? &inner_loop_broadcast<T, kAligned, true> : &inner_loop_broadcast<T, kAligned, false>;
  }
  return dst_contig ? &inner_loop<T, kAligned, false, true> : &inner_loop<T, kAligned, false, false>;
}

template <class T>
InnerFn choose_typed(bool aligned, bool src_contig, bool dst_contig, std::size_t n, std::size_t ss) {
  return aligned ? choose_typed<T, true>(src_contig, dst_contig, n, ss)
                 : choose_typed<T, false>(src_contig, dst_contig, n, ss);
}

InnerFn choose_untyped(std::size_t s, std::size_t ss, std::size_t ds) {
  // The destination is tested first because the broadcast fill writes densely: a repeated source
  // with a spread destination must take the strided loop.
  if (ds != s) return &inner_loop_untyped_strided;
  if (ss == s) return &inner_loop_untyped_contiguous;
  if (ss != 0) return &inner_loop_untyped_strided;
  return &inner_loop_untyped_broadcast;
}

// The per-run body of every copy walk: one type for all units, so each walk depth exists once.
struct CopyRun {
  InnerFn fn;
  const std::byte* src;
  std::byte* dst;
  std::size_t ss, ds, s;
  void operator()(const NdOffsets<2>& off, std::size_t n, const NdOffsets<2>&) const {
    fn(at(src, off[1]), at(dst, off[0]), n, ss, ds, s);
  }
};

// Operand 0 is the destination, operand 1 the source; both vote on the order.
NdIterUnordered<2> copy_walk(const NdCopyArgs& a, ElemLayout layout) {
  return NdIterUnordered<2>::new_with(a.shape, {a.dst_strides, a.src_strides}, {layout, layout}, {true, true});
}

void run_copy(const NdIterUnordered<2>& it, InnerFn fn, const std::byte* src, std::byte* dst, std::size_t s) {
  const std::size_t n = it.inner_len();
  const std::size_t ds = it.strides[0].back(), ss = it.strides[1].back();
  if (it.ndim() == 1) return fn(src, dst, n, ss, ds, s);
  it.walk_static(CopyRun{fn, src, dst, ss, ds, s});
}

// Banded copy of the two innermost dims, for copies that transpose them: the destination runs
// along the inner dim while the source is dense along the outer one. Walking the m x n plane in
// bands of `band` inner elements (every outer row of one band, then the next band) reads the
// source as `band` forward streams whose lines are consumed whole while they are in cache,
// instead of touching a new line (and often a new page) per element.
inline constexpr std::size_t kBandBytes = 256;
// Gives 64 elements for items up to 4 bytes, 32 for 8 bytes and 16 for 16 bytes. The size must be
// nonzero, which holds as only the typed copies use bands.
inline std::size_t band_len(std::size_t s) { return std::clamp<std::size_t>(kBandBytes / s, 16, 64); }

// Strides are signed values kept unsigned: -8 is stored wrapped, and subtracting it from zero
// gives back 8.
inline std::size_t magnitude(std::size_t stride) {
  const auto v = static_cast<std::ptrdiff_t>(stride);
  return v < 0 ? std::size_t{0} - stride : stride;
}

struct BandedRun {
  InnerFn fn;
  const std::byte* src;
  std::byte* dst;
  std::size_t n, ss, ds, s, band;
  // One call per index of the dims outside the plane: m outer rows with strides (dso, sso).
  void operator()(const NdOffsets<2>& off, std::size_t m, const NdOffsets<2>& outer) const {
    const std::size_t dso = outer[0], sso = outer[1];
    const std::byte* sp = at(src, off[1]);
    std::byte* dp = at(dst, off[0]);
    // With n = 150 and a band of 64 the bands hold 64, 64 and 22 elements.
    for (std::size_t j0 = 0; j0 < n; j0 += band) {
      const std::size_t len = std::min(band, n - j0);
      std::size_t so = j0 * ss, dof = j0 * ds;
      for (std::size_t i = 0; i < m; ++i) {
        fn(at(sp, so), at(dp, dof), len, ss, ds, s);
        so += sso;
        dof += dso;
      }
    }
  }
};

// Whether the copy transposes its two innermost merged dims, with a plane large enough to gain
// from bands; if so, runs it band by band.
bool try_run_banded(const NdIterUnordered<2>& it, InnerFn fn, const std::byte* src, std::byte* dst, std::size_t s) {
  const std::size_t w = it.ndim();
  if (w < 2) return false;
  const std::size_t n = it.inner_len(), m = it.shape[w - 2], band = band_len(s);
  const std::size_t ss = it.strides[1][w - 1], sso = it.strides[1][w - 2];
  // For 4-byte items the band is 64, so the plane needs n >= 128 and m >= 64. A step of 0 is a
  // broadcast, not a transposition, and the source must advance less per outer row than per inner
  // element.
  if (n < 2 * band || m < band || ss == 0 || sso == 0 || magnitude(sso) >= magnitude(ss)) return false;
  NdIterUnordered<2> outer = it;
  // Dropping the innermost dim makes the m rows the run of this walk, while the functor loops over
  // n itself.
  outer.shape.pop_back();
  outer.strides[0].pop_back();
  outer.strides[1].pop_back();
  outer.walk_static(BandedRun{fn, src, dst, n, ss, it.strides[0][w - 1], s, band});
  return true;
}

// align must be a power of two, or the mask does not test divisibility.
inline bool addr_aligned(const void* p, std::size_t align) {
  return (reinterpret_cast<std::uintptr_t>(p) & (align - 1)) == 0;
}

}  // namespace

// Picks the copy for a layout. A typed unit is used only when size and alignment both match its
// case; other pairs, such as 8 bytes with alignment 2 or any 3-byte item, get copy_untyped, which
// takes the size from its arguments.
NdCopier NdCopier::for_layout(std::size_t itemsize, std::size_t alignment) {
  switch (itemsize) {
    case 1:
      if (alignment == 1) return NdCopier(&scalar_fn<U8>);
      break;
    case 2:
      if (alignment == 2) return NdCopier(&scalar_fn<U16>);
      break;
    case 4:
      if (alignment == 4) return NdCopier(&scalar_fn<U32>);
      break;
    case 8:
      if (alignment == 8) return NdCopier(&scalar_fn<U64>);
      if (alignment == 4) return NdCopier(&scalar_fn<U32x2>);
      break;
    case 16:
      if (alignment == 8) return NdCopier(&scalar_fn<U64x2>);
      break;
    default:
      break;
  }
  return NdCopier(&copy_untyped);
}

template <class Unit>
void NdCopier::scalar_fn(const NdCopyArgs& a) {
  constexpr std::size_t S = sizeof(Unit), A = alignof(Unit);
  static_assert(S <= 16 && A <= S);
  const std::byte* src = a.src.data();
  std::byte* dst = a.dst.data();
  if (a.shape.size() == 1) {
    const std::size_t n = a.shape[0];
    // One element needs no step, so this case comes before the assertion and accepts empty stride
    // lists.
    if (n == 1) {
      std::memcpy(dst, src, S);
      return;
    }
    KOL_ASSERT(!a.src_strides.empty() && !a.dst_strides.empty(), "copy of one dim without strides");
    const std::size_t ss = a.src_strides[0], ds = a.dst_strides[0];
    // The steps are tested too, since an aligned start does not keep later elements aligned: with
    // A = 4 and a step of 6 the second one is off by 2. Wrapped negative steps pass through the
    // same mask.
    const bool aligned = addr_aligned(src, A) && addr_aligned(dst, A) && (ss & (A - 1)) == 0 && (ds & (A - 1)) == 0;
    choose_typed<Unit>(aligned, ss == S, ds == S, n, ss)(src, dst, n, ss, ds, S);
    return;
  }
  const NdIterUnordered<2> it = copy_walk(a, ElemLayout{S, A});
  const bool aligned = addr_aligned(src, A) && addr_aligned(dst, A) && it.aligned[0] && it.aligned[1];
  const bool src_contig = it.contiguous[1], dst_contig = it.contiguous[0];
  const InnerFn fn = choose_typed<Unit>(aligned, src_contig, dst_contig, it.inner_len(), it.strides[1].back());
  // Bands call fn with lengths other than inner_len, so they are ruled out when both sides are
  // dense, where fn may be a fixed-length copy that ignores n.
  if (!(src_contig && dst_contig) && try_run_banded(it, fn, src, dst, S)) return;
  run_copy(it, fn, src, dst, S);
}

void NdCopier::copy_untyped(const NdCopyArgs& a) {
  const std::size_t s = a.itemsize;
  const std::byte* src = a.src.data();
  std::byte* dst = a.dst.data();
  if (a.shape.size() == 1) {
    const std::size_t n = a.shape[0];
    if (n == 1) {
      if (s != 0) std::memcpy(dst, src, s);
      return;
    }
    KOL_ASSERT(!a.src_strides.empty() && !a.dst_strides.empty(), "copy of one dim without strides");
    const std::size_t ss = a.src_strides[0], ds = a.dst_strides[0];
    choose_untyped(s, ss, ds)(src, dst, n, ss, ds, s);
    return;
  }
  const NdIterUnordered<2> it = copy_walk(a, ElemLayout{a.itemsize, 1});
  run_copy(it, choose_untyped(s, it.strides[1].back(), it.strides[0].back()), src, dst, s);
}

// One instance for each unit that for_layout can pick; the template body lives here, so other
// files link to these.
template void NdCopier::scalar_fn<NdCopier::U8>(const NdCopyArgs&);
template void NdCopier::scalar_fn<NdCopier::U16>(const NdCopyArgs&);
template void NdCopier::scalar_fn<NdCopier::U32>(const NdCopyArgs&);
template void NdCopier::scalar_fn<NdCopier::U64>(const NdCopyArgs&);
template void NdCopier::scalar_fn<NdCopier::U32x2>(const NdCopyArgs&);
template void NdCopier::scalar_fn<NdCopier::U64x2>(const NdCopyArgs&);

namespace {

// Loads the element once and stores it count times, with unaligned access because neither pointer
// has a known alignment.
template <class T>
void fill_words(const std::byte* elem, std::byte* dst, std::size_t count) {
  const T v = load<T, false>(elem);
  for (std::size_t k = 0; k < count; ++k) store<T, false>(dst + k * sizeof(T), v);
}

}  // namespace

// Fills count dense items with one element: memset for single bytes, whole-word stores for 2, 4, 8
// and 16 bytes, doubling for other sizes. With count 0 it returns before elem is read; an itemsize
// of 0 writes nothing, as the doubling total is then 0.
void fill_contiguous(const std::byte* elem, std::byte* dst, std::size_t count, std::size_t itemsize) {
  if (count == 0) return;
  switch (itemsize) {
    case 1: std::memset(dst, static_cast<int>(elem[0]), count); return;
    case 2: return fill_words<std::uint16_t>(elem, dst, count);
    case 4: return fill_words<std::uint32_t>(elem, dst, count);
    case 8: return fill_words<std::uint64_t>(elem, dst, count);
    case 16: return fill_words<NdCopier::U64x2>(elem, dst, count);
    default: return fill_doubling(elem, dst, count, itemsize);
  }
}

}  // namespace kol
