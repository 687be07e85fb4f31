#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kol/codec/codec.h"
#include "kol/codec/filter/bit_shuffle.h"
#include "kol/codec/filter/byte_shuffle.h"
#include "test_util.h"

namespace kol::codec {
namespace {

using kol::testing::IsError;
using kol::testing::IsOk;
using kol::testing::IsOkAndHolds;
using Bytes = std::vector<std::byte>;
constexpr Filter kByte = Filter::ByteShuffle;
constexpr Filter kBit = Filter::BitShuffle;

// An element type of s bytes: u8 repeated as a sub-array of s.
Dtype dtype_of_size(std::uint16_t s) {
  Dtype d = Dtype::new_scalar(ScalarKind::U8);
  const std::uint16_t shape[] = {s};
  EXPECT_THAT(d.set_shape(shape), IsOk());
  return d;
}

EncoderParams params_with(std::vector<Filter> filters, int level = 3) {
  EncoderParams p;
  EXPECT_THAT(p.set_level(level), IsOk());
  EXPECT_THAT(p.set_filters(filters), IsOk());
  return p;
}

// Compressible but varied: small values with occasional large ones.
Bytes sample_block(std::mt19937_64& rng, std::size_t len) {
  Bytes out(len);
  for (auto& b : out) b = static_cast<std::byte>(rng() % 7 == 0 ? rng() : rng() % 4);
  return out;
}

Bytes encode_frame(Encoder& enc, const Bytes& block) {
  Bytes frame(Encoder::encode_bound(block.size()));
  auto size = enc.encode(block, frame);
  EXPECT_THAT(size, IsOk());
  frame.resize(size ? *size : 0);
  return frame;
}

std::string filters_name(const std::vector<Filter>& filters) {
  std::string s = "[";
  for (Filter f : filters) s += f == kBit ? "bit " : "byte ";
  return s + "]";
}

std::vector<std::size_t> free_small(ReadContext& ctx) { return ctx.pool().free_capacities(Alignment::checked(32)); }

TEST(CodecTest, EncoderParamsLimits) {
  const EncoderParams defaults;
  EXPECT_EQ(defaults.level(), 3);
  EXPECT_THAT(std::vector<Filter>(defaults.filters().begin(), defaults.filters().end()), ::testing::ElementsAre(kByte));

  for (int level : {-128, 127, -129, 128}) {
    SCOPED_TRACE(level);
    EncoderParams p;
    const Status s = p.set_level(level);
    if (level >= -128 && level <= 127) {
      EXPECT_THAT(s, IsOk());
      EXPECT_EQ(p.level(), level);
    } else {
      EXPECT_THAT(s, IsError(ErrorKind::InvalidArgument,
                             fmt::format("compression level {} is out of the supported range", level)));
      EXPECT_EQ(p, defaults);
    }
  }

  const Filter five[] = {kBit, kByte, kBit, kBit, kByte};
  EncoderParams p;
  EXPECT_THAT(p.set_filters(five), IsError(ErrorKind::InvalidArgument, "At most 4 filters are supported"));
  EXPECT_EQ(p, defaults);
  ASSERT_THAT(p.set_filters(std::span(five).first(4)), IsOk());
  EXPECT_THAT(std::vector<Filter>(p.filters().begin(), p.filters().end()), ::testing::ElementsAre(kBit, kByte, kBit, kBit));
  ASSERT_THAT(p.set_filters({}), IsOk());
  EXPECT_TRUE(p.filters().empty());
}

// Every filter list of length 0 to 4, item sizes 1 to 40 and 0 to 100 elements. One encoder per
// list and item size serves every length (its scratch grows and is reused), one read context
// serves everything, and final output gets the same bytes. Each frame is a single zstd frame
// recording the block's byte size.
TEST(CodecTest, RoundTripOverFilterListsItemSizesAndLengths) {
  std::vector<std::vector<Filter>> lists = {{}};
  for (std::size_t len = 1; len <= 4; ++len) {
    for (unsigned bits = 0; bits < (1u << len); ++bits) {
      std::vector<Filter> l;
      for (std::size_t i = 0; i < len; ++i) l.push_back((bits >> i) & 1 ? kBit : kByte);
      lists.push_back(l);
    }
  }
  ASSERT_EQ(lists.size(), 31u);

  std::mt19937_64 rng(11);
  const Bytes source = sample_block(rng, 8192);  // blocks are slices of it, at random offsets
  ReadContext ctx;
  for (const auto& filters : lists) {
    for (std::uint16_t s = 1; s <= 40; ++s) {
      const Dtype dtype = dtype_of_size(s);
      auto enc = Encoder::make(params_with(filters), dtype);
      ASSERT_THAT(enc, IsOk());
      const DecoderCodecConfig config(dtype, filters);
      for (std::size_t n = 0; n <= 100; ++n) {
        SCOPED_TRACE("filters " + filters_name(filters) + ", itemsize " + std::to_string(s) + ", elements " +
                     std::to_string(n));
        const std::size_t off = rng() % (source.size() - 4000);
        const Bytes block(source.begin() + off, source.begin() + off + n * s);
        const Bytes frame = encode_frame(*enc, block);
        ASSERT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
        ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), block.size());
        Bytes out(block.size());
        ASSERT_THAT(Decoder(ctx, config).decode(frame, out), IsOkAndHolds(block.size()));
        ASSERT_EQ(out, block);

        // The same bytes into final output at any alignment, where the last byte shuffle streams.
        const std::size_t at = n % 16;
        Bytes final_out(at + block.size());
        {
          const ReadContext::DstUseScope use(ctx, DstUse::Final);
          ASSERT_THAT(Decoder(ctx, config).decode(frame, std::span(final_out).subspan(at)),
                      IsOkAndHolds(block.size()));
        }
        ASSERT_TRUE(std::equal(block.begin(), block.end(), final_out.begin() + at));
      }
    }
  }
}

// The frame holds the filter outputs applied in list order, compressed exactly as a one-shot zstd
// compression at the encoder's level would (so no parameter but the level is set): no checksum, no
// dictionary. Fixes the order, which a round trip alone cannot tell apart from its reverse.
TEST(CodecTest, FrameIsTheFilteredBlockCompressedAtTheLevel) {
  struct Case {
    std::vector<Filter> filters;
    int level;
  };
  const Case cases[] = {{{kByte}, 3},        {{}, 1},           {{kBit}, 19},
                        {{kBit, kByte}, -5}, {{kByte, kBit, kBit}, 0}, {{kByte, kByte, kBit, kByte}, 127}};
  std::mt19937_64 rng(5);
  const std::uint16_t s = 4;
  const Bytes block = sample_block(rng, 1003 * s);
  BufferPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE("filters " + filters_name(c.filters) + ", level " + std::to_string(c.level));
    Bytes want = block;
    for (Filter f : c.filters) {
      Bytes next(want.size());
      if (f == kBit) {
        filter::bit_shuffle::encode(want.data(), next.data(), want.size(), s, pool);
      } else {
        filter::byte_shuffle::encode(want.data(), next.data(), want.size(), s);
      }
      want = next;
    }
    auto enc = Encoder::make(params_with(c.filters, c.level), dtype_of_size(s));
    ASSERT_THAT(enc, IsOk());
    const Bytes frame = encode_frame(*enc, block);

    Bytes plain(ZSTD_compressBound(want.size()));
    const std::size_t plain_size = ZSTD_compress(plain.data(), plain.size(), want.data(), want.size(), c.level);
    ASSERT_FALSE(ZSTD_isError(plain_size));
    plain.resize(plain_size);
    EXPECT_EQ(frame, plain);

    ASSERT_GE(frame.size(), 5u);
    EXPECT_EQ(static_cast<int>(frame[4]) & 0x04, 0) << "content checksum flag";
    EXPECT_EQ(ZSTD_getDictID_fromFrame(frame.data(), frame.size()), 0u);
    Bytes raw(want.size());
    EXPECT_EQ(ZSTD_decompress(raw.data(), raw.size(), frame.data(), frame.size()), want.size());
    EXPECT_EQ(raw, want);
  }
}

TEST(CodecTest, EncodeRefusalsLeaveTheEncoderUsable) {
  auto enc = Encoder::make(EncoderParams(), Dtype::new_scalar(ScalarKind::F32));
  ASSERT_THAT(enc, IsOk());
  Bytes frame(Encoder::encode_bound(16));
  EXPECT_THAT(enc->encode(Bytes(10), frame), IsError(ErrorKind::InvalidArgument, "Data length is not a multiple of item size"));

  const Bytes block(4000, std::byte{7});
  Bytes tiny(3);
  EXPECT_THAT(enc->encode(block, tiny),
              IsError(ErrorKind::CodecError, std::string("Failed to compress data with Zstd: ") +
                                                 ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)));

  // An empty block still makes a valid frame, which decodes to nothing.
  ReadContext ctx;
  const DecoderCodecConfig config(enc->dtype(), enc->filters());
  const Bytes empty_frame = encode_frame(*enc, {});
  Bytes none;
  EXPECT_THAT(Decoder(ctx, config).decode(empty_frame, none), IsOkAndHolds(0u));

  const Bytes frame2 = encode_frame(*enc, block);
  Bytes out(block.size());
  EXPECT_THAT(Decoder(ctx, config).decode(frame2, out), IsOkAndHolds(block.size()));
  EXPECT_EQ(out, block);
}

// A frame that does not decompress to exactly the destination's length is refused, and the
// decoder's pooled scratch buffer (taken for an odd or even number of filters alike) is back in
// the pool afterwards; without filters none is taken. The context stays usable.
TEST(CodecTest, DecodeRefusalsReturnTheScratchBuffer) {
  const std::string prefix = "Failed to decompress data with Zstd: ";
  std::mt19937_64 rng(9);
  const std::size_t len = 4000;
  const Bytes block = sample_block(rng, len);
  for (const std::vector<Filter>& filters : {std::vector<Filter>{}, {kByte}, {kBit, kByte}}) {
    auto enc = Encoder::make(params_with(filters), dtype_of_size(4));
    ASSERT_THAT(enc, IsOk());
    const DecoderCodecConfig config(enc->dtype(), filters);
    const Bytes frame = encode_frame(*enc, block);
    Bytes corrupt = frame;
    for (std::size_t i = 6; i < corrupt.size(); i += 3) corrupt[i] ^= std::byte{0x5A};

    struct Case {
      std::string name;
      const Bytes* frame;
      std::size_t dst_len;
      std::string message;  // empty: any CodecError with the prefix
    };
    const Case cases[] = {
        {"destination too short", &frame, len - 4, prefix + ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)},
        {"destination too long", &frame, len + 4,
         prefix + "decompressed size 4000 differs from the expected size 4004"},
        {"corrupt frame", &corrupt, len, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE("filters " + filters_name(filters) + ": " + c.name);
      ReadContext ctx;
      Bytes out(c.dst_len);
      const auto r = Decoder(ctx, config).decode(*c.frame, out);
      if (c.message.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
        EXPECT_THAT(std::string(r.error().message()), ::testing::StartsWith(prefix));
      } else {
        EXPECT_THAT(r, IsError(ErrorKind::CodecError, c.message));
      }
      if (filters.empty()) {
        EXPECT_TRUE(free_small(ctx).empty());
      } else {
        EXPECT_EQ(free_small(ctx), std::vector<std::size_t>{c.dst_len});
      }
      Bytes good(len);
      EXPECT_THAT(Decoder(ctx, config).decode(frame, good), IsOkAndHolds(len));
      EXPECT_EQ(good, block);
    }
  }
}

// decode_window against an independent oracle (the whole decode, then the box copied element by
// element): every filter list, item sizes with and without a fast path, windows that are the
// whole block, inner boxes, single rows and elements, into packed, padded, reversed-order and
// inner-strided destinations (the last two take the copy), as final output (streaming stores) and
// not. Bytes outside the window's elements stay untouched and every pooled buffer goes back.
TEST(CodecTest, DecodeWindowEqualsWholeDecodeThenCopy) {
  std::mt19937_64 rng(21);
  struct Window {
    const char* name;
    std::vector<std::size_t> block;  // C-order block shape
    std::vector<std::size_t> lo, cnt;
  };
  const Window windows[] = {
      {"whole 2-d block", {16, 80}, {0, 0}, {16, 80}},
      {"inner 2-d box", {16, 80}, {3, 7}, {10, 41}},
      {"one row", {16, 80}, {15, 0}, {1, 80}},
      {"one element", {16, 80}, {4, 79}, {1, 1}},
      {"inner 3-d box", {3, 5, 70}, {1, 1, 9}, {2, 3, 60}},
      {"1-d box", {300}, {33}, {200}},
  };
  enum Layout { kPacked, kPadded, kReversedOrder, kInnerStrided };
  for (const std::vector<Filter>& filters :
       {std::vector<Filter>{}, {kByte}, {kBit}, {kByte, kByte}, {kBit, kByte}, {kByte, kBit}}) {
    for (std::uint16_t s : {1, 4, 8, 12}) {
      const Dtype dtype = dtype_of_size(s);
      auto enc = Encoder::make(params_with(filters), dtype);
      ASSERT_THAT(enc, IsOk());
      const DecoderCodecConfig config(dtype, filters);
      ReadContext ctx;
      for (const Window& w : windows) {
        const std::size_t n = w.block.size();
        std::size_t items = 1;
        for (std::size_t e : w.block) items *= e;
        const Bytes block = sample_block(rng, items * s);
        const Bytes frame = encode_frame(*enc, block);
        std::vector<std::size_t> bs(n);
        for (std::size_t d = n, acc = s; d-- > 0;) {
          bs[d] = acc;
          acc *= w.block[d];
        }
        std::size_t src_offset = 0;
        for (std::size_t d = 0; d < n; ++d) src_offset += w.lo[d] * bs[d];
        for (Layout layout : {kPacked, kPadded, kReversedOrder, kInnerStrided}) {
          SCOPED_TRACE(fmt::format("filters {} itemsize {} {} layout {}", filters_name(filters), s, w.name,
                                   static_cast<int>(layout)));
          std::vector<std::size_t> ds(n);
          if (layout == kReversedOrder) {
            for (std::size_t d = 0, acc = s; d < n; ++d) {
              ds[d] = acc;
              acc *= w.cnt[d];
            }
          } else {
            const std::size_t gap = layout == kPadded ? 3 * s : 0;
            const std::size_t inner = layout == kInnerStrided ? 2 * s : s;
            for (std::size_t d = n, acc = inner; d-- > 0;) {
              ds[d] = acc;
              acc = acc * w.cnt[d] + gap;
            }
          }
          std::size_t len = s;
          for (std::size_t d = 0; d < n; ++d) len += ds[d] * (w.cnt[d] - 1);
          Bytes dst(len + 5, std::byte{0xEE}), want(len + 5, std::byte{0xEE});
          std::vector<std::size_t> idx(n, 0);
          for (bool more = true; more;) {
            std::size_t so = src_offset, dof = 0;
            for (std::size_t d = 0; d < n; ++d) {
              so += idx[d] * bs[d];
              dof += idx[d] * ds[d];
            }
            std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(so), s,
                        want.begin() + static_cast<std::ptrdiff_t>(dof));
            more = false;
            for (std::size_t d = n; d-- > 0;) {
              if (++idx[d] < w.cnt[d]) {
                more = true;
                break;
              }
              idx[d] = 0;
            }
          }
          for (DstUse use : {DstUse::ReadSoon, DstUse::Final}) {
            SCOPED_TRACE(use == DstUse::Final ? "final output" : "read soon");
            std::fill(dst.begin(), dst.end(), std::byte{0xEE});
            const ReadContext::DstUseScope scope(ctx, use);
            const BlockWindow win{std::span(dst).first(len), w.cnt, bs, ds, src_offset};
            ASSERT_THAT(Decoder(ctx, config).decode_window(frame, block.size(), win), IsOk());
            EXPECT_TRUE(dst == want);
          }
        }
        // Every buffer taken is back in the pool.
        const std::vector<std::size_t> free_before = free_small(ctx);
        Bytes sink(block.size());
        const BlockWindow whole{sink, std::span(w.block), bs, bs, 0};
        ASSERT_THAT(Decoder(ctx, config).decode_window(frame, block.size(), whole), IsOk());
        EXPECT_EQ(free_small(ctx), free_before);
        EXPECT_TRUE(sink == block);
      }
    }
  }
}

// encode_window against an independent oracle (the block gathered element by element, zero-padded,
// then `encode`d): the frames are the same bytes, for every filter list, item sizes with and
// without a fast path, whole and clipped boxes (an edge block), from packed, padded, reversed-order
// and inner-strided sources (the last two take the gather).
TEST(CodecTest, EncodeWindowEqualsGatherThenEncode) {
  std::mt19937_64 rng(22);
  struct Box {
    const char* name;
    std::vector<std::size_t> block;  // C-order block shape
    std::vector<std::size_t> cnt;    // the box at the block's low corner
  };
  const Box boxes[] = {
      {"whole 2-d block", {16, 80}, {16, 80}},
      {"2-d edge block", {16, 80}, {10, 41}},
      {"one row", {16, 80}, {1, 80}},
      {"one element", {16, 80}, {1, 1}},
      {"3-d edge block", {3, 5, 70}, {2, 3, 60}},
      {"1-d edge block", {300}, {201}},
      {"empty box", {4, 9}, {0, 9}},
  };
  enum Layout { kPacked, kPadded, kReversedOrder, kInnerStrided };
  for (const std::vector<Filter>& filters :
       {std::vector<Filter>{}, {kByte}, {kBit}, {kByte, kByte}, {kBit, kByte}, {kByte, kBit}, {kByte, kBit, kByte}}) {
    for (std::uint16_t s : {1, 2, 4, 8, 12, 16}) {
      const Dtype dtype = dtype_of_size(s);
      auto enc = Encoder::make(params_with(filters), dtype);
      ASSERT_THAT(enc, IsOk());
      for (const Box& b : boxes) {
        const std::size_t n = b.block.size();
        std::size_t items = 1;
        for (std::size_t e : b.block) items *= e;
        std::vector<std::size_t> bs(n);
        for (std::size_t d = n, acc = s; d-- > 0;) {
          bs[d] = acc;
          acc *= b.block[d];
        }
        for (Layout layout : {kPacked, kPadded, kReversedOrder, kInnerStrided}) {
          SCOPED_TRACE(fmt::format("filters {} itemsize {} {} layout {}", filters_name(filters), s, b.name,
                                   static_cast<int>(layout)));
          std::vector<std::size_t> ss(n);
          if (layout == kReversedOrder) {
            for (std::size_t d = 0, acc = s; d < n; ++d) {
              ss[d] = acc;
              acc *= std::max<std::size_t>(b.cnt[d], 1);
            }
          } else {
            const std::size_t gap = layout == kPadded ? 3 * s : 0;
            const std::size_t inner = layout == kInnerStrided ? 2 * s : s;
            for (std::size_t d = n, acc = inner; d-- > 0;) {
              ss[d] = acc;
              acc = acc * std::max<std::size_t>(b.cnt[d], 1) + gap;
            }
          }
          std::size_t len = s;
          for (std::size_t d = 0; d < n; ++d) len += ss[d] * (std::max<std::size_t>(b.cnt[d], 1) - 1);
          const Bytes src = sample_block(rng, len);
          Bytes block(items * s, std::byte{0});
          std::vector<std::size_t> idx(n, 0);
          bool empty = false;
          for (std::size_t e : b.cnt) empty = empty || e == 0;
          for (bool more = !empty; more;) {
            std::size_t so = 0, bo = 0;
            for (std::size_t d = 0; d < n; ++d) {
              so += idx[d] * ss[d];
              bo += idx[d] * bs[d];
            }
            std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(so), s, block.begin() + static_cast<std::ptrdiff_t>(bo));
            more = false;
            for (std::size_t d = n; d-- > 0;) {
              if (++idx[d] < b.cnt[d]) {
                more = true;
                break;
              }
              idx[d] = 0;
            }
          }
          const Bytes want = encode_frame(*enc, block);
          Bytes frame(Encoder::encode_bound(block.size()));
          const BlockGather g{src, b.cnt, ss, bs, block.size()};
          const auto size = enc->encode_window(g, frame);
          ASSERT_THAT(size, IsOk());
          frame.resize(*size);
          EXPECT_TRUE(frame == want);
        }
      }
    }
  }
  // A block that is not a whole number of elements is refused as encode refuses it.
  const Dtype dtype = dtype_of_size(4);
  auto enc = Encoder::make(params_with({kByte}), dtype);
  ASSERT_THAT(enc, IsOk());
  const Bytes src(40);
  const std::size_t shape[] = {2}, strides[] = {4};
  Bytes frame(Encoder::encode_bound(10));
  EXPECT_THAT(enc->encode_window(BlockGather{src, shape, strides, strides, 10}, frame),
              IsError(ErrorKind::InvalidArgument, "Data length is not a multiple of item size"));
}

// decode_window refuses what decode refuses, with decode's errors, and hands its buffers back.
TEST(CodecTest, DecodeWindowRefusals) {
  const std::string prefix = "Failed to decompress data with Zstd: ";
  std::mt19937_64 rng(22);
  const std::size_t len = 4000;
  const Bytes block = sample_block(rng, len);
  for (const std::vector<Filter>& filters : {std::vector<Filter>{}, {kByte}, {kBit, kByte}}) {
    SCOPED_TRACE("filters " + filters_name(filters));
    auto enc = Encoder::make(params_with(filters), dtype_of_size(4));
    ASSERT_THAT(enc, IsOk());
    const DecoderCodecConfig config(enc->dtype(), filters);
    const Bytes frame = encode_frame(*enc, block);
    Bytes corrupt = frame;
    for (std::size_t i = 6; i < corrupt.size(); i += 3) corrupt[i] ^= std::byte{0x5A};
    ReadContext ctx;
    Bytes out(40);
    const std::size_t shape[] = {10}, strides[] = {4};
    const BlockWindow w{out, shape, strides, strides, 400};
    EXPECT_THAT(Decoder(ctx, config).decode_window(frame, len + 4, w),
                IsError(ErrorKind::CodecError, prefix + "decompressed size 4000 differs from the expected size 4004"));
    const auto r = Decoder(ctx, config).decode_window(corrupt, len, w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
    EXPECT_THAT(std::string(r.error().message()), ::testing::StartsWith(prefix));
    EXPECT_FALSE(free_small(ctx).empty());
    ASSERT_THAT(Decoder(ctx, config).decode_window(frame, len, w), IsOk());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), block.begin() + 400));
    // Warm: a failing and a good decode take nothing from the pool that they do not give back.
    const std::vector<std::size_t> warm = free_small(ctx);
    EXPECT_FALSE(Decoder(ctx, config).decode_window(corrupt, len, w).has_value());
    ASSERT_THAT(Decoder(ctx, config).decode_window(frame, len, w), IsOk());
    EXPECT_EQ(free_small(ctx), warm);
  }
}

// A dropped context's zstd context serves the next context, reset: a failed frame before does not
// reach the next reads.
TEST(CodecTest, DroppedContextsLendTheirZstdContextReset) {
  std::mt19937_64 rng(23);
  const Bytes block = sample_block(rng, 1 << 16);
  auto enc = Encoder::make(params_with({kByte}), dtype_of_size(4));
  ASSERT_THAT(enc, IsOk());
  const DecoderCodecConfig config(enc->dtype(), enc->filters());
  const Bytes frame = encode_frame(*enc, block);
  Bytes corrupt = frame;
  for (std::size_t i = 6; i < corrupt.size(); i += 3) corrupt[i] ^= std::byte{0x5A};

  const ZSTD_DCtx* lent = nullptr;
  {
    ReadContext first;
    lent = first.dctx();
    Bytes out(block.size());
    EXPECT_FALSE(Decoder(first, config).decode(corrupt, out).has_value());
  }
  ReadContext next;
  EXPECT_EQ(next.dctx(), lent);
  Bytes out(block.size());
  EXPECT_THAT(Decoder(next, config).decode(frame, out), IsOkAndHolds(block.size()));
  EXPECT_EQ(out, block);
  // Contexts alive at once never share one.
  ReadContext other;
  EXPECT_NE(other.dctx(), next.dctx());
}

// An element type of item size 0 passes only empty blocks, which skip the filters.
TEST(CodecTest, ZeroItemSizeOnlyPassesEmptyBlocks) {
  auto dtype = Dtype::new_struct({}, {}, 0, Alignment::checked(1));
  ASSERT_THAT(dtype, IsOk());
  ASSERT_EQ(dtype->itemsize(), 0);
  auto enc = Encoder::make(params_with({kBit}), *dtype);
  ASSERT_THAT(enc, IsOk());
  Bytes frame(Encoder::encode_bound(1));
  EXPECT_THAT(enc->encode(Bytes(1), frame), IsError(ErrorKind::InvalidArgument, "Data length is not a multiple of item size"));
  const Bytes empty_frame = encode_frame(*enc, {});
  ReadContext ctx;
  Bytes none;
  EXPECT_THAT(Decoder(ctx, DecoderCodecConfig(*dtype, enc->filters())).decode(empty_frame, none), IsOkAndHolds(0u));
  EXPECT_TRUE(free_small(ctx).empty());
}

}  // namespace
}  // namespace kol::codec
