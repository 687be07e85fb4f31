/*
 * Checks that compressed block storage returns the same elements as a plain reference array,
 * whether the blocks live in memory or in a mapped file. A fixture of random bytes is cut into
 * blocks, encoded into a table and wrapped as a storage, which tests read back and compare with
 * the fixture. Decoders that log or count each decode go through the same region routine, showing
 * which blocks were touched, how often and where they landed. Other tests cover damaged data,
 * constructor errors, how the decoder is told its output will be used, and lifetimes.
 */
#include "kol/storage/compact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

#include "element_test_kit.h"
#include "kol/array/compaction.h"
#include "kol/array/materialize.h"
#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/shape/slice.h"
#include "kol/storage/any.h"
#include "kol/storage/scalar.h"
#include "kol/util/cache_size.h"
#include "storage_conformance.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::storage {
namespace {

using codec::DecoderCodecConfig;
using codec::Encoder;
using codec::EncoderParams;
using kol::testing::IsError;
using kol::testing::IsOk;

// The value is 205, while fixture bytes stop at 199, so a padding item that leaks into a read
// result can't pass for real data.
constexpr std::byte kPad{0xCD};

// A C-ordered reference array and the compressed storage built from it block by block, each block
// padded to the full block shape and encoded on its own, written in reverse block order.
struct Fixture {
  Dtype dtype;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint32_t> block;
  std::vector<std::byte> values;  // C order over shape

  std::size_t isz() const { return dtype.itemsize(); }
  // Folds the index row-major: with shape {7, 10}, index {2, 3} gives 2 * 10 + 3 = 23. An empty
  // shape gives 0, the single element of a 0-d array.
  std::uint64_t flat(std::span<const std::uint64_t> index) const {
    std::uint64_t f = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) f = f * shape[d] + index[d];
    return f;
  }
  // Rounds up, so a clipped last block counts as a block: extent 13 in blocks of 4 gives (13 + 3)
  // / 4 = 4. A zero extent gives 0, and the whole grid then has no blocks.
  std::vector<std::uint64_t> grid() const {
    std::vector<std::uint64_t> g;
    for (std::size_t d = 0; d < shape.size(); ++d) g.push_back((shape[d] + block[d] - 1) / block[d]);
    return g;
  }
  // The returned function captures this fixture by pointer, so the fixture must outlive it and
  // must not be moved while it is in use.
  kol::testing::ElementOracle oracle() const {
    return [this](std::span<const std::uint64_t> i, std::span<std::byte> out) {
      std::memcpy(out.data(), values.data() + flat(i) * isz(), isz());
    };
  }
};

Fixture make_fixture(Dtype dtype, std::vector<std::uint64_t> shape, std::vector<std::uint32_t> block,
                     std::uint64_t seed = 1) {
  // The element count starts at 1, so an empty shape still gets one element, and a zero extent
  // leaves no bytes at all. A given seed reproduces the same bytes on every run.
  Fixture f{std::move(dtype), std::move(shape), std::move(block), {}};
  std::uint64_t n = 1;
  for (auto e : f.shape) n *= e;
  f.values.resize(n * f.isz());
  std::mt19937_64 rng(seed);
  for (auto& b : f.values) b = std::byte(rng() % 200);  // never the padding byte
  return f;
}

// Encodes every block; `tamper` may replace a block's frame.
OwnedBlockTable encode_table(const Fixture& f, const std::vector<std::uint64_t>& corrupt = {},
                             EncoderParams params = {}) {
  const std::size_t n = f.shape.size();
  std::size_t block_items = 1;
  for (auto b : f.block) block_items *= b;
  const std::vector<std::uint64_t> grid = f.grid();
  std::uint64_t nblocks = 1;
  for (auto g : grid) nblocks *= g;
  auto enc = Encoder::make(params, f.dtype);
  EXPECT_THAT(enc, IsOk());
  // Blocks are declared at their full item count, clipped ones included, since each is padded
  // before encoding.
  auto builder = OwnedBlockTableBuilder::start(nblocks, block_items, DecoderCodecConfig(f.dtype, params));
  EXPECT_THAT(builder, IsOk());
  std::vector<std::byte> raw(block_items * f.isz()), frame(Encoder::encode_bound(raw.size()));
  // Counting down makes the order of frames in the data section the opposite of block order, so a
  // reader that assumed ascending frames instead of using the locations would fail. With zero
  // blocks the body never runs, which also keeps a zero grid extent from being used as a divisor
  // below.
  for (std::uint64_t b = nblocks; b-- > 0;) {
    std::vector<std::uint64_t> c(n);
    std::uint64_t rest = b;
    // Turns the block number into grid coordinates, last dimension first: in a 3 x 3 grid, block 5
    // gives 5 % 3 = 2 for the column and 5 / 3 = 1 for the row.
    for (std::size_t d = n; d-- > 0;) {
      c[d] = rest % grid[d];
      rest /= grid[d];
    }
    // The buffer is reused for all blocks, so without this refill a clipped block would carry
    // items of the block encoded before it in its padding.
    std::fill(raw.begin(), raw.end(), kPad);
    kol::testing::conformance_detail::for_each_index(
        std::vector<std::size_t>(f.block.begin(), f.block.end()), [&](std::span<const std::uint64_t> i) {
          std::vector<std::uint64_t> abs(n);
          std::size_t in_block = 0;
          for (std::size_t d = 0; d < n; ++d) {
            // Two positions are kept for each item: its index in the whole array, used to find the
            // value, and its row-major place within the full block, used to store it.
            abs[d] = c[d] * f.block[d] + i[d];
            in_block = in_block * f.block[d] + i[d];
          }
          // Items past the array's edge keep the padding. For extent 13 in blocks of 4, block 3
          // starts at 12, so only its first item is copied and the other three stay padded.
          for (std::size_t d = 0; d < n; ++d) {
            if (abs[d] >= f.shape[d]) return;
          }
          std::memcpy(raw.data() + in_block * f.isz(), f.values.data() + f.flat(abs) * f.isz(), f.isz());
        });
    auto len = enc->encode(raw, frame);
    EXPECT_THAT(len, IsOk());
    // The frame buffer is sized for the worst case; only the first `len` bytes belong to this
    // block.
    std::span<const std::byte> fr(frame.data(), *len);
    // Blocks listed in `corrupt` get seven bytes of 0x01 in place of their frame. The builder
    // accepts them, so the damage only shows when such a block is read.
    const std::vector<std::byte> junk(7, std::byte{1});
    if (std::find(corrupt.begin(), corrupt.end(), b) != corrupt.end()) fr = junk;
    EXPECT_THAT(builder->write_compressed_block(b, fr), IsOk());
  }
  auto table = std::move(*builder).into_table();
  EXPECT_THAT(table, IsOk());
  return std::move(*table);
}

// Sets the block shape alone and leaves the other parameters at their defaults; it has to match
// the shape the table was encoded with.
ArrayParams block_params(const Fixture& f) {
  ArrayParams p;
  EXPECT_THAT(p.set_block_shape(f.block), IsOk());
  return p;
}

Compact make_compact(const Fixture& f, const std::vector<std::uint64_t>& corrupt = {}, EncoderParams params = {}) {
  auto c = Compact::make(encode_table(f, corrupt, params), DimDyn(std::span<const std::uint64_t>(f.shape)),
                         block_params(f));
  EXPECT_THAT(c, IsOk());
  return std::move(*c);
}

// Three 2-byte integers form one item, so the item size is not a power of two and no single scalar
// type fits it.
Dtype odd_dtype() {  // item size 6, alignment 2: the untyped copy
  Dtype d = Dtype::new_scalar(ScalarKind::I16);
  const std::uint16_t sub[] = {3};
  EXPECT_THAT(d.set_shape(sub), IsOk());
  return d;
}

struct ShapeCase {
  const char* name;
  Dtype dtype;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint32_t> block;
};

// The list aims at the borders of the block arithmetic. Extent 13 in blocks of 4 leaves one
// element in the last block, the 0-d case has one block with one element, and {4, 0, 3} has grid
// {2, 0, 1} and hence no blocks.
std::vector<ShapeCase> shape_cases() {
  return {
      {"1-d i32, clipped edge", Dtype::new_scalar(ScalarKind::I32), {13}, {4}},
      {"2-d u8", Dtype::new_scalar(ScalarKind::U8), {7, 10}, {3, 4}},
      {"2-d f64 whole rows", Dtype::new_scalar(ScalarKind::F64), {6, 5}, {2, 5}},
      {"3-d complex f32 (8, 4)", Dtype::new_scalar(ScalarKind::ComplexF32), {4, 5, 6}, {2, 1, 6}},
      {"3-d complex f64 (16, 8)", Dtype::new_scalar(ScalarKind::ComplexF64), {3, 4, 5}, {2, 3, 2}},
      {"4-d i16", Dtype::new_scalar(ScalarKind::I16), {3, 4, 2, 5}, {2, 2, 1, 3}},
      {"5-d item size 6", odd_dtype(), {2, 3, 4, 3, 5}, {1, 2, 3, 2, 2}},
      {"6-d u16 unit blocks", Dtype::new_scalar(ScalarKind::U16), {2, 2, 3, 1, 2, 3}, {1, 1, 1, 1, 1, 1}},
      {"0-d f32", Dtype::new_scalar(ScalarKind::F32), {}, {}},
      {"zero extent", Dtype::new_scalar(ScalarKind::I32), {4, 0, 3}, {2, 1, 3}},
      {"one block covers all", Dtype::new_scalar(ScalarKind::I64), {3, 3}, {3, 3}},
  };
}

TEST(CompactTest, Conformance) {
  for (const ShapeCase& c : shape_cases()) {
    SCOPED_TRACE(c.name);
    const Fixture f = make_fixture(c.dtype, c.shape, c.block);
    const Compact s = make_compact(f);
    kol::testing::check_storage_conformance(s, f.oracle());
  }
}

// Per block: how often it was decoded (whole or as a window) and whether once straight into the
// destination.
struct DecodeLog {
  // Keyed by block number; a block that was never decoded has no entry, so comparing whole maps
  // also catches unwanted decodes.
  std::map<std::uint64_t, int> count;
  // Holds the outcome of the latest whole-block decode. Window decodes leave no entry here.
  std::map<std::uint64_t, bool> in_place;
  int windows = 0;
};

// Reads through the shared region routine with a decoder that logs every decode; with `window`,
// the decoder also decodes blocks as windows (as the storage's own read does).
Result<StridedBuf> logged_read(const Compact& s, std::span<const IndexRange> region, ReadContext& ctx,
                               StridedBuf* out, DecodeLog& log, bool window = false) {
  // Without a caller's buffer this span is empty with a null pointer, and every decode is then
  // logged as not in place, since the memory the read allocates isn't known yet.
  const std::span<const std::byte> out_mem = out ? out->data() : std::span<const std::byte>();
  const auto decode = [&](std::uint64_t b, std::span<std::byte> dst) {
    ++log.count[b];
    const auto* p = dst.data();
    // A decode is in place when its target starts within the caller's buffer; scratch blocks lie
    // elsewhere.
    log.in_place[b] = out_mem.data() != nullptr && p >= out_mem.data() && p < out_mem.data() + out_mem.size();
    return s.table().read_block(b, dst, ctx);
  };
  const auto decode_window = [&](std::uint64_t b, const codec::BlockWindow& w) {
    ++log.count[b];
    ++log.windows;
    return s.table().read_block_window(b, w, ctx);
  };
  // The second callable is what lets the region routine ask for windows. With only the first, a
  // block that can't go straight into the output is decoded whole into scratch and copied from
  // there.
  if (window) {
    return read_compact_region(s.shape(), s.dtype(), s.base().block_shape(), BlockDecoder(decode, decode_window),
                               region, ctx, out);
  }
  return read_compact_region(s.shape(), s.dtype(), s.base().block_shape(), BlockDecoder(decode), region, ctx, out);
}

// Randomised comparison with a brute-force reference: random shapes (up to 5 dims), blocks,
// filter lists and regions, into C-ordered, Fortran-ordered and padded outputs, through scratch
// blocks and through window decodes; every overlapping block, and no other, is decoded exactly
// once, and a block that is not decoded in place is decoded as a window when the decoder can.
TEST(CompactTest, RandomReadsMatchReference) {
  // The fixed seed makes all 60 arrays and their 12 regions each repeatable, so a failure can be
  // reproduced from its trace line.
  std::mt19937_64 rng(42);
  ReadContext ctx;
  for (int iter = 0; iter < 60; ++iter) {
    const std::size_t n = 1 + rng() % 5;
    std::vector<std::uint64_t> shape(n);
    std::vector<std::uint32_t> block(n);
    for (std::size_t d = 0; d < n; ++d) {
      // Extents stay small, up to 12 for one or two dimensions and up to 5 beyond that, because
      // every element is compared. A block extent lies between 1 and the array's extent, so both
      // unit blocks and one block covering a whole dimension occur.
      shape[d] = 1 + rng() % (n <= 2 ? 12 : 5);
      block[d] = static_cast<std::uint32_t>(1 + rng() % shape[d]);
    }
    const Dtype dtypes[] = {Dtype::new_scalar(ScalarKind::U8), Dtype::new_scalar(ScalarKind::I32),
                            Dtype::new_scalar(ScalarKind::F64), odd_dtype()};
    const Fixture f = make_fixture(dtypes[rng() % 4], shape, block, iter);
    const std::vector<codec::Filter> filter_lists[] = {
        {codec::Filter::ByteShuffle},
        {},
        {codec::Filter::BitShuffle},
        {codec::Filter::ByteShuffle, codec::Filter::BitShuffle}};
    const std::vector<codec::Filter>& filters = filter_lists[iter % 4];
    EncoderParams params;
    ASSERT_THAT(params.set_filters(filters), IsOk());
    const Compact s = make_compact(f, {}, params);
    for (int r = 0; r < 12; ++r) {
      std::vector<IndexRange> region(n);
      std::vector<std::size_t> e(n);
      for (std::size_t d = 0; d < n; ++d) {
        const std::uint64_t a = rng() % shape[d];
        // The region is never empty and never leaves the array: with extent 5 and a = 3, the
        // remainder is 0 or 1 and the end is 4 or 5.
        region[d] = {a, a + 1 + rng() % (shape[d] - a)};
        e[d] = region[d].len();
      }
      const int layout = static_cast<int>(rng() % 3);  // C, Fortran, padded
      const std::size_t isz = f.isz();
      Strides st;
      st.resize(n, isz);
      // Byte strides for a 3 x 4 region of 4-byte items: C order gives {16, 4} and Fortran order
      // {4, 12}. The padded layout gives {36, 8}, with a gap after every item and a further 4
      // bytes between rows.
      if (layout == 1) {
        for (std::size_t d = 1; d < n; ++d) st[d] = st[d - 1] * e[d - 1];
      } else {
        st[n - 1] = layout == 2 ? 2 * isz : isz;
        for (std::size_t d = n - 1; d-- > 0;) st[d] = st[d + 1] * e[d + 1] + (layout == 2 ? isz : 0);
      }
      // The buffer ends with the last element, with no slack: the padded 3 x 4 example needs 4 +
      // 36 * 2 + 8 * 3 = 100 bytes. A decode that wrote whole blocks past the region would
      // therefore leave the buffer.
      std::size_t len = isz;
      for (std::size_t d = 0; d < n; ++d) len += st[d] * (e[d] - 1);
      // The fill is 238, above every fixture byte, so an element the read forgot can't match the
      // reference by chance.
      std::vector<std::byte> mem(len, std::byte{0xEE});
      StridedBuf out = StridedBuf::writable(mem, st);
      // Reads alternate between the two decoders, so each array gets six regions of either kind.
      const bool window = r % 2 == 1;
      SCOPED_TRACE(fmt::format("shape {} block {} {} filters region {} layout {} {}", list_string(shape),
                               list_string(block), filters.size(),
                               kol::testing::conformance_detail::region_string(region), layout,
                               window ? "window decodes" : "scratch blocks"));
      DecodeLog log;
      auto res = logged_read(s, region, ctx, &out, log, window);
      ASSERT_THAT(res, IsOk());
      int in_place = 0;
      for (const auto& [b, inside] : log.in_place) in_place += inside ? 1 : 0;
      std::size_t decodes = 0;
      for (const auto& [b, c] : log.count) decodes += static_cast<std::size_t>(c);
      // With the window decoder, whatever was not decoded in place must have been a window decode;
      // without it no window may be counted. Scratch decodes thus have no room in the window runs.
      EXPECT_EQ(log.windows, window ? static_cast<int>(decodes) - in_place : 0);
      bool ok = true;
      kol::testing::conformance_detail::for_each_index(e, [&](std::span<const std::uint64_t> i) {
        std::vector<std::uint64_t> abs(n);
        std::size_t off = 0;
        for (std::size_t d = 0; d < n; ++d) {
          abs[d] = region[d].begin + i[d];
          off += i[d] * st[d];
        }
        // Only the first wrong element is reported, as the index walk can't be left early and one
        // bad block would otherwise flood the output.
        if (ok && std::memcmp(mem.data() + off, f.values.data() + f.flat(abs) * isz, isz) != 0) {
          ADD_FAILURE() << "element " << list_string(abs) << " differs";
          ok = false;
        }
      });
      // Exactly the overlapping blocks, once each.
      const std::vector<std::uint64_t> grid = f.grid();
      std::map<std::uint64_t, int> expected;
      kol::testing::conformance_detail::for_each_index(std::vector<std::size_t>(grid.begin(), grid.end()), [&](std::span<const std::uint64_t> c) {
        std::uint64_t b = 0;
        for (std::size_t d = 0; d < n; ++d) {
          // Block and region are half-open, so touching ends don't overlap: a block covering 4..8
          // is not expected for a region starting at 8. The block end may pass the array's edge,
          // which is harmless because the region does not.
          const std::uint64_t lo = c[d] * block[d], hi = lo + block[d];
          if (hi <= region[d].begin || lo >= region[d].end) return;
        }
        for (std::size_t d = 0; d < n; ++d) b = b * grid[d] + c[d];
        expected[b] = 1;
      });
      // Map equality demands the same block numbers and a count of one for each, so missed,
      // needless and repeated decodes all fail here.
      EXPECT_EQ(log.count, expected);
      // Bytes of the destination outside the region's elements are never written.
      std::vector<bool> element(mem.size(), false);
      // Marks the bytes that belong to elements. The C and Fortran layouts leave no gaps, so only
      // the padded layout has bytes for the check below to look at.
      kol::testing::conformance_detail::for_each_index(e, [&](std::span<const std::uint64_t> i) {
        std::size_t off = 0;
        for (std::size_t d = 0; d < n; ++d) off += i[d] * st[d];
        std::fill_n(element.begin() + static_cast<std::ptrdiff_t>(off), isz, true);
      });
      for (std::size_t k = 0; k < mem.size(); ++k) {
        if (!element[k] && mem[k] != std::byte{0xEE}) {
          ADD_FAILURE() << "padding byte " << k << " written";
          break;
        }
      }
    }
  }
}

// Which blocks are decoded straight into the destination.
TEST(CompactTest, InPlaceDecoding) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint32_t> block;
    std::vector<IndexRange> region;
    std::vector<std::size_t> strides;  // in items; empty: C order of the region
    // In ascending block number, because the result is gathered by walking an ordered map.
    std::vector<std::uint64_t> in_place;
    // How many distinct blocks the read decodes, in place or not.
    std::size_t decoded;
  };
  // Decoding in place needs a whole block whose items are contiguous in the output. In a 12-column
  // output a 2 x 6 block has its rows 12 items apart and fails that, while a 1 x 6 block is a
  // single run and passes. For 3..13 in blocks of 4, only blocks 1 and 2 are complete. With stride
  // 99 on the unit dimension, the two-block read is expected to decode in place and the one-block
  // read is not.
  const Case cases[] = {
      {"4x6 in 2x6 blocks", {4, 6}, {2, 6}, {{0, 4}, {0, 6}}, {}, {0, 1}, 2},
      {"4x12 in 2x6 blocks", {4, 12}, {2, 6}, {{0, 4}, {0, 12}}, {}, {}, 4},
      {"4x12 in 1x6 blocks", {4, 12}, {1, 6}, {{0, 4}, {0, 12}}, {}, {0, 1, 2, 3, 4, 5, 6, 7}, 8},
      {"2x4x6 in 1x2x6 blocks", {2, 4, 6}, {1, 2, 6}, {{0, 2}, {0, 4}, {0, 6}}, {}, {0, 1, 2, 3}, 4},
      {"4x3x6 in 2x1x6 blocks", {4, 3, 6}, {2, 1, 6}, {{0, 4}, {0, 3}, {0, 6}}, {}, {}, 6},
      {"3..13 in blocks of 4", {16}, {4}, {{3, 13}}, {}, {1, 2}, 4},
      {"3..13 strided", {16}, {4}, {{3, 13}}, {2}, {}, 4},
      {"one interior block", {8, 8}, {4, 4}, {{4, 8}, {0, 4}}, {}, {2}, 1},
      {"one block, Fortran out", {8, 8}, {4, 4}, {{4, 8}, {0, 4}}, {1, 4}, {}, 1},
      {"one 1x6 block, odd stride on its unit dim", {4, 6}, {1, 6}, {{1, 2}, {0, 6}}, {99, 1}, {}, 1},
      {"two 1x6 blocks, odd stride on the unit dim", {4, 12}, {1, 6}, {{1, 2}, {0, 12}}, {99, 1}, {2, 3}, 2},
      {"clipped edge block", {13}, {4}, {{12, 13}}, {}, {}, 1},
      {"part of one block", {8, 8}, {4, 4}, {{1, 3}, {4, 8}}, {}, {}, 1},
  };
  ReadContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f = make_fixture(Dtype::new_scalar(ScalarKind::I32), c.shape, c.block);
    const Compact s = make_compact(f);
    const std::size_t n = c.shape.size();
    std::vector<std::size_t> e(n);
    for (std::size_t d = 0; d < n; ++d) e[d] = c.region[d].len();
    Strides st;
    // Starts every stride at the 4-byte item size, which is already right for the last dimension
    // of the C-order default.
    st.resize(n, 4);
    if (c.strides.empty()) {
      for (std::size_t d = n - 1; d-- > 0;) st[d] = st[d + 1] * e[d + 1];
    } else {
      for (std::size_t d = 0; d < n; ++d) st[d] = 4 * c.strides[d];
    }
    std::size_t len = 4;
    // A dimension of extent 1 adds nothing, whatever its stride: the case with strides {99, 1} and
    // a 1 x 6 region needs only 4 + 0 + 4 * 5 = 24 bytes.
    for (std::size_t d = 0; d < n; ++d) len += st[d] * (e[d] - 1);
    std::vector<std::byte> mem(len, std::byte{0xEE});
    StridedBuf out = StridedBuf::writable(mem, st);
    DecodeLog log;
    // No window decoder here, so every block that isn't in place goes through scratch and the log
    // holds an entry for each decoded block.
    ASSERT_THAT(logged_read(s, c.region, ctx, &out, log), IsOk());
    std::vector<std::uint64_t> in_place;
    for (auto [b, p] : log.in_place) {
      if (p) in_place.push_back(b);
    }
    EXPECT_EQ(in_place, c.in_place);
    EXPECT_EQ(log.count.size(), c.decoded);
    kol::testing::conformance_detail::for_each_index(e, [&](std::span<const std::uint64_t> i) {
      std::vector<std::uint64_t> abs(n);
      std::size_t off = 0;
      for (std::size_t d = 0; d < n; ++d) {
        abs[d] = c.region[d].begin + i[d];
        off += i[d] * st[d];
      }
      EXPECT_EQ(std::memcmp(mem.data() + off, f.values.data() + f.flat(abs) * 4, 4), 0) << list_string(abs);
    });
  }
}

// A Compact read through `logged_read` with window decodes (as its own read runs), logging into
// `log`: a chain leaf whose block decodes can be counted.
class LoggedCompact final : public ArrayStorage {
 public:
  // The log is shared with the test, which still needs it after this object has been moved into a
  // type-erased storage.
  LoggedCompact(std::shared_ptr<const Compact> s, std::shared_ptr<DecodeLog> log)
      : s_(std::move(s)), log_(std::move(log)) {}
  Result<StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx, StridedBuf* out) const override {
    return logged_read(*s_, region, ctx, out, *log_, true);
  }
  std::span<const std::uint64_t> shape() const override { return s_->shape(); }
  const Dtype& dtype() const override { return s_->dtype(); }
  ArraySpec spec() const override { return s_->spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("LoggedCompact"); }
  // Adds nothing to the plan; the log changes only through `read_data`, so its counts come from
  // actual reads.
  void plan_reads(std::span<const IndexRange>, ReadPlanner&) const override {}

 private:
  std::shared_ptr<const Compact> s_;
  std::shared_ptr<DecodeLog> log_;
};

// A 10x10 region of the five-operation chain ((a*b + c) - a) / (b + 1.0) over compressed inputs
// decodes, in every leaf, exactly the blocks the region overlaps, each once, and gives the chain's
// values to the bit.
TEST(CompactTest, ChainRegionDecodesOnlyTouchedBlocks) {
  using ops::build_same_kind;
  constexpr const auto& kAddRow = ops::binary::kRow<ops::binary::AddKernel>;
  constexpr const auto& kDivRow = ops::binary::kRow<ops::binary::DivKernel>;
  constexpr const auto& kMulRow = ops::binary::kRow<ops::binary::MulKernel>;
  constexpr const auto& kSubRow = ops::binary::kRow<ops::binary::SubKernel>;
  using kol::testing::must;
  // The last grid column holds array columns 48..60, that is 12 of the 16 a block has room for.
  const std::vector<std::uint64_t> shape = {48, 60};  // blocks of 12 x 16: a 4 x 4 grid, clipped columns
  const std::vector<std::uint32_t> block = {12, 16};
  const Dtype f64 = Dtype::new_scalar(ScalarKind::F64);
  std::vector<std::vector<double>> values(3, std::vector<double>(shape[0] * shape[1]));
  std::vector<std::shared_ptr<const Compact>> inputs;
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t i = 0; i < values[k].size(); ++i) {
      // Sine values fill the mantissa, so results are rounded, and a chain evaluated in another
      // order would be likely to differ in its last bits.
      values[k][i] = std::sin(0.01 * static_cast<double>(i) + static_cast<double>(k)) * 3.0 - 0.5;
    }
    // Built by hand instead of through `make_fixture`, since random bytes would give arbitrary
    // doubles, NaNs among them.
    Fixture f{f64, shape, block, std::vector<std::byte>(values[k].size() * 8)};
    std::memcpy(f.values.data(), values[k].data(), f.values.size());
    inputs.push_back(std::make_shared<const Compact>(make_compact(f)));
  }
  struct Case {
    const char* name;
    std::vector<IndexRange> region;
    std::vector<std::uint64_t> blocks;
  };
  // Blocks are numbered row by row in the 4 x 4 grid. Rows 30..40 fall in block rows 2 and 3,
  // columns 45..55 in block columns 2 and 3, which gives 2 * 4 + 2 = 10, then 11, 14 and 15.
  const Case cases[] = {
      {"inside one block", {{1, 11}, {3, 13}}, {0}},
      {"across four blocks", {{7, 17}, {10, 20}}, {0, 1, 4, 5}},
      {"across the clipped edge blocks", {{30, 40}, {45, 55}}, {10, 11, 14, 15}},
  };
  ReadContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One log per leaf: a and b appear twice in the chain.
    std::vector<std::shared_ptr<DecodeLog>> logs;
    // Each call makes a leaf with a log of its own. The order in which function arguments are
    // evaluated is not fixed, so a log's position doesn't tell which input it belongs to; that
    // doesn't matter, as all logs are held to the same expectation.
    const auto leaf = [&](std::size_t k) {
      logs.push_back(std::make_shared<DecodeLog>());
      return ArrayStorageAny::make(LoggedCompact(inputs[k], logs.back()));
    };
    auto one = Scalar<double>::make(1.0, shape, {});
    ASSERT_THAT(one, IsOk());
    const ArrayStorageAny lhs = must(build_same_kind(
        kSubRow, must(build_same_kind(kAddRow, must(build_same_kind(kMulRow, leaf(0), leaf(1))), leaf(2))),
        leaf(0)));
    const ArrayStorageAny rhs = must(build_same_kind(kAddRow, leaf(1), ArrayStorageAny::make(std::move(*one))));
    const ArrayStorageAny chain = must(build_same_kind(kDivRow, lhs, rhs));

    auto got = chain.read_data(c.region, ctx, nullptr);
    ASSERT_THAT(got, IsOk());
    // Four leaves on the left side (a, b, c and a again) and one on the right (b); the constant
    // 1.0 has no blocks and no log.
    ASSERT_EQ(logs.size(), 5u);
    for (const auto& log : logs) {
      std::map<std::uint64_t, int> want;
      for (std::uint64_t b : c.blocks) want[b] = 1;
      EXPECT_EQ(log->count, want);
    }
    for (std::uint64_t i = c.region[0].begin; i < c.region[0].end; ++i) {
      for (std::uint64_t j = c.region[1].begin; j < c.region[1].end; ++j) {
        const std::size_t e = i * shape[1] + j;
        const double a = values[0][e], b = values[1][e], cc = values[2][e];
        // Must follow the chain's order of operations exactly, because the results are compared
        // bit by bit.
        const double want = ((a * b + cc) - a) / (b + 1.0);
        double v;
        // With no output buffer given, the read picks the layout, so elements are located through
        // the strides it returned.
        std::memcpy(&v, got->data().data() + (i - c.region[0].begin) * got->strides()[0] +
                            (j - c.region[1].begin) * got->strides()[1], 8);
        // Comparing bit patterns tells 0.0 from -0.0 and lets equal NaNs match, neither of which a
        // comparison of doubles does.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(want)) << i << ", " << j;
      }
    }
  }
}

TEST(CompactTest, FinalOutputThresholdOfTheCaches) {
  struct Case {
    CacheSizes caches;
    std::size_t want;
  };
  // The wanted values are the smaller of four times the L2 and half the L3. In the last case 4 *
  // 2^31 is 2^33, which in 32 bits would wrap to 0 and make every read count as large; half of
  // 0xFFFFFFFF wins instead.
  const Case cases[] = {
      {{}, 512 * 1024},                                    // defaults: half the L3
      {{48 * 1024, 2 << 20, 480u << 20}, 8 << 20},         // a large L3: four times the L2
      {{32 * 1024, 1 << 20, 32u << 20}, 4 << 20},          // four times the L2
      {{32 * 1024, 4 << 20, 4u << 20}, 2 << 20},           // L2 as large as L3: half the L3
      {{32 * 1024, 1u << 31, 0xFFFFFFFFu}, 0x7FFFFFFF},     // four times the L2 does not wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} / {}", c.caches.l1, c.caches.l2, c.caches.l3));
    EXPECT_EQ(final_output_threshold(c.caches), c.want);
  }
}

// Reads above the threshold hand the decoder the blocks it decodes in place as final output,
// every scratch block as read-soon; smaller reads never say final, even under a caller's final
// scope. The context's use is back to read-soon after every read, failed ones included. Blocks
// come from a fake decoder, so the output checks the walk alone.
TEST(CompactTest, LargeReadsDecodeInPlaceBlocksAsFinalOutput) {
  using codec::DstUse;
  // Taken from the machine the test runs on, so the large cases are sized to exceed whatever
  // threshold applies there.
  const std::size_t threshold = final_output_threshold(cache_sizes());
  // f64 rows of 256 (2 KiB) in blocks of 8 rows; enough rows for more than the threshold after
  // dropping 3, and a clipped last block.
  const std::uint64_t rows = (threshold / 2048 / 8 + 2) * 8 + 5;
  // With a threshold of 512 KiB, `rows` is (256 / 8 + 2) * 8 + 5 = 277. Dropping 3 rows leaves 274
  // * 2048 = 561152 bytes, above the 524288 of the threshold, and the last block has 5 of its 8
  // rows.
  const std::uint32_t big = static_cast<std::uint32_t>(rows);
  // The byte depends on both block and offset, so a swapped block or a shifted row shows. The
  // period of 251 doesn't divide the 2048-byte row: the same column one row further differs by
  // 2048 % 251 = 40, modulo 251.
  const auto byte_of = [](std::uint64_t block, std::size_t i) {
    return static_cast<std::byte>((block * 131 + i) % 251);
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> block;
    std::vector<IndexRange> region;
    DstUse outer;            // the caller's use around the read
    DstUse in_place;         // wanted for every in-place decode; scratch decodes want ReadSoon
    bool scratch_too;        // some blocks go through scratch
    std::int64_t fail = -1;  // a block whose decode fails
    bool fresh = false;      // the caller marks the destination fresh
  };
  // Reading 255 of 256 columns leaves no block whole, so that case is scratch only. Starting at
  // row 3 cuts the first block, and the 5 extra rows clip the last, which puts scratch and
  // in-place decodes into one read. Fresh memory turns final use off even for a large read.
  const Case cases[] = {
      {"large, clipped first and last block", {8, 256}, {{3, rows}, {0, 256}}, DstUse::ReadSoon, DstUse::Final, true},
      {"large, one whole block", {big, 256}, {{0, rows}, {0, 256}}, DstUse::ReadSoon, DstUse::Final, false},
      {"large, not in place", {8, 256}, {{3, rows}, {0, 255}}, DstUse::ReadSoon, DstUse::ReadSoon, true},
      {"large into fresh memory", {8, 256}, {{3, rows}, {0, 256}}, DstUse::ReadSoon, DstUse::ReadSoon, true, -1, true},
      {"small", {8, 256}, {{0, 20}, {0, 256}}, DstUse::ReadSoon, DstUse::ReadSoon, true},
      {"small under a caller's final", {8, 256}, {{0, 20}, {0, 256}}, DstUse::Final, DstUse::ReadSoon, true},
      {"large, failing block", {8, 256}, {{3, rows}, {0, 256}}, DstUse::ReadSoon, DstUse::Final, true, 5},
  };
  const Dtype f64 = Dtype::new_scalar(ScalarKind::F64);
  const std::uint64_t shape[] = {rows, 256};
  ReadContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Decode {
      const std::byte* dst;
      std::size_t len;
      DstUse use;
    };
    std::vector<Decode> log;
    const std::size_t block_bytes = std::size_t{c.block[0]} * c.block[1] * 8;
    const auto decode = [&](std::uint64_t b, std::span<std::byte> dst) -> Status {
      // The use is sampled during the decode, as the region routine may change it from one block
      // to the next. Logging comes before the failure check so that the failing block is recorded
      // too.
      log.push_back({dst.data(), dst.size(), ctx.dst_use()});
      // Block numbers are never negative, so the default of -1 fails no block.
      if (static_cast<std::int64_t>(b) == c.fail) return make_error(ErrorKind::CodecError, "broken block");
      EXPECT_EQ(dst.size(), block_bytes);
      for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = byte_of(b, i);
      return {};
    };
    const ReadContext::DstUseScope outer(ctx, c.outer);
    // An optional, because the scope must last until the end of this iteration but is only entered
    // for the fresh case.
    std::optional<ReadContext::FreshDstScope> fresh;
    if (c.fresh) fresh.emplace(ctx);
    auto r = read_compact_region(shape, f64, c.block, BlockDecoder(decode), c.region, ctx, nullptr);
    // Checked ahead of the failure branch, so a read that stopped at a broken block must have
    // restored the context as well.
    EXPECT_EQ(ctx.dst_use(), c.outer);
    EXPECT_EQ(ctx.fresh_dst(), c.fresh);
    if (c.fail >= 0) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_THAT(r, IsOk());
    const std::span<const std::byte> out = r->data();
    bool in_place = false, scratch = false;
    for (const Decode& d : log) {
      // The read allocates the output itself, so only now, with the result at hand, can the logged
      // addresses be sorted into in place and scratch.
      const bool inside = d.dst >= out.data() && d.dst < out.data() + out.size();
      (inside ? in_place : scratch) = true;
      EXPECT_EQ(d.use, inside ? c.in_place : DstUse::ReadSoon) << "decode at byte " << (d.dst - out.data());
    }
    // Guards against a vacuous pass: every case that reads full rows must have at least one block
    // decoded in place.
    EXPECT_TRUE(in_place || c.region[1].end != 256);
    EXPECT_EQ(scratch, c.scratch_too);
    // Region row r, byte j of the row is array byte (begin + r) * 2048 + j.
    const std::size_t row_bytes = static_cast<std::size_t>(c.region[1].end) * 8;
    const std::size_t len = static_cast<std::size_t>(c.region[0].len()) * row_bytes;
    ASSERT_LE(len, out.size());
    bool ok = true;
    for (std::size_t i = 0; ok && i < len; ++i) {
      // With the region starting at row 3 and full rows, output byte 2050 is array byte (3 + 1) *
      // 2048 + 2 = 8194. Blocks span all 256 columns, so dividing by the 16384 bytes of an 8-row
      // block gives block 0, offset 8194.
      const std::size_t a = (c.region[0].begin + i / row_bytes) * 2048 + i % row_bytes;
      if (out[i] != byte_of(a / block_bytes, a % block_bytes)) {
        ADD_FAILURE() << "output byte " << i << " differs";
        ok = false;
      }
    }
  }
  // By now the scopes of all iterations have ended, so the context must be back at its initial
  // use.
  EXPECT_EQ(ctx.dst_use(), DstUse::ReadSoon);
}

TEST(CompactTest, ZeroDimAndEmptyRegions) {
  ReadContext ctx;
  const Fixture f0 = make_fixture(Dtype::new_scalar(ScalarKind::F64), {}, {});
  const Compact s0 = make_compact(f0);
  // A 0-d array has an empty grid whose product is 1, so it still owns one block.
  EXPECT_EQ(s0.table().nblocks(), 1u);
  std::vector<std::byte> mem(8);
  StridedBuf out = StridedBuf::writable(mem, {});
  DecodeLog log;
  ASSERT_THAT(logged_read(s0, {}, ctx, &out, log), IsOk());
  // The single one-element block fills the output exactly and is decoded straight into it.
  EXPECT_EQ(log.in_place, (std::map<std::uint64_t, bool>{{0, true}}));
  EXPECT_EQ(mem, f0.values);

  const Fixture f = make_fixture(Dtype::new_scalar(ScalarKind::I32), {6, 6}, {4, 4});
  const Compact s = make_compact(f);
  std::vector<std::byte> mem2(16, std::byte{0xEE});
  Strides st;
  st.push_back(8);
  st.push_back(4);
  StridedBuf out2 = StridedBuf::writable(mem2, st);
  // Two rows of zero columns: the read must succeed, hand back the caller's memory, decode nothing
  // and leave every byte alone.
  const IndexRange empty[] = {{2, 4}, {3, 3}};
  DecodeLog log2;
  auto r = logged_read(s, empty, ctx, &out2, log2);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->data().data(), mem2.data());
  EXPECT_TRUE(log2.count.empty());
  EXPECT_EQ(mem2, std::vector<std::byte>(16, std::byte{0xEE}));

  // A zero extent gives a table without blocks; reading its full, empty region must still succeed,
  // here with memory the read provides.
  const Fixture fz = make_fixture(Dtype::new_scalar(ScalarKind::I32), {3, 0}, {2, 1});
  const Compact sz = make_compact(fz);
  EXPECT_EQ(sz.table().nblocks(), 0u);
  const IndexRange all[] = {{0, 3}, {0, 0}};
  EXPECT_THAT(sz.read_data(all, ctx, nullptr), IsOk());
}

TEST(CompactTest, DamagedBlockEndsTheRead) {
  ReadContext ctx;
  const Fixture f = make_fixture(Dtype::new_scalar(ScalarKind::I32), {16}, {4});
  // Block 2, elements 8..12, gets the unreadable frame; blocks 0, 1 and 3 stay intact.
  const Compact s = make_compact(f, {2});
  std::vector<std::byte> mem(64, std::byte{0xEE});
  Strides st;
  st.push_back(4);
  StridedBuf out = StridedBuf::writable(mem, st);
  // Starting at element 1 makes block 0 a partial block, so a partial and a whole block are both
  // copied out before the damaged one is reached.
  const IndexRange all[] = {{1, 16}};
  auto r = s.read_data(all, ctx, &out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
  // Blocks 0 and 1 (elements 1..8) are written, the rest is not.
  EXPECT_EQ(std::memcmp(mem.data(), f.values.data() + 4, 28), 0);
  // The 7 elements before block 2 take 28 bytes. The remaining 36 must still hold the fill, so the
  // failing block leaves no partial output and block 3 is not read after the error.
  EXPECT_EQ(std::vector<std::byte>(mem.begin() + 28, mem.end()), std::vector<std::byte>(36, std::byte{0xEE}));
  EXPECT_FALSE(s.read_data(all, ctx, nullptr).has_value());
  // One damaged block doesn't spoil the storage: regions that avoid it remain readable.
  const IndexRange first[] = {{0, 4}};
  EXPECT_THAT(s.read_data(first, ctx, nullptr), IsOk());

  // A location outside the data section is an error, never a read past it.
  OwnedBlocks blocks = s.table().blocks();
  // Makes block 1 start two bytes before the end of the data, too late for its frame to fit.
  // Building the table and the storage still succeeds; the error comes when the block is read, and
  // as an archive error instead of a codec error.
  blocks.locations[0].offset[1] = blocks.data.size() - 2;
  auto table = OwnedBlockTable::make(std::move(blocks), 4, 4, s.table().config());
  ASSERT_THAT(table, IsOk());
  auto bad = Compact::make(std::move(*table), DimDyn{16}, block_params(f));
  ASSERT_THAT(bad, IsOk());
  const IndexRange second[] = {{4, 8}};
  auto rb = bad->read_data(second, ctx, nullptr);
  ASSERT_FALSE(rb.has_value());
  EXPECT_EQ(rb.error().kind(), ErrorKind::InvalidArchive);
}

TEST(CompactTest, SpecInfoAndCompactView) {
  const Fixture f = make_fixture(Dtype::new_scalar(ScalarKind::U16), {9, 7}, {4, 3});
  Compact c = make_compact(f);
  const ArraySpec spec = c.spec();
  EXPECT_EQ(spec.cost(), 8.0f);
  EXPECT_EQ(spec.flags(), SPEC_FLAG_COMPRESSED);
  EXPECT_THAT(spec.weights(), ::testing::ElementsAre(0, 0));
  EXPECT_THAT(spec.layout_order(), ::testing::ElementsAre(0, 1));
  EXPECT_THAT(spec.scale_order(), ::testing::ElementsAre(0, 1));
  EXPECT_THAT(spec.block_shape(), ::testing::ElementsAre(4, 3));
  EXPECT_EQ(c.info().name(), "Compact");
  EXPECT_TRUE(c.info().children().empty());

  // Taken before the move so that the pointer comparison below can show that the compressed bytes
  // were not copied on the way into the type-erased storage.
  const std::span<const std::byte> data = c.table().data_bytes();
  const ArrayStorageAny any = ArrayStorageAny::make(std::move(c));
  const CompactView* view = any.as_compact();
  ASSERT_NE(view, nullptr);
  // Later counts are compared with this one instead of a fixed number, as the storage itself holds
  // references to the spec.
  const long before = any.storage().spec().shared_ref().use_count();
  {
    // The borrowed form shares the spec, adding one reference, and points at the same compressed
    // bytes. Both references must be gone once it leaves this scope.
    const CompactBorrowed b = view->borrowed();
    EXPECT_EQ(any.storage().spec().shared_ref().use_count(), before + 1);
    EXPECT_EQ(b.spec_owned().shared.get(), any.storage().spec().shared_ref().get());
    EXPECT_EQ(b.table().data_bytes().data(), data.data());
    // Items are counted with padding: a 3 x 3 grid of 4 x 3 blocks holds 108, although the array
    // has only 63 elements.
    EXPECT_EQ(b.table().nitems(), 3u * 3u * 12u);
    EXPECT_THAT(b.shape(), ::testing::ElementsAre(9, 7));
    EXPECT_EQ(b.dtype(), f.dtype);
  }
  EXPECT_EQ(any.storage().spec().shared_ref().use_count(), before);
}

TEST(CompactTest, ConstructionReturnsTuningErrors) {
  const Fixture f = make_fixture(Dtype::new_scalar(ScalarKind::I32), {4, 4}, {2, 2});
  ArrayParams p;
  // Three block extents for a two-dimensional array can be stored in the parameters; the mismatch
  // is found only when they are combined with a shape.
  const std::uint32_t three[] = {2, 2, 2};
  ASSERT_THAT(p.set_block_shape(three), IsOk());
  const std::uint64_t shape[] = {4, 4};
  auto direct = p.into_spec(shape, f.dtype, SPEC_FLAG_COMPRESSED);
  ASSERT_FALSE(direct.has_value());
  // The constructor must pass on the very error that building the spec directly gives, both kind
  // and message.
  auto c = Compact::make(encode_table(f), DimDyn{4, 4}, p);
  EXPECT_THAT(c, IsError(direct.error().kind(), std::string(direct.error().message())));
}

// A compressed storage that reads as Compact does and counts the decodes of each block, whole or
// windowed.
class CountingCompact final : public ArrayStorage {
 public:
  explicit CountingCompact(Compact c) : c_(std::make_shared<Compact>(std::move(c))) {}
  Result<StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx, StridedBuf* out) const override {
    const auto decode = [this, &ctx](std::uint64_t b, std::span<std::byte> dst) {
      ++(*counts_)[b];
      return c_->table().read_block(b, dst, ctx);
    };
    const auto window = [this, &ctx](std::uint64_t b, const codec::BlockWindow& w) {
      ++(*counts_)[b];
      return c_->table().read_block_window(b, w, ctx);
    };
    BlockDecoder decoder(decode, window);
    // Unlike the logging decoder, this one names its source, which a kept block can be looked up
    // by. The table sits behind a shared pointer, so its address stays the same when this storage
    // is moved or wrapped.
    decoder.reusable_as(&c_->table());
    return read_compact_region(c_->shape(), c_->dtype(), c_->base().block_shape(), decoder, region, ctx, out);
  }
  std::span<const std::uint64_t> shape() const override { return c_->shape(); }
  const Dtype& dtype() const override { return c_->dtype(); }
  ArraySpec spec() const override { return c_->spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Counting"); }
  void plan_reads(std::span<const IndexRange>, ReadPlanner&) const override {}
  // Gives write access from a const storage, since the test clears the counts between reads.
  std::map<std::uint64_t, int>& counts() const { return *counts_; }

 private:
  std::shared_ptr<Compact> c_;
  std::shared_ptr<std::map<std::uint64_t, int>> counts_ = std::make_shared<std::map<std::uint64_t, int>>();
};

// A read split into pieces that cut blocks (pieces smaller than a block, a slice off the block
// grid) and a compaction into another block shape decode every block they touch once, and give
// the same elements.
// A kept block serves the pieces of a read until they have taken all its elements; then it goes
// back to the pool, so kept blocks stay near one band of the grid rather than the whole budget.
TEST(CompactTest, AKeptBlockIsDroppedOnceItsElementsAreCopiedOut) {
  ReadContext ctx;
  const ReadContext::ReadScope scope(ctx);
  // Only the address matters: it stands for the storage a kept block came from.
  int source = 0;
  // Keeps block 3 as 64 bytes holding 10 elements still to be copied out; a non-empty result means
  // it was kept.
  ASSERT_FALSE(ctx.keep_block(&source, 3, 64, ctx.pool().get(64, Alignment::checked(8)), 10, 1 << 20).empty());
  ctx.copied_from_block(&source, 3, 6);
  EXPECT_FALSE(ctx.kept_block(&source, 3, 64).empty());
  ctx.copied_from_block(&source, 4, 6);  // another block: no effect on this one
  EXPECT_FALSE(ctx.kept_block(&source, 3, 64).empty());
  // Together with the 6 before, this makes 10, all the elements the block had to give, so it is
  // dropped at this point.
  ctx.copied_from_block(&source, 3, 4);
  EXPECT_TRUE(ctx.kept_block(&source, 3, 64).empty());
}

TEST(CompactTest, PiecesThatCutBlocksDecodeEachBlockOnce) {
  const Fixture f = make_fixture(Dtype::new_scalar(ScalarKind::I32), {37, 50}, {8, 16});
  ArrayParams tiny = block_params(f);
  tiny.set_read_size(64, 128);  // pieces of 16 to 32 items, blocks of 128
  auto compact = Compact::make(encode_table(f), DimDyn{37, 50}, tiny);
  ASSERT_THAT(compact, IsOk());
  const ArrayStorageAny leaf = ArrayStorageAny::make(CountingCompact(std::move(*compact)));
  // The cast holds because the leaf was made from this very type one line earlier.
  auto& counts = static_cast<const CountingCompact&>(leaf.storage()).counts();
  const std::vector<std::uint64_t> grid = f.grid();
  // The blocks a region of the leaf touches, each once.
  const auto expect_once = [&](std::span<const IndexRange> region) {
    std::map<std::uint64_t, int> want;
    // Rows 3..29 touch block rows 0 to 3 and columns 7..41 touch block columns 0 to 2, so that
    // region expects 12 blocks of the 5 x 4 grid.
    for (std::uint64_t r = region[0].begin / 8; r * 8 < region[0].end; ++r) {
      for (std::uint64_t c = region[1].begin / 16; c * 16 < region[1].end; ++c) want[r * grid[1] + c] = 1;
    }
    EXPECT_EQ(counts, want);
    // Without this the next expectation would see the decodes of this one added to its own.
    counts.clear();
  };
  // Expects a packed C-order buffer, and takes the region in the leaf's coordinates even when the
  // buffer was read through a slice.
  const auto expect_values = [&](const StridedBuf& buf, std::span<const IndexRange> region) {
    const std::size_t cols = region[1].len();
    for (std::uint64_t i = region[0].begin; i < region[0].end; ++i) {
      for (std::uint64_t j = region[1].begin; j < region[1].end; ++j) {
        const std::uint64_t at[] = {i, j};
        ASSERT_EQ(kol::testing::load_i32(buf.data(), ((i - region[0].begin) * cols + j - region[1].begin) * 4),
                  kol::testing::load_i32(f.values, f.flat(at) * 4));
      }
    }
  };
  // One context serves all reads below. Each read is expected to decode its blocks afresh, so
  // blocks kept during one read must not carry over into the next.
  ReadContext ctx;
  for (const std::vector<IndexRange>& region : {std::vector<IndexRange>{{0, 37}, {0, 50}},
                                                std::vector<IndexRange>{{3, 29}, {7, 41}}}) {
    SCOPED_TRACE(fmt::format("leaf region {}..{} x {}..{}", region[0].begin, region[0].end, region[1].begin,
                             region[1].end));
    auto buf = array::read_outer_in_pieces(leaf, region, nullptr, ctx);
    ASSERT_THAT(buf, IsOk());
    expect_values(*buf, region);
    expect_once(region);
  }
  {
    SCOPED_TRACE("slice 3..37 x 5..50");
    const ops::shape::DimSlice slices[] = {{3, 37, 1}, {5, 50, 1}};
    auto slice = ops::shape::Slice::make(leaf, slices);
    ASSERT_THAT(slice, IsOk());
    const ArrayStorageAny view = ArrayStorageAny::make(std::move(*slice));
    const std::vector<IndexRange> region = {{0, 34}, {0, 45}};
    auto buf = array::read_outer_in_pieces(view, region, nullptr, ctx);
    ASSERT_THAT(buf, IsOk());
    // The same elements in the leaf's coordinates: the slice starts at row 3 and column 5, so its
    // 34 x 45 elements lie at 3..37 x 5..50.
    const std::vector<IndexRange> in_leaf = {{3, 37}, {5, 50}};
    expect_values(*buf, in_leaf);
    expect_once(in_leaf);
  }
  {
    SCOPED_TRACE("compaction into blocks of 5 x 12");
    ArrayParams p;
    // These blocks don't line up with the 8 x 16 source blocks: target rows 5..10, for one, need
    // source block rows 0 and 1. Source blocks are thus wanted by several targets, yet may be
    // decoded only once.
    const std::uint32_t other[] = {5, 12};
    ASSERT_THAT(p.set_block_shape(other), IsOk());
    auto again = array::compact_storage(leaf.storage(), p, ctx);
    ASSERT_THAT(again, IsOk());
    const std::vector<IndexRange> whole = {{0, 37}, {0, 50}};
    expect_once(whole);
    auto buf = again->read_data(whole, ctx, nullptr);
    ASSERT_THAT(buf, IsOk());
    expect_values(*buf, whole);
  }
}

// Reads of one storage from several threads, each with its own context.
TEST(CompactConcurrency, ReadsFromThreads) {
  const Fixture f = make_fixture(Dtype::new_scalar(ScalarKind::I32), {20, 17}, {4, 5});
  const Compact s = make_compact(f);
  std::vector<std::thread> threads;
  // The threads share the fixture and the storage by reference and differ in their seed, so they
  // read different random regions; both objects outlive the joins below.
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      kol::testing::ConformanceOptions opt;
      opt.seed = t;
      kol::testing::check_storage_conformance(s, f.oracle(), opt);
    });
  }
  for (auto& th : threads) th.join();
}

class TempFile {
 public:
  explicit TempFile(std::span<const std::byte> bytes) {
    // A writable array, because `mkstemp` replaces the trailing X characters with the name it
    // chose. The path can therefore be copied only after the call.
    char tmpl[] = "/tmp/kol_compact_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
    // The stream is local, so it is flushed and closed when the constructor returns, before anyone
    // maps the file.
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CompactMmapTest, ConformanceAndMapLifetime) {
  const Fixture f = make_fixture(Dtype::new_scalar(ScalarKind::F32), {5, 9, 4}, {2, 4, 4});
  const OwnedBlockTable owned = encode_table(f);
  std::vector<std::byte> file(owned.data_bytes().begin(), owned.data_bytes().end());
  const std::uint64_t data_len = file.size();
  // Rounds up to a multiple of 8 so that the locations start aligned: 21 bytes of data become 24.
  // The true data length was saved first, and the data view leaves the padding out.
  file.resize((file.size() + 7) / 8 * 8);
  const std::uint64_t loc_off = file.size();
  file.insert(file.end(), owned.location_bytes().begin(), owned.location_bytes().end());
  TempFile tmp(file);

  // When this returns, only the two views inside the table still hold the map. The weak pointer
  // handed back with it watches the map without keeping it alive.
  const auto open_table = [&]() {
    auto map = Mmap::open(tmp.path());
    EXPECT_THAT(map, IsOk());
    auto data = MmapView::make(*map, 0, data_len);
    auto locs = MmapView::make(*map, loc_off, owned.location_bytes().size());
    EXPECT_THAT(data, IsOk());
    EXPECT_THAT(locs, IsOk());
    auto table = MmapBlockTable::make(MmapBlocks{std::move(*data), std::move(*locs)}, owned.nblocks(),
                                      owned.block_size(), owned.config());
    EXPECT_THAT(table, IsOk());
    return std::pair(std::weak_ptr<const Mmap>(*map), std::move(*table));
  };

  std::weak_ptr<const Mmap> weak;
  {
    auto [w, table] = open_table();
    // Copied out of the block so that the map can be checked after the storage and its table are
    // gone.
    weak = w;
    auto s = CompactMmap::make(std::move(table), DimDyn{5, 9, 4}, block_params(f));
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->info().name(), "Compact");
    EXPECT_EQ(s->spec().flags(), SPEC_FLAG_COMPRESSED);
    EXPECT_NE(s->as_compact(), nullptr);
    kol::testing::check_storage_conformance(*s, f.oracle());
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());

  // A failed construction releases the map.
  auto [w, table] = open_table();
  ArrayParams wrong;
  const std::uint32_t two[] = {2, 4};
  ASSERT_THAT(wrong.set_block_shape(two), IsOk());
  // The table is moved into the call, and the failed result dies with the statement, so nothing
  // should hold the map by the next line. Two block extents for three dimensions cause the
  // failure.
  EXPECT_FALSE(CompactMmap::make(std::move(table), DimDyn{5, 9, 4}, wrong).has_value());
  EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace kol::storage
