// Scalar<T>: the leaf storage of an array whose every element is one value of element type T (any
// of the 14), with any shape of at most 8 dims and no element buffer. A read without a destination
// is a read-only view of the value with stride 0 in every dim (the pipeline treats it as a
// broadcast input); a read with one replicates the value into it, by a straight fill when the
// destination is row-major for the region and aligned for T, else by a strided copy from a
// zero-stride source. Copies are bit-exact (NaN payloads, signalling NaNs, signed zeros, any bool
// byte). The spec carries SPEC_FLAG_DIRECT and cost 0.0, so a constant never adds to its
// consumers' cost hints. Immutable; any number of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/element_type.h"
#include "kol/storage/core_trait.h"
#include "kol/storage/elementwise_pipeline.h"

namespace kol {
struct CacheSizes;
}

namespace kol::storage {

namespace scalar_detail {

// The spec of a constant of `dtype` over `shape`: leaf defaults on `params` (no dim pinned unless
// the caller pins dims), `into_spec` with SPEC_FLAG_DIRECT, then cost 0.0. Fails with the
// too-many-dimensions error for more than 8 dims and with the errors of tuning.
Result<ArraySpecOwned> constant_spec(std::span<const std::uint64_t> shape, const Dtype& dtype, ArrayParams params,
                                     const CacheSizes& caches);
const CacheSizes& default_caches();

// The read of a constant whose one element is `value` (dtype's item size bytes, living as long as
// the returned view).
Result<StridedBuf> read_constant(std::span<const std::byte> value, const Dtype& dtype,
                                 std::span<const std::uint64_t> shape, std::span<const IndexRange> region,
                                 StridedBuf* out);

}  // namespace scalar_detail

template <ElementType T>
class Scalar final : public ArrayStorage {
 public:
  // Puts no limit on the extents or their product. The first form tunes against the process-wide
  // cache sizes.
  static Result<Scalar> make(T value, std::span<const std::uint64_t> shape, ArrayParams params) {
    return make(value, shape, std::move(params), scalar_detail::default_caches());
  }
  static Result<Scalar> make(T value, std::span<const std::uint64_t> shape, ArrayParams params,
                             const CacheSizes& caches) {
    KOL_ASSIGN_OR_RETURN(ArraySpecOwned spec,
                         scalar_detail::constant_spec(shape, Ty<T>::dtype(), std::move(params), caches));
    return Scalar(value, DimDyn(shape), std::move(spec));
  }

  // Without `out`: the same zero-stride view of the value for every region (valid as long as this
  // storage). With `out`: the value fills the region; a region with a zero extent writes nothing.
  // A destination whose byte size for the region does not fit in 64 bits fails with
  // "shape has overflowed u64 product with itemsize {}: {}". The read context is not used.
  Result<StridedBuf> read_data(std::span<const IndexRange> region, ReadContext&, StridedBuf* out) const override {
    return scalar_detail::read_constant(value_bytes(), Ty<T>::dtype(), shape_.extents(), region, out);
  }
  std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
  const Dtype& dtype() const override { return Ty<T>::dtype(); }
  ArraySpec spec() const override { return spec_.view(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Scalar"); }
  // A leaf: reads no input.
  void plan_reads(std::span<const IndexRange>, ReadPlanner&) const override {}

  // The region as a pipeline input of U (U = T, else UnsupportedDtype): the zero-stride view,
  // which the engine treats as a broadcast input.
  template <ElementType U>
  Result<OperandTyped<U>> read_as_elementwise_pipeline(std::span<const IndexRange> region, ReadContext& ctx) const {
    return read_storage_as_elementwise_pipeline<U>(*this, region, ctx);
  }

  const T& value() const { return value_; }

 private:
  Scalar(T value, DimDyn shape, ArraySpecOwned spec) : value_(value), shape_(shape), spec_(std::move(spec)) {}
  std::span<const std::byte> value_bytes() const {
    static_assert(sizeof(T) == natural_size(kind_of<T>));
    return {reinterpret_cast<const std::byte*>(&value_), sizeof(T)};
  }

  T value_;
  DimDyn shape_;
  ArraySpecOwned spec_;
};

}  // namespace kol::storage
