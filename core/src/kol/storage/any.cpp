#include "kol/storage/any.h"

namespace kol::storage {

AnyMeta AnyMeta::make(const ArrayStorage& s) {
  const std::span<const std::uint64_t> shape = s.shape();
  if (shape.size() > NDIM_MAX) assert_dim_fail(shape.size(), 0);
  return AnyMeta{s.dtype(), s.spec().to_owned(), DimDyn(shape)};
}

}  // namespace kol::storage
