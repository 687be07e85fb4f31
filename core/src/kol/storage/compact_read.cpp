// Region reads of the compressed storages: the checks, the single-block fast path and the block
// walk, shared by every block holding through `BlockDecoder`.
#include <algorithm>

#include "kol/storage/compact.h"
#include "kol/util/assert.h"
#include "kol/util/cache_size.h"
#include "kol/util/checked.h"
#include "kol/util/iter/nd_copy.h"

namespace kol::storage {

namespace {

template <class T>
using PerDim = std::array<T, NDIM_MAX>;

// ceil(a / b) without the overflow of (a + b - 1) / b; b > 0.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The walk over the overlapping blocks of a non-empty region. N is the rank (1 to 4), or 0 for the
// general walk whose rank is the region's.
template <std::size_t N>
Status walk_blocks(std::span<const std::uint64_t> shape, const Dtype& dtype, std::span<const std::uint32_t> block_shape,
                   const BlockDecoder& decode, std::span<const IndexRange> region, StridedBuf& dst, ReadContext& ctx,
                   std::optional<std::uint64_t> single, codec::DstUse in_place_use) {
  const std::size_t n = N != 0 ? N : region.size();
  const std::size_t isz = dtype.itemsize();
  PerDim<std::uint64_t> begin{}, end{}, blk{}, bb{}, be{}, gstride{};
  PerDim<std::size_t> bs{}, cs{}, ds{};
  std::size_t block_bytes = isz;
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
  for (std::size_t d = n; d-- > 0;) {
    cs[d] = c_stride;
    c_stride *= static_cast<std::size_t>(end[d] - begin[d]);
  }
  std::uint64_t g = 1;
  for (std::size_t d = n; d-- > 0;) {
    gstride[d] = g;
    g *= ceil_div(shape[d], blk[d]);
    bb[d] = begin[d] / blk[d];
    be[d] = ceil_div(end[d], blk[d]);
  }

  const NdCopier copier = NdCopier::for_layout(dtype.itemsize(), dtype.alignment().get());
  const std::span<std::byte> out = dst.data_mut();
  // Taken on the first block that goes through scratch (none with a window decoder).
  std::optional<PoolBuf> scratch_buf;
  std::span<std::byte> scratch;
  PerDim<std::size_t> cnt{};

  // A block that is not one contiguous run of the destination: its window decoded straight into
  // the destination, or the block decoded into scratch (copied out right after, so ReadSoon
  // whatever use the caller has set) and its window copied.
  // `in_array`: the number of the block's elements inside the array. A window of fewer is a cut:
  // another piece of a larger read may need the rest.
  const auto window_out = [&](std::uint64_t b, std::size_t src_off, std::size_t dst_off,
                              std::uint64_t in_array) -> Status {
    KOL_ASSERT(dst_off <= out.size() && src_off < block_bytes, "block piece at byte {} of a {}-byte destination",
               dst_off, out.size());
    const std::span<const std::size_t> extents(cnt.data(), n);
    std::uint64_t window = 1;
    for (const std::size_t e : extents) window *= e;
    if (window < in_array && decode.source() != nullptr && ctx.in_read_scope()) {
      // A piece of a larger read: other pieces may need this block too.
      std::span<const std::byte> kept = ctx.kept_block(decode.source(), b, block_bytes);
      if (kept.empty()) {
        PoolBuf buf = ctx.pool().get(block_bytes, dtype.alignment());
        {
          const ReadContext::DstUseScope use(ctx, codec::DstUse::ReadSoon);
          KOL_TRY(decode(b, buf.bytes(block_bytes)));
        }
        kept = ctx.keep_block(decode.source(), b, block_bytes, std::move(buf), in_array);
      }
      copier(NdCopyArgs{kept.subspan(src_off), out.subspan(dst_off), extents,
                        std::span<const std::size_t>(bs.data(), n), std::span<const std::size_t>(ds.data(), n),
                        dtype.itemsize()});
      ctx.copied_from_block(decode.source(), b, window);
      return {};
    }
    if (decode.has_window()) {
      const ReadContext::DstUseScope use(ctx, in_place_use);
      const codec::BlockWindow w{out.subspan(dst_off), extents, std::span<const std::size_t>(bs.data(), n),
                                 std::span<const std::size_t>(ds.data(), n), src_off};
      return decode.window(b, w);
    }
    if (!scratch_buf) {
      scratch_buf.emplace(ctx.pool().get(block_bytes, dtype.alignment()));
      scratch = scratch_buf->bytes(block_bytes);
    }
    {
      const ReadContext::DstUseScope use(ctx, codec::DstUse::ReadSoon);
      KOL_TRY(decode(b, scratch));
    }
    copier(NdCopyArgs{scratch.subspan(src_off), out.subspan(dst_off), extents,
                      std::span<const std::size_t>(bs.data(), n), std::span<const std::size_t>(ds.data(), n), dtype.itemsize()});
    return {};
  };

  if (single) {
    std::size_t src_off = 0;
    std::uint64_t in_array = 1;
    for (std::size_t d = 0; d < n; ++d) {
      src_off += static_cast<std::size_t>(begin[d] % blk[d]) * bs[d];
      cnt[d] = static_cast<std::size_t>(end[d] - begin[d]);
      const std::uint64_t o = begin[d] - begin[d] % blk[d];
      in_array *= std::min<std::uint64_t>(blk[d], shape[d] - o);
    }
    return window_out(*single, src_off, 0, in_array);
  }

  // In place: the destination holds the region in C order (length-1 dims aside) and, after the
  // first dim whose block extent is at least 2, the region spans whole blocks, so that a block
  // wholly inside the region is one contiguous run of block_bytes in the destination.
  bool in_place = true;
  for (std::size_t d = 0; d < n; ++d) {
    if (end[d] - begin[d] != 1 && ds[d] != cs[d]) in_place = false;
  }
  std::size_t k = 0;
  while (k < n && blk[k] < 2) ++k;
  for (std::size_t d = k + 1; d < n; ++d) {
    if (end[d] - begin[d] != blk[d]) in_place = false;
  }

  PerDim<std::uint64_t> c = bb;
  std::uint64_t block = 0;
  for (std::size_t d = 0; d < n; ++d) block += c[d] * gstride[d];
  for (;;) {
    std::size_t src_off = 0, dst_off = 0;
    bool whole = true;
    std::uint64_t in_array = 1;
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint64_t o = c[d] * blk[d];
      const std::uint64_t lo = std::max(begin[d], o);
      // o < end[d] for every visited block, so this cannot wrap.
      const std::uint64_t hi = o + std::min<std::uint64_t>(blk[d], end[d] - o);
      cnt[d] = static_cast<std::size_t>(hi - lo);
      whole = whole && hi - lo == blk[d];
      in_array *= std::min<std::uint64_t>(blk[d], shape[d] - o);
      src_off += static_cast<std::size_t>(lo - o) * bs[d];
      dst_off += static_cast<std::size_t>(lo - begin[d]) * ds[d];
    }
    if (in_place && whole) {
      KOL_ASSERT(dst_off <= out.size() && block_bytes <= out.size() - dst_off,
                 "in-place block at byte {} of {} bytes in a {}-byte destination", dst_off, block_bytes, out.size());
      const ReadContext::DstUseScope use(ctx, in_place_use);
      KOL_TRY(decode(block, out.subspan(dst_off, block_bytes)));
    } else {
      KOL_TRY(window_out(block, src_off, dst_off, in_array));
    }
    // Next block coordinate in C order, the block number alongside.
    std::size_t d = n;
    for (;;) {
      if (d == 0) return {};
      --d;
      ++c[d];
      block += gstride[d];
      if (c[d] < be[d]) break;
      block -= (be[d] - bb[d]) * gstride[d];
      c[d] = bb[d];
    }
  }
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
  if (single && whole && contiguous) {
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
