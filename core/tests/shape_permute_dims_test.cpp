/*
 * Exercises a view that reorders the dims of an operand array without moving its elements. Small
 * iota arrays, whose elements equal their row-major position, make each expected value computable
 * by hand. Construction, the derived spec and the shared conformance check are covered first, the
 * last against an oracle that maps view indices back to operand indices. A logging wrapper around
 * the operand then shows which region, destination pointer and strides a read hands down.
 */
#include "kol/ops/shape/permute_dims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ops::shape::PermuteDims;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::uint64_t> vec(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

// The permutation must be valid for the operand: a value-returning helper cannot use ASSERT, so
// the result is dereferenced even after a failed expectation.
PermuteDims permuted(storage::ArrayStorageAny operand, std::vector<std::size_t> perm) {
  auto v = PermuteDims::make(std::move(operand), perm);
  EXPECT_THAT(v, IsOk());
  return std::move(*v);
}

// Operand dim perm[i] takes the view's index i.
ElementOracle permute_oracle(const PermuteDims& v) {
  // Copied and captured by value, so the returned oracle does not refer to the view.
  std::vector<std::uint8_t> perm(v.perm().begin(), v.perm().end());
  return iota_oracle(vec(v.operand().shape()), [perm](std::span<const std::uint64_t> i) {
    std::vector<std::uint64_t> j(perm.size());
    // Scatters rather than gathers: with perm [2, 0, 1], view index (3, 1, 2) becomes operand
    // index (1, 2, 3).
    for (std::size_t k = 0; k < perm.size(); ++k) j[perm[k]] = i[k];
    return j;
  });
}

TEST(PermuteDimsTest, ShapeAndInversePermutation) {
  PermuteDims v = permuted(plain_iota({2, 3, 4}), {2, 0, 1});
  EXPECT_THAT(v.shape(), ElementsAre(4, 2, 3));
  // The inverse holds, for each operand dim, its place in the view: operand dim 0 is view dim 1,
  // dim 1 is view dim 2, dim 2 is view dim 0.
  EXPECT_THAT(v.inv_perm(), ElementsAre(1, 2, 0));
}

TEST(PermuteDimsTest, ConstructionErrors) {
  auto destroyed = std::make_shared<int>(0);
  // Each call builds a fresh operand on the same counter, so the final count of 3 shows that each
  // failed make released the operand it was given.
  const auto operand = [&] { return storage::ArrayStorageAny::make(iota_i32({2, 3}, destroyed)); };
  EXPECT_THAT(PermuteDims::make(operand(), std::vector<std::size_t>{0}),
              IsError(ErrorKind::InvalidShapeOperation, "dims length 1 does not match array ndim 2"));
  // Nine zeros also repeat a dim, yet the length is what gets reported, so it is tested before the
  // entries.
  EXPECT_THAT(PermuteDims::make(operand(), std::vector<std::size_t>(9, 0)),
              IsError(ErrorKind::InvalidShapeOperation, "dims length 9 does not match array ndim 2"));
  EXPECT_THAT(PermuteDims::make(operand(), std::vector<std::size_t>{1, 1}),
              IsError(ErrorKind::InvalidShapeOperation, "duplicate dim 1 in dims [1, 1]"));
  EXPECT_EQ(*destroyed, 3);
}

TEST(PermuteDimsTest, SpecEntriesMoveWithTheirDims) {
  storage::ArrayParams p;
  ASSERT_THAT(p.set_block_shape(std::vector<std::uint32_t>{1, 2, 3}), IsOk());
  ASSERT_THAT(p.set_block_shape_fixed_dims(std::array<bool, 3>{true, false, false}), IsOk());
  ReadContext ctx;
  auto compact = array::Array(plain_iota({2, 3, 4})).compact_with(p, ctx);
  ASSERT_THAT(compact, IsOk());
  PermuteDims v = permuted(compact->storage(), {2, 0, 1});
  const storage::ArraySpec s = v.spec();
  const storage::ArraySpec src = compact->storage().spec();
  EXPECT_THAT(s.block_shape(), ElementsAre(src.block_shape()[2], src.block_shape()[0], src.block_shape()[1]));
  DimBitmap one = DimBitmap::new_clear(3);
  // Only operand dim 0 was fixed, and perm[1] = 0 puts it at view dim 1.
  one.set(1, true);
  EXPECT_EQ(s.fixed_dims(), one);
  EXPECT_THAT(s.weights(), ElementsAre(src.weights()[2], src.weights()[0], src.weights()[1]));
  ASSERT_THAT(src.layout_order(), ElementsAre(0, 1, 2));
  // Layout order lists dims from outermost to innermost, so its values go through the inverse
  // permutation: [0, 1, 2] becomes [1, 2, 0]. Reordering the entries by perm would give [2, 0, 1].
  EXPECT_THAT(s.layout_order(), ElementsAre(1, 2, 0));  // the operand's outermost dim stays outermost
  EXPECT_EQ(s.cost(), src.cost());
  EXPECT_EQ(s.flags(), 0);
  EXPECT_EQ(v.info().name(), "PermuteDims");
  EXPECT_THAT(v.info().children(), ElementsAre(&v.operand()));
  EXPECT_EQ(permuted(plain_iota({2, 3}), {1, 0}).spec().flags(), 0);  // even over NumPy memory
}

TEST(PermuteDimsTest, Conformance) {
  struct Case {
    const char* name;
    storage::ArrayStorageAny operand;
    std::vector<std::size_t> perm;
  };
  Case cases[] = {
      {"plain transpose", plain_iota({3, 4}), {1, 0}},
      {"compact, small blocks", compact_iota({5, 4, 7}, {2, 3, 3}), {2, 0, 1}},
      {"compact, identity", compact_iota({5, 7}, {2, 3}), {0, 1}},
      {"empty dim", plain_iota({0, 3, 2}), {1, 2, 0}},
      {"0-d", plain_iota({}), {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    PermuteDims v = permuted(c.operand, c.perm);
    // The view leaves range checking to its operand, so errors carry the operand's dim numbers.
    check_storage_conformance(v, permute_oracle(v), {.own_range_check = false});
  }
}

TEST(PermuteDimsTest, ReadsAreZeroCopy) {
  std::shared_ptr<CountingStorage::Log> log;
  auto plain = plain_iota({2, 3, 4});
  PermuteDims v = permuted(counted(plain, log), {2, 0, 1});  // [4, 2, 3]
  ReadContext ctx;
  const std::vector<IndexRange> region = {{0, 4}, {1, 2}, {0, 3}};

  auto r = v.read_data(region, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(log->reads.size(), 1u);
  EXPECT_THAT(log->reads[0].region, ElementsAre(IndexRange{1, 2}, IndexRange{0, 3}, IndexRange{0, 4}));
  EXPECT_TRUE(r->is_read_only());
  // The region starts at operand index (1, 0, 0), which is 12 elements of 4 bytes into the
  // original memory.
  EXPECT_EQ(r->data().data(), static_cast<const storage::Plain&>(plain.storage()).data() + 4 * 12);
  EXPECT_THAT(r->strides(), ElementsAre(4, 48, 16));

  std::vector<std::int32_t> dst(12);
  storage::Strides st;
  // C-contiguous byte strides for the [4, 1, 3] result.
  for (std::size_t s : {12, 12, 4}) st.push_back(s);
  storage::StridedBuf out = storage::StridedBuf::writable(std::as_writable_bytes(std::span(dst)), st);
  auto w = v.read_data(region, ctx, &out);
  ASSERT_THAT(w, IsOk());
  ASSERT_EQ(log->reads.size(), 2u);
  EXPECT_EQ(log->reads[1].out_data, reinterpret_cast<const std::byte*>(dst.data()));
  // Destination strides are handed down in operand order: operand dims 0, 1 and 2 take those of
  // view dims 1, 2 and 0.
  EXPECT_THAT(log->reads[1].out_strides, ElementsAre(12, 4, 12));
  EXPECT_EQ(w->data().data(), reinterpret_cast<const std::byte*>(dst.data()));
  EXPECT_THAT(dst, ElementsAre(12, 16, 20, 13, 17, 21, 14, 18, 22, 15, 19, 23));

  // The operand checks the ranges: the error names its dim perm[0] = 2.
  const std::vector<IndexRange> bad = {{0, 5}, {0, 2}, {0, 3}};
  EXPECT_THAT(v.read_data(bad, ctx, nullptr),
              IsError(ErrorKind::InvalidIndex, "Index range 0..5 out of bounds for shape dimension 2 with size 4"));
}

}  // namespace
}  // namespace kol::testing
