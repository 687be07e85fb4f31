#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kol/ops/element_class.h"

namespace kol::ops {
namespace {

// The element type of each class and width step, written out: rows bool, unsigned, signed, float,
// complex; columns the width steps 0..3 ("-": no such type). Every kind appears once, so the
// grid also pins the class and width of each kind.
TEST(ElementClass, KindOfEachClassAndWidth) {
  const char* const grid[kNumRanks][4] = {{"bool", "-", "-", "-"},
                                          {"u8", "u16", "u32", "u64"},
                                          {"i8", "i16", "i32", "i64"},
                                          {"-", "f16", "f32", "f64"},
                                          {"-", "-", "Complex<f32>", "Complex<f64>"}};
  int found = 0;
  for (std::size_t r = 0; r < kNumRanks; ++r) {
    for (std::uint8_t p = 0; p < 4; ++p) {
      SCOPED_TRACE(testing::Message() << "class " << r << " width " << int(p));
      const std::optional<ScalarKind> kind = kind_of_class(static_cast<Rank>(r), p);
      EXPECT_EQ(kind ? std::string(scalar_kind_name(*kind)) : "-", grid[r][p]);
      if (!kind) continue;
      ++found;
      EXPECT_EQ(rank_of(*kind), static_cast<Rank>(r));
      EXPECT_EQ(precision_of(*kind), p);
    }
  }
  EXPECT_EQ(found, static_cast<int>(kNumScalarKinds));
  EXPECT_EQ(kind_of_class(Rank::Signed, 4), std::nullopt);
}

}  // namespace
}  // namespace kol::ops
