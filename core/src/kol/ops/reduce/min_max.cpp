// Min and Max nodes for bool, the integer types, f16, f32 and f64, and the All and Any nodes
// over bool. Their states are the output elements.
#include "kol/ops/reduce/node.h"
#include "kol/ops/reduce/select.h"
#include "kol/ops/reduce/select_kernels.h"

namespace kol::ops::reduce {

namespace {

template <class T, bool kMax>
struct MinMaxOp {
  static constexpr const char* kName = kMax ? "Max" : "Min";
  using Kernel = MinMaxFold<T, kMax>;
  using Out = T;
  static constexpr bool kRejectEmpty = true;
  static constexpr bool kNeedsFinalize = false;
  static void identity(const Kernel&, std::byte*, std::size_t n, std::size_t) { no_identity(n); }
};

template <bool kAny>
struct AllAnyOp {
  static constexpr const char* kName = kAny ? "Any" : "All";
  using Kernel = std::conditional_t<kAny, AnyFold, AllFold>;
  using Out = Bool;
  static constexpr bool kRejectEmpty = false;
  static constexpr bool kNeedsFinalize = false;
  static void identity(const Kernel&, std::byte* out, std::size_t n, std::size_t stride) {
    fill_elements(out, n, stride, Bool(!kAny));
  }
};

template <class T>
struct ServesBool : std::bool_constant<std::is_same_v<T, Bool>> {};

template <bool kMax>
Result<storage::ArrayStorageAny> make_min_max(storage::ArrayStorageAny source, std::span<const std::size_t> dims) {
  return visit_source<ServesOrdered>(std::move(source), kMax ? "max" : "min",
                                    [&]<class T>(Ty<T>, storage::ArrayStorageAny s) {
                                      return make_reduction<MinMaxOp<T, kMax>>(std::move(s), dims);
                                    });
}

template <bool kAny>
Result<storage::ArrayStorageAny> make_all_any(storage::ArrayStorageAny source, std::span<const std::size_t> dims) {
  return visit_source<ServesBool>(std::move(source), kAny ? "any" : "all", [&]<class T>(Ty<T>, storage::ArrayStorageAny s) {
    return make_reduction<AllAnyOp<kAny>>(std::move(s), dims);
  });
}

}  // namespace

Result<storage::ArrayStorageAny> make_min(storage::ArrayStorageAny source, std::span<const std::size_t> dims) {
  return make_min_max<false>(std::move(source), dims);
}
Result<storage::ArrayStorageAny> make_max(storage::ArrayStorageAny source, std::span<const std::size_t> dims) {
  return make_min_max<true>(std::move(source), dims);
}
Result<storage::ArrayStorageAny> make_all(storage::ArrayStorageAny source, std::span<const std::size_t> dims) {
  return make_all_any<false>(std::move(source), dims);
}
Result<storage::ArrayStorageAny> make_any(storage::ArrayStorageAny source, std::span<const std::size_t> dims) {
  return make_all_any<true>(std::move(source), dims);
}

}  // namespace kol::ops::reduce
