/*
 * Table-driven tests of how ArrayParams::tune fills in block shape, block size and read size, and
 * of the scaling step behind it, scale_block_shape. Each row describes its inputs as a Given,
 * params_of turns that into params, and the test compares the tuned fields with worked-out
 * numbers. Cache sizes are passed in explicitly so that the expected values do not depend on the
 * machine, except in the one test that compares the two forms of tune. Failed calls are also
 * checked for leaving the params as they were.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "kol/dtype.h"
#include "kol/storage/params.h"
#include "kol/util/cache_size.h"
#include "test_util.h"

namespace kol::storage {
namespace {

using kol::testing::IsError;
using kol::testing::IsOk;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t k2p30 = std::uint64_t{1} << 30;
constexpr std::uint64_t k2p31 = std::uint64_t{1} << 31;
constexpr std::uint64_t k2p32 = std::uint64_t{1} << 32;

// 769546 * 494770 * 48448661 = 2^64 + 4: a pinned block whose product wraps to 4.
constexpr std::uint32_t kWrapA = 769546, kWrapB = 494770, kWrapC = 48448661;

// Sizes without a case of their own fall through to the 16-byte complex type, 0 included, so
// zero-sized rows have to use zero_sized_dtype instead.
Dtype dtype_of_size(std::uint16_t itemsize) {
  switch (itemsize) {
    case 1: return Dtype::new_scalar(ScalarKind::U8);
    case 2: return Dtype::new_scalar(ScalarKind::U16);
    case 4: return Dtype::new_scalar(ScalarKind::F32);
    case 8: return Dtype::new_scalar(ScalarKind::F64);
    default: return Dtype::new_scalar(ScalarKind::ComplexF64);
  }
}

Dtype zero_sized_dtype() { return *Dtype::new_struct({}, {}, 0, Alignment::checked(1)); }

// "1" pins (or marks scalable) a dim, "0" does not; nullptr leaves the field unset.
std::vector<char> flags_of(std::string_view text) {
  std::vector<char> flags;
  for (char c : text) flags.push_back(c == '1');
  return flags;
}

// The span does not own the flags, so the vector has to outlive every use of it. The elements are
// 0 or 1, since flags_of stores the result of a comparison.
std::span<const bool> as_bools(const std::vector<char>& flags) {
  return {reinterpret_cast<const bool*>(flags.data()), flags.size()};
}

// Unset differs from empty: without a block shape the size comes from the caches, while a given
// block shape, even one with no dimensions, pins every dim unless fixed says otherwise.
struct Given {
  std::optional<BlockShape> block_shape;
  const char* fixed = nullptr;
  std::optional<std::uint64_t> block_size;
  std::optional<ReadSize> read_size;
};

// The setters are expected to accept what the rows give them, even combinations such as fixed dims
// without a block shape, so that the refusal comes from tune.
ArrayParams params_of(const Given& g) {
  ArrayParams p;
  if (g.block_shape) {
    EXPECT_THAT(p.set_block_shape(*g.block_shape), IsOk());
  }
  if (g.fixed) {
    EXPECT_THAT(p.set_block_shape_fixed_dims(as_bools(flags_of(g.fixed))), IsOk());
  }
  p.block_size = g.block_size;
  if (g.read_size) p.set_read_size(g.read_size->min, g.read_size->max);
  return p;
}

// Compares field by field, including whether each optional is set. The error test depends on it to
// notice partial changes.
bool same_params(const ArrayParams& a, const ArrayParams& b) {
  return a.block_size == b.block_size && a.read_size == b.read_size && a.block_shape == b.block_shape &&
         a.block_shape_fixed_dims == b.block_shape_fixed_dims && a.encoder == b.encoder;
}

// In fixed_bits dimension 0 is the lowest bit, whereas in Given::fixed it is the first character:
// "10" becomes 0b01.
struct TuneCase {
  const char* name;
  std::vector<std::uint64_t> shape;
  std::uint16_t itemsize;
  Given given;
  CacheSizes caches;
  std::vector<std::uint32_t> block;
  std::uint64_t block_size;
  ReadSize read_size;
  std::uint8_t fixed_bits;
};

TEST(Tune, Examples) {
  const CacheSizes def{};  // 32768, 262144, 1048576
  // In the rows that give no read size, the upper bound is half of the second cache size (131072
  // or 524288), except where the block size itself is larger. The lower bound is the block size,
  // but not less than half of the first.
  const CacheSizes big{65536, 1048576, 8388608};
  const ReadSize auto_l1{32768, 131072};     // automatic block size of 32768 bytes
  const ReadSize auto_small{16384, 131072};  // blocks of at most 16384 bytes
  // The target in elements is block size over item size. For the first row 32768 / 4 = 8192; the
  // last dim takes its whole 1000, and 8192 / 1000 leaves 8 for the first. With 40000 one-byte
  // elements, two blocks of 24576 overshoot by 9152, more than an eighth of the extent, while two
  // of 20480 overshoot by only 960.
  const TuneCase cases[] = {
      {"last dim whole, first dim fills the target", {1000, 1000}, 4, {}, def, {8, 1000}, 32768, auto_l1, 0},
      {"1-byte elements", {1000, 1000}, 1, {}, def, {32, 1000}, 32768, auto_l1, 0},
      {"3 dims, 8-byte elements", {3, 1000, 1000}, 8, {}, def, {1, 4, 1000}, 32768, auto_l1, 0},
      {"granule 512, 8 granules, waste 2400", {100000}, 8, {}, def, {4096}, 32768, auto_l1, 0},
      {"candidates 32768, 28672, 24576 waste too much", {40000}, 1, {}, def, {20480}, 32768, auto_l1, 0},
      {"whole extent", {5000}, 1, {}, def, {5000}, 32768, auto_l1, 0},
      {"small shape taken whole", {2, 3, 4}, 4, {}, def, {2, 3, 4}, 32768, auto_l1, 0},
      {"unit shape", {1, 1}, 4, {}, def, {1, 1}, 32768, auto_l1, 0},
      {"ndim 0", {}, 4, {}, def, {}, 32768, auto_l1, 0},
      {"given block shape: all pinned, size from the block",
       {1000, 1000}, 4, {.block_shape = {{64, 64}}}, def, {64, 64}, 16384, auto_small, 0b11},
      {"dim 0 pinned, dim 1 scaled", {1000, 1000}, 4, {.block_shape = {{64, 64}}, .fixed = "10"}, def, {64, 128},
       32768, auto_l1, 0b01},
      {"dim 1 pinned, dim 0 scaled", {1000, 1000}, 4, {.block_shape = {{64, 64}}, .fixed = "01"}, def, {128, 64},
       32768, auto_l1, 0b10},
      {"given extent of an unpinned dim discarded", {300, 300}, 8, {.block_shape = {{7, 300}}, .fixed = "01"}, def,
       {13, 300}, 32768, auto_l1, 0b10},
      {"block size 4096, nothing pinned",
       {1000, 1000}, 4, {.block_shape = {{64, 64}}, .fixed = "00", .block_size = 4096}, def, {1, 1000}, 4096,
       auto_small, 0},
      {"block size 0", {1000}, 4, {.block_size = 0}, def, {1}, 1, auto_small, 0},
      {"larger caches", {100}, 4, {}, big, {100}, 65536, {65536, 524288}, 0},
      {"given block size wins over the pinned block's bytes",
       {1000, 1000}, 4, {.block_shape = {{64, 64}}, .block_size = 1000}, def, {64, 64}, 1000, auto_small, 0b11},
      {"given read size kept", {1000, 1000}, 4, {.read_size = ReadSize{10, 100}}, def, {8, 1000}, 32768, {10, 100},
       0},
      {"ndim 0 with an empty given block: one element's bytes", {}, 4, {.block_shape = {{}}}, def, {}, 4, auto_small,
       0},
      {"zero extent: block 1", {0, 5}, 4, {}, def, {1, 5}, 32768, auto_l1, 0},
      // The pinned block holds 2^64 elements; a wrapped product would give block size max(0, 1) = 1.
      {"pinned block bytes saturate", {k2p32, k2p32, k2p32}, 1,
       {.block_shape = {{static_cast<std::uint32_t>(k2p31), static_cast<std::uint32_t>(k2p31), 4}}}, def,
       {static_cast<std::uint32_t>(k2p31), static_cast<std::uint32_t>(k2p31), 4}, kMax64, {kMax64, kMax64}, 0b111},
      // A wrapped product of the pinned dims (4) would leave room for 2048 elements and give 1792.
      {"pinned product beyond 64 bits leaves no room", {kWrapA, kWrapB, kWrapC, 5000}, 4,
       {.block_shape = {{kWrapA, kWrapB, kWrapC, 7}}, .fixed = "1110"}, def, {kWrapA, kWrapB, kWrapC, 1}, 32768,
       auto_l1, 0b0111},
  };
  for (const TuneCase& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayParams p = params_of(c.given);
    ASSERT_THAT(p.tune(c.shape, dtype_of_size(c.itemsize), c.caches), IsOk());
    // Stops before the dereferences below if any of the four fields was left unset.
    ASSERT_TRUE(p.block_shape && p.block_size && p.read_size && p.block_shape_fixed_dims);
    EXPECT_EQ(list_string(*p.block_shape), list_string(c.block));
    EXPECT_EQ(*p.block_size, c.block_size);
    EXPECT_EQ(p.read_size->min, c.read_size.min);
    EXPECT_EQ(p.read_size->max, c.read_size.max);
    EXPECT_EQ(p.block_shape_fixed_dims->size(), c.shape.size());
    EXPECT_EQ(p.block_shape_fixed_dims->bits(), c.fixed_bits);
    EXPECT_FALSE(p.encoder.has_value());

    // Tuned params are complete: tuning them again changes nothing.
    ArrayParams again = p;
    // The first pass also stored the pinned flags, so unpinned dims are scaled again from the same
    // block size and come out the same, while pinned ones keep their extents.
    ASSERT_THAT(again.tune(c.shape, dtype_of_size(c.itemsize), c.caches), IsOk());
    EXPECT_TRUE(same_params(again, p));
  }
}

TEST(Tune, PlainFormUsesTheProcessCacheSizes) {
  const CacheSizes& caches = cache_sizes();
  ArrayParams p, injected;
  ASSERT_THAT(p.tune(std::vector<std::uint64_t>{1000, 1000}, dtype_of_size(4)), IsOk());
  ASSERT_THAT(injected.tune(std::vector<std::uint64_t>{1000, 1000}, dtype_of_size(4), caches), IsOk());
  EXPECT_TRUE(same_params(p, injected));
  // With no block shape and no block size given, the automatic block size is the first-level cache
  // size. It varies by machine, so it is compared with the queried value.
  EXPECT_EQ(*p.block_size, caches.l1);
}

struct ErrorCase {
  const char* name;
  std::vector<std::uint64_t> shape;
  std::uint16_t itemsize;  // 0: a zero-sized struct dtype
  Given given;
  ErrorKind kind;
  const char* message;
};

// Several rows break more than one rule at once, and the expected message shows which check comes
// first: number of dims, zero item size, fixed dims without a block shape, length of the fixed
// dims, length of the block shape, and last the extents. The extents are checked after scaling, so
// {0, 4} with dim 0 pinned is reported as [0, 1].
TEST(Tune, ErrorsInStepOrderLeaveParamsUnchanged) {
  const char* zero_msg =
      "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }";
  const ErrorCase cases[] = {
      {"too many dims before zero itemsize", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, {.fixed = "1"},
       ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
      {"zero itemsize before fixed dims without block shape", {10}, 0, {.fixed = "1"}, ErrorKind::UnsupportedDtype,
       zero_msg},
      {"fixed dims without block shape before their length", {10, 10}, 4, {.fixed = "101"},
       ErrorKind::InvalidArgument, "block_shape_fixed_dims is specified but block_shape is not specified"},
      {"fixed-dims length before block-shape length", {10, 10}, 4, {.block_shape = {{1, 1, 1}}, .fixed = "101"},
       ErrorKind::InvalidArgument, "ndim does not match block_shape_fixed_dims length: expected 2, got 3"},
      {"block-shape length before its extents", {10, 10}, 4, {.block_shape = {{0, 0, 0}}},
       ErrorKind::InvalidArgument, "ndim does not match block_shape length: expected 2, got 3"},
      {"extent above the array extent", {1000, 1000}, 4, {.block_shape = {{2000, 64}}}, ErrorKind::InvalidArgument,
       "block_shape [2000, 64] is invalid for array shape [1000, 1000]"},
      {"zero extent", {10}, 4, {.block_shape = {{0}}}, ErrorKind::InvalidArgument,
       "block_shape [0] is invalid for array shape [10]"},
      {"scaled first, then checked", {10, 10}, 4, {.block_shape = {{0, 4}}, .fixed = "10"},
       ErrorKind::InvalidArgument, "block_shape [0, 1] is invalid for array shape [10, 10]"},
      {"a zero array extent admits only 1", {0, 5}, 4, {.block_shape = {{2, 5}}}, ErrorKind::InvalidArgument,
       "block_shape [2, 5] is invalid for array shape [0, 5]"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayParams p = params_of(c.given);
    // Gives the params a read size that tuning would not produce, so an overwritten value shows up
    // in the comparison with before.
    p.set_read_size(5, 7);
    const ArrayParams before = p;
    const Dtype dtype = c.itemsize == 0 ? zero_sized_dtype() : dtype_of_size(c.itemsize);
    EXPECT_THAT(p.tune(c.shape, dtype, CacheSizes{}), IsError(c.kind, c.message));
    EXPECT_TRUE(same_params(p, before));
  }
}

// The target counts elements, not bytes. A "1" in scalable marks a dim to be computed, the
// opposite of Given::fixed, where it marks one to be kept.
struct ScaleCase {
  const char* name;
  std::vector<std::uint32_t> base;
  const char* scalable;
  std::uint64_t target;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint32_t> expected;
};

TEST(ScaleBlockShape, Table) {
  const auto b30 = static_cast<std::uint32_t>(k2p30);
  // Waste is what the covering blocks hold beyond the extent, and it may be at most an eighth of
  // it. For extent 17 that allows 2: two blocks of 10 waste 3, three of 8 waste 7, three of 6
  // waste 1. For extent 7 not even 1 is allowed, so sizes 5 down to 2 all fail and one granule
  // remains.
  const ScaleCase cases[] = {
      {"unscalable dims keep their base, zero included", {0, 9}, "00", 100, {10, 10}, {0, 9}},
      {"a pinned zero leaves no room (P = 0)", {0, 1}, "01", 100, {10, 10}, {0, 1}},
      {"extent below 2 gives 1", {5, 5}, "11", 100, {1, 0}, {1, 1}},
      {"base above 1: target rounded down to a multiple of it", {4}, "1", 100, {1000}, {24}},
      {"capped at 2^30", {1}, "1", std::uint64_t{1} << 40, {std::uint64_t{1} << 40}, {b30}},
      {"extent of exactly 2^30 taken whole", {1}, "1", std::uint64_t{1} << 40, {k2p30}, {b30}},
      // Granule 2^20; c = 1024 down to 577 waste more than an eighth, 576 wastes 134217727.
      {"2^30 + 1: largest candidate within the waste bound", {1}, "1", std::uint64_t{1} << 40, {k2p30 + 1},
       {603979776}},
      {"no candidate within the waste bound: one granule", {1}, "1", 5, {7}, {1}},
      {"granule 2: 16, 14, 12, 10 and 8 waste too much, 6 wastes 1", {1}, "1", 16, {17}, {6}},
      {"count below 2: one granule", {1}, "1", 1, {1000}, {1}},
      {"saturated product of pinned dims leaves no room", {kWrapA, kWrapB, kWrapC, 1}, "0001", 8192,
       {kWrapA, kWrapB, kWrapC, 5000}, {kWrapA, kWrapB, kWrapC, 1}},
      {"last dim first: it takes the whole extent, the next one the rest", {1, 1}, "11", 8192, {1000, 1000},
       {8, 1000}},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a named vector because the span made from it must stay valid during the call.
    const std::vector<char> scalable = flags_of(c.scalable);
    const BlockShape got = ArrayParams::scale_block_shape(c.base, as_bools(scalable), c.target, c.shape);
    EXPECT_EQ(list_string(got), list_string(c.expected));
  }
}

}  // namespace
}  // namespace kol::storage
