#include "kol/codec/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "kol/codec/filter/filter.h"
#include "kol/dimension.h"
#include "kol/util/alloc_failure.h"
#include "kol/util/assert.h"
#include "kol/util/nd_copy.h"

namespace kol::codec {

namespace {

[[gnu::cold, gnu::noinline]] Error zstd_fail(std::string_view what, std::size_t code) {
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

Encoder::Encoder(ZSTD_CCtx* cctx, Dtype dtype, const EncoderParams& params)
    : cctx_(cctx),
      dtype_(std::move(dtype)),
      count_(static_cast<std::uint8_t>(params.filters().size())),
      filters_(params.filter_slots()),
      scratch1_(RuntimeAlign(std::max<std::size_t>(32, dtype_.alignment().get()))),
      scratch2_(RuntimeAlign(std::max<std::size_t>(32, dtype_.alignment().get()))),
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

  std::span<const std::byte> input = src;
  if (count_ != 0 && s != 0) {
    set_len(scratch1_, src.size());
    if (count_ >= 2) set_len(scratch2_, src.size());
    AlignedVec* out = &scratch1_;
    AlignedVec* other = &scratch2_;
    for (std::size_t i = 0; i < count_; ++i) {
      filter::encode(filters_[i], input, out->span(), dtype_, *pool_);
      input = out->span();
      std::swap(out, other);
    }
  }
  const std::size_t rc =
      ZSTD_compress2(cctx_.get(), dst.data(), dst.size(), nonnull(input.data()), input.size());
  if (ZSTD_isError(rc)) [[unlikely]] return std::unexpected(zstd_fail("Failed to compress data with Zstd", rc));
  return rc;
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
  // Rows of whole elements, walked forward (negative destination strides take the copy).
  bool unshuffle_rows = filters_.size() == 1 && filters_[0] != Filter::BitShuffle && s != 0 && n != 0 &&
                        w.src_strides[n - 1] == s && w.dst_strides[n - 1] == s && w.src_offset % s == 0;
  for (std::size_t d = 0; unshuffle_rows && d < n; ++d) {
    unshuffle_rows = w.src_strides[d] % s == 0 && static_cast<std::ptrdiff_t>(w.dst_strides[d]) >= 0;
  }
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
  // The two innermost dims form one call of rows; dims outside them are walked in C order.
  const std::size_t inner = n - 1;
  filter::byte_shuffle::RowRuns rows;
  rows.count = w.shape[inner];
  rows.rows = n >= 2 ? w.shape[inner - 1] : 1;
  rows.src_step = n >= 2 ? w.src_strides[inner - 1] / s : 0;
  rows.dst_step = n >= 2 ? w.dst_strides[inner - 1] : 0;
  const std::size_t outer_dims = n >= 2 ? n - 2 : 0;
  std::array<std::size_t, NDIM_MAX> idx{};
  std::size_t src_off = w.src_offset, dst_off = 0;
  for (;;) {
    const std::size_t last_row = (rows.rows - 1) * rows.dst_step;
    KOL_ASSERT(dst_off < w.dst.size() && last_row <= w.dst.size() - dst_off &&
                   rows.count * s <= w.dst.size() - dst_off - last_row,
               "block window rows at byte {} of a {}-byte destination", dst_off, w.dst.size());
    rows.first = src_off / s;
    filter::byte_shuffle::decode_rows(planes.data(), elems, rows, w.dst.data() + dst_off, s, streaming);
    std::size_t d = outer_dims;
    for (;;) {
      if (d == 0) return {};
      --d;
      ++idx[d];
      src_off += w.src_strides[d];
      dst_off += w.dst_strides[d];
      if (idx[d] < w.shape[d]) break;
      src_off -= idx[d] * w.src_strides[d];
      dst_off -= idx[d] * w.dst_strides[d];
      idx[d] = 0;
    }
  }
}

}  // namespace kol::codec
