// fmt's out-of-line implementation, compiled once into the core instead of linking libfmt: the
// extension then needs no fmt library at run time, and other files parse only fmt's interface.
// The explicit instances are the ones fmt's interface declares but leaves to its library.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
