/*
 * Picks the power builder for two operands' element kinds, and holds the out-of-line failures that
 * integer division calls.
 */
#include "kol/ops/binary/arithmetic.h"

#include <utility>

#include "kol/util/assert.h"

namespace kol::ops::binary {

namespace detail {

void divide_by_zero() { internal_failure("attempt to divide by zero"); }
void divide_with_overflow() { internal_failure("attempt to divide with overflow"); }

}  // namespace detail

namespace {

std::optional<ScalarKind> plain_kind(const storage::ArrayStorageAny& s) {
  const Dtype& dtype = s.dtype();
  if (!dtype.is_plain_scalar()) return std::nullopt;
  return dtype.scalar_kind();
}

}  // namespace

// The outer nullopt means no builder exists; the inner error is the builder's own. An i32 base has
// an entry for a u32 exponent but none for an i32 one.
std::optional<Result<storage::ArrayStorageAny>> make_pow(storage::ArrayStorageAny base,
                                                         storage::ArrayStorageAny exponent) {
  // Both kinds are read before the handles are moved into the builder.
  const auto ka = plain_kind(base), kb = plain_kind(exponent);
  if (!ka || !kb) return std::nullopt;
  const NodeBuilder2 build = kPowTable[static_cast<std::size_t>(*ka)][static_cast<std::size_t>(*kb)];
  if (build == nullptr) return std::nullopt;
  return build(std::move(base), std::move(exponent));
}

}  // namespace kol::ops::binary
