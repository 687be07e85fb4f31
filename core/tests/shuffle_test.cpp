#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kol/codec/filter/bit_shuffle.h"
#include "kol/codec/filter/byte_shuffle.h"
#include "kol/util/assert.h"
#include "kol/util/buf_pool.h"

namespace kol::codec::filter {
namespace {

using Bytes = std::vector<std::byte>;

Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t len) {
  Bytes out(len);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

// Layouts written straight from their definitions, one byte or one bit at a time.
Bytes byte_shuffle_oracle(const Bytes& src, std::size_t s) {
  const std::size_t n = src.size() / s;
  Bytes dst(src.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t h = 0; h < s; ++h) dst[h * n + i] = src[i * s + h];
  }
  return dst;
}

Bytes bit_shuffle_oracle(const Bytes& src, std::size_t s) {
  const std::size_t n = src.size() / s;
  const std::size_t big_n = n / 8 * 8;
  Bytes dst = src;  // bytes from big_n * s on stay as they are
  for (std::size_t i = 0; i < big_n * s; ++i) dst[i] = std::byte{0};
  for (std::size_t e = 0; e < big_n; ++e) {
    for (std::size_t q = 0; q < 8 * s; ++q) {
      const int bit = (static_cast<int>(src[e * s + q / 8]) >> (q % 8)) & 1;
      const std::size_t g = q * big_n + e;
      dst[g / 8] |= static_cast<std::byte>(bit << (g % 8));
    }
  }
  return dst;
}

Bytes byte_encode(const Bytes& src, std::size_t s) {
  Bytes dst(src.size());
  byte_shuffle::encode(src.data(), dst.data(), src.size(), s);
  return dst;
}
Bytes byte_decode(const Bytes& src, std::size_t s) {
  Bytes dst(src.size());
  byte_shuffle::decode(src.data(), dst.data(), src.size(), s);
  return dst;
}
Bytes bit_encode(const Bytes& src, std::size_t s, BufferPool& pool) {
  Bytes dst(src.size());
  bit_shuffle::encode(src.data(), dst.data(), src.size(), s, pool);
  return dst;
}
Bytes bit_decode(const Bytes& src, std::size_t s, BufferPool& pool) {
  Bytes dst(src.size());
  bit_shuffle::decode(src.data(), dst.data(), src.size(), s, pool);
  return dst;
}

// Eight 16-bit values 1 .. 8, little-endian.
Bytes one_to_eight_u16(int count = 8) {
  Bytes out;
  for (int v = 1; v <= count; ++v) {
    out.push_back(static_cast<std::byte>(v));
    out.push_back(std::byte{0});
  }
  return out;
}

TEST(ShuffleTest, ByteShuffleWorkedExample) {
  const Bytes src = one_to_eight_u16();
  const Bytes want = bytes({1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(byte_encode(src, 2), want);
  EXPECT_EQ(byte_decode(want, 2), src);
}

TEST(ShuffleTest, BitShuffleWorkedExamples) {
  BufferPool pool;
  const Bytes rows = bytes({0x55, 0x66, 0x78, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(bit_encode(one_to_eight_u16(), 2, pool), rows);
  EXPECT_EQ(bit_decode(rows, 2, pool), one_to_eight_u16());

  // A ninth value stays unchanged after the 16 shuffled bytes.
  Bytes nine = rows;
  nine.push_back(std::byte{9});
  nine.push_back(std::byte{0});
  EXPECT_EQ(bit_encode(one_to_eight_u16(9), 2, pool), nine);
  EXPECT_EQ(bit_decode(nine, 2, pool), one_to_eight_u16(9));

  // Fewer than 8 elements: a plain copy.
  EXPECT_EQ(bit_encode(one_to_eight_u16(7), 2, pool), one_to_eight_u16(7));
}

TEST(ShuffleTest, BitShuffleOfSixteenBytesGivesEightRowsOfTwo) {
  BufferPool pool;
  Bytes src;
  for (int i = 0; i < 16; ++i) src.push_back(static_cast<std::byte>(i == 3 || i == 12 ? 0x81 : 0));
  // Bit 0 and bit 7 of elements 3 and 12: rows 0 and 7 hold 0x08 (element 3) then 0x10 (element 12).
  const Bytes want = bytes({0x08, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x10});
  EXPECT_EQ(bit_encode(src, 1, pool), want);
  EXPECT_EQ(bit_decode(want, 1, pool), src);
}

// Every item size 1 .. 40 (3 and 32 take the generic byte shuffle) and every count 0 .. 100:
// both layouts equal their oracles and decode restores the source.
TEST(ShuffleTest, LayoutsAndRoundTripsForAllSmallBlocks) {
  std::mt19937_64 rng(20240601);
  BufferPool pool;
  for (std::size_t s = 1; s <= 40; ++s) {
    for (std::size_t n = 0; n <= 100; ++n) {
      SCOPED_TRACE("itemsize " + std::to_string(s) + ", elements " + std::to_string(n));
      const Bytes src = random_bytes(rng, n * s);
      const Bytes shuffled = byte_encode(src, s);
      ASSERT_EQ(shuffled, byte_shuffle_oracle(src, s));
      ASSERT_EQ(byte_decode(shuffled, s), src);

      // The bit shuffle also accepts a partial element at the end, copied like the tail.
      const Bytes src_bits = random_bytes(rng, n * s + (n % s));
      const Bytes rows = bit_encode(src_bits, s, pool);
      ASSERT_EQ(rows, bit_shuffle_oracle(src_bits, s));
      ASSERT_EQ(bit_decode(rows, s, pool), src_bits);
    }
  }
}

// Larger blocks reach the chunked byte-shuffle paths and the 16-column bit transposes with their
// tails; buffers start at odd offsets. Fast paths, cached and streaming, equal the generic path;
// the streaming decode writes nothing outside its destination whatever its alignment (its head
// and tail around the 16-byte boundaries, or plain stores when no element boundary is aligned).
// The bit shuffle equals its oracle.
// The byte-shuffle tests below run on every instruction set the machine has.
class ByteShuffleIsaTest : public ::testing::TestWithParam<byte_shuffle::Isa> {
 protected:
  byte_shuffle::ScopedIsa isa_{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Isas, ByteShuffleIsaTest, ::testing::ValuesIn(byte_shuffle::isas()),
                         [](const auto& info) { return std::string(byte_shuffle::isa_name(info.param)); });

TEST_P(ByteShuffleIsaTest, FastPathsEqualGenericPathsOnRandomBlocks) {
  std::mt19937_64 rng(7);
  BufferPool pool;
  constexpr std::byte kGuard{0xA5};
  for (std::size_t s : {1, 2, 3, 4, 5, 8, 12, 16, 24, 32}) {
    std::vector<std::size_t> counts = {0, 1, 5, 127, 128, 129, 255, 256, 257, 1023, 1024, 1031, 4096 + 8 * 17 + 5};
    for (int r = 0; r < 12; ++r) counts.push_back(rng() % 5000);
    for (std::size_t n : counts) {
      const std::size_t off_src = rng() % 16;
      const std::size_t off_dst = rng() % 16;
      SCOPED_TRACE("itemsize " + std::to_string(s) + ", elements " + std::to_string(n) + ", offsets " +
                   std::to_string(off_src) + "/" + std::to_string(off_dst));
      const std::size_t len = n * s;
      const Bytes src = random_bytes(rng, len + off_src);
      const std::byte* in = src.data() + off_src;
      Bytes fast(len + off_dst), generic(len);

      byte_shuffle::encode(in, fast.data() + off_dst, len, s);
      byte_shuffle::encode_impl_generic(in, generic.data(), len, s);
      ASSERT_TRUE(std::equal(generic.begin(), generic.end(), fast.begin() + off_dst));

      byte_shuffle::decode(in, fast.data() + off_dst, len, s);
      byte_shuffle::decode_impl_generic(in, generic.data(), len, s);
      ASSERT_TRUE(std::equal(generic.begin(), generic.end(), fast.begin() + off_dst));

      Bytes streamed(len + off_dst + 16, kGuard);
      byte_shuffle::decode_streaming(in, streamed.data() + off_dst, len, s);
      ASSERT_TRUE(std::equal(generic.begin(), generic.end(), streamed.begin() + off_dst));
      ASSERT_TRUE(std::all_of(streamed.begin(), streamed.begin() + off_dst, [&](std::byte b) { return b == kGuard; }));
      ASSERT_TRUE(std::all_of(streamed.end() - 16, streamed.end(), [&](std::byte b) { return b == kGuard; }));

      const Bytes body(in, in + len);
      bit_shuffle::encode(in, fast.data() + off_dst, len, s, pool);
      const Bytes rows = bit_shuffle_oracle(body, s);
      ASSERT_TRUE(std::equal(rows.begin(), rows.end(), fast.begin() + off_dst));
      Bytes back(len + off_src);
      bit_shuffle::decode(fast.data() + off_dst, back.data() + off_src, len, s, pool);
      ASSERT_TRUE(std::equal(body.begin(), body.end(), back.begin() + off_src));
    }
  }
}

// decode_rows against a whole decode, with plain and streaming stores: each run holds the run's
// elements of the unshuffled block, and the destination bytes between and around runs stay
// untouched.
// Runs of a block against the array side, for decode_rows and encode_rows.
struct RowCase {
  const char* name;
  std::size_t n;  // elements of the block
  byte_shuffle::RowRuns rows;
  std::size_t dst_pad;  // bytes between runs on the array side beyond the run itself
  std::size_t dst_off;  // misalignment of the array side
};
const RowCase kRowCases[] = {
    {"the whole block as one run", 1000, {0, 1000, 1, 0, 0}, 0, 0},
    {"whole rows of a 2-d block", 64 * 40, {0, 40, 64, 40, 0}, 0, 3},
    {"a window of a 2-d block", 64 * 300, {5 * 300 + 17, 131, 9, 300, 0}, 24, 1},
    {"runs shorter than a chunk", 32 * 70, {3, 10, 30, 70, 0}, 5, 0},
    {"one element", 777, {776, 1, 1, 0, 0}, 0, 7},
    {"runs a chunk long from an odd element", 16 * 512, {1, 256, 16, 512, 0}, 16, 0},
    {"no rows", 100, {0, 10, 0, 10, 0}, 0, 0},
};

TEST_P(ByteShuffleIsaTest, DecodeRowsEqualTheWholeDecode) {
  std::mt19937_64 rng(11);
  constexpr std::byte kGuard{0x5C};
  for (std::size_t s : {1, 2, 3, 4, 8, 12, 16}) {
    for (const RowCase& c : kRowCases) {
      SCOPED_TRACE(std::string(c.name) + ", itemsize " + std::to_string(s));
      const Bytes planes = random_bytes(rng, c.n * s);
      Bytes whole(c.n * s);
      byte_shuffle::decode_impl_generic(planes.data(), whole.data(), whole.size(), s);
      byte_shuffle::RowRuns rows = c.rows;
      rows.dst_step = rows.count * s + c.dst_pad;
      const std::size_t span = rows.rows == 0 ? 0 : (rows.rows - 1) * rows.dst_step + rows.count * s;
      Bytes want(c.dst_off + span + 8, kGuard);
      for (std::size_t r = 0; r < rows.rows; ++r) {
        std::memcpy(want.data() + c.dst_off + r * rows.dst_step, whole.data() + (rows.first + r * rows.src_step) * s,
                    rows.count * s);
      }
      for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "plain");
        Bytes dst(want.size(), kGuard);
        byte_shuffle::decode_rows(planes.data(), c.n, rows, dst.data() + c.dst_off, s, streaming);
        EXPECT_TRUE(dst == want);
      }
    }
  }
  // A run past the block's end is a broken precondition.
  const Bytes planes(64 * 4);
  Bytes dst(64 * 4);
  EXPECT_THROW(byte_shuffle::decode_rows(planes.data(), 64, {60, 5, 1, 0, 20}, dst.data(), 4, false), InternalError);
  EXPECT_THROW(byte_shuffle::decode_rows(planes.data(), 64, {0, 10, 8, 8, 40}, dst.data(), 4, true), InternalError);
}

// encode_rows against a whole encode: the runs' elements land where the whole block's shuffle puts
// them, read from a padded, misaligned source, and every other byte of the block stays untouched.
TEST_P(ByteShuffleIsaTest, EncodeRowsEqualTheWholeEncode) {
  std::mt19937_64 rng(12);
  constexpr std::byte kGuard{0xA7};
  for (std::size_t s : {1, 2, 3, 4, 8, 12, 16}) {
    for (const RowCase& c : kRowCases) {
      SCOPED_TRACE(std::string(c.name) + ", itemsize " + std::to_string(s));
      byte_shuffle::RowRuns rows = c.rows;
      rows.dst_step = rows.count * s + c.dst_pad;
      const std::size_t span = rows.rows == 0 ? 0 : (rows.rows - 1) * rows.dst_step + rows.count * s;
      const Bytes src = random_bytes(rng, c.dst_off + span + 8);
      // The block the runs come from, guard bytes elsewhere, shuffled whole by the reference.
      Bytes block(c.n * s, kGuard), touched(c.n * s, std::byte{0});
      for (std::size_t r = 0; r < rows.rows; ++r) {
        std::memcpy(block.data() + (rows.first + r * rows.src_step) * s, src.data() + c.dst_off + r * rows.dst_step,
                    rows.count * s);
        std::fill_n(touched.begin() + static_cast<std::ptrdiff_t>((rows.first + r * rows.src_step) * s),
                    rows.count * s, std::byte{1});
      }
      Bytes want(c.n * s), mask(c.n * s);
      byte_shuffle::encode_impl_generic(block.data(), want.data(), want.size(), s);
      byte_shuffle::encode_impl_generic(touched.data(), mask.data(), mask.size(), s);
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (mask[i] == std::byte{0}) want[i] = kGuard;
      }
      Bytes dst(c.n * s, kGuard);
      byte_shuffle::encode_rows(src.data() + c.dst_off, rows, dst.data(), c.n, s);
      EXPECT_TRUE(dst == want);
    }
  }
  const Bytes src(64 * 4);
  Bytes dst(64 * 4);
  EXPECT_THROW(byte_shuffle::encode_rows(src.data(), {60, 5, 1, 0, 20}, dst.data(), 64, 4), InternalError);
}

// Every item size 1 .. 16, every source and destination offset within a cache line, and counts
// around the steps of every vector width (16, 32 and 64 elements of 16 bytes, 128 .. 512 of 2):
// encode and decode equal the oracle, and the streaming decode writes nothing outside its bytes.
TEST_P(ByteShuffleIsaTest, EveryItemSizeAndAlignmentEqualsTheOracle) {
  std::mt19937_64 rng(5);
  constexpr std::byte kGuard{0x3C};
  for (std::size_t s = 1; s <= 16; ++s) {
    for (std::size_t n : {15, 16, 17, 63, 64, 65, 255, 256, 257, 511, 512, 513, 1024 + 255, 2048 + 257}) {
      const Bytes body = random_bytes(rng, n * s);
      const Bytes planes = byte_shuffle_oracle(body, s);
      for (std::size_t off = 0; off < 64; ++off) {
        // Source and destination at offsets off and (off * 7) % 64 of a 64-byte boundary.
        const std::size_t dst_off = off * 7 % 64;
        SCOPED_TRACE("itemsize " + std::to_string(s) + ", elements " + std::to_string(n) + ", offsets " +
                     std::to_string(off) + "/" + std::to_string(dst_off));
        alignas(64) static std::byte in_buf[16 * (2048 + 257) + 128];
        alignas(64) static std::byte out_buf[16 * (2048 + 257) + 128];
        std::byte* in = in_buf + off;
        std::byte* out = out_buf + dst_off;
        std::memcpy(in, body.data(), n * s);
        std::fill_n(out_buf, sizeof out_buf, kGuard);
        byte_shuffle::encode(in, out, n * s, s);
        ASSERT_TRUE(std::equal(planes.begin(), planes.end(), out));

        std::memcpy(in, planes.data(), n * s);
        for (bool streaming : {false, true}) {
          SCOPED_TRACE(streaming ? "streaming" : "plain");
          std::fill_n(out_buf, sizeof out_buf, kGuard);
          if (streaming) {
            byte_shuffle::decode_streaming(in, out, n * s, s);
          } else {
            byte_shuffle::decode(in, out, n * s, s);
          }
          ASSERT_TRUE(std::equal(body.begin(), body.end(), out));
          ASSERT_TRUE(std::all_of(out_buf, out, [&](std::byte b) { return b == kGuard; }));
          ASSERT_TRUE(std::all_of(out + n * s, out_buf + sizeof out_buf, [&](std::byte b) { return b == kGuard; }));
        }
      }
    }
  }
}

TEST(ShuffleTest, TransposeMatchesItsDefinition) {
  std::mt19937_64 rng(3);
  for (int r = 0; r < 1000; ++r) {
    const std::uint64_t x = rng();
    std::uint64_t want = 0;
    for (int j = 0; j < 8; ++j) {
      for (int k = 0; k < 8; ++k) want |= ((x >> (8 * j + k)) & 1) << (8 * k + j);
    }
    ASSERT_EQ(bit_shuffle::transpose8x8(x), want) << std::hex << x;
  }
}

// One pooled scratch buffer of N * s bytes per call, back in the pool afterwards and reused; none
// when fewer than 8 elements leave nothing to transpose.
TEST(ShuffleTest, BitShuffleBorrowsOneScratchBuffer) {
  BufferPool pool;
  const Alignment a16 = Alignment::checked(16);
  Bytes src(4 * 21), dst(4 * 21);
  bit_shuffle::encode(src.data(), dst.data(), 4 * 7, 4, pool);
  EXPECT_TRUE(pool.free_capacities(a16).empty());
  bit_shuffle::encode(src.data(), dst.data(), src.size(), 4, pool);
  EXPECT_EQ(pool.free_capacities(a16), std::vector<std::size_t>{4 * 16});
  bit_shuffle::decode(src.data(), dst.data(), src.size(), 4, pool);
  EXPECT_EQ(pool.free_capacities(a16), std::vector<std::size_t>{4 * 16});
}

}  // namespace
}  // namespace kol::codec::filter
