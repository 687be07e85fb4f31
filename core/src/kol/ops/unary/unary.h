// The unary operations as the binding layer reaches them: one builder table per operation, indexed
// by the source's element kind (null where the operation has no node for that kind), and the
// builder of the logarithm with a base. Builders take a handle whose dtype is the natural dtype of
// the row's kind and return the handle of the new lazy node; nothing is read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kol/dtype.h"
#include "kol/storage/any.h"

namespace kol::ops::unary {

enum class UnaryOp : std::uint8_t {
  Abs, Neg, Sign, Square, Sqrt, Exp, Ln, Sin, Cos, Tan, Asin, Acos, Atan, Floor, Ceil, Round,
};
inline constexpr std::size_t kNumUnaryOps = 16;

using UnaryBuilder = storage::ArrayStorageAny (*)(storage::ArrayStorageAny);
using UnaryRow = std::array<UnaryBuilder, kNumScalarKinds>;

// The table of `op`.
const UnaryRow& unary_row(UnaryOp op);

// `op`'s node over `source`; nullopt when the operation has none for the source's dtype (a kind
// outside its table, a struct or sub-array dtype).
std::optional<storage::ArrayStorageAny> make_unary(UnaryOp op, storage::ArrayStorageAny source);

// The natural logarithm of `source` (f16, f32 or f64), times `factor` when one is given: then the
// node is the scaling closure over the logarithm node, run in one pass, with the factor rounded to
// the element type (for f16 through f32). nullopt for any other dtype.
std::optional<storage::ArrayStorageAny> make_log(storage::ArrayStorageAny source, std::optional<double> factor);

// The tables, each defined in the translation unit of its kernel group.
namespace detail {
extern const UnaryRow kAbsRow, kNegRow, kSignRow, kSquareRow, kSqrtRow, kExpRow, kLnRow, kSinRow, kCosRow, kTanRow,
    kAsinRow, kAcosRow, kAtanRow, kFloorRow, kCeilRow, kRoundRow;
}  // namespace detail

}  // namespace kol::ops::unary
