/*
 * Checks, partly while compiling, that the list of element types, the kind values and the tables
 * built from the list share one order. The asserts pin a few positions at the ends and where the
 * number classes change; the test then walks the list against two tables.
 */
#include "kol/element_type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

namespace kol {
namespace {

static_assert(kind_count == 14);
static_assert(std::is_same_v<element_type_at<0>, std::int8_t>);
static_assert(std::is_same_v<element_type_at<7>, std::uint64_t>);
static_assert(std::is_same_v<element_type_at<8>, f16>);
static_assert(std::is_same_v<element_type_at<12>, Complex<double>>);
static_assert(std::is_same_v<element_type_at<13>, Bool>);
static_assert(std::is_same_v<element_type_of<ScalarKind::ComplexF32>, Complex<float>>);

// A table built at compile time sees every kind once, at its own index.
constexpr auto kKindsBack = make_kind_table([]<class T>(Ty<T>) { return kind_of<T>; });
constexpr auto kSizes = make_kind_table([]<class T>(Ty<T>) { return sizeof(T); });
static_assert(kKindsBack.size() == kind_count);

TEST(ElementTypeList, KindTablesAgreeWithVisitAndTheNaturalLayout) {
  std::size_t visited = 0;
  for_each_element_type([&]<class T>(Ty<T>) {
    const std::size_t k = static_cast<std::size_t>(kind_of<T>);
    // Comparing with the count before raising it demands indexes 0, 1, 2 and so on, without gap or
    // repeat.
    EXPECT_EQ(k, visited++);
    EXPECT_EQ(kKindsBack[k], kind_of<T>);
    EXPECT_EQ(kSizes[k], natural_size(kind_of<T>));
    visit(kind_of<T>, [&]<class U>(Ty<U>) { EXPECT_TRUE((std::is_same_v<T, U>)); });
  });
  EXPECT_EQ(visited, kind_count);
}

}  // namespace
}  // namespace kol
