#include "kol/array/materialize.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "kol/storage/buf.h"
#include "kol/storage/region.h"
#include "kol/storage/shared/piece_walk.h"
#include "kol/storage/shared/read_memo.h"
#include "kol/util/assert.h"
#include "kol/util/checked.h"
#include "kol/grid.h"

namespace kol::array {

namespace {

// Whether the outer read of `items` elements of `src` is made in one read (`read_outer`).
bool reads_in_one(const storage::ArrayStorageAny& src, std::uint64_t items) {
  const std::uint64_t itemsize = src.dtype().itemsize();
  KOL_ASSERT(itemsize != 0, "reading a dtype of item size 0");
  const storage::ArraySpec spec = src.spec();
  const std::uint64_t q = std::max<std::uint64_t>(1, spec.read_size().min / itemsize);
  return (spec.flags() & storage::SPEC_FLAG_DIRECT) != 0 || src.storage().as_compact() != nullptr || q >= items;
}

// The window of the destination `bytes` (with strides `strides`, holding `region`) that holds `sub`.
storage::StridedBuf window_of(std::span<std::byte> bytes, const storage::Strides& strides,
                              std::span<const IndexRange> region, std::span<const IndexRange> sub) {
  const std::size_t off = storage::sub_region_offset(region, sub, strides.span());
  KOL_ASSERT(off <= bytes.size(), "piece window offset {} beyond destination length {}", off, bytes.size());
  return storage::StridedBuf::writable(bytes.subspan(off), strides);
}

// The part `sub` of a laid-out `node`, copied out of its `window` of the destination before the
// piece of the root overwrites it.
Result<storage::StridedBuf> part_of_node(const storage::ArrayStorageAny& node, std::span<const IndexRange> sub,
                                         const storage::StridedBuf& window, ReadContext& ctx) {
  const storage::Extents ext_sub = storage::region_extents(sub);
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf part,
                       storage::materialize_out_buf(nullptr, ctx.pool(), ext_sub.span(), node.dtype().itemsize(),
                                                    node.dtype().alignment(), node.spec().layout_order()));
  part.copy_from(window.data(), window.strides().span(), ext_sub.span(), node.dtype());
  return std::move(part).into_shared();
}

}  // namespace

Result<storage::StridedBuf> read_outer_in_pieces(const storage::ArrayStorageAny& src,
                                                 std::span<const IndexRange> region, storage::StridedBuf* out,
                                                 ReadContext& ctx) {
  const Dtype& dtype = src.dtype();
  const storage::ArraySpec spec = src.spec();
  const std::size_t n = region.size();
  const storage::Extents ext = storage::region_extents(region);
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf dst,
                       storage::materialize_out_buf(out, ctx.pool(), ext.span(), dtype.itemsize(), dtype.alignment(),
                                                    spec.layout_order()));
  InlineVec<std::uint64_t, NDIM_MAX> begin, end;
  for (std::size_t d = 0; d < n; ++d) {
    begin.push_back(region[d].begin);
    end.push_back(region[d].end);
    if (region[d].len() == 0) return dst;
  }
  KOL_ASSERT(dtype.itemsize() != 0, "materialising a dtype of item size 0");

  const std::span<std::byte> bytes = dst.data_mut();
  const storage::Strides strides = dst.strides();
  // Everything read lands in `dst`; pieces that cut a compressed block share it (decoded once for
  // all of them, the pieces walked so that it is still kept when they come), and so do the
  // sub-reads that the pieces repeat.
  const ReadContext::ReadScope scope(ctx);
  // A node is laid out only in a destination whose strides step forwards (its pieces' parts are
  // copied back out of it).
  const bool forwards = std::ranges::none_of(strides, [](std::size_t s) { return s > PTRDIFF_MAX; });
  const storage::OuterWalk walk = storage::plan_outer_walk(src, region, forwards, ctx);
  // A root read alone, not after a laid-out node, may write the mirrors of its bands into a
  // destination that steps forwards ahead of their pieces.
  storage::StridedBuf* whole = forwards && !walk.laid_out ? &dst : nullptr;
  // Reads `root` over the walk's pieces, each lent its part of `lend` from the destination.
  const auto read_walk = [&](const storage::PieceWalk& w, const storage::ArrayStorageAny& root,
                             const storage::ArrayStorageAny* lend) -> Status {
    const ReadContext::KeptBlocksScope keep(ctx, w.keep_cut_blocks, w.block_copies);
    return storage::for_each_walk_piece(w, begin.span(), end.span(), [&](std::span<const IndexRange> sub) -> Status {
      storage::StridedBuf window = window_of(bytes, strides, region, sub);
      std::optional<storage::LentResult> lent;
      if (lend != nullptr) {
        KOL_ASSIGN_OR_RETURN(const storage::StridedBuf part, part_of_node(*lend, sub, window, ctx));
        lent.emplace(ctx, *lend, sub, part);
      }
      // A pooled buffer handed back instead of the window is released at once.
      KOL_TRY(storage::read_root(root, sub, region, ctx, &window, whole));
      return {};
    });
  };
  if (!walk.laid_out) {
    KOL_TRY(read_walk(walk.walk, src, nullptr));
    return dst;
  }
  // The laid-out node first, into the destination (its item size is the root's); then the root.
  KOL_TRY(read_walk(walk.laid_out_walk, *walk.laid_out, nullptr));
  KOL_TRY(read_walk(walk.walk, src, &*walk.laid_out));
  return dst;
}

Status read_outer(const storage::ArrayStorageAny& src, std::span<const IndexRange> region, storage::StridedBuf& dst,
                  ReadContext& ctx) {
  if (reads_in_one(src, storage::region_elements(region))) {
    KOL_TRY(storage::read_root(src, region, region, ctx, &dst));
    return {};
  }
  KOL_TRY(read_outer_in_pieces(src, region, &dst, ctx));
  return {};
}

}  // namespace kol::array
