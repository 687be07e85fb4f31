/*
 * Converts dtypes to and from their archive message by recursion over struct fields, with a level
 * counter that both directions carry and bound. Writing fills the kind first, recursing into
 * fields, then copies shape, itemsize and alignment from the dtype. Reading runs the other way
 * round: `from_proto` checks alignment, itemsize and shape, which hold for either kind, then hands
 * over to `from_scalar` or `from_struct`. Those two rely on these checks for their narrowing casts
 * and products, so they must not be called on an unchecked message. The first error found ends the
 * whole conversion.
 */
#include "kol/archive/dtype_proto.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kol/dimension.h"

namespace kol::archive {

namespace {

[[gnu::cold, gnu::noinline]] Error invalid_archive(std::string message) {
  return Error(ErrorKind::InvalidArchive, std::move(message));
}

[[gnu::cold, gnu::noinline]] Error nesting_fail() { return invalid_archive("recursion limit reached"); }

// A constructor error re-reported as a defect of the archive: the prefix, then the inner message.
[[gnu::cold, gnu::noinline]] Error wrap_fail(std::string_view prefix, const Error& inner) {
  // Only the inner text survives; the inner error's own kind is replaced by InvalidArchive.
  return invalid_archive(fmt::format("{}{}", prefix, inner.message()));
}

Result<v1::Dtype> to_proto(const Dtype& dtype, std::size_t level) {
  if (level > kMaxDtypeNesting) [[unlikely]] return std::unexpected(nesting_fail());
  v1::Dtype msg;
  if (dtype.is_scalar()) {
    // Kinds are stored shifted by one, which keeps 0 free for "unspecified"; `from_scalar`
    // subtracts the one again.
    msg.kind = v1::DtypeScalar{static_cast<std::int32_t>(dtype.scalar_kind()) + 1, v1::kEndiannessLittle};
  } else {
    v1::DtypeStruct st;
    st.fields.reserve(dtype.fields().size());
    for (const DtypeField& f : dtype.fields()) {
      // An error in a nested field returns at once and drops the fields gathered so far.
      KOL_ASSIGN_OR_RETURN(v1::Dtype nested, to_proto(f.dtype, level + 1));
      st.fields.push_back(v1::DtypeStructField{f.name, f.offset, std::move(nested)});
    }
    msg.kind = std::move(st);
  }
  msg.shape.assign(dtype.shape().begin(), dtype.shape().end());
  msg.itemsize = dtype.itemsize();
  msg.alignment = dtype.alignment().get();
  return msg;
}

// Sub-array entries narrowed to 16 bits; at most NDIM_MAX, so more than a dtype may hold (the
// constructors refuse those with their own message).
using ProtoShape = InlineVec<std::uint16_t, NDIM_MAX>;

Result<Dtype> from_scalar(const v1::DtypeScalar& sc, const v1::Dtype& msg, const ProtoShape& shape,
                          std::uint32_t shape_size) {
  ScalarKind kind{};
  // Negative stored kinds wrap to huge indices and are refused with the unspecified ones.
  if (!scalar_kind_from_index(static_cast<std::uint32_t>(sc.kind) - 1u, &kind)) [[unlikely]] {
    return std::unexpected(invalid_archive("unknown dtype scalar kind (unspecified)"));
  }
  if (sc.endianness != v1::kEndiannessLittle) [[unlikely]] {
    return std::unexpected(invalid_archive(sc.endianness == v1::kEndiannessBig
                                               ? "big-endian dtypes are not supported"
                                               : "unknown dtype endianness (not little or big)"));
  }
  // Stricter than the power-of-two test in `from_proto`: a scalar must carry exactly its natural
  // alignment, with or without a sub-array shape.
  if (msg.alignment != natural_alignment(kind)) [[unlikely]] {
    return std::unexpected(invalid_archive(
        fmt::format("dtype alignment {} does not match expected alignment {} for scalar kind {}", msg.alignment,
                    natural_alignment(kind), scalar_kind_debug_name(kind))));
  }
  // With no shape entries `shape_size` is 1 and the plain scalar size is expected; F64 with shape
  // {2, 3} needs 8 * 6 = 48.
  const std::uint32_t expected_itemsize = std::uint32_t{natural_size(kind)} * shape_size;
  if (msg.itemsize != expected_itemsize) [[unlikely]] {
    return std::unexpected(invalid_archive(
        fmt::format("dtype itemsize {} does not match expected itemsize {} for scalar kind {} with shape size {}",
                    msg.itemsize, expected_itemsize, scalar_kind_debug_name(kind), shape_size)));
  }
  Dtype d = Dtype::new_scalar(kind);
  if (auto st = d.set_shape(shape.span()); !st) [[unlikely]] {
    return std::unexpected(wrap_fail("invalid dtype shape: ", st.error()));
  }
  return d;
}

// Declared ahead because `from_struct` and `from_proto` call each other, going one level deeper
// per field.
Result<Dtype> from_proto(const v1::Dtype& msg, std::size_t level);

Result<Dtype> from_struct(const v1::DtypeStruct& st, const v1::Dtype& msg, const ProtoShape& shape,
                          std::size_t level) {
  std::vector<DtypeField> fields;
  fields.reserve(st.fields.size());
  for (const v1::DtypeStructField& f : st.fields) {
    // Must come before the cast to 16 bits below, where 65536 would wrap to offset 0.
    if (f.offset > 65535) [[unlikely]] {
      return std::unexpected(invalid_archive("dtype struct field offset exceeds maximum supported offset"));
    }
    if (!f.dtype) [[unlikely]] return std::unexpected(invalid_archive("dtype struct field is missing dtype"));
    KOL_ASSIGN_OR_RETURN(Dtype nested, from_proto(*f.dtype, level + 1));
    fields.push_back(DtypeField{f.name, static_cast<std::uint16_t>(f.offset), std::move(nested)});
  }
  // Alignment and itemsize were checked before the kind was looked at. `new_struct` validates the
  // shape itself, so the dtype it returns already carries these entries: no further `set_shape`.
  auto d = Dtype::new_struct(std::move(fields), shape.span(), static_cast<std::uint16_t>(msg.itemsize),
                             Alignment::checked(msg.alignment));
  if (!d) [[unlikely]] return std::unexpected(wrap_fail("invalid dtype: ", d.error()));
  return std::move(*d);
}

Result<Dtype> from_proto(const v1::Dtype& msg, std::size_t level) {
  const std::uint32_t a = msg.alignment;
  // Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two. For 8, 8 & 7
  // is 0 and passes; for 12, 12 & 11 is 8 and is refused.
  if (a == 0 || a > Alignment::kMax || (a & (a - 1)) != 0) [[unlikely]] {
    return std::unexpected(invalid_archive(fmt::format("invalid dtype alignment: {}", a)));
  }
  if (msg.itemsize > 65535) [[unlikely]] {
    return std::unexpected(
        invalid_archive(fmt::format("dtype itemsize exceeds maximum supported itemsize: {}", msg.itemsize)));
  }
  // Has to run before the loop, as `ProtoShape` has room for NDIM_MAX entries only. Its error is
  // passed on unwrapped, so it keeps its own kind.
  KOL_TRY(check_ndim(msg.shape.size()));
  ProtoShape shape;
  std::uint32_t shape_size = 1;
  for (std::uint32_t e : msg.shape) {
    if (e > 65535) [[unlikely]] return std::unexpected(invalid_archive("dtype shape has too many elements (size overflow)"));
    shape.push_back(static_cast<std::uint16_t>(e));
  }
  for (std::uint16_t e : shape) {
    shape_size *= e;  // at most 65535 * 65535: no wrap in 32 bits
    // Tested after each factor, so the next product starts from at most 65535. {256, 255} gives
    // 65280 and passes, {300, 300} gives 90000 and is refused. The running product counts, not the
    // final one: {300, 300, 0} is refused at its second entry.
    if (shape_size > 65535) [[unlikely]] {
      return std::unexpected(invalid_archive("dtype shape has too many elements (size overflow)"));
    }
  }
  // Checked where the decoder would meet the kind's message, after the dtype's own fields.
  if (level > kMaxDtypeNesting && !std::holds_alternative<std::monostate>(msg.kind)) [[unlikely]] {
    return std::unexpected(nesting_fail());
  }
  // A message with no kind matches neither branch and gets the error below at any depth, because
  // the level check above lets it through.
  if (const auto* sc = std::get_if<v1::DtypeScalar>(&msg.kind)) return from_scalar(*sc, msg, shape, shape_size);
  if (const auto* st = std::get_if<v1::DtypeStruct>(&msg.kind)) return from_struct(*st, msg, shape, level);
  return std::unexpected(invalid_archive("dtype kind is missing (not a scalar or struct)"));
}

}  // namespace

// Counting starts at 1 in both directions; from 0, the writer would accept one level more than the
// message decoder does.
Result<v1::Dtype> dtype_to_proto(const Dtype& dtype) { return to_proto(dtype, 1); }

Result<Dtype> dtype_from_proto(const v1::Dtype& message) { return from_proto(message, 1); }

}  // namespace kol::archive
