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
constexpr std::array<DimRow::Builder, kNumScalarKinds> arg_builders() {
  return served_builders<DimRow, ServesOrdered>([]<class T>(Ty<T>) -> DimRow::Builder {
    return [](storage::ArrayStorageAny source, std::size_t dim) {
      const std::size_t dims[] = {dim};
      return make_reduction<ArgOp<T, kMax>>(std::move(source), dims);
    };
  });
}

}  // namespace

constinit const DimRow kArgMinRow = {"argmin", arg_builders<false>()};
constinit const DimRow kArgMaxRow = {"argmax", arg_builders<true>()};

}  // namespace kol::ops::reduce
