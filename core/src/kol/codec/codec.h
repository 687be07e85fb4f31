// The block codec: the raw bytes of one block to one compressed frame and back. Encoding applies
// the filters in list order and compresses the result as one complete zstd frame (content size in
// the header, no checksum, no dictionary); decoding decompresses the frame and undoes the filters
// in reverse order. Frames record neither the filters nor the element type, so a block decodes
// correctly only with the `DecoderCodecConfig` of its encoder; frames never depend on each other.
//
// An `Encoder` (one per compaction) owns its zstd context, scratch buffers and pool and allocates
// nothing per block once warm. A `Decoder` is a short-lived view over a read context's zstd
// context and pool; it takes at most two pooled scratch buffers per block (none without filters
// when decoding a whole block) and returns them on every path. Element types of item size 0 only
// pass empty blocks, which are compressed and decompressed without filtering. All of these serve
// one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "kol/codec/encoder_params.h"
#include "kol/codec/read_context.h"
#include "kol/dtype.h"
#include "kol/error.h"
#include "kol/util/aligned_vec.h"
#include "kol/util/buf_pool.h"

namespace kol::codec {

// What decoding needs: the element type of the blocks and the filters in application (encode)
// order. Kept with every block table and stored in archives.
class DecoderCodecConfig {
 public:
  // At most EncoderParams::kMaxFilters filters; callers check (more is an internal failure).
  DecoderCodecConfig(Dtype dtype, std::span<const Filter> filters);
  // The dtype with the filters of an encoder setting (its level is not part of decoding).
  DecoderCodecConfig(Dtype dtype, const EncoderParams& params) : DecoderCodecConfig(std::move(dtype), params.filters()) {}

  const Dtype& dtype() const { return dtype_; }
  std::span<const Filter> filters() const { return {filters_.data(), count_}; }
  friend bool operator==(const DecoderCodecConfig& a, const DecoderCodecConfig& b);

 private:
  Dtype dtype_;
  std::uint8_t count_ = 0;
  std::array<Filter, EncoderParams::kMaxFilters> filters_{};
};

// Where `Encoder::encode_window` takes a block from: the box of `shape` extents that starts at
// the first byte of `src` (byte strides `src_strides`, pointer-width unsigned as for NdCopier) is
// the block's low corner, the block being `block_bytes` long in C order with the byte strides
// `block_strides`; the block's elements outside the box are zero. All spans are borrowed for the
// call; the box lies inside the block and every addressed source byte inside `src`.
struct BlockGather {
  std::span<const std::byte> src;
  std::span<const std::size_t> shape;
  std::span<const std::size_t> src_strides;
  std::span<const std::size_t> block_strides;
  std::size_t block_bytes = 0;
};

class Encoder {
 public:
  // The zstd context gets exactly one parameter, the compression level, handed over unchanged.
  // Fails with CodecError "Failed to create Zstd compressor: {}" when zstd refuses it; throws
  // std::bad_alloc when zstd cannot allocate its context.
  static Result<Encoder> make(const EncoderParams& params, Dtype dtype);

  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;

  // Compresses one block (a whole number of elements) into the start of dst and returns the frame
  // size. dst must not overlap src; a dst of encode_bound(src.size()) bytes is always large enough.
  // Fails with InvalidArgument "Data length is not a multiple of item size" or CodecError "Failed to
  // compress data with Zstd: {}" (for instance dst too small); the encoder stays usable.
  Result<std::size_t> encode(std::span<const std::byte> src, std::span<std::byte> dst);

  // Encodes the block that `g` describes, with the result (and the errors) of `encode` of that
  // block gathered into one buffer. A block whose first filter is the byte shuffle and whose box
  // rows are contiguous in the source is shuffled row by row straight from the source into the
  // encoder's scratch; any other is gathered into scratch first.
  Result<std::size_t> encode_window(const BlockGather& g, std::span<std::byte> dst);

  // zstd's worst-case frame size for len input bytes, or 0 when len is more than zstd takes.
  static std::size_t encode_bound(std::size_t len);

  const Dtype& dtype() const { return dtype_; }
  std::span<const Filter> filters() const { return {filters_.data(), count_}; }

 private:
  struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const noexcept;
  };
  Encoder(ZSTD_CCtx* cctx, Dtype dtype, const EncoderParams& params);
  // Applies filters [first, count) to `input` (src, or the scratch buffer that holds the output
  // of filter first - 1), each into the other scratch buffer, and compresses the result into dst.
  Result<std::size_t> filter_and_compress(std::span<const std::byte> input, std::size_t first, std::span<std::byte> dst);

  std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx_;
  Dtype dtype_;
  std::uint8_t count_;
  std::array<Filter, EncoderParams::kMaxFilters> filters_;
  // Filter outputs alternate between the two; both grow to the largest block and never shrink.
  AlignedVec scratch1_;
  AlignedVec scratch2_;
  // A block of `encode_window` gathered before its first filter; grown on its first use.
  AlignedVec gathered_;
  // Lends the bit shuffle its scratch; behind a pointer so that the Encoder can move.
  std::unique_ptr<BufferPool> pool_;
};

// Where `Decoder::decode_window` puts the part of a block it keeps: the box of `shape` extents
// that starts `src_offset` bytes into the decoded block (C order, byte strides `src_strides`),
// stored at the start of `dst` with the byte strides `dst_strides` (pointer-width unsigned, as for
// NdCopier). All spans are borrowed for the call; the box lies inside the block, every addressed
// destination byte inside `dst`, and dst overlaps neither the frame nor another element.
struct BlockWindow {
  std::span<std::byte> dst;
  std::span<const std::size_t> shape;
  std::span<const std::size_t> src_strides;
  std::span<const std::size_t> dst_strides;
  std::size_t src_offset = 0;
};

class Decoder {
 public:
  // Borrows the first four for its own lifetime. `use` tells what happens next to the bytes of
  // every destination it decodes into (see DstUse).
  Decoder(ZSTD_DCtx* dctx, BufferPool& pool, const Dtype& dtype, std::span<const Filter> filters,
          DstUse use = DstUse::ReadSoon)
      : dctx_(dctx), pool_(&pool), dtype_(&dtype), filters_(filters), use_(use) {}
  // Takes the context's current destination use.
  Decoder(ReadContext& ctx, const DecoderCodecConfig& config)
      : Decoder(ctx.dctx(), ctx.pool(), config.dtype(), config.filters(), ctx.dst_use()) {}

  // Decodes one frame into dst, which has exactly the length the frame must decompress to (a block
  // read passes one whole block), and returns that length. With an even number of filters (none
  // included) the frame is decompressed straight into dst, with an odd number into a pooled scratch
  // buffer, so that the inverse of the first filter always writes dst. With DstUse::Final and an
  // odd number of filters, a byte shuffle as the first filter writes dst with streaming stores
  // (the same bytes); dst is then untouched until that last pass. src and dst must not overlap.
  // Fails with CodecError "Failed to decompress data with Zstd: {}" for a corrupt frame, a frame
  // larger than dst and a frame shorter than dst; dst then holds unspecified bytes.
  Result<std::size_t> decode(std::span<const std::byte> src, std::span<std::byte> dst);

  // Decodes one frame of `block_bytes` bytes (the same checks and errors as `decode`) and stores
  // only the window `w` of it: the bytes equal those of decoding the block whole and copying the
  // box out. A block filtered by the byte shuffle alone, whose window rows are contiguous in the
  // destination, is decompressed into one pooled buffer and unshuffled straight into the rows of
  // the window, with streaming stores under DstUse::Final (the same bytes); any other block is
  // decoded whole into pooled scratch (as DstUse::ReadSoon) and copied. The destination is
  // unspecified after a failure.
  Status decode_window(std::span<const std::byte> src, std::size_t block_bytes, const BlockWindow& w);

 private:
  ZSTD_DCtx* dctx_;
  BufferPool* pool_;
  const Dtype* dtype_;
  std::span<const Filter> filters_;
  DstUse use_;
};

}  // namespace kol::codec
