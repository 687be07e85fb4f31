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
using MinOp = MinMaxOp<T, false>;
template <class T>
using MaxOp = MinMaxOp<T, true>;
template <class T>
using AllOp = AllAnyOp<false>;
template <class T>
using AnyOp = AllAnyOp<true>;

}  // namespace

constinit const DimsRow kMinRow = {"min", dims_builders<MinOp, ServesOrdered>()};
constinit const DimsRow kMaxRow = {"max", dims_builders<MaxOp, ServesOrdered>()};
constinit const DimsRow kAllRow = {"all", dims_builders<AllOp, ServesBool>()};
constinit const DimsRow kAnyRow = {"any", dims_builders<AnyOp, ServesBool>()};

}  // namespace kol::ops::reduce
