// The dispatch driver: one operation's table of entries (one `CastKind` per operand and the
// function that builds the node) and the walk that picks the entry for a call's operands. The
// caller extracts (and, with several operands, broadcasts) the operands; `dispatch_args` keys
// them, applies the all-weak adjustment, takes the first entry that admits every operand, casts
// each operand to that entry's element type and materialises it, and calls the entry. Tables are
// constant data of their family (`constinit`), never built at import.
//
// Refusal: RuntimeError "Op {} does not support operands with dtypes [{}]", the operands named by
// their dtypes (arrays) or by class and width as extracted (scalars: a weak one as "bool", "uint",
// "int", "float" or "Complex").
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kol/ops/promote.h"
#include "py/ops/common/dtype_promote.h"
#include "py/ops/common/operand.h"
#include "py/util/error.h"

namespace kol::py::ops::common {

using kol::ops::CastKind;
using kol::ops::CastRule;

// The argument record of tables that take none.
struct NoArgs {};

// One entry: the operands' cast kinds, and the builder that gets the operands as arrays already of
// those element types (plus the call's argument record) and returns the node's handle.
template <std::size_t N, class Args = NoArgs>
struct OpFnDescriptor {
  using Build = PyResult<storage::ArrayStorageAny> (*)(std::array<storage::ArrayStorageAny, N>&&, const Args&);
  std::array<CastKind, N> kinds;
  Build build;
};

// The name of one operand in the refusal message.
std::string operand_type_name(const operand::Operand& op);

// The refusal of a call whose operands no entry admits.
std::unexpected<PyErrorSet> unsupported_dtype_error(std::string_view name, std::span<const operand::Operand> operands);

template <std::size_t N, class Args = NoArgs>
struct OpDescriptor {
  const char* name;  // the Python name of the operation
  std::span<const OpFnDescriptor<N, Args>> entries;
  // A Python int is a number (it moves the scan past the types that cannot hold it), or, in the
  // bitwise tables, a bit pattern that the cast cuts to the entry's width.
  kol::ops::WeakInt weak_int = kol::ops::WeakInt::Value;

  PyResult<kol::array::Array> dispatch_args(std::array<operand::Operand, N> operands, const Args& args = {}) const {
    std::array<kol::ops::OperandKey, N> keys;
    for (std::size_t i = 0; i < N; ++i) {
      auto key = operand_key(operands[i]);
      if (!key) return unsupported_dtype_error(name, operands);
      keys[i] = *key;
    }
    kol::ops::adjust_all_weak(keys);
    const std::optional<std::size_t> found =
        kol::ops::first_admitting(entries, keys, weak_int, &OpFnDescriptor<N, Args>::kinds);
    if (!found) return unsupported_dtype_error(name, operands);
    const OpFnDescriptor<N, Args>* chosen = &entries[*found];
    // Cast and materialise in operand order; the first failure ends the call.
    std::array<std::optional<storage::ArrayStorageAny>, N> arrays;
    for (std::size_t i = 0; i < N; ++i) {
      auto cast = std::move(operands[i]).cast(chosen->kinds[i].target);
      if (!cast) return py_error();
      auto array = std::move(*cast).into_array();
      if (!array) return py_error();
      arrays[i].emplace(array->storage());
    }
    auto built = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return chosen->build(std::array<storage::ArrayStorageAny, N>{std::move(*arrays[I])...}, args);
    }(std::make_index_sequence<N>{});
    if (!built) return py_error();
    return kol::array::Array(std::move(*built));
  }
};

}  // namespace kol::py::ops::common
