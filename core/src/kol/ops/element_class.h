// Element classes, defined once: which of bool, unsigned, signed, float and complex each element
// type belongs to (its `Rank`), its width step within the class (`precision_of`), the element
// type of a class and width (`kind_of_class`), and the class pairs that have a cast. Kernels
// constrain their call operators with the concepts; the casts, the promotion rules, the
// reductions and the binding take the classes and widths from here, over element types and over
// `ScalarKind`s alike. Also the unsigned type in which integer rules compute so that wrapping is
// defined.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "kol/element_type.h"

namespace kol::ops {

template <class T, class... U>
concept OneOf = (std::same_as<T, U> || ...);

template <class T>
concept SignedInt = OneOf<T, std::int8_t, std::int16_t, std::int32_t, std::int64_t>;
template <class T>
concept UnsignedInt = OneOf<T, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
template <class T>
concept Integer = SignedInt<T> || UnsignedInt<T>;
// An integer or bool element: what integer folds widen to 64 bits.
template <class T>
concept IntegerOrBool = Integer<T> || std::same_as<T, Bool>;
template <class T>
concept BinaryFloat = OneOf<T, float, double>;
template <class T>
concept Float = BinaryFloat<T> || std::same_as<T, f16>;
template <class T>
concept ComplexFloat = OneOf<T, Complex<float>, Complex<double>>;

// Unsigned arithmetic of at least int's width: narrower unsigned operands would promote to int,
// whose products can overflow.
template <Integer T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

// The classes, narrowest first (the order promotion compares them in).
enum class Rank : std::uint8_t { Bool = 0, Unsigned = 1, Signed = 2, Float = 3, Complex = 4 };
inline constexpr std::size_t kNumRanks = 5;

template <ElementType T>
constexpr Rank rank_of() {
  if constexpr (std::same_as<T, Bool>) return Rank::Bool;
  else if constexpr (UnsignedInt<T>) return Rank::Unsigned;
  else if constexpr (SignedInt<T>) return Rank::Signed;
  else if constexpr (Float<T>) return Rank::Float;
  else if constexpr (ComplexFloat<T>) return Rank::Complex;
}

// The width step within a class: log2 of the width in bytes (a complex type's: one part's), so 0
// for 8-bit ... 3 for 64-bit; bool 0.
template <ElementType T>
constexpr std::uint8_t precision_of() {
  std::size_t bytes = ComplexFloat<T> ? sizeof(T) / 2 : sizeof(T);
  std::uint8_t p = 0;
  while (bytes > 1) bytes >>= 1, ++p;
  return p;
}

namespace detail {
inline constexpr auto kRank = make_kind_table([]<class T>(Ty<T>) { return rank_of<T>(); });
inline constexpr auto kPrecision = make_kind_table([]<class T>(Ty<T>) { return precision_of<T>(); });
}  // namespace detail

constexpr Rank rank_of(ScalarKind kind) { return detail::kRank[static_cast<std::size_t>(kind)]; }
constexpr std::uint8_t precision_of(ScalarKind kind) { return detail::kPrecision[static_cast<std::size_t>(kind)]; }

// The element type of class `rank` and width step `precision`; nullopt where there is none (an
// 8-bit float, a complex type of 8- or 16-bit parts, a bool of any step but 0).
constexpr std::optional<ScalarKind> kind_of_class(Rank rank, std::uint8_t precision) {
  for (std::size_t k = 0; k < kind_count; ++k) {
    if (detail::kRank[k] == rank && detail::kPrecision[k] == precision) return static_cast<ScalarKind>(k);
  }
  return std::nullopt;
}

// The one cast rule, over classes: every class casts to every class, except that complex values
// go only to complex types and bool.
constexpr bool cast_supported(Rank source, Rank target) {
  return source != Rank::Complex || target == Rank::Complex || target == Rank::Bool;
}

}  // namespace kol::ops
