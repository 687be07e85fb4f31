#include "kol/array/materialize.h"

#include "kol/storage/buf.h"
#include "kol/storage/region.h"
#include "kol/storage/shared/piece_walk.h"
#include "kol/storage/shared/read_memo.h"
#include "kol/util/assert.h"
#include "kol/util/checked.h"
#include "kol/grid.h"

namespace kol::array {

Result<storage::StridedBuf> to_ndarray_buf_slow_dyn(const storage::ArrayStorageAny& src,
                                                    std::span<const IndexRange> region, storage::StridedBuf* out,
                                                    ReadContext& ctx) {
  const Dtype& dtype = src.dtype();
  const storage::ArraySpec spec = src.spec();
  const std::size_t n = region.size();
  const storage::Extents ext = storage::region_extents(region);
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf dst,
                       storage::materialize_out_buf(out, ctx.pool(), ext.span(), dtype.itemsize(), dtype.alignment(),
                                                    spec.layout_order()));
  InlineVec<std::uint64_t, NDIM_MAX> begin, end, extents, piece;
  begin.resize(n);
  end.resize(n);
  extents.resize(n);
  piece.resize(n);
  for (std::size_t d = 0; d < n; ++d) {
    begin[d] = region[d].begin;
    end[d] = region[d].end;
    extents[d] = region[d].len();
    if (extents[d] == 0) return dst;
  }
  KOL_ASSERT(dtype.itemsize() != 0, "materialising a dtype of item size 0");
  spec.read_shape_heuristic_into(piece.span(), extents.span(), src.shape(), dtype.itemsize());

  const std::span<std::byte> bytes = dst.data_mut();
  const storage::Strides strides = dst.strides();
  // Everything read lands in `dst`; pieces that cut a compressed block share it (decoded once for
  // all of them, the pieces walked so that it is still kept when they come), and so do the
  // sub-reads that the pieces repeat.
  const ReadContext::ReadScope scope(ctx);
  InlineVec<std::uint64_t, NDIM_MAX> granule;
  std::uint64_t piece_elements = 1;
  for (std::size_t d = 0; d < n; ++d) {
    granule.push_back(1);
    piece_elements = saturating_mul(piece_elements, std::min(piece[d], extents[d]));
  }
  const storage::PieceLimits limits{granule.span(),
                                    std::max(piece_elements, std::max<std::uint64_t>(spec.read_size().max / dtype.itemsize(), 1)),
                                    spec.scale_order()};
  const storage::PieceWalk walk = storage::plan_piece_walk(src, region, piece.span(), limits, ctx);
  const ReadContext::KeptBlocksScope keep(ctx, walk.keep_cut_blocks, walk.block_copies);
  KOL_TRY(storage::for_each_walk_piece(walk, begin.span(), end.span(), [&](std::span<const IndexRange> sub) -> Status {
    std::size_t off = 0;
    // Modular arithmetic: a two's-complement (negative) stride steps backwards.
    for (std::size_t d = 0; d < n; ++d) off += static_cast<std::size_t>(sub[d].begin - begin[d]) * strides[d];
    KOL_ASSERT(off <= bytes.size(), "piece window offset {} beyond destination length {}", off, bytes.size());
    storage::StridedBuf window = storage::StridedBuf::writable(bytes.subspan(off), strides);
    // A pooled buffer handed back instead of the window is released at once.
    KOL_TRY(storage::read_root(src, sub, region, ctx, &window));
    return {};
  }));
  return dst;
}

}  // namespace kol::array
