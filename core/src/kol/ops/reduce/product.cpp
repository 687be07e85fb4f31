// Product nodes for the thirteen element types other than bool.
#include "kol/ops/reduce/kernels.h"
#include "kol/ops/reduce/node.h"
#include "kol/ops/reduce/reduce.h"

namespace kol::ops::reduce {

namespace {

template <class T>
struct ProductOp {
  static constexpr const char* kName = "Product";
  using Kernel = ProductFold<T>;
  using Out = std::conditional_t<SignedInt<T>, std::int64_t, std::conditional_t<Integer<T>, std::uint64_t, T>>;
  // An empty product is 1, so a reduced dim of extent 0 is served through identity.
  static constexpr bool kRejectEmpty = false;
  static constexpr bool kNeedsFinalize = false;
  static void identity(const Kernel&, std::byte* out, std::size_t n, std::size_t stride) {
    if constexpr (std::is_same_v<T, f16>) {
      fill_elements(out, n, stride, f16::from_bits(0x3c00));
    } else if constexpr (ComplexFloat<T>) {
      using R = decltype(T::re);
      fill_elements(out, n, stride, T{R(1), R(0)});
    } else {
      // Typed as Out, not T, because fill_elements writes sizeof(V) bytes: an i8 source needs
      // eight-byte ones.
      fill_elements(out, n, stride, Out(1));
    }
  }
};

}  // namespace

// The extern declaration in reduce.h gives this const table external linkage; without that include
// it would be local to this unit.
constinit const DimsRow kProductRow = {"product", dims_builders<ProductOp, ServesProduct>()};

}  // namespace kol::ops::reduce
