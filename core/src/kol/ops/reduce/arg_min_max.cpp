// ArgMin and ArgMax nodes for bool, the integer types, f16, f32 and f64: one reduced dim,
// (index, value) states in scratch memory, the index copied into the u64 output.
#include "kol/ops/reduce/node.h"
#include "kol/ops/reduce/select.h"
#include "kol/ops/reduce/select_kernels.h"

namespace kol::ops::reduce {

namespace {

template <class T, bool kMax>
struct ArgOp {
  static constexpr const char* kName = kMax ? "ArgMax" : "ArgMin";
  using Kernel = ArgFold<T, kMax>;
  using Out = std::uint64_t;
  static constexpr bool kRejectEmpty = true;
  static constexpr bool kNeedsFinalize = true;
  static void finalize(const Kernel&, const Finalize1DArgs& a) {
    for (std::size_t i = 0; i < a.n; ++i) {
      std::memcpy(a.output + static_cast<std::ptrdiff_t>(i * a.output_stride),
                  a.states + static_cast<std::ptrdiff_t>(i * a.state_stride), sizeof(std::uint64_t));
    }
  }
  static void identity(const Kernel&, std::byte*, std::size_t n, std::size_t) { no_identity(n); }
};


template <bool kMax>
Result<storage::ArrayStorageAny> make_arg(storage::ArrayStorageAny source, std::size_t dim) {
  const std::size_t dims[] = {dim};
  return visit_source<ServesOrdered>(std::move(source), kMax ? "argmax" : "argmin",
                                 [&]<class T>(Ty<T>, storage::ArrayStorageAny s) {
                                   return make_reduction<ArgOp<T, kMax>>(std::move(s), dims);
                                 });
}

}  // namespace

Result<storage::ArrayStorageAny> make_argmin(storage::ArrayStorageAny source, std::size_t dim) {
  return make_arg<false>(std::move(source), dim);
}
Result<storage::ArrayStorageAny> make_argmax(storage::ArrayStorageAny source, std::size_t dim) {
  return make_arg<true>(std::move(source), dim);
}

}  // namespace kol::ops::reduce
