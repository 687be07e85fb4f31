// Running-offset extensions of the ordered n-d iterator (`NdIter`, iter/nd.h):
// `NdIterExtStridesOffset<W>` keeps one offset and `NdIterExtStridesOffsetMulti<W, N>` keeps N,
// each equal at every item to its starting value plus the dot product of its strides with the
// current index's distance from the box's begin.
//
// W is the offset type: pointer-width unsigned (`std::size_t`) for byte offsets into buffers, or
// `std::uint64_t` for element positions. All arithmetic wraps in W, so a stride given in two's
// complement walks backwards. A step costs one addition per offset, a wrap one multiplication.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/util/inline_vec.h"
#include "kol/util/ndim.h"

namespace kol {

template <std::unsigned_integral W>
struct NdIterExtStridesOffset {
  InlineVec<W, NDIM_MAX> strides;
  // The current running offset; the value given at construction is the first item's.
  W offset = 0;

  NdIterExtStridesOffset() = default;
  NdIterExtStridesOffset(std::span<const W> strides_, W start_offset)
      : strides(InlineVec<W, NDIM_MAX>::from(strides_)), offset(start_offset) {}

  bool check_ndim(std::size_t ndim) const { return strides.size() == ndim; }
  void on_step(std::size_t d, std::uint64_t) { offset += strides.data()[d]; }
  // `extent` is the box's extent along d (at least 1 when a dim wraps).
  void on_reset(std::size_t d, std::uint64_t, std::uint64_t extent) {
    offset -= strides.data()[d] * static_cast<W>(extent - 1);
  }
};

template <std::unsigned_integral W, std::size_t N>
struct NdIterExtStridesOffsetMulti {
  static_assert(N >= 1);
  // strides[k][d]: stride of offset k along dim d.
  std::array<InlineVec<W, NDIM_MAX>, N> strides{};
  std::array<W, N> offsets{};

  NdIterExtStridesOffsetMulti() = default;
  NdIterExtStridesOffsetMulti(const std::array<std::span<const W>, N>& strides_, const std::array<W, N>& start_offsets)
      : offsets(start_offsets) {
    for (std::size_t k = 0; k < N; ++k) strides[k] = InlineVec<W, NDIM_MAX>::from(strides_[k]);
  }

  bool check_ndim(std::size_t ndim) const {
    for (const auto& s : strides) {
      if (s.size() != ndim) return false;
    }
    return true;
  }
  void on_step(std::size_t d, std::uint64_t) {
    for (std::size_t k = 0; k < N; ++k) offsets[k] += strides[k].data()[d];
  }
  void on_reset(std::size_t d, std::uint64_t, std::uint64_t extent) {
    const W back = static_cast<W>(extent - 1);
    for (std::size_t k = 0; k < N; ++k) offsets[k] -= strides[k].data()[d] * back;
  }
};

}  // namespace kol
