/*
 * Checks how array parameters become a storage spec, from the setters through tuning to the read
 * shapes derived from the result. Setters fill optional fields or refuse out-of-range input with
 * an error; into_spec combines the fields with an array shape, a dtype and cache sizes, while
 * override_from_storage fills gaps from the spec of an existing storage. The last tests feed
 * hand-built specs to read_shape_heuristic and compare its fixed-rank forms with the dynamic one.
 * Passing a default CacheSizes keeps the tuned block shapes independent of the machine that runs
 * the tests.
 */
#include "kol/storage/params.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kol/dtype.h"
#include "kol/storage/core_trait.h"
#include "kol/util/cache_size.h"
#include "test_util.h"

namespace kol::storage {
namespace {

using codec::EncoderParams;
using codec::Filter;
using kol::testing::IsError;
using kol::testing::IsOk;

TEST(ArrayParamsSetters, FreshParamsAreUnset) {
  const ArrayParams p;
  // This tests presence, not value: a block size explicitly set to 0 counts as given, as the last
  // block of FillsOnlyUnsetFields relies on.
  EXPECT_FALSE(p.block_size || p.read_size || p.block_shape || p.block_shape_fixed_dims || p.encoder);
}

TEST(ArrayParamsSetters, ReadSize) {
  struct Case {
    std::uint64_t min, max, want_min, want_max;
  };
  // The minimum is raised to at least 1, then the maximum to at least the minimum. So {0, 0}
  // becomes {1, 1}, {0, 5} becomes {1, 5}, and the inverted pair {100, 10} becomes {100, 100}
  // rather than being swapped or refused.
  const Case cases[] = {{0, 0, 1, 1}, {100, 10, 100, 100}, {10, 100, 10, 100}, {0, 5, 1, 5}, {7, 7, 7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << ", " << c.max);
    ArrayParams p;
    p.set_read_size(999, 999).set_read_size(c.min, c.max);  // chained; the last call wins
    EXPECT_EQ(p.read_size, (ReadSize{c.want_min, c.want_max}));
  }
}

TEST(ArrayParamsSetters, BlockShapeAndFixedDims) {
  ArrayParams p;
  const bool tft[] = {true, false, true};
  ASSERT_THAT(p.set_block_shape_fixed_dims(tft), IsOk());
  // Dim d is stored in bit d. This pattern reads the same in both directions; the single pinned
  // dims in the into_spec and override tests (0b001 for dim 0, 0b10 for dim 1) are what settle the
  // bit order.
  EXPECT_EQ(p.block_shape_fixed_dims->bits(), 0b101);
  EXPECT_EQ(p.block_shape_fixed_dims->size(), 3u);

  const bool nine[9] = {true, true, true, true, true, true, true, true, true};
  // Nine flags are one more than the limit of eight, and the refusal must leave the earlier
  // three-dim bitmap in place.
  EXPECT_THAT(p.set_block_shape_fixed_dims(nine), IsError(ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"));
  EXPECT_EQ(p.block_shape_fixed_dims->bits(), 0b101);  // unchanged
  // Eight is the largest accepted rank and uses all eight bits of the mask, hence 0xff.
  ASSERT_THAT(p.set_block_shape_fixed_dims(std::span(nine).first(8)), IsOk());
  EXPECT_EQ(p.block_shape_fixed_dims->bits(), 0xff);
  // An empty list is accepted as a bitmap for zero dims. The size has to be checked too, since a
  // mask of 0 could equally mean several dims with none pinned.
  ASSERT_THAT(p.set_block_shape_fixed_dims({}), IsOk());
  EXPECT_EQ(p.block_shape_fixed_dims->bits(), 0);
  EXPECT_EQ(p.block_shape_fixed_dims->size(), 0u);

  const std::uint32_t first[] = {64, 64};
  ASSERT_THAT(p.set_block_shape(first), IsOk());
  const std::uint32_t nine_extents[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_THAT(p.set_block_shape(nine_extents), IsError(ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"));
  EXPECT_EQ(list_string(*p.block_shape), "[64, 64]");
  ASSERT_THAT(p.set_block_shape(std::span(nine_extents).first(8)), IsOk());
  EXPECT_EQ(list_string(*p.block_shape), "[1, 2, 3, 4, 5, 6, 7, 8]");
  // An empty block shape is a given value for a 0-d array, which is different from an unset one,
  // so presence and emptiness are checked separately.
  ASSERT_THAT(p.set_block_shape({}), IsOk());
  EXPECT_TRUE(p.block_shape.has_value());
  EXPECT_TRUE(p.block_shape->empty());
}

TEST(ArrayParamsSetters, EncoderLevelFiltersCodec) {
  const EncoderParams defaults;
  EXPECT_EQ(defaults.level(), 3);
  ASSERT_EQ(defaults.filters().size(), 1u);
  EXPECT_EQ(defaults.filters()[0], Filter::ByteShuffle);

  struct LevelCase {
    std::int32_t level;
    bool ok;
    std::int8_t stored;
  };
  // The level arrives as 32 bits but is stored in 8, so the accepted range is -128 to 127. The
  // range check has to come before the narrowing: 300 would otherwise wrap to 44 and 128 to -128.
  // A refused level leaves the default 3.
  const LevelCase levels[] = {{300, false, 3}, {-128, true, -128}, {127, true, 127}, {-129, false, 3},
                              {128, false, 3}, {0, true, 0}};
  for (const LevelCase& c : levels) {
    SCOPED_TRACE(c.level);
    ArrayParams p;
    const Status s = p.set_level(c.level);
    if (c.ok) {
      EXPECT_THAT(s, IsOk());
    } else {
      EXPECT_THAT(s, IsError(ErrorKind::InvalidArgument,
                             fmt::format("compression level {} is out of the supported range", c.level)));
    }
    ASSERT_TRUE(p.encoder.has_value());  // the inserted defaults stay after a refusal
    EXPECT_EQ(p.encoder->level(), c.stored);
    EXPECT_EQ(p.encoder->filters().size(), 1u);
  }

  ArrayParams p;
  const Filter five[] = {Filter::BitShuffle, Filter::ByteShuffle, Filter::BitShuffle, Filter::ByteShuffle,
                         Filter::BitShuffle};
  // The fifth filter makes the list too long. The refused call still leaves an encoder behind, and
  // it must equal the defaults, with no part of the rejected list written into it.
  EXPECT_THAT(p.set_filters(five), IsError(ErrorKind::InvalidArgument, "At most 4 filters are supported"));
  ASSERT_TRUE(p.encoder.has_value());
  EXPECT_EQ(*p.encoder, defaults);
  ASSERT_THAT(p.set_filters(std::span(five).first(4)), IsOk());
  EXPECT_EQ(std::vector<Filter>(p.encoder->filters().begin(), p.encoder->filters().end()),
            std::vector<Filter>(five, five + 4));
  ASSERT_THAT(p.set_level(9), IsOk());
  EXPECT_EQ(p.encoder->filters().size(), 4u);  // a level leaves the filters alone
  // Clearing the filters is a real setting and does not bring back the default ByteShuffle. The
  // level 9 set before must survive, as level and filters are changed independently.
  ASSERT_THAT(p.set_filters({}), IsOk());
  EXPECT_TRUE(p.encoder->filters().empty());
  EXPECT_EQ(p.encoder->level(), 9);

  p.set_codec(CodecKind::Zstd);  // an existing encoder stays as it is
  EXPECT_EQ(p.encoder->level(), 9);
  EXPECT_TRUE(p.encoder->filters().empty());
  ArrayParams fresh;
  // With no encoder present, set_codec inserts the default one, just as set_level and set_filters
  // do before they apply their own value.
  fresh.set_codec(CodecKind::Zstd);
  EXPECT_EQ(fresh.encoder, defaults);
}

TEST(ArraySpecView, ToOwnedSharesTheSharedPartAndCopiesTheRest) {
  // The shared part holds the read sizes (4096 to 65536), the block size 2048 and the encoder; the
  // dynamic part holds the block shape, pinned dims, cost, weights and layout order.
  auto shared = std::make_shared<const ArraySpecShared>(ArraySpecShared{{4096, 65536}, 2048, EncoderParams{}});
  const ArraySpecDynamic dynamic = ArraySpecDynamic::make({16, 32}, DimBitmap::new_clear(2), 2.0f, {0, 65535}, {1, 0});
  const ArraySpec view(shared, dynamic, SPEC_FLAG_DIRECT);
  // Counting relative to this point means the check does not depend on whether the view itself
  // holds a reference; to_owned has to add exactly one.
  const long before = shared.use_count();
  const ArraySpecOwned owned = view.to_owned();
  EXPECT_EQ(shared.use_count(), before + 1);
  EXPECT_EQ(owned.shared.get(), shared.get());
  EXPECT_EQ(owned.flags, SPEC_FLAG_DIRECT);
  EXPECT_EQ(list_string(owned.dynamic.block_shape), "[16, 32]");
  EXPECT_EQ(owned.dynamic.cost, 2.0f);
  // The layout order given above was {1, 0}, so this result shows the weights taking precedence
  // over it. With equal weights the layout order would decide, as the plain storage tests check.
  EXPECT_EQ(list_string(owned.dynamic.scale_order), "[0, 1]");  // dim 0 weighs less
  EXPECT_EQ(owned.view().read_size(), (ReadSize{4096, 65536}));
}

TEST(IntoSpec, NeutralCostHintsAndTheTunedLayout) {
  const Dtype f32 = Dtype::new_scalar(ScalarKind::F32);
  const std::vector<std::uint64_t> shape{1000, 1000};
  const ArrayParams unset;
  auto spec = unset.into_spec(shape, f32, SPEC_FLAG_COMPRESSED, CacheSizes{});
  ASSERT_THAT(spec, IsOk());
  const ArraySpec v = spec->view();
  EXPECT_EQ(v.flags(), SPEC_FLAG_COMPRESSED);
  EXPECT_EQ(v.cost(), 1.0f);
  EXPECT_EQ(list_string(v.weights()), "[0, 0]");
  EXPECT_EQ(list_string(v.layout_order()), "[0, 1]");
  EXPECT_EQ(list_string(v.scale_order()), "[0, 1]");
  // The 32768-byte block holds 8192 four-byte elements. The last dim takes its full 1000, which
  // leaves room for 8 rows: 8 * 1000 = 8000 fits, while 9 rows would need 9000.
  EXPECT_EQ(list_string(v.block_shape()), "[8, 1000]");
  EXPECT_EQ(v.fixed_dims(), DimBitmap::new_clear(2));
  EXPECT_EQ(v.block_size(), 32768u);
  EXPECT_EQ(v.read_size(), (ReadSize{32768, 131072}));
  EXPECT_EQ(v.encoder(), EncoderParams{});
  EXPECT_FALSE(unset.block_shape.has_value());  // the params themselves are not tuned

  // The given encoder and pinned dims are carried over; the plain form uses the process caches.
  ArrayParams given;
  ASSERT_THAT(given.set_level(9), IsOk());
  const Filter bit[] = {Filter::BitShuffle};
  ASSERT_THAT(given.set_filters(bit), IsOk());
  const std::uint32_t block[] = {10, 1, 1};
  ASSERT_THAT(given.set_block_shape(block), IsOk());
  const bool pin[] = {true, false, false};
  ASSERT_THAT(given.set_block_shape_fixed_dims(pin), IsOk());
  auto spec3 = given.into_spec(std::vector<std::uint64_t>{100, 2, 3}, f32, 0);
  ASSERT_THAT(spec3, IsOk());
  const ArraySpec v3 = spec3->view();
  // Dim 0 is pinned at 10 and stays there. The other two start at 1 and grow to their full extents
  // 2 and 3; the block then has 60 elements, or 240 bytes, so this result does not hinge on the
  // exact size of the process's cache.
  EXPECT_EQ(list_string(v3.block_shape()), "[10, 2, 3]");
  EXPECT_EQ(v3.fixed_dims().bits(), 0b001);
  EXPECT_EQ(v3.block_size(), cache_sizes().l1);
  EXPECT_EQ(v3.encoder(), *given.encoder);
  EXPECT_EQ(list_string(v3.scale_order()), "[0, 1, 2]");

  // A 0-d array is valid input: the per-dim lists come out empty, while the block size is still
  // filled in from the caches.
  auto spec0 = ArrayParams().into_spec({}, f32, SPEC_FLAG_DIRECT, CacheSizes{});
  ASSERT_THAT(spec0, IsOk());
  EXPECT_TRUE(spec0->view().block_shape().empty());
  EXPECT_TRUE(spec0->view().weights().empty());
  EXPECT_EQ(spec0->view().block_size(), 32768u);
}

TEST(IntoSpec, TuningErrorsPassThrough) {
  ArrayParams p;
  // The block extent 2000 exceeds the array extent 1000 in dim 0. The shape is validated even
  // though no dim is pinned, and into_spec hands the tuning error on with its text unchanged.
  const std::uint32_t block[] = {2000, 64};
  ASSERT_THAT(p.set_block_shape(block), IsOk());
  EXPECT_THAT(p.into_spec(std::vector<std::uint64_t>{1000, 1000}, Dtype::new_scalar(ScalarKind::U8), 0, CacheSizes{}),
              IsError(ErrorKind::InvalidArgument, "block_shape [2000, 64] is invalid for array shape [1000, 1000]"));
  const std::vector<std::uint64_t> nine(9, 1);
  EXPECT_THAT(ArrayParams().into_spec(nine, Dtype::new_scalar(ScalarKind::U8), 0, CacheSizes{}),
              IsError(ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"));
}

// A storage that only reports a chosen spec; reading it is not part of these tests.
class SpecOnlyStorage final : public ArrayStorage {
 public:
  explicit SpecOnlyStorage(ArraySpecOwned spec) : spec_(std::move(spec)) {}
  // Returning an error instead of made-up data means a test that reads by mistake fails visibly.
  Result<StridedBuf> read_data(std::span<const IndexRange>, ReadContext&, StridedBuf*) const override {
    return make_error(ErrorKind::InvalidArgument, "not readable");
  }
  std::span<const std::uint64_t> shape() const override { return shape_; }
  const Dtype& dtype() const override { return dtype_; }
  ArraySpec spec() const override { return spec_.view(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("SpecOnly"); }
  void plan_reads(std::span<const IndexRange>, ReadPlanner&) const override {}

 private:
  ArraySpecOwned spec_;
  std::array<std::uint64_t, 2> shape_{100, 100};
  Dtype dtype_ = Dtype::new_scalar(ScalarKind::F32);
};

// These values differ from the encoder defaults on purpose of comparison: level 7 against 3 and
// two filters against one. Pinning dim 1 alone makes the mask 0b10, which cannot be confused with
// an unset or reversed bitmap.
SpecOnlyStorage source_storage() {
  EncoderParams enc;
  EXPECT_THAT(enc.set_level(7), IsOk());
  const Filter filters[] = {Filter::BitShuffle, Filter::ByteShuffle};
  EXPECT_THAT(enc.set_filters(filters), IsOk());
  DimBitmap fixed = DimBitmap::new_clear(2);
  fixed.set(1, true);
  return SpecOnlyStorage(ArraySpecOwned{
      std::make_shared<const ArraySpecShared>(ArraySpecShared{{4096, 65536}, 2048, enc}),
      ArraySpecDynamic::make({16, 32}, fixed, 1.0f, {0, 0}, {0, 1}), SPEC_FLAG_COMPRESSED});
}

TEST(OverrideFromStorage, FillsOnlyUnsetFields) {
  const SpecOnlyStorage src = source_storage();
  // Taken before any override, so the comparisons below have a reference value of their own.
  const EncoderParams src_enc = src.spec().encoder();

  {
    SCOPED_TRACE("nothing set: everything from the source");
    ArrayParams p;
    p.override_from_storage(src);
    EXPECT_EQ(p.encoder, src_enc);
    EXPECT_EQ(list_string(*p.block_shape), "[16, 32]");
    EXPECT_EQ(p.block_shape_fixed_dims->bits(), 0b10);
    EXPECT_EQ(p.block_shape_fixed_dims->size(), 2u);
    EXPECT_EQ(p.block_size, 2048u);
    EXPECT_EQ(p.read_size, (ReadSize{4096, 65536}));
  }
  {
    SCOPED_TRACE("only a level: the encoder is present, so the source's level and filters are not taken");
    ArrayParams p;
    ASSERT_THAT(p.set_level(5), IsOk());
    p.override_from_storage(src);
    EXPECT_EQ(p.encoder->level(), 5);
    ASSERT_EQ(p.encoder->filters().size(), 1u);
    EXPECT_EQ(p.encoder->filters()[0], Filter::ByteShuffle);
    EXPECT_EQ(list_string(*p.block_shape), "[16, 32]");
    EXPECT_EQ(p.block_shape_fixed_dims->bits(), 0b10);
    EXPECT_EQ(p.block_size, 2048u);
    EXPECT_EQ(p.read_size, (ReadSize{4096, 65536}));
  }
  {
    SCOPED_TRACE("fixed dims without a block shape are replaced with the source's");
    ArrayParams p;
    // Three flags are used against a two-dim source so that keeping the old bitmap would show in
    // its size. Block shape and pinned dims are taken as a pair, because flags written for another
    // shape would pin the wrong dims.
    const bool all[] = {true, true, true};
    ASSERT_THAT(p.set_block_shape_fixed_dims(all), IsOk());
    p.override_from_storage(src);
    EXPECT_EQ(list_string(*p.block_shape), "[16, 32]");
    EXPECT_EQ(p.block_shape_fixed_dims->bits(), 0b10);
    EXPECT_EQ(p.block_shape_fixed_dims->size(), 2u);
  }
  {
    SCOPED_TRACE("a given block shape keeps its own (unset) fixed dims; given sizes stay, 0 included");
    ArrayParams p;
    const std::uint32_t block[] = {5, 5};
    ASSERT_THAT(p.set_block_shape(block), IsOk());
    p.block_size = 0;
    p.set_read_size(1, 2);
    p.override_from_storage(src);
    EXPECT_EQ(list_string(*p.block_shape), "[5, 5]");
    // Taking the source's mask here would pin dim 1 of a block shape it was never meant for, so
    // the field stays unset.
    EXPECT_FALSE(p.block_shape_fixed_dims.has_value());
    EXPECT_EQ(p.block_size, 0u);
    EXPECT_EQ(p.read_size, (ReadSize{1, 2}));
    EXPECT_EQ(p.encoder, src_enc);
  }
}

// Builds a spec in which just the read sizes, block shape and weights vary. The layout order is
// the identity, no dim is pinned, and the block size of 1 and cost of 1.0 are the same for each
// case.
ArraySpecOwned read_spec(ReadSize reads, BlockShape block, Weights weights) {
  DimOrder order;
  for (std::size_t d = 0; d < block.size(); ++d) order.push_back(static_cast<std::uint8_t>(d));
  return ArraySpecOwned{std::make_shared<const ArraySpecShared>(ArraySpecShared{reads, 1, EncoderParams{}}),
                        ArraySpecDynamic::make(block, DimBitmap::new_clear(block.size()), 1.0f, weights, order), 0};
}

TEST(ReadShapeHeuristic, ReadSizesInElements) {
  struct Case {
    const char* name;
    ReadSize reads;
    BlockShape block;
    Weights weights;
    std::uint64_t itemsize;
    DimDyn region, full;
    const char* expected;
  };
  // Byte limits become element counts by division rounding down, but not below 1: 100 / 8 gives
  // 12, and 4 / 8 gives 1. In the weighted case the maximum is 131072 / 4 = 32768 elements, so the
  // limit is 65536, and 64 rows of 1000 fit while the next multiple of 8 rows, 72, does not. In
  // the last case the region has 100 * 50 = 5000 elements, below the minimum of 8192, and the
  // shape reaches the full extents.
  const Case cases[] = {
      // Unweighted dims grow up to min elements.
      {"read minimum 100 bytes of 8-byte items: min 12", {100, 10000}, {1}, {0}, 8, {1000}, {1000}, "[12]"},
      {"read minimum 4 bytes of 8-byte items: min 1", {4, 10000}, {1}, {0}, 8, {1000}, {1000}, "[1]"},
      {"read maximum 800 bytes of 8-byte items: max 100", {8, 800}, {1000}, {0}, 8, {1000}, {1000}, "[100]"},
      {"read maximum 4 bytes of 8-byte items: max 1", {1, 4}, {1000}, {0}, 8, {1000}, {1000}, "[1]"},
      // The weighted dim is scaled last, so grown first, up to 2 * max: 64 rows.
      {"weights and scale order from the spec", {32768, 131072}, {8, 1000}, {65535, 0}, 4, {1000, 1000},
       {1000, 1000}, "[64, 1000]"},
      {"unweighted default read sizes", {32768, 131072}, {8, 1000}, {0, 0}, 4, {100, 50}, {1000, 1000},
       "[1000, 1000]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArraySpecOwned spec = read_spec(c.reads, c.block, c.weights);
    EXPECT_EQ(fmt::format("{}", spec.view().read_shape_heuristic(c.region, c.full, c.itemsize)), c.expected);
  }
}

// The fixed-rank overloads must give the same shapes as the DimDyn form. Ranks 1 and 2 are also
// checked against literal results from the table above, so both forms being wrong in the same way
// would be noticed there.
TEST(ReadShapeHeuristic, FixedRankFormsAgreeWithTheDynamicOne) {
  const ArraySpecOwned spec2 = read_spec({32768, 131072}, {8, 1000}, {65535, 0});
  const Dim<2> got2 = spec2.view().read_shape_heuristic(Dim<2>({1000, 1000}), Dim<2>({1000, 1000}), 4);
  EXPECT_EQ(got2.to_dyn(), spec2.view().read_shape_heuristic(DimDyn{1000, 1000}, DimDyn{1000, 1000}, 4));
  EXPECT_EQ(fmt::format("{}", got2), "[64, 1000]");

  const ArraySpecOwned spec1 = read_spec({100, 10000}, {1}, {0});
  EXPECT_EQ(fmt::format("{}", spec1.view().read_shape_heuristic(Dim<1>({1000}), Dim<1>({1000}), 8)), "[12]");

  // The odd region extents are not multiples of the block extent 2, so each dim has a partial
  // block at its edge. With one-byte items the read sizes 64 and 256 are element counts directly,
  // against a block of 2 * 2 * 2 * 2 = 16 elements.
  const ArraySpecOwned spec4 = read_spec({64, 256}, {2, 2, 2, 2}, {0, 0, 0, 0});
  const DimDyn region{3, 5, 7, 9}, full{30, 50, 70, 90};
  const Dim<4> got4 = spec4.view().read_shape_heuristic(Dim<4>({3, 5, 7, 9}), Dim<4>({30, 50, 70, 90}), 1);
  EXPECT_EQ(got4.to_dyn(), spec4.view().read_shape_heuristic(region, full, 1));
}

}  // namespace
}  // namespace kol::storage
