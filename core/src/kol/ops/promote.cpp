#include "kol/ops/promote.h"

#include <utility>

#include "kol/numeric.h"


namespace kol::ops {
namespace {

// The Safe verdict for a strong operand of rank r and precision p (or weak) to rank R, width q.
bool safe(Rank r, std::uint8_t p, bool weak, Rank R, std::uint8_t q) {
  if (r == Rank::Bool) return true;
  if (R == Rank::Bool || R < r) return false;
  const bool wide_float = q == 3;  // f64 and Complex<f64> take every integer
  switch (r) {
    case Rank::Unsigned:
      if (R == Rank::Unsigned) return weak || q >= p;
      if (R == Rank::Signed) return weak || q >= p + 1;
      return weak || wide_float || q >= p + 1;
    case Rank::Signed:
      if (R == Rank::Signed) return weak || q >= p;
      return weak || wide_float || q >= p + 1;  // float or complex
    case Rank::Float:
    case Rank::Complex:
      return weak || q >= p;
    case Rank::Bool:
      break;
  }
  return false;
}

}  // namespace

bool weak_int_fits(const OperandKey& key, ScalarKind target) {
  if (!key.weak() || (key.rank != Rank::Unsigned && key.rank != Rank::Signed)) return true;
  const auto fits = [&](auto v) {
    return visit(target, [&](auto ty) {
      using T = typename decltype(ty)::type;
      if constexpr (Integer<T>) {
        return std::in_range<T>(v);
      } else if constexpr (std::is_same_v<T, f16>) {
        // The only float type whose range ends below 2^64; the value rounds as a cast rounds it
        // (through f32).
        return (f16(static_cast<float>(v)).bits() & 0x7fffu) != 0x7c00u;
      } else {
        return true;
      }
    });
  };
  if (key.rank == Rank::Unsigned) return fits(key.value_bits);
  return fits(static_cast<std::int64_t>(key.value_bits));
}

bool is_cast_allowed(CastKind kind, const OperandKey& key, WeakInt weak_int) {
  const Rank R = rank_of(kind.target);
  const std::uint8_t q = precision_of(kind.target);
  bool allowed = false;
  switch (kind.rule) {
    case CastRule::Exact:
      allowed = key.rank == R && (key.weak() || key.precision == q);
      break;
    case CastRule::Safe:
      allowed = safe(key.rank, key.precision, key.weak(), R, q);
      break;
    case CastRule::AnyCast:
      allowed = cast_supported(key.rank, R);
      break;
  }
  return allowed && (weak_int == WeakInt::Bits || weak_int_fits(key, kind.target));
}

void adjust_all_weak(std::span<OperandKey> keys) {
  for (const OperandKey& k : keys) {
    if (!k.weak()) return;
  }
  for (OperandKey& k : keys) {
    if (k.rank != Rank::Bool) k.precision = 3;
  }
}

bool admits(std::span<const CastKind> entry, std::span<const OperandKey> keys, WeakInt weak_int) {
  if (entry.size() != keys.size()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!is_cast_allowed(entry[i], keys[i], weak_int)) return false;
  }
  return true;
}

}  // namespace kol::ops
