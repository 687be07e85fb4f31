#include "kol/array/compaction.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "kol/storage/region.h"
#include "kol/storage/shared/piece_walk.h"
#include "kol/storage/shared/read_memo.h"
#include "kol/util/aligned_vec.h"
#include "kol/util/assert.h"
#include "kol/util/checked.h"
#include "kol/util/iter/nd.h"
#include "kol/util/iter/nd_copy.h"
#include "kol/util/read_shape.h"

namespace kol::array {

namespace {

[[gnu::cold, gnu::noinline]] Error too_large(std::string message) {
  return Error(ErrorKind::InvalidArgument, std::move(message));
}

}  // namespace

Result<CompactionPlan> plan_compaction(const ArrayStorage& src, ArrayParams& params) {
  params.override_from_storage(src);
  KOL_TRY(params.tune(src.shape(), src.dtype()));

  const std::span<const std::uint64_t> shape = src.shape();
  const std::size_t n = shape.size();
  const std::size_t itemsize = src.dtype().itemsize();
  // Every working buffer has this alignment; its largest capacity bounds block, frame and region.
  const std::size_t max_buf =
      RawAlignedBytes::max_capacity(RuntimeAlign(std::max<std::size_t>(32, src.dtype().alignment().get())));
  CompactionPlan p;
  KOL_ASSERT(params.block_shape && params.block_shape->size() == n, "tuned block shape has {} dims, expected {}",
             params.block_shape ? params.block_shape->size() : 0, n);
  p.block_shape = *params.block_shape;

  std::uint32_t block_size = 1;
  for (std::size_t d = 0; d < n; ++d) {
    const std::optional<std::uint32_t> m = checked_mul(block_size, p.block_shape[d]);
    if (!m) return std::unexpected(too_large(fmt::format("block shape {} holds more than {} items", p.block_shape,
                                                         std::numeric_limits<std::uint32_t>::max())));
    block_size = *m;
  }
  p.block_size = block_size;

  p.grid.resize(n);
  p.grid_strides.resize(n);
  p.block_shape_u64.resize(n);
  std::uint64_t nblocks = 1;
  for (std::size_t d = 0; d < n; ++d) {
    const std::uint64_t b = p.block_shape[d];
    p.block_shape_u64[d] = b;
    p.grid[d] = shape[d] / b + (shape[d] % b != 0 ? 1 : 0);
  }
  for (std::size_t d = n; d-- > 0;) {
    p.grid_strides[d] = nblocks;
    const std::optional<std::uint64_t> m = checked_mul(nblocks, p.grid[d]);
    if (!m) {
      return std::unexpected(too_large(
          fmt::format("block grid {} of shape {} with block shape {} has more than 2^64 - 1 blocks", p.grid,
                      DimDyn(shape), p.block_shape)));
    }
    nblocks = *m;
  }
  // A zero extent empties the grid; its strides are never used.
  p.nblocks = nblocks;

  const std::optional<std::size_t> block_bytes = checked_mul<std::size_t>(block_size, itemsize);
  if (!block_bytes || *block_bytes > max_buf) {
    return std::unexpected(
        too_large(fmt::format("block of {} items of {} bytes exceeds the largest buffer", block_size, itemsize)));
  }
  p.block_bytes = *block_bytes;
  p.block_strides.resize(n);
  for (std::size_t d = n, s = itemsize; d-- > 0;) {
    p.block_strides[d] = s;
    s *= p.block_shape[d];  // bounded by block_bytes
  }
  p.frame_bound = codec::Encoder::encode_bound(p.block_bytes);
  if (p.frame_bound == 0 || p.frame_bound < p.block_bytes || p.frame_bound > max_buf) {
    return std::unexpected(too_large(fmt::format("block of {} bytes is too large to compress", p.block_bytes)));
  }

  p.encoder = params.encoder.value_or(codec::EncoderParams{});

  // Read regions in whole blocks, sized by the source's own layout and read-size hints.
  const storage::ArraySpec sspec = src.spec();
  const std::span<const std::uint32_t> src_block = sspec.block_shape();
  KOL_ASSERT(src_block.size() == n, "source spec block shape has {} dims, expected {}", src_block.size(), n);
  InlineVec<std::uint64_t, NDIM_MAX> counts;
  counts.resize(n);
  for (std::size_t d = 0; d < n; ++d) counts[d] = std::max<std::uint32_t>(1, src_block[d] / p.block_shape[d]);
  const storage::ReadSize rs = sspec.read_size();
  const std::uint64_t bb = std::max<std::uint64_t>(p.block_bytes, 1);
  const std::uint64_t lo = std::max<std::uint64_t>(1, rs.min / bb);
  const std::uint64_t hi = std::max<std::uint64_t>(1, rs.max / bb);
  scale_read_shape(counts.span(), p.grid.span(), p.grid.span(), lo, hi, sspec.weights(), sspec.scale_order());

  p.read_shape.resize(n);
  std::size_t region_bytes = itemsize;
  bool ok = true;
  for (std::size_t d = 0; d < n; ++d) {
    const std::optional<std::uint64_t> r = checked_mul<std::uint64_t>(counts[d], p.block_shape[d]);
    // A count beyond the grid only happens for dims the region covers whole anyway.
    p.read_shape[d] = r ? *r : std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t clipped = std::min(p.read_shape[d], shape[d]);
    if (ok) {
      const std::optional<std::size_t> m =
          clipped <= std::numeric_limits<std::size_t>::max()
              ? checked_mul<std::size_t>(region_bytes, static_cast<std::size_t>(clipped))
              : std::nullopt;
      if (m) region_bytes = *m; else ok = false;
    }
  }
  if (nblocks != 0) {
    if (!ok || region_bytes > max_buf) {
      return std::unexpected(too_large(fmt::format("read region {} of {}-byte items exceeds the largest buffer",
                                                   p.read_shape, itemsize)));
    }
    p.max_region_bytes = region_bytes;
  }
  return p;
}

namespace {

// The walk of the compaction's regions: whole target blocks, grown within the kept-results bound
// where that decodes the source's blocks fewer times. A source no larger than its largest read is
// one region: more would read nothing that one does not, and each would decode again the blocks
// that the others' reads spread to (both ends of a periodic join). Out of line: its frame is not
// live while the regions are read.
[[gnu::noinline]] storage::PieceWalk plan_region_walk(const ArrayStorage& src, const CompactionPlan& plan,
                                                      std::span<const IndexRange> whole, ReadContext& ctx) {
  const std::size_t itemsize = src.dtype().itemsize();
  const storage::ArraySpec spec = src.spec();
  const storage::PieceLimits limits{plan.block_shape_u64.span(),
                                    std::max<std::uint64_t>(storage::kept_blocks_bound(ctx) / itemsize, 1),
                                    spec.scale_order()};
  if (storage::region_elements(whole) <= spec.read_size().max / itemsize) {
    const storage::Extents extents = storage::region_extents(whole);
    return storage::plan_piece_walk(src, whole, extents.span(), limits, ctx);
  }
  return storage::plan_piece_walk(src, whole, plan.read_shape.span(), limits, ctx);
}

}  // namespace

Status compact_blocks(const ArrayStorage& src, const CompactionPlan& plan, codec::Encoder& encoder,
                      ReadContext& ctx, storage::BlockTableBuilder& builder) {
  if (plan.nblocks == 0) return {};
  const Dtype& dtype = src.dtype();
  const std::span<const std::uint64_t> shape = src.shape();
  const std::size_t n = shape.size();
  const RuntimeAlign align(std::max<std::size_t>(32, dtype.alignment().get()));
  // Sized on first use: a builder that lends room gets its frames encoded in place.
  AlignedVec frame_buf(align);

  InlineVec<std::uint64_t, NDIM_MAX> origin;
  origin.resize(n, 0);
  const storage::Region whole = storage::whole_region(shape);
  InlineVec<std::uint64_t, NDIM_MAX> rbegin, rend;
  rbegin.resize(n);
  rend.resize(n);
  storage::Extents bext;
  bext.resize(n);

  // Every region read here is encoded before the next one is read, so source blocks that straddle
  // region borders, and sub-reads that the regions repeat, are made once for the whole walk (the
  // regions walked, and grown within the kept-results bound, so that they still are when needed).
  const ReadContext::ReadScope scope(ctx);
  const storage::PieceWalk walk = plan_region_walk(src, plan, whole.span(), ctx);
  const ReadContext::KeptBlocksScope keep(ctx, walk.keep_cut_blocks, walk.block_copies);
  for (storage::PieceWalkIter regions(walk, origin.span(), shape); !regions.done(); regions.advance()) {
    const std::span<const IndexRange> region = regions.piece();
    for (std::size_t d = 0; d < n; ++d) {
      rbegin[d] = region[d].begin;
      rend[d] = region[d].end;
    }
    // Without a destination the source hands out its own memory where it has it (no copy), or
    // one pooled region, which goes back to the pool when `view` ends.
    // The root is read through what its handle holds (`read_root`): the stack check guards the
    // descents into a node's operands, and the read of the root is none, so that a small thread
    // compacts a leaf.
    KOL_ASSIGN_OR_RETURN(const storage::StridedBuf view, storage::read_root(src, region, whole.span(), ctx, nullptr));
    const std::span<const std::byte> rdata = view.data();
    const std::span<const std::size_t> rstrides = view.strides().span();

    auto blocks = block_walk(rbegin.span(), rend.span(), plan.block_shape_u64.span()).build();
    for (; !blocks.done(); blocks.advance()) {
      const auto& bx = blocks.ext();
      const std::span<const std::uint64_t> c = blocks.index();
      std::size_t src_off = 0;
      std::uint64_t number = 0;
      bool clipped = false;
      bool contiguous = true;
      for (std::size_t d = 0; d < n; ++d) {
        const std::uint64_t begin = bx.piece_begin(d, c[d]);
        src_off += static_cast<std::size_t>(begin - rbegin[d]) * rstrides[d];
        number += c[d] * plan.grid_strides[d];
        bext[d] = static_cast<std::size_t>(bx.size[d]);
        clipped = clipped || bx.size[d] != plan.block_shape_u64[d];
        contiguous = contiguous && (bext[d] == 1 || rstrides[d] == plan.block_strides[d]);
      }
      // A block that is one contiguous run of the region is encoded where it lies; any other is
      // gathered by the encoder, in one pass with its first filter where it can.
      const codec::BlockGather gather{rdata.subspan(src_off), bext.span(), rstrides, plan.block_strides.span(),
                                      plan.block_bytes};
      const auto encode = [&](std::span<std::byte> out) {
        return !clipped && contiguous ? encoder.encode(rdata.subspan(src_off, plan.block_bytes), out)
                                      : encoder.encode_window(gather, out);
      };
      const std::span<std::byte> room = builder.frame_space(plan.frame_bound);
      if (!room.empty()) {
        KOL_ASSIGN_OR_RETURN(const std::size_t flen, encode(room));
        KOL_TRY(builder.commit_frame(number, flen));
      } else {
        if (frame_buf.size() != plan.frame_bound) {
          frame_buf.reserve(plan.frame_bound);
          frame_buf.set_len(plan.frame_bound);
        }
        KOL_ASSIGN_OR_RETURN(const std::size_t flen, encode(frame_buf.span()));
        KOL_TRY(builder.write_compressed_block(number, frame_buf.span().first(flen)));
      }
    }
  }
  return {};
}

namespace compact_with {
Result<storage::OwnedBlockTableBuilder> builder_init(std::uint64_t nblocks, std::span<const std::uint32_t> block_shape,
                                                     codec::DecoderCodecConfig decoder) {
  std::uint32_t block_size = 1;
  for (const std::uint32_t b : block_shape) {
    const std::optional<std::uint32_t> m = checked_mul(block_size, b);
    KOL_ASSERT(m.has_value(), "block shape item count overflows u32");
    block_size = *m;
  }
  return storage::OwnedBlockTableBuilder::start(nblocks, block_size, std::move(decoder));
}
}  // namespace compact_with

Result<storage::Compact> compact_storage(const ArrayStorage& src, ArrayParams& params, ReadContext& ctx) {
  KOL_ASSIGN_OR_RETURN(storage::OwnedBlockTableBuilder builder,
                       compact_into_builder_dyn(src, params, ctx, compact_with::builder_init));
  KOL_ASSIGN_OR_RETURN(storage::OwnedBlockTable table, std::move(builder).into_table());
  KOL_ASSIGN_OR_RETURN(storage::Compact out, storage::Compact::make(std::move(table), DimDyn(src.shape()), params));
  const std::span<const std::uint32_t> tuned = out.base().block_shape();
  KOL_ASSERT(std::equal(tuned.begin(), tuned.end(), params.block_shape->begin(), params.block_shape->end()),
             "re-tuned block shape {} differs from the encoded block shape {}", out.base().spec_owned().dynamic.block_shape,
             *params.block_shape);
  return out;
}

}  // namespace kol::array
