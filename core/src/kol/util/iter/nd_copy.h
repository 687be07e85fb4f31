// Strided n-d copies. `NdCopier` is a copy routine chosen once per element layout: it copies every
// element of a region of at most 8 dims from one strided byte buffer to another, each side with
// its own per-dim byte strides (a source stride of 0 replicates). The routines move bytes in
// units of the element size with the widest access the (item size, alignment) pair allows, walk
// the region in the order and merged dims chosen by `NdIterUnordered`, and pick one specialised
// inner loop per copy from the innermost strides. `fill_contiguous` writes copies of one element
// back to back.
//
// Contract: strides are pointer-width unsigned (two's complement for negative steps) and have one
// entry per dim of `shape`; every addressed byte lies inside the caller's buffers; source and
// destination do not overlap. Neither pointers nor strides need to be aligned: misaligned elements
// are moved with accesses that tolerate any address. Nothing allocates, nothing reports an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kol {

// One copy request; everything is borrowed for the duration of the call.
struct NdCopyArgs {
  // The element at index 0 of the region starts at the first byte of each range.
  std::span<const std::byte> src;
  std::span<std::byte> dst;
  // 0 to 8 extents; an empty shape is one element.
  std::span<const std::size_t> shape;
  std::span<const std::size_t> src_strides;
  std::span<const std::size_t> dst_strides;
  // Element size in bytes (a dtype's item size); only `copy_untyped` reads it.
  std::uint16_t itemsize;
};

class NdCopier {
 public:
  using Fn = void (*)(const NdCopyArgs&);

  // The element units of the typed routine: what one load and one store move.
  using U8 = std::uint8_t;
  using U16 = std::uint16_t;
  using U32 = std::uint32_t;
  using U64 = std::uint64_t;
  struct alignas(4) U32x2 {
    std::uint32_t w[2];
  };
  struct alignas(8) U64x2 {
    std::uint64_t w[2];
  };

  // The routine for an element layout, by its exact (item size, alignment): (1,1) U8, (2,2) U16,
  // (4,4) U32, (8,8) U64, (8,4) U32x2, (16,8) U64x2; any other pair `copy_untyped`.
  static NdCopier for_layout(std::size_t itemsize, std::size_t alignment);

  void operator()(const NdCopyArgs& args) const { fn_(args); }
  Fn fn() const { return fn_; }
  friend bool operator==(NdCopier a, NdCopier b) { return a.fn_ == b.fn_; }

  // The typed routine for one unit (instantiated for the six units above).
  template <class Unit>
  static void scalar_fn(const NdCopyArgs& args);
  // Any item size (read from `args.itemsize`), moved with byte copies.
  static void copy_untyped(const NdCopyArgs& args);

 private:
  explicit NdCopier(Fn fn) : fn_(fn) {}
  Fn fn_;
};

extern template void NdCopier::scalar_fn<NdCopier::U8>(const NdCopyArgs&);
extern template void NdCopier::scalar_fn<NdCopier::U16>(const NdCopyArgs&);
extern template void NdCopier::scalar_fn<NdCopier::U32>(const NdCopyArgs&);
extern template void NdCopier::scalar_fn<NdCopier::U64>(const NdCopyArgs&);
extern template void NdCopier::scalar_fn<NdCopier::U32x2>(const NdCopyArgs&);
extern template void NdCopier::scalar_fn<NdCopier::U64x2>(const NdCopyArgs&);

// Writes `count` copies of the `itemsize` bytes at `elem` back to back from `dst`; `elem` and the
// destination must not overlap. Any alignment.
void fill_contiguous(const std::byte* elem, std::byte* dst, std::size_t count, std::size_t itemsize);

}  // namespace kol
