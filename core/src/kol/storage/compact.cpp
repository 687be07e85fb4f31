/*
 * Provides the explicit instantiation definitions that match the header's extern template
 * declarations, which suppress implicit instantiation elsewhere.
 */
#include "kol/storage/compact.h"

namespace kol::storage {

template class ArrayBlockTableStorageBase<OwnedBlocks>;
template class ArrayBlockTableStorageBase<MmapBlocks>;
template class ArrayBlockTableStorageBase<BorrowedBlocks>;
template class CompactStorage<OwnedBlocks>;
template class CompactStorage<MmapBlocks>;

}  // namespace kol::storage
