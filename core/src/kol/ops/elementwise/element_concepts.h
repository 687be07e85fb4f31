// Element-type classes that kernels of every family constrain their call operators with, and the
// unsigned type in which integer rules compute so that wrapping is defined.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "kol/numeric.h"

namespace kol::ops {

template <class T, class... U>
concept OneOf = (std::same_as<T, U> || ...);

template <class T>
concept SignedInt = OneOf<T, std::int8_t, std::int16_t, std::int32_t, std::int64_t>;
template <class T>
concept UnsignedInt = OneOf<T, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
template <class T>
concept Integer = SignedInt<T> || UnsignedInt<T>;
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

}  // namespace kol::ops
