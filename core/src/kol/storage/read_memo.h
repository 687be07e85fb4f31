// Reads through the read context's memo of repeated sub-reads. A broadcast view reads its operand
// over the same collapsed region for every piece of an outer read: every row band of
// `a - a.mean(dim=0)` asks for the column means again, and without the memo each band would reduce
// the whole column once more. Inside a `ReadContext::MemoScope` the first read of a (storage,
// region) pair keeps its result and later ones read the kept bytes.
//
// Contracts. Storages are immutable, so a kept result is bit for bit what a new read would return.
// An entry holds a reference to its storage, so its key can never meet another storage at a reused
// address. Kept are only pooled results of storages that are not direct (a direct storage's read
// is a view of memory that costs nothing to read again), within a bound on entries and bytes;
// beyond it results pass through unkept. A kept result is handed out as a read-only view, valid
// until the outermost scope ends.
#pragma once

#include <span>

#include "kol/storage/any.h"

namespace kol::storage {

// Reads `region` of `storage` without destination: through the memo inside a scope, as a plain
// read outside one. Errors of the read are returned unchanged and nothing is kept for them.
Result<StridedBuf> read_memoized(const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                 ReadContext& ctx);

}  // namespace kol::storage
