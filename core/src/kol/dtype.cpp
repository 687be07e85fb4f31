/*
 * Builds, copies, compares and prints dtypes, and enforces the layout rules of struct dtypes. Both
 * struct constructors go through make_struct, which checks the shape, derives the base element
 * size and accepts the field list only in an aligned or packed layout. The kOwned flag then
 * decides how the field array is handled: copying duplicates an owned array and shares a borrowed
 * one, and release frees only owned ones. Equality and the debug form recurse through the fields,
 * since a field's dtype may itself be a struct.
 */
#include "kol/dtype.h"

#include <memory>

#include "kol/dimension.h"
#include "kol/util/assert.h"
#include "kol/util/escape.h"

namespace kol {

Result<Alignment> Alignment::from(std::uint64_t bytes) {
  if (!valid(bytes)) [[unlikely]] {
    return make_error(ErrorKind::InvalidArgument,
                      fmt::format("invalid alignment {}: must be a non-zero power of two, and less than or equal to 32768",
                                  bytes));
  }
  // The cast loses nothing, since the largest accepted alignment, 32768, fits in 16 bits.
  return Alignment(static_cast<std::uint16_t>(bytes));
}

// Call only with a value that from() rejects: the error is read without testing whether there is
// one.
void Alignment::checked_fail(std::uint64_t bytes) { internal_failure(std::string(from(bytes).error().message())); }

namespace {

// Both name tables expand the same list as the enum, so a kind's numeric value is its index in
// each of them.
constexpr std::string_view kKindNames[kNumScalarKinds] = {
#define KOL_X(e, t, n) n,
    KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X
};
constexpr std::string_view kKindDebugNames[kNumScalarKinds] = {
#define KOL_X(e, t, n) #e,
    KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X
};

Error invalid(std::string message) { return Error(ErrorKind::InvalidArgument, std::move(message)); }

// Shape size with the per-step limit of 65535; the error is the first failing check's.
Result<std::uint32_t> checked_shape_size(std::span<const std::uint16_t> shape) {
  if (shape.size() > Dtype::kMaxShapeDims) [[unlikely]] {
    return std::unexpected(
        invalid(fmt::format("Dtype shape length exceeds the maximum supported dim number {}", Dtype::kMaxShapeDims)));
  }
  // An empty shape leaves the size at 1, a single element.
  std::uint32_t size = 1;
  for (std::uint16_t e : shape) {
    size *= e;  // at most 65535 * 65535, no overflow in 32 bits
    // Checking at each step keeps size within 65535 before the next multiplication, which is what
    // the bound above relies on. It also decides which error wins: {65535, 2, 0} reports overflow,
    // while {0, 65535, 2} stays at zero and reports zero elements.
    if (size > Dtype::kMaxShapeSize) [[unlikely]] return std::unexpected(invalid("Dtype shape overflow"));
  }
  if (size == 0) [[unlikely]] return std::unexpected(invalid("Dtype shape has zero elements"));
  return size;
}

// Next multiple of align at or above v; align must not be zero. For v = 5 and align = 4: 8 / 4 * 4
// = 8, and v = 8 stays 8.
constexpr std::uint64_t round_up(std::uint64_t v, std::uint64_t align) { return (v + align - 1) / align * align; }

}  // namespace

std::string_view scalar_kind_name(ScalarKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view scalar_kind_debug_name(ScalarKind k) { return kKindDebugNames[static_cast<std::size_t>(k)]; }

Error fail_check_dtype(const Dtype& found, const Dtype& expected) {
  return Error(ErrorKind::UnsupportedDtype, fmt::format("expected dtype {} but got {}", expected, found));
}

Error fail_check_dtype_size_nonzero(const Dtype& dtype) {
  return Error(ErrorKind::UnsupportedDtype, fmt::format("arrays of a zero-sized dtype are not supported: {}", dtype));
}

// ---- construction, copy, release ----

Result<Dtype> Dtype::make_struct(std::span<const DtypeField> fields, bool owned, std::span<const std::uint16_t> shape,
                                 std::uint16_t itemsize, Alignment alignment) {
  KOL_ASSIGN_OR_RETURN(const std::uint32_t shape_size, checked_shape_size(shape));
  // shape_size is at least 1 after the check above, so neither the remainder nor the division
  // below can divide by zero.
  if (itemsize % shape_size != 0) [[unlikely]] {
    return std::unexpected(invalid("Dtype itemsize is not a multiple of the shape product"));
  }
  // Field offsets describe one base element, not the whole sub-array. With itemsize 24 and shape
  // [2, 3], the size is 6 and the layout is checked against 4 bytes.
  const std::uint64_t base = itemsize / shape_size;
  std::uint8_t flags = kStruct;
  // The aligned layout is tried first, so a struct that fits both, such as two one-byte fields of
  // alignment 1 at offsets 0 and 1, is flagged aligned.
  if (is_aligned_struct(fields, base, alignment)) {
    flags |= kAligned;
  } else if (!is_packed_struct(fields, base, alignment)) {
    return std::unexpected(invalid("field offsets are not in a valid packed or aligned layout"));
  }
  Dtype d;
  d.flags_ = flags;
  d.itemsize_ = itemsize;
  d.alignment_ = alignment;
  d.shape_ = Shape::from(shape);
  d.nfields_ = static_cast<std::uint32_t>(fields.size());
  d.fields_ = fields.data();
  // For an owned struct the pointer still refers to the caller's list, which release would delete,
  // so it is cleared. Until new_struct installs its own array, nfields_ may be non-zero with a
  // null fields_, and fields() must not be used.
  if (owned) {
    d.flags_ |= kOwned;
    d.fields_ = nullptr;
  }
  return d;
}

Result<Dtype> Dtype::new_struct(std::vector<DtypeField> fields, std::span<const std::uint16_t> shape,
                                std::uint16_t itemsize, Alignment alignment) {
  KOL_ASSERT(fields.size() <= UINT32_MAX, "too many struct fields");
  // Validation runs before the allocation, so a rejected layout costs no array and the fields are
  // moved only once the dtype is known to be good.
  KOL_ASSIGN_OR_RETURN(Dtype d, make_struct(fields, true, shape, itemsize, alignment));
  if (!fields.empty()) {
    auto list = std::make_unique<DtypeField[]>(fields.size());
    std::move(fields.begin(), fields.end(), list.get());
    // From here the dtype owns the array and its destructor frees it. An empty list skips this and
    // keeps a null pointer with a count of 0.
    d.fields_ = list.release();
  }
  return d;
}

Result<Dtype> Dtype::new_struct_borrowed(std::span<const DtypeField> fields, std::span<const std::uint16_t> shape,
                                         std::uint16_t itemsize, Alignment alignment) {
  KOL_ASSERT(fields.size() <= UINT32_MAX, "too many struct fields");
  // Only the pointer is kept, and every copy of the dtype shares it, so the list must outlive them
  // all.
  return make_struct(fields, false, shape, itemsize, alignment);
}

void Dtype::copy_fields_from(const Dtype& other) {
  // Borrowed lists are shared, and an empty list has nothing to duplicate. An owned list needs its
  // own array, otherwise two destructors would delete the same one; copying each field also copies
  // its nested dtype in the same way.
  if (!(other.flags_ & kOwned) || other.nfields_ == 0) {
    fields_ = other.fields_;
    return;
  }
  auto list = std::make_unique<DtypeField[]>(other.nfields_);
  std::copy(other.fields_, other.fields_ + other.nfields_, list.get());
  fields_ = list.release();
}

Dtype::Dtype(const Dtype& other)
    : nfields_(other.nfields_),
      itemsize_(other.itemsize_),
      alignment_(other.alignment_),
      shape_(other.shape_),
      kind_(other.kind_),
      flags_(other.flags_) {
  copy_fields_from(other);
}

Dtype::Dtype(Dtype&& other) noexcept
    : fields_(other.fields_),
      nfields_(other.nfields_),
      itemsize_(other.itemsize_),
      alignment_(other.alignment_),
      shape_(other.shape_),
      kind_(other.kind_),
      flags_(other.flags_) {
  // The source keeps its kOwned flag, but with a null pointer its destructor deletes nothing, and
  // the zero count makes its fields() an empty span.
  other.fields_ = nullptr;
  other.nfields_ = 0;
}

Dtype& Dtype::operator=(const Dtype& other) {
  // The copy is completed in a temporary first, so a failed allocation leaves this dtype as it
  // was.
  if (this != &other) *this = Dtype(other);
  return *this;
}

Dtype& Dtype::operator=(Dtype&& other) noexcept {
  // Without this test a self-move would free the field array and then take over the null pointer
  // that release leaves.
  if (this != &other) {
    release();
    fields_ = other.fields_;
    nfields_ = other.nfields_;
    itemsize_ = other.itemsize_;
    alignment_ = other.alignment_;
    shape_ = other.shape_;
    kind_ = other.kind_;
    flags_ = other.flags_;
    other.fields_ = nullptr;
    other.nfields_ = 0;
  }
  return *this;
}

void Dtype::release() noexcept {
  // Leaves nfields_ and flags_ as they are, so a caller that keeps the object alive must overwrite
  // them, as move assignment does.
  if ((flags_ & kOwned) && fields_ != nullptr) delete[] fields_;
  fields_ = nullptr;
}

// ---- accessors and shape ----

std::uint32_t Dtype::shape_size() const {
  // Needs no overflow check, because shape_ is set only from shapes that passed
  // checked_shape_size. An empty shape gives 1.
  std::uint32_t size = 1;
  for (std::uint16_t e : shape_) size *= e;
  return size;
}

Status Dtype::set_shape(std::span<const std::uint16_t> shape) {
  KOL_ASSIGN_OR_RETURN(const std::uint32_t new_size, checked_shape_size(shape));
  const std::uint32_t current_size = shape_size();
  if (current_size == 0) [[unlikely]] {
    return std::unexpected(invalid(fmt::format(
        "Cannot set the shape of a dtype whose current shape has zero elements: {}", list_string(shape_.span()))));
  }
  KOL_ASSERT(itemsize_ % current_size == 0, "dtype itemsize {} is not a multiple of its shape size {}", itemsize_,
             current_size);
  // The base element size stays the same, so a struct's field layout remains valid without a new
  // check. From itemsize 24 and shape size 6, the new shape [2] gives 2 * (24 / 6) = 8.
  const std::uint64_t new_itemsize = std::uint64_t{new_size} * (itemsize_ / current_size);
  // itemsize_ has 16 bits, so a shape that is valid by itself can still be too large for its
  // element. Nothing has been written yet at this point.
  if (new_itemsize > 65535) [[unlikely]] return std::unexpected(invalid("Dtype shape overflow"));
  itemsize_ = static_cast<std::uint16_t>(new_itemsize);
  shape_ = Shape::from(shape);
  return {};
}

// ---- layout rules ----

bool Dtype::is_aligned_struct(std::span<const DtypeField> fields, std::uint64_t base_itemsize, Alignment alignment) {
  // The struct's alignment must equal the largest field alignment exactly, neither less nor more;
  // with no fields it must be 1.
  std::uint64_t max_align = 1;
  for (const DtypeField& f : fields) max_align = std::max<std::uint64_t>(max_align, f.dtype.alignment().get());
  if (alignment.get() != max_align) return false;
  std::uint64_t end = 0;
  for (const DtypeField& f : fields) {
    // Each field must sit at the first suitably aligned offset after the one before it, so list
    // order matters and extra gaps are refused. A 1-byte field, then a 4-byte field of alignment
    // 4, need offsets 0 and 4 and end at 8.
    end = round_up(end, f.dtype.alignment().get());
    if (f.offset != end) return false;
    end += f.dtype.itemsize();
  }
  // Trailing padding counts towards the size: if the 4-byte field comes first, the fields end at 5
  // and the base size must be 8.
  return round_up(end, alignment.get()) == base_itemsize;
}

bool Dtype::is_packed_struct(std::span<const DtypeField> fields, std::uint64_t base_itemsize, Alignment alignment) {
  // Packed means alignment 1 and no padding, whatever the fields' own alignments are. A 1-byte and
  // a 4-byte field sit at 0 and 1, with base size 5.
  if (alignment.get() != 1) return false;
  std::uint64_t end = 0;
  for (const DtypeField& f : fields) {
    if (f.offset != end) return false;
    end += f.dtype.itemsize();
  }
  return end == base_itemsize;
}

// ---- equality ----

bool Dtype::fields_eq(std::span<const DtypeField> a, std::span<const DtypeField> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Order and names count as well as types. Comparing the dtypes recurses into nested structs.
    if (a[i].name != b[i].name || a[i].offset != b[i].offset || !(a[i].dtype == b[i].dtype)) return false;
  }
  return true;
}

bool operator==(const Dtype& a, const Dtype& b) {
  // The aligned and owned flags are left out of the comparison, so a borrowed struct equals an
  // owned one with the same contents.
  if (a.itemsize_ != b.itemsize_ || a.alignment_ != b.alignment_ || !(a.shape_ == b.shape_)) return false;
  if (a.is_struct() != b.is_struct()) return false;
  if (a.is_scalar()) return a.kind_ == b.kind_;
  return Dtype::fields_eq(a.fields(), b.fields());
}

// ---- display and debug forms ----

void append_fields_debug(std::string& out, std::span<const DtypeField> fields) {
  out.push_back('[');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out.push_back('(');
    append_quoted(out, fields[i].name);
    fmt::format_to(std::back_inserter(out), ", {}, ", fields[i].offset);
    append_dtype_debug(out, fields[i].dtype);
    out.push_back(')');
  }
  out.push_back(']');
}

// Calls append_fields_debug for structs, which calls back here for each field, so nested structs
// print in full. An i32 repeated twice starts "Dtype { scalar: I32, shape: [2], itemsize: 8".
void append_dtype_debug(std::string& out, const Dtype& d) {
  out += "Dtype { ";
  if (d.is_scalar()) {
    fmt::format_to(std::back_inserter(out), "scalar: {:?}", d.scalar_kind());
  } else {
    out += "fields: ";
    append_fields_debug(out, d.fields());
  }
  fmt::format_to(std::back_inserter(out), ", shape: {}, itemsize: {}, alignment: {} }}", list_string(d.shape()),
                 d.itemsize(), d.alignment());
}

std::string Dtype::debug() const {
  std::string out;
  append_dtype_debug(out, *this);
  return out;
}

std::string Dtype::display() const {
  // The short name is used only if size, alignment and shape are all natural, so a scalar with a
  // sub-array prints in the debug form and cannot be mistaken for the plain kind.
  if (is_plain_scalar()) return std::string(scalar_kind_name(kind_));
  return debug();
}

}  // namespace kol
