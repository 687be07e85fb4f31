/*
 * Runs the in-memory compaction and wraps its result in a new handle.
 */
#include "kol/array/array.h"

#include "kol/array/compaction.h"

namespace kol::array {

Result<Array> Array::compact_with(ArrayParams params, ReadContext& ctx) const {
  // Resolves `params` in place, but only this call's by-value copy.
  KOL_ASSIGN_OR_RETURN(storage::Compact compact, compact_storage(storage_, params, ctx));
  return Array(ArrayStorageAny::make(std::move(compact)));
}

}  // namespace kol::array
