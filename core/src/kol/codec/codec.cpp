#include "kol/codec/codec.h"

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "kol/codec/filter/filter.h"
#include "kol/dimension.h"
#include "kol/util/alloc_failure.h"
#include "kol/util/assert.h"
#include "kol/util/iter/nd_copy.h"

namespace kol::codec {

namespace {

// zstd allocates its working memory inside the calls themselves (a context's tables on first use,
// sized by the level and the input); running out there is an allocation failure like any other,
// reported the same way, not a defect of the data.
[[gnu::cold, gnu::noinline]] Error zstd_fail(std::string_view what, std::size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) allocation_failure("zstd working memory");
  return Error(ErrorKind::CodecError, fmt::format("{}: {}", what, ZSTD_getErrorName(code)));
}

[[gnu::cold, gnu::noinline]] Error decoded_size_fail(std::size_t got, std::size_t expected) {
  return Error(ErrorKind::CodecError,
               fmt::format("Failed to decompress data with Zstd: decompressed size {} differs from the expected size {}",
                           got, expected));
}

[[gnu::cold, gnu::noinline]] Error length_fail() {
  return Error(ErrorKind::InvalidArgument, "Data length is not a multiple of item size");
}

// zstd reads nothing through a pointer for an empty range, but a span may hold a null one.
const void* nonnull(const std::byte* p) {
  static constexpr std::byte kNothing{};
  return p != nullptr ? p : &kNothing;
}

void set_len(AlignedVec& v, std::size_t len) {
  v.clear();
  v.reserve(len);
  v.set_len(len);
}

// Whether a box of a block with these strides is moved row by row by the byte shuffle's run
// routines: rows of whole elements on both sides, walked forward (an array side of negative
// strides takes the copy).
bool rows_of_elements(std::span<const std::size_t> block_strides, std::span<const std::size_t> array_strides,
                      std::size_t s) {
  const std::size_t n = block_strides.size();
  if (s == 0 || n == 0 || block_strides[n - 1] != s || array_strides[n - 1] != s) return false;
  for (std::size_t d = 0; d < n; ++d) {
    if (block_strides[d] % s != 0 || static_cast<std::ptrdiff_t>(array_strides[d]) < 0) return false;
  }
  return true;
}

// The rows of a box of a block (n >= 1 dims, no extent 0) as the byte shuffle's runs: the two
// innermost dims form one set of runs, and `f(runs, array_off)` is called for each index of the
// dims outside them, in C order, with `runs.first` the set's first element in the block and
// `array_off` its byte offset on the array side. `block_off` is the box's byte offset in the block.
template <class F>
void for_each_run_set(std::span<const std::size_t> shape, std::span<const std::size_t> block_strides,
                      std::span<const std::size_t> array_strides, std::size_t block_off, std::size_t s, F&& f) {
  const std::size_t n = shape.size();
  filter::byte_shuffle::RowRuns runs;
  runs.count = shape[n - 1];
  runs.rows = n >= 2 ? shape[n - 2] : 1;
  runs.src_step = n >= 2 ? block_strides[n - 2] / s : 0;
  runs.dst_step = n >= 2 ? array_strides[n - 2] : 0;
  const std::size_t outer_dims = n >= 2 ? n - 2 : 0;
  std::array<std::size_t, NDIM_MAX> idx{};
  std::size_t array_off = 0;
  for (;;) {
    runs.first = block_off / s;
    f(runs, array_off);
    std::size_t d = outer_dims;
    for (;;) {
      if (d == 0) return;
      --d;
      ++idx[d];
      array_off += array_strides[d];
      block_off += block_strides[d];
      if (idx[d] < shape[d]) break;
      array_off -= idx[d] * array_strides[d];
      block_off -= idx[d] * block_strides[d];
      idx[d] = 0;
    }
  }
}

// Runs `runs` from `off` bytes on lie inside an array side of `len` bytes.
void check_run_set(const filter::byte_shuffle::RowRuns& runs, std::size_t off, std::size_t len, std::size_t s,
                   const char* what) {
  const std::size_t last_row = (runs.rows - 1) * runs.dst_step;
  KOL_ASSERT(off < len && last_row <= len - off && runs.count * s <= len - off - last_row,
             "block {} rows at byte {} of a {}-byte array side", what, off, len);
}

}  // namespace

DecoderCodecConfig::DecoderCodecConfig(Dtype dtype, std::span<const Filter> filters) : dtype_(std::move(dtype)) {
  KOL_ASSERT(filters.size() <= EncoderParams::kMaxFilters, "{} filters in a decoder configuration", filters.size());
  std::copy(filters.begin(), filters.end(), filters_.begin());
  count_ = static_cast<std::uint8_t>(filters.size());
}

bool operator==(const DecoderCodecConfig& a, const DecoderCodecConfig& b) {
  return a.dtype_ == b.dtype_ && std::ranges::equal(a.filters(), b.filters());
}

// ---- Encoder ----

void Encoder::FreeCCtx::operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }

std::size_t Encoder::encode_bound(std::size_t len) {
  const std::size_t bound = ZSTD_compressBound(len);
  return ZSTD_isError(bound) ? 0 : bound;
}

Encoder::Encoder(ZSTD_CCtx* cctx, Dtype dtype, const EncoderParams& params)
    : cctx_(cctx),
      dtype_(std::move(dtype)),
      count_(static_cast<std::uint8_t>(params.filters().size())),
      filters_(params.filter_slots()),
      scratch1_(RuntimeAlign(std::max<std::size_t>(32, dtype_.alignment().get()))),
      scratch2_(RuntimeAlign(std::max<std::size_t>(32, dtype_.alignment().get()))),
      gathered_(RuntimeAlign(std::max<std::size_t>(32, dtype_.alignment().get()))),
      pool_(std::make_unique<BufferPool>()) {}

Result<Encoder> Encoder::make(const EncoderParams& params, Dtype dtype) {
  ZSTD_CCtx* raw = ZSTD_createCCtx();
  if (raw == nullptr) allocation_failure("a zstd compression context");
  Encoder enc(raw, std::move(dtype), params);
  const std::size_t rc = ZSTD_CCtx_setParameter(raw, ZSTD_c_compressionLevel, params.level());
  if (ZSTD_isError(rc)) [[unlikely]] return std::unexpected(zstd_fail("Failed to create Zstd compressor", rc));
  return enc;
}

Result<std::size_t> Encoder::encode(std::span<const std::byte> src, std::span<std::byte> dst) {
  const std::size_t s = dtype_.itemsize();
  if (s == 0 ? !src.empty() : src.size() % s != 0) [[unlikely]] return std::unexpected(length_fail());

  // Item size 0 passes only empty blocks, which are compressed unfiltered.
  return filter_and_compress(src, s == 0 ? count_ : 0, dst);
}

Result<std::size_t> Encoder::filter_and_compress(std::span<const std::byte> input, std::size_t first,
                                                 std::span<std::byte> dst) {
  // Filter i reads the previous output and writes the other buffer: src -> 1 -> 2 -> 1 -> 2.
  for (std::size_t i = first; i < count_; ++i) {
    AlignedVec& out = i % 2 == 0 ? scratch1_ : scratch2_;
    set_len(out, input.size());
    filter::encode(filters_[i], input, out.span(), dtype_, *pool_);
    input = out.span();
  }
  const std::size_t rc =
      ZSTD_compress2(cctx_.get(), dst.data(), dst.size(), nonnull(input.data()), input.size());
  if (ZSTD_isError(rc)) [[unlikely]] return std::unexpected(zstd_fail("Failed to compress data with Zstd", rc));
  return rc;
}

Result<std::size_t> Encoder::encode_window(const BlockGather& g, std::span<std::byte> dst) {
  const std::size_t n = g.shape.size();
  const std::size_t s = dtype_.itemsize();
  KOL_ASSERT(g.src_strides.size() == n && g.block_strides.size() == n && n <= NDIM_MAX,
             "block gather of {} dims with {} source and {} block strides", n, g.src_strides.size(),
             g.block_strides.size());
  if (s == 0 ? g.block_bytes != 0 : g.block_bytes % s != 0) [[unlikely]] return std::unexpected(length_fail());
  std::size_t box_bytes = s;
  for (const std::size_t e : g.shape) box_bytes *= e;  // bounded by block_bytes (the box lies inside)
  const bool clipped = box_bytes != g.block_bytes;
  const bool rows = count_ != 0 && filters_[0] != Filter::BitShuffle && box_bytes != 0 &&
                    rows_of_elements(g.block_strides, g.src_strides, s);
  if (!rows) {
    set_len(gathered_, g.block_bytes);
    if (clipped) std::memset(gathered_.data(), 0, g.block_bytes);
    if (box_bytes != 0) {
      const NdCopier copier = NdCopier::for_layout(s, dtype_.alignment().get());
      copier(NdCopyArgs{g.src, gathered_.span(), g.shape, g.src_strides, g.block_strides, dtype_.itemsize()});
    }
    return encode(gathered_.span(), dst);
  }

  // The byte shuffle first: each row of the box straight from the source into its place in the
  // planes, the padding zero.
  set_len(scratch1_, g.block_bytes);
  if (clipped) std::memset(scratch1_.data(), 0, g.block_bytes);
  const std::size_t elems = g.block_bytes / s;
  for_each_run_set(g.shape, g.block_strides, g.src_strides, 0, s,
                   [&](const filter::byte_shuffle::RowRuns& runs, std::size_t off) {
                     check_run_set(runs, off, g.src.size(), s, "gather");
                     filter::byte_shuffle::encode_rows(g.src.data() + off, runs, scratch1_.data(), elems, s);
                   });
  return filter_and_compress(scratch1_.span(), 1, dst);
}

// ---- Decoder ----

Result<std::size_t> Decoder::decode(std::span<const std::byte> src, std::span<std::byte> dst) {
  const std::size_t n = filters_.size();
  const auto decompress = [&](std::byte* target) -> Result<std::size_t> {
    const std::size_t rc = ZSTD_decompressDCtx(dctx_, target, dst.size(), nonnull(src.data()), src.size());
    if (ZSTD_isError(rc)) [[unlikely]] return std::unexpected(zstd_fail("Failed to decompress data with Zstd", rc));
    // A frame shorter than the block would leave stale bytes of the buffer in the result.
    if (rc != dst.size()) [[unlikely]] return std::unexpected(decoded_size_fail(rc, dst.size()));
    return rc;
  };
  if (n == 0 || dtype_->itemsize() == 0 || dst.empty()) return decompress(dst.data());

  const PoolBuf scratch = pool_->get(dst.size(), Alignment::checked(32));
  const std::span<std::byte> tmp = scratch.bytes(dst.size());
  // Odd counts start in the scratch buffer so that the last inverse step (filter 0) writes dst.
  std::span<std::byte> cur = (n % 2 == 1) ? tmp : dst;
  std::span<std::byte> other = (n % 2 == 1) ? dst : tmp;
  KOL_ASSIGN_OR_RETURN(const std::size_t size, decompress(cur.data()));
  // With an even count, dst already took the decompressed frame and sits in the cache, so
  // streaming its last pass gains nothing. The byte shuffle is every filter value but the bit
  // shuffle, as in filter::decode.
  const bool stream_last = use_ == DstUse::Final && n % 2 == 1 && filters_[0] != Filter::BitShuffle;
  for (std::size_t i = n; i-- > 0;) {
    if (i == 0 && stream_last) {
      filter::ByteShuffleFilter::decode_streaming(cur, other, *dtype_, *pool_);
    } else {
      filter::decode(filters_[i], cur, other, *dtype_, *pool_);
    }
    std::swap(cur, other);
  }
  return size;
}

Status Decoder::decode_window(std::span<const std::byte> src, std::size_t block_bytes, const BlockWindow& w) {
  const std::size_t n = w.shape.size();
  const std::size_t s = dtype_->itemsize();
  KOL_ASSERT(w.src_strides.size() == n && w.dst_strides.size() == n && n <= NDIM_MAX,
             "block window of {} dims with {} source and {} destination strides", n, w.src_strides.size(),
             w.dst_strides.size());
  for (std::size_t e : w.shape) {
    if (e == 0) {
      // Nothing is kept, but the frame is still checked.
      const PoolBuf whole = pool_->get(block_bytes, Alignment::checked(32));
      KOL_TRY(decode(src, whole.bytes(block_bytes)));
      return {};
    }
  }
  const bool unshuffle_rows = filters_.size() == 1 && filters_[0] != Filter::BitShuffle &&
                              rows_of_elements(w.src_strides, w.dst_strides, s) && w.src_offset % s == 0;
  if (!unshuffle_rows) {
    const PoolBuf whole = pool_->get(block_bytes, dtype_->alignment());
    const std::span<std::byte> bytes = whole.bytes(block_bytes);
    const DstUse saved = std::exchange(use_, DstUse::ReadSoon);  // copied out right after
    const Result<std::size_t> r = decode(src, bytes);
    use_ = saved;
    KOL_TRY(r);
    KOL_ASSERT(w.src_offset < block_bytes, "block window at byte {} of a {}-byte block", w.src_offset, block_bytes);
    const NdCopier copier = NdCopier::for_layout(dtype_->itemsize(), dtype_->alignment().get());
    copier(NdCopyArgs{std::span<const std::byte>(bytes).subspan(w.src_offset), w.dst, w.shape,
                      w.src_strides, w.dst_strides, dtype_->itemsize()});
    return {};
  }

  // The byte shuffle alone: decompress the planes, then unshuffle each row of the window in place,
  // with streaming stores for final output.
  KOL_ASSERT(block_bytes % s == 0, "block of {} bytes for item size {}", block_bytes, s);
  const PoolBuf planes_buf = pool_->get(block_bytes, Alignment::checked(32));
  const std::span<std::byte> planes = planes_buf.bytes(block_bytes);
  const std::size_t rc = ZSTD_decompressDCtx(dctx_, planes.data(), planes.size(), nonnull(src.data()), src.size());
  if (ZSTD_isError(rc)) [[unlikely]] return std::unexpected(zstd_fail("Failed to decompress data with Zstd", rc));
  if (rc != block_bytes) [[unlikely]] return std::unexpected(decoded_size_fail(rc, block_bytes));

  const std::size_t elems = block_bytes / s;
  const bool streaming = use_ == DstUse::Final;
  for_each_run_set(w.shape, w.src_strides, w.dst_strides, w.src_offset, s,
                   [&](const filter::byte_shuffle::RowRuns& runs, std::size_t off) {
                     check_run_set(runs, off, w.dst.size(), s, "window");
                     filter::byte_shuffle::decode_rows(planes.data(), elems, runs, w.dst.data() + off, s, streaming);
                   });
  return {};
}

}  // namespace kol::codec
