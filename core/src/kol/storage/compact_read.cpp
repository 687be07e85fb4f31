// Region reads of the compressed storages: the checks, the single-block fast path and the block
// walk, shared by every block holding through `BlockDecoder`.
#include <algorithm>

#include "kol/storage/compact.h"
#include "kol/storage/region.h"
#include "kol/storage/shared_read.h"
#include "kol/util/assert.h"
#include "kol/util/cache_size.h"
#include "kol/util/checked.h"
#include "kol/util/iter/nd.h"
#include "kol/util/iter/nd_copy.h"
#include "kol/util/iter/strides.h"

namespace kol::storage {

namespace {

template <class T>
using PerDim = std::array<T, NDIM_MAX>;

// ceil(a / b) without the overflow of (a + b - 1) / b; b > 0.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The geometry of a read of a non-empty region over a block grid. N is the rank (1 to 4), or 0
// for the general case whose rank is the region's.
template <std::size_t N>
struct BlockGeometry {
  std::size_t n = 0;
  std::span<const std::uint64_t> shape;
  PerDim<std::uint64_t> begin{}, end{}, blk{};
  // Byte strides inside a decoded block (C order) and in the destination.
  PerDim<std::size_t> bs{}, ds{};
  std::size_t block_bytes = 0;
  // Element strides of the block numbers (C order of the block grid).
  PerDim<std::uint64_t> gstride{};
  // The destination holds the region in C order (length-1 dims aside) and, after the first dim
  // whose block extent is at least 2, the region spans whole blocks, so that a block wholly inside
  // the region is one contiguous run of block_bytes in the destination.
  bool in_place = true;

  BlockGeometry(std::span<const std::uint64_t> shape_, std::size_t isz, std::span<const std::uint32_t> block_shape,
                std::span<const IndexRange> region, const StridedBuf& dst)
      : n(N != 0 ? N : region.size()), shape(shape_), block_bytes(isz) {
    for (std::size_t d = 0; d < n; ++d) {
      begin[d] = region[d].begin;
      end[d] = region[d].end;
      blk[d] = block_shape[d];
      ds[d] = dst.strides()[d];
    }
    for (std::size_t d = n; d-- > 0;) {
      bs[d] = block_bytes;
      const auto next = checked_mul<std::size_t>(block_bytes, static_cast<std::size_t>(blk[d]));
      // The block shape's product is the table's items per block, whose bytes fit (a creator's
      // invariant); a mismatch beyond that is refused by the table's length check.
      KOL_ASSERT(next.has_value(), "block shape overflows the block byte size");
      block_bytes = *next;
    }
    std::size_t c_stride = isz;
    std::uint64_t g = 1;
    for (std::size_t d = n; d-- > 0;) {
      if (end[d] - begin[d] != 1 && ds[d] != c_stride) in_place = false;
      c_stride *= static_cast<std::size_t>(end[d] - begin[d]);
      gstride[d] = g;
      g *= ceil_div(shape[d], blk[d]);
    }
    std::size_t k = 0;
    while (k < n && blk[k] < 2) ++k;
    for (std::size_t d = k + 1; d < n; ++d) {
      if (end[d] - begin[d] != blk[d]) in_place = false;
    }
  }

  std::span<const std::uint64_t> begin_span() const { return {begin.data(), n}; }
  std::span<const std::uint64_t> end_span() const { return {end.data(), n}; }
};

// The part of one block that a read takes.
struct BlockPiece {
  std::uint64_t block = 0;
  // Byte offsets of the piece's first element in the decoded block and in the destination.
  std::size_t src_off = 0, dst_off = 0;
  PerDim<std::size_t> cnt{};
  // The number of the block's elements inside the array; a piece of fewer is a cut.
  std::uint64_t in_array = 1;
  bool whole = true;
};

// The piece of block `block`, at block coordinates `c`, that starts at `lo` (in-block offset plus
// the block's origin) with `size` elements per dim.
template <std::size_t N>
BlockPiece piece_of(const BlockGeometry<N>& g, std::uint64_t block, std::span<const std::uint64_t> c,
                    std::span<const std::uint64_t> lo, std::span<const std::uint64_t> size) {
  BlockPiece p;
  p.block = block;
  for (std::size_t d = 0; d < g.n; ++d) {
    const std::uint64_t o = c[d] * g.blk[d];
    p.cnt[d] = static_cast<std::size_t>(size[d]);
    p.whole = p.whole && size[d] == g.blk[d];
    p.in_array *= std::min<std::uint64_t>(g.blk[d], g.shape[d] - o);
    p.src_off += static_cast<std::size_t>(lo[d] - o) * g.bs[d];
    p.dst_off += static_cast<std::size_t>(lo[d] - g.begin[d]) * g.ds[d];
  }
  return p;
}

// How a piece reaches the destination. A whole block of an in-place geometry is decoded straight
// into its run. Any other piece: a cut block of a larger read is decoded once and kept for the
// other pieces; else a window decoder writes the piece straight into the destination; else the
// block is decoded into scratch (copied out right after, so ReadSoon whatever use the caller has
// set) and the piece copied.
template <std::size_t N>
class PieceDecode {
 public:
  PieceDecode(const BlockGeometry<N>& g, const Dtype& dtype, const BlockDecoder& decode, StridedBuf& dst,
              ReadContext& ctx, codec::DstUse in_place_use)
      : g_(g),
        dtype_(dtype),
        decode_(decode),
        ctx_(ctx),
        in_place_use_(in_place_use),
        out_(dst.data_mut()),
        copier_(NdCopier::for_layout(dtype.itemsize(), dtype.alignment().get())) {}

  Status read(const BlockPiece& p) {
    // A block that the read copies out through several views is shared through the kept blocks
    // even where this piece holds it whole.
    if (!g_.in_place || !p.whole || shares_blocks()) return window(p);
    KOL_ASSERT(p.dst_off <= out_.size() && g_.block_bytes <= out_.size() - p.dst_off,
               "in-place block at byte {} of {} bytes in a {}-byte destination", p.dst_off, g_.block_bytes,
               out_.size());
    const ReadContext::DstUseScope use(ctx_, in_place_use_);
    return decode_(p.block, out_.subspan(p.dst_off, g_.block_bytes));
  }

  Status window(const BlockPiece& p) {
    const std::size_t block_bytes = g_.block_bytes;
    KOL_ASSERT(p.dst_off <= out_.size() && p.src_off < block_bytes, "block piece at byte {} of a {}-byte destination",
               p.dst_off, out_.size());
    const std::span<const std::size_t> extents(p.cnt.data(), g_.n);
    const std::span<const std::size_t> bs(g_.bs.data(), g_.n), ds(g_.ds.data(), g_.n);
    std::uint64_t window = 1;
    for (const std::size_t e : extents) window *= e;
    if ((window < p.in_array || shares_blocks()) && decode_.source() != nullptr && ctx_.in_read_scope() &&
        ctx_.keeps_cut_blocks()) {
      // A piece of a larger read: other pieces may need this block too.
      std::span<const std::byte> kept = ctx_.kept_block(decode_.source(), p.block, block_bytes);
      if (kept.empty()) {
        PoolBuf buf = ctx_.block_buf(block_bytes, dtype_.alignment());
        {
          const ReadContext::DstUseScope use(ctx_, codec::DstUse::ReadSoon);
          KOL_TRY(decode_(p.block, buf.bytes(block_bytes)));
        }
        kept = ctx_.keep_block(decode_.source(), p.block, block_bytes, std::move(buf),
                               saturating_mul<std::uint64_t>(p.in_array, ctx_.block_copies()), kept_blocks_bound(ctx_));
      }
      copier_(NdCopyArgs{kept.subspan(p.src_off), out_.subspan(p.dst_off), extents, bs, ds, dtype_.itemsize()});
      ctx_.copied_from_block(decode_.source(), p.block, window);
      return {};
    }
    if (decode_.has_window()) {
      const ReadContext::DstUseScope use(ctx_, in_place_use_);
      const codec::BlockWindow w{out_.subspan(p.dst_off), extents, bs, ds, p.src_off};
      return decode_.window(p.block, w);
    }
    if (!scratch_buf_) {
      scratch_buf_.emplace(ctx_.pool().get(block_bytes, dtype_.alignment()));
      scratch_ = scratch_buf_->bytes(block_bytes);
    }
    {
      const ReadContext::DstUseScope use(ctx_, codec::DstUse::ReadSoon);
      KOL_TRY(decode_(p.block, scratch_));
    }
    copier_(NdCopyArgs{scratch_.subspan(p.src_off), out_.subspan(p.dst_off), extents, bs, ds, dtype_.itemsize()});
    return {};
  }

 private:
  bool shares_blocks() const {
    return ctx_.block_copies() > 1 && decode_.source() != nullptr && ctx_.in_read_scope() && ctx_.keeps_cut_blocks();
  }

  const BlockGeometry<N>& g_;
  const Dtype& dtype_;
  const BlockDecoder& decode_;
  ReadContext& ctx_;
  codec::DstUse in_place_use_;
  std::span<std::byte> out_;
  NdCopier copier_;
  // Taken on the first block that goes through scratch (none with a window decoder).
  std::optional<PoolBuf> scratch_buf_;
  std::span<std::byte> scratch_;
};

// The walk over the overlapping blocks of a non-empty region, in C order of the block grid; a
// region inside the one block `single` is read as a window of it.
template <std::size_t N>
Status walk_blocks(std::span<const std::uint64_t> shape, const Dtype& dtype, std::span<const std::uint32_t> block_shape,
                   const BlockDecoder& decode, std::span<const IndexRange> region, StridedBuf& dst, ReadContext& ctx,
                   std::optional<std::uint64_t> single, codec::DstUse in_place_use) {
  const BlockGeometry<N> g(shape, dtype.itemsize(), block_shape, region, dst);
  PieceDecode<N> reader(g, dtype, decode, dst, ctx, in_place_use);
  PerDim<std::uint64_t> first{}, size{};
  const std::size_t n = g.n;
  if (single) {
    for (std::size_t d = 0; d < n; ++d) {
      first[d] = g.begin[d] / g.blk[d];
      size[d] = g.end[d] - g.begin[d];
    }
    return reader.window(piece_of(g, *single, std::span<const std::uint64_t>(first.data(), n), g.begin_span(),
                                  std::span<const std::uint64_t>(size.data(), n)));
  }
  InlineVec<std::uint64_t, NDIM_MAX> blk;
  for (std::size_t d = 0; d < n; ++d) blk.push_back(g.blk[d]);
  const auto walk = block_walk(g.begin_span(), g.end_span(), blk.span());
  std::uint64_t block = 0;
  for (std::size_t d = 0; d < n; ++d) block += walk.begin[d] * g.gstride[d];
  // The block number rides along as a running offset over the block coordinates.
  auto it = walk.with_leading_ext(NdIterExtStridesOffset<std::uint64_t>(
                                      std::span<const std::uint64_t>(g.gstride.data(), n), block))
                .build();
  for (; !it.done(); it.advance()) {
    const auto& px = it.ext().second;
    for (std::size_t d = 0; d < n; ++d) first[d] = px.piece_begin(d, it.index()[d]);
    KOL_TRY(reader.read(piece_of(g, it.ext().first.offset, it.index(), std::span<const std::uint64_t>(first.data(), n),
                                 px.size.span())));
  }
  return {};
}

}  // namespace

std::size_t final_output_threshold(const CacheSizes& caches) {
  return std::min<std::size_t>(caches.l3 / 2, std::size_t{4} * caches.l2);
}

Status read_data_slow(std::span<const std::uint64_t> shape, const Dtype& dtype,
                      std::span<const std::uint32_t> block_shape, const BlockDecoder& decode,
                      std::span<const IndexRange> region, StridedBuf& dst, ReadContext& ctx,
                      std::optional<std::uint64_t> single, codec::DstUse in_place_use) {
  const std::size_t n = region.size();
  KOL_ASSERT(shape.size() == n && block_shape.size() == n && dst.ndim() == n && n <= NDIM_MAX,
             "compact read of a {}-dim region over shape of {} dims, block shape of {}, destination of {}", n,
             shape.size(), block_shape.size(), dst.ndim());
  switch (n) {
    case 1: return walk_blocks<1>(shape, dtype, block_shape, decode, region, dst, ctx, single, in_place_use);
    case 2: return walk_blocks<2>(shape, dtype, block_shape, decode, region, dst, ctx, single, in_place_use);
    case 3: return walk_blocks<3>(shape, dtype, block_shape, decode, region, dst, ctx, single, in_place_use);
    case 4: return walk_blocks<4>(shape, dtype, block_shape, decode, region, dst, ctx, single, in_place_use);
    default: return walk_blocks<0>(shape, dtype, block_shape, decode, region, dst, ctx, single, in_place_use);
  }
}

Result<StridedBuf> read_compact_region(std::span<const std::uint64_t> shape, const Dtype& dtype,
                                       std::span<const std::uint32_t> block_shape, const BlockDecoder& decode,
                                       std::span<const IndexRange> region, ReadContext& ctx, StridedBuf* out) {
  KOL_TRY(check_get_range(region, shape));
  KOL_TRY(check_out_buf(out, shape));
  const std::size_t n = shape.size();
  const std::size_t isz = dtype.itemsize();
  const Extents e = region_extents(region);
  DimOrder identity;
  for (std::size_t d = 0; d < n; ++d) identity.push_back(static_cast<std::uint8_t>(d));
  KOL_ASSIGN_OR_RETURN(StridedBuf dst,
                       materialize_out_buf(out, ctx.pool(), e.span(), dtype.itemsize(), dtype.alignment(), identity.span()));
  for (std::size_t d = 0; d < n; ++d) {
    if (e[d] == 0) return dst;
  }

  bool contiguous = dst.ndim() == n, single = true, whole = true;
  std::size_t c_stride = isz;
  for (std::size_t d = n; d-- > 0;) {
    contiguous = contiguous && dst.strides()[d] == c_stride;
    c_stride *= e[d];
  }
  std::uint64_t block = 0;
  for (std::size_t d = 0; d < n; ++d) {
    const std::uint64_t b = block_shape[d];
    const std::uint64_t bb = region[d].begin / b;
    single = single && ceil_div(region[d].end, b) == bb + 1;
    whole = whole && region[d].begin % b == 0 && region[d].end % b == 0;
    block = block * ceil_div(shape[d], b) + bb;
  }

  // c_stride is now the region's byte size (the destination holds that many bytes, so it fits).
  // A fresh destination's lines sit in the cache once their page is faulted in: plain stores.
  const codec::DstUse in_place_use = c_stride > final_output_threshold(cache_sizes()) && !ctx.fresh_dst()
                                         ? codec::DstUse::Final
                                         : codec::DstUse::ReadSoon;
  const bool shared = ctx.block_copies() > 1 && decode.source() != nullptr && ctx.in_read_scope() && ctx.keeps_cut_blocks();
  if (single && whole && contiguous && !shared) {
    // The region is exactly one block and the destination holds it in C order.
    const std::span<std::byte> bytes = dst.data_mut();
    KOL_ASSERT(c_stride <= bytes.size(), "block of {} bytes into a {}-byte destination", c_stride, bytes.size());
    const ReadContext::DstUseScope use(ctx, in_place_use);
    KOL_TRY(decode(block, bytes.first(c_stride)));
    return dst;
  }
  KOL_TRY(read_data_slow(shape, dtype, block_shape, decode, region, dst, ctx,
                         single ? std::optional<std::uint64_t>(block) : std::nullopt, in_place_use));
  return dst;
}

}  // namespace kol::storage
