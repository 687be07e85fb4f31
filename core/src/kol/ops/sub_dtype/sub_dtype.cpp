/*
 * Presents one field of a struct-typed array as an array of its own, with the same shape and index
 * space. `dtype_sub_field` finds the field and builds the node; a read then passes its region
 * unchanged to the source, gets whole struct elements back and exposes the field by a byte offset,
 * copying only when the caller supplies a destination.
 */
#include "kol/ops/sub_dtype/sub_dtype.h"

#include <fmt/format.h>

#include <utility>

#include "kol/dimension.h"
#include "kol/storage/region.h"
#include "kol/storage/shared_read.h"

namespace kol::ops::sub_dtype {

Result<storage::StridedBuf> SubDtype::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                                storage::StridedBuf* out) const {
  // Only the rank is checked here, ahead of the source read that receives the region.
  if (region.size() != source_.ndim()) [[unlikely]] {
    return std::unexpected(get_range_fail_ndim(source_.ndim(), region.size()));
  }
  KOL_TRY(storage::check_out_buf(out, source_.shape()));
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf src, storage::read_shared(source_, region, ctx, nullptr));
  const storage::Extents extents = storage::region_extents(region);
  bool empty = false;
  for (const std::size_t e : extents) empty |= e == 0;
  if (out == nullptr) {
    // An empty result has no element whose field could be pointed at, so the offset is not
    // applied.
    if (empty) return src;
    // Only the start moves; the strides remain those of the struct. A 4-byte field at offset 2 of
    // a 6-byte struct is still stepped 6 bytes at a time.
    return std::move(src).offset_by(offset_);
  }
  if (!empty) {
    // Field bytes may sit at any address (packed structs); the copy routines tolerate that.
    out->copy_from(src.data().subspan(offset_), src.strides().span(), extents.span(), dtype_);
  }
  return storage::StridedBuf::writable(out->data_mut(), out->strides());
}

// Shape and indexing match the source, so its shared and dynamic parts carry over unchanged.
storage::ArraySpec SubDtype::spec() const {
  const storage::ArraySpec s = source_.spec();
  return storage::ArraySpec(s.shared_ref(), s.dynamic(), 0);
}

Result<storage::ArrayStorageAny> dtype_sub_field(storage::ArrayStorageAny source, std::string_view name) {
  const Dtype& dtype = source.dtype();
  if (!dtype.shape().empty()) [[unlikely]] {
    return make_error(ErrorKind::UnsupportedDtype,
                      fmt::format("Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}",
                                  dtype));
  }
  // Stays null for a dtype that is not a struct, which then gets the same error as an unknown
  // name.
  const DtypeField* found = nullptr;
  if (dtype.is_struct()) {
    for (const DtypeField& f : dtype.fields()) {
      if (f.name == name) {
        found = &f;
        break;
      }
    }
  }
  if (found == nullptr) [[unlikely]] {
    return make_error(ErrorKind::UnsupportedDtype,
                      fmt::format("dtype {} does not have a field named '{}'", dtype, name));
  }
  if (found->dtype.itemsize() == 0) [[unlikely]] return std::unexpected(fail_check_dtype_size_nonzero(found->dtype));
  Dtype field = found->dtype;  // a deep copy: the node owns it
  // Read, like the dtype above, before `source` is moved from, because `found` points into the
  // source's dtype.
  const std::uint16_t offset = found->offset;
  return storage::ArrayStorageAny::make(SubDtype(std::move(field), std::move(source), offset));
}

void SubDtype::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  if (region.size() == source_.ndim()) planner.ask(source_, region);
}

}  // namespace kol::ops::sub_dtype
