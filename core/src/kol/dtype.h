// Element kinds and dtypes. `ScalarKind` is one of the 14 kinds in their fixed order (the order is
// stored in archives). `Dtype` is a scalar or a struct of named fields, optionally repeated as a
// sub-array of at most 4 dims, with an item size (the whole element, sub-array included) and an
// alignment. Dtypes are small values: a scalar dtype copies and compares without allocation.
//
// Every dtype made here satisfies: shape size 1..65535, itemsize a multiple of the shape size, and
// struct fields in the aligned or the packed layout against the base element (itemsize / shape
// size). Display ("{}") is the kind's name for a plain scalar and the debug form otherwise; "{:?}"
// is always the debug form.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kol/error.h"
#include "kol/numeric.h"
#include "kol/util/alignment.h"
#include "kol/util/inline_vec.h"

// The one list of element kinds, in their fixed order: X(enumerator, type, display name).
#define KOL_FOR_EACH_SCALAR_KIND(X)      \
  X(I8, std::int8_t, "i8")               \
  X(I16, std::int16_t, "i16")            \
  X(I32, std::int32_t, "i32")            \
  X(I64, std::int64_t, "i64")            \
  X(U8, std::uint8_t, "u8")              \
  X(U16, std::uint16_t, "u16")           \
  X(U32, std::uint32_t, "u32")           \
  X(U64, std::uint64_t, "u64")           \
  X(F16, ::kol::f16, "f16")              \
  X(F32, float, "f32")                   \
  X(F64, double, "f64")                  \
  X(ComplexF32, ::kol::Complex<float>, "Complex<f32>") \
  X(ComplexF64, ::kol::Complex<double>, "Complex<f64>") \
  X(Bool, ::kol::Bool, "bool")

namespace kol {

enum class ScalarKind : std::uint8_t {
#define KOL_X(e, t, n) e,
  KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X
};

inline constexpr std::size_t kNumScalarKinds = 0
#define KOL_X(e, t, n) +1
    KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X
    ;

// The natural layout of a kind is its element type's.
inline constexpr std::uint8_t kNaturalSize[kNumScalarKinds] = {
#define KOL_X(e, t, n) sizeof(t),
    KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X
};
inline constexpr std::uint8_t kNaturalAlign[kNumScalarKinds] = {
#define KOL_X(e, t, n) alignof(t),
    KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X
};

constexpr std::uint16_t natural_size(ScalarKind k) { return kNaturalSize[static_cast<std::size_t>(k)]; }
constexpr std::uint16_t natural_alignment(ScalarKind k) { return kNaturalAlign[static_cast<std::size_t>(k)]; }
std::string_view scalar_kind_name(ScalarKind k);        // "i8" ... "Complex<f32>" ... "bool"
std::string_view scalar_kind_debug_name(ScalarKind k);  // "I8" ... "ComplexF32" ... "Bool"
// The kind at an index of the fixed order, when the index is below 14.
constexpr bool scalar_kind_from_index(std::uint32_t index, ScalarKind* out) {
  if (index >= kNumScalarKinds) return false;
  *out = static_cast<ScalarKind>(index);
  return true;
}

struct DtypeField;

class Dtype {
 public:
  using Shape = InlineVec<std::uint16_t, 4>;
  static constexpr std::size_t kMaxShapeDims = 4;
  static constexpr std::uint32_t kMaxShapeSize = 65535;

  // The natural dtype of a kind.
  static Dtype new_scalar(ScalarKind kind) { return Dtype(kind); }
  // A struct with an owned copy of `fields` (consumed either way).
  static Result<Dtype> new_struct(std::vector<DtypeField> fields, std::span<const std::uint16_t> shape,
                                  std::uint16_t itemsize, Alignment alignment);
  // A struct over a field list that lives for the whole process and is never released.
  static Result<Dtype> new_struct_borrowed(std::span<const DtypeField> fields, std::span<const std::uint16_t> shape,
                                           std::uint16_t itemsize, Alignment alignment);

  Dtype(const Dtype& other);
  Dtype(Dtype&& other) noexcept;
  Dtype& operator=(const Dtype& other);
  Dtype& operator=(Dtype&& other) noexcept;
  ~Dtype() { release(); }

  constexpr bool is_struct() const { return flags_ & kStruct; }
  constexpr bool is_scalar() const { return !is_struct(); }
  // The kind of a scalar dtype (meaningless for structs).
  constexpr ScalarKind scalar_kind() const { return kind_; }
  constexpr std::uint16_t itemsize() const { return itemsize_; }
  constexpr Alignment alignment() const { return alignment_; }
  constexpr std::span<const std::uint16_t> shape() const { return shape_.span(); }
  std::uint32_t shape_size() const;
  // Struct only.
  std::span<const DtypeField> fields() const;
  constexpr bool aligned() const { return flags_ & kAligned; }
  constexpr bool fields_owned() const { return flags_ & kOwned; }

  // Equal to the natural dtype of its kind. Reads only kind, itemsize, alignment and shape length.
  constexpr bool is_natural(ScalarKind kind) const {
    return is_scalar() && kind_ == kind && itemsize_ == natural_size(kind) &&
           alignment_.get() == natural_alignment(kind) && shape_.empty();
  }
  constexpr bool is_plain_scalar() const { return is_natural(kind_); }

  // Replaces the sub-array shape and rescales itemsize; on error the dtype is unchanged.
  Status set_shape(std::span<const std::uint16_t> shape);

  static bool is_aligned_struct(std::span<const DtypeField> fields, std::uint64_t base_itemsize, Alignment alignment);
  static bool is_packed_struct(std::span<const DtypeField> fields, std::uint64_t base_itemsize, Alignment alignment);
  static bool fields_eq(std::span<const DtypeField> a, std::span<const DtypeField> b);
  friend bool operator==(const Dtype& a, const Dtype& b);

  std::string debug() const;
  std::string display() const;

 private:
  static constexpr std::uint8_t kStruct = 1, kAligned = 2, kOwned = 4;
  explicit Dtype(ScalarKind kind)
      : itemsize_(natural_size(kind)), alignment_(Alignment::checked(natural_alignment(kind))), kind_(kind) {}
  Dtype() = default;
  static Result<Dtype> make_struct(std::span<const DtypeField> fields, bool owned, std::span<const std::uint16_t> shape,
                                   std::uint16_t itemsize, Alignment alignment);
  void release() noexcept;
  void copy_fields_from(const Dtype& other);

  const DtypeField* fields_ = nullptr;
  std::uint32_t nfields_ = 0;
  std::uint16_t itemsize_ = 0;
  Alignment alignment_;
  Shape shape_;
  ScalarKind kind_ = ScalarKind::I8;
  std::uint8_t flags_ = 0;
};

struct DtypeField {
  std::string name;
  std::uint16_t offset = 0;
  Dtype dtype = Dtype::new_scalar(ScalarKind::U8);
};

inline std::span<const DtypeField> Dtype::fields() const { return {fields_, nfields_}; }

// ---- failure constructors (cold; each returns the Error its check reports) ----
[[gnu::cold, gnu::noinline]] Error fail_check_dtype(const Dtype& found, const Dtype& expected);
[[gnu::cold, gnu::noinline]] Error fail_check_dtype_size_nonzero(const Dtype& dtype);

// Shared helpers for the three dtype and field-list debug forms.
void append_dtype_debug(std::string& out, const Dtype& d);
void append_fields_debug(std::string& out, std::span<const DtypeField> fields);

}  // namespace kol

template <>
struct fmt::formatter<kol::ScalarKind> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') debug = true, ++it;
    return it;
  }
  auto format(kol::ScalarKind k, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? kol::scalar_kind_debug_name(k) : kol::scalar_kind_name(k));
  }
};

template <>
struct fmt::formatter<kol::Dtype> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') debug = true, ++it;
    return it;
  }
  auto format(const kol::Dtype& d, fmt::format_context& ctx) const {
    const std::string s = debug ? d.debug() : d.display();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
