/*
 * Evaluates an elementwise choice between two arrays by patching: the output is filled from `x_`
 * first, and the loops here then touch it where the condition byte is zero. `Where::make` checks
 * the inputs and fixes the combined spec, whose layout order later shapes the output buffer. A
 * read gathers its buffers, lets an iterator reduce the region to inner runs, and hands each run
 * to one loop picked by `choose_loop`. All the loops rely on the output already holding `x_`'s
 * elements.
 */
#include "kol/ops/where/where.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kol/dimension.h"
#include "kol/storage/buf.h"
#include "kol/storage/region.h"
#include "kol/storage/shared_read.h"
#include "kol/util/assert.h"
#include "kol/util/iter/unordered.h"

namespace kol::ops::where_op {

namespace {

// The raw element moved by a typed loop: K words of W (two u32 for an 8-byte element of 4-byte
// alignment, and so on).
template <class W, std::size_t K>
struct Raw {
  // An array of W has no padding, so the size is K * sizeof(W), which must equal the element size
  // the loop is chosen for.
  W w[K];
};

using Loop = void (*)(std::byte* out, const std::byte* y, const std::byte* cond, std::size_t n, std::size_t size,
                      std::ptrdiff_t out_stride, std::ptrdiff_t y_stride, std::ptrdiff_t cond_stride);

// Contiguous output, `y` and condition: blocks of at most 64 bytes choose per element between the
// output's own element and `y`'s and store the block whole; the tail goes one element at a time.
template <class T>
void typed_contiguous(std::byte* out, const std::byte* y, const std::byte* cond, std::size_t n, std::size_t,
                      std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t) {
  constexpr std::size_t S = sizeof(T);
  // At most 16 elements and at most 64 bytes: 1-byte elements give 16 per block (16 bytes), 8-byte
  // ones 8 and 16-byte ones 4 (64 bytes each).
  constexpr std::size_t N = std::min<std::size_t>(16, 64 / S);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    T block[N];
    for (std::size_t j = 0; j < N; ++j) {
      T o, v;
      std::memcpy(&o, out + (i + j) * S, S);
      std::memcpy(&v, y + (i + j) * S, S);
      // Both candidates are loaded whatever the condition says, so the choice needs no branch
      // around a load or store. Where the condition holds, the output gets its own value back.
      block[j] = cond[i + j] != std::byte{0} ? o : v;
    }
    std::memcpy(out + i * S, block, sizeof block);
  }
  // Fewer than N elements remain: 20 elements of 4 bytes take one block of 16 and leave 4 for
  // here.
  for (; i < n; ++i) {
    if (cond[i] == std::byte{0}) std::memcpy(out + i * S, y + i * S, S);
  }
}

// Strides are in bytes and signed, so a run may step backwards, or stay on one condition byte with
// a stride of 0. Elements whose condition is nonzero are not written.
template <class T>
void typed_strided(std::byte* out, const std::byte* y, const std::byte* cond, std::size_t n, std::size_t,
                   std::ptrdiff_t so, std::ptrdiff_t sy, std::ptrdiff_t sc) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::ptrdiff_t>(i);
    if (cond[k * sc] == std::byte{0}) {
      T v;
      std::memcpy(&v, y + k * sy, sizeof(T));
      std::memcpy(out + k * so, &v, sizeof(T));
    }
  }
}

// Takes the element size at run time and so serves any size, at any alignment.
void generic(std::byte* out, const std::byte* y, const std::byte* cond, std::size_t n, std::size_t size,
             std::ptrdiff_t so, std::ptrdiff_t sy, std::ptrdiff_t sc) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::ptrdiff_t>(i);
    if (cond[k * sc] == std::byte{0}) std::memcpy(out + k * so, y + k * sy, size);
  }
}

template <class T>
Loop typed(bool contiguous) {
  return contiguous ? &typed_contiguous<T> : &typed_strided<T>;
}

// The loop for elements of `size` bytes at `alignment`, when the output's and `y`'s addresses and
// strides are multiples of the alignment (`aligned`); the byte copy otherwise.
Loop choose_loop(std::size_t size, std::size_t alignment, bool aligned, bool contiguous) {
  // Every loop moves elements through memcpy, so this choice affects speed and not the result, as
  // long as the chosen type's size equals `size`.
  if (!aligned) return &generic;
  switch (size) {
    case 1: return typed<std::uint8_t>(contiguous);
    case 2: return typed<std::uint16_t>(contiguous);
    case 4: return alignment >= 4 ? typed<std::uint32_t>(contiguous) : typed<Raw<std::uint16_t, 2>>(contiguous);
    // An 8-byte element moves as one word at alignment 8, as two 4-byte words at alignment 4, and
    // by the byte copy at alignment 1 or 2.
    case 8: return alignment >= 8 ? typed<std::uint64_t>(contiguous) : alignment == 4 ? typed<Raw<std::uint32_t, 2>>(contiguous) : &generic;
    case 16: return alignment >= 8 ? typed<Raw<std::uint64_t, 2>>(contiguous) : &generic;
    default: return &generic;
  }
}

std::string list(std::span<const std::uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// `a` must be a power of two, since a - 1 is used as the mask of the low bits: with a = 8, 24
// passes and 20 leaves 4.
bool multiple(std::uintptr_t v, std::size_t a) { return (v & (a - 1)) == 0; }

}  // namespace

Result<Where> Where::make(IntoTypeOf<Bool> cond, storage::ArrayStorageAny x, storage::ArrayStorageAny y) {
  if (x.dtype() != y.dtype()) {
    return make_error(ErrorKind::UnsupportedDtype,
                      fmt::format("x and y arrays must have the same dtype, got {} and {}", x.dtype(), y.dtype()));
  }
  if (!std::ranges::equal(cond.shape(), x.shape()) || !std::ranges::equal(cond.shape(), y.shape())) {
    return make_error(ErrorKind::InvalidArgument,
                      fmt::format("condition, x, and y arrays must have the same shape, got {}, {}, and {}",
                                  list(cond.shape()), list(x.shape()), list(y.shape())));
  }
  const storage::ArraySpecDynamic& dc = cond.spec().dynamic();
  const storage::ArraySpecDynamic& dx = x.spec().dynamic();
  const storage::ArraySpecDynamic& dy = y.spec().dynamic();
  const std::array hints{dc.cost_hints(), dx.cost_hints(), dy.cost_hints()};
  const std::array layouts{dc.block_layout(), dx.block_layout(), dy.block_layout()};
  // The spec is combined before the inputs are moved into the node below, because the hints and
  // layouts come from them.
  auto spec = storage::ArraySpecDynamic::make(storage::combine_block_layout(layouts),
                                              storage::combine_elementwise_hints(hints));
  return Where(std::move(cond), std::move(x), std::move(y), std::move(spec));
}

Result<storage::StridedBuf> Where::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                             storage::StridedBuf* out) const {
  const std::size_t ndim = cond_.shape().size();
  // A region of the wrong rank fails here, before any input is read.
  if (region.size() != ndim) return std::unexpected(get_range_fail_ndim(ndim, region.size()));
  KOL_TRY(storage::check_out_buf(out, shape()));
  // The buffers go back to the pool on every way out of the evaluation.
  return storage::shared_evaluation(*this, region, ctx, out, [&]() -> Result<storage::StridedBuf> {
    KOL_ASSIGN_OR_RETURN(storage::StridedBuf cbuf, storage::read_shared(cond_.source(), region, ctx, nullptr));
    KOL_ASSIGN_OR_RETURN(storage::StridedBuf ybuf, storage::read_shared(y_, region, ctx, nullptr));
    const storage::Extents extents = storage::region_extents(region);
    const Dtype& dtype = x_.dtype();
    const std::size_t size = dtype.itemsize();
    const std::size_t alignment = dtype.alignment().get();
    // Laid out in the node's combined order. It has to exist before `x_` is read, since that read
    // writes straight into it.
    KOL_ASSIGN_OR_RETURN(storage::StridedBuf obuf, storage::materialize_out_buf(out, ctx.pool(), extents.span(),
                                                                                dtype.itemsize(), dtype.alignment(),
                                                                                spec_.layout_order.span()));
    // Every output element now holds `x`'s.
    if (auto filled = storage::read_shared(x_, region, ctx, &obuf); !filled) {
      return std::unexpected(std::move(filled).error());
    }
    // With a zero extent, as in [3, 0, 2], there is nothing to overwrite, so the iterator is never
    // built.
    if (std::ranges::find(extents.span(), std::size_t{0}) != extents.span().end()) return obuf;

    // The operand order is output, `y_`, condition, and every index 0, 1 and 2 below depends on
    // it. The visiting order is free because each element is decided by its own condition byte
    // alone.
    const auto it = NdIterUnordered<3>::new_with(
        extents.span(), {obuf.strides().span(), ybuf.strides().span(), cbuf.strides().span()},
        {ElemLayout{static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(alignment)},
         ElemLayout{static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(alignment)}, ElemLayout{1, 1}},
        {true, true, true});
    std::byte* const o = obuf.data_mut().data();
    const std::byte* const yp = ybuf.data().data();
    const std::byte* const cp = cbuf.data().data();
    // The iterator is given strides but no addresses, so the two base pointers are tested
    // separately. The condition needs no test, its elements being single bytes.
    const bool aligned = it.aligned[0] && it.aligned[1] && multiple(reinterpret_cast<std::uintptr_t>(o), alignment) &&
                         multiple(reinterpret_cast<std::uintptr_t>(yp), alignment);
    const auto inner = it.inner_strides();
    // For 8-byte elements this asks for inner strides of 8, 8 and 1. The contiguous loop ignores
    // the strides passed to it, so any other combination must take the strided one.
    const bool contiguous = inner[0] == size && inner[1] == size && inner[2] == 1;
    const Loop loop = choose_loop(size, alignment, aligned, contiguous);
    it.walk([&](const NdOffsets<3>& off, std::size_t n, const NdOffsets<3>& st) {
      // The casts make offsets and strides signed, so that a negative one moves the pointer
      // backwards.
      loop(o + static_cast<std::ptrdiff_t>(off[0]), yp + static_cast<std::ptrdiff_t>(off[1]),
           cp + static_cast<std::ptrdiff_t>(off[2]), n, size, static_cast<std::ptrdiff_t>(st[0]),
           static_cast<std::ptrdiff_t>(st[1]), static_cast<std::ptrdiff_t>(st[2]));
    });
    return obuf;
  });
}

// Each input is asked for the same region, in the order `read_data` reads them: condition, `y_`,
// then `x_`.
void Where::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  planner.ask(cond_.source(), region);
  planner.ask(y_, region);
  planner.ask(x_, region);
}

}  // namespace kol::ops::where_op
