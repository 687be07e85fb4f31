// Dtype promotion: which element type an operation runs in, as pure functions over small keys.
// An operand is seen as an `OperandKey` (its class, its width and whether it is weak, that is a
// Python scalar whose width adapts; a weak integer also carries its value). A dispatch entry names
// one `CastKind` per operand: a rule and the element type the operand must reach. The rules
// ("safe casting"): Exact, the same class and width (a weak operand only needs the class); Safe,
// no value is lost (below); AnyCast, anything but complex to a type that is neither complex nor
// bool.
//
// Safe, in words: bool goes anywhere; nothing but bool goes to bool; a type widens within its
// class; unsigned goes to a signed type one step wider (u64 to none); integers go to float and
// complex types one step wider than themselves, and to f64 and Complex<f64> from any width; a
// float goes to a complex type whose parts are at least as wide; nothing goes to a narrower class.
// A weak operand passes every width check of an admitted class pair. What a weak integer's value
// decides is the table's `WeakInt` rule: where it is a number, it never reaches a type that cannot
// hold it (an integer type out of its range, or a float type in which it is not finite, as f16
// above 65519 in magnitude); where it is a bit pattern (the bitwise tables), its value is never
// looked at and the cast keeps its low bits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <span>

#include "kol/element_type.h"
#include "kol/ops/element_class.h"

namespace kol::ops {

// The precision of a weak operand, in place of its width step (element_class.h).
inline constexpr std::uint8_t kWeak = 0xff;

struct OperandKey {
  Rank rank;
  std::uint8_t precision;  // 0..3 or kWeak
  // A weak integer's value (class Unsigned holds it as u64, Signed as i64).
  std::uint64_t value_bits = 0;

  bool weak() const { return precision == kWeak; }
  static constexpr OperandKey of_kind(ScalarKind kind);
  static constexpr OperandKey weak_unsigned(std::uint64_t v) { return {Rank::Unsigned, kWeak, v}; }
  static constexpr OperandKey weak_signed(std::int64_t v) {
    return {Rank::Signed, kWeak, static_cast<std::uint64_t>(v)};
  }
  static constexpr OperandKey weak_of(Rank rank) { return {rank, kWeak, 0}; }
};

enum class CastRule : std::uint8_t { Exact = 0, Safe = 1, AnyCast = 2 };

// How an operation's table reads a weak integer: as a number (Value) or as a bit pattern (Bits).
enum class WeakInt : std::uint8_t { Value = 0, Bits = 1 };

struct CastKind {
  CastRule rule;
  ScalarKind target;
};

// Whether a weak integer's value converts to `target` as itself: within an integer type's range,
// or to a finite value of a float or complex type (true for every other key and target).
bool weak_int_fits(const OperandKey& key, ScalarKind target);

// Whether an operand with `key` may go to the cast kind's target under its rule; under
// WeakInt::Value a weak integer must also fit the target.
bool is_cast_allowed(CastKind kind, const OperandKey& key, WeakInt weak_int = WeakInt::Value);

// The all-weak adjustment of a call: when every operand is weak, the non-bool ones count as 64-bit
// (strong); otherwise the keys are unchanged.
void adjust_all_weak(std::span<OperandKey> keys);

// Whether an entry (one CastKind per operand) admits every operand; the test stops at the first
// refusal.
bool admits(std::span<const CastKind> entry, std::span<const OperandKey> keys, WeakInt weak_int = WeakInt::Value);

// The index of the first of `entries`, in order, that admits every operand: the one search of a
// table. An entry's cast kinds (one per operand) are `std::invoke(kinds_of, entry)`: by default the
// entry itself, or e.g. a pointer to the member that holds them.
template <std::ranges::input_range Entries, class KindsOf = std::identity>
std::optional<std::size_t> first_admitting(const Entries& entries, std::span<const OperandKey> keys,
                                           WeakInt weak_int = WeakInt::Value, KindsOf kinds_of = {}) {
  std::size_t e = 0;
  for (const auto& entry : entries) {
    if (admits(std::invoke(kinds_of, entry), keys, weak_int)) return e;
    ++e;
  }
  return std::nullopt;
}

// --- definitions ---

constexpr OperandKey OperandKey::of_kind(ScalarKind kind) { return {rank_of(kind), precision_of(kind), 0}; }

}  // namespace kol::ops
