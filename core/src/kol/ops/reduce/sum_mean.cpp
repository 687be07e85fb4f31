// Sum and Mean nodes for the fourteen element types.
#include <bit>

#include "kol/ops/reduce/kernels.h"
#include "kol/ops/reduce/node.h"
#include "kol/ops/reduce/reduce.h"

namespace kol::ops::reduce {

namespace {

// Integer sums widen to 64 bits whatever the input width, so four u8 values of 200 have room for
// 800; bool counts in u64, while float and complex sums keep the element type.
template <class T>
using SumOut = std::conditional_t<SignedInt<T>, std::int64_t, std::conditional_t<IntegerOrBool<T>, std::uint64_t, T>>;

// -0.0 for the float types, (-0.0, +0.0) for the complex ones, 0 for integers.
template <class T>
SumOut<T> sum_identity() {
  // Negative zero is the float identity because it leaves every addend as it is: -0.0 + -0.0 stays
  // -0.0, where a +0.0 start would turn it into +0.0. The f16 pattern 0x8000 is the sign bit
  // alone.
  if constexpr (std::is_same_v<T, f16>) {
    return f16::from_bits(0x8000);
  } else if constexpr (BinaryFloat<T>) {
    return -T(0);
  } else if constexpr (ComplexFloat<T>) {
    using R = decltype(T::re);
    return T{-R(0), R(0)};
  } else {
    return 0;
  }
}

template <class T>
struct SumOp {
  static constexpr const char* kName = "Sum";
  using Kernel = SumFold<T>;
  using Out = SumOut<T>;
  static constexpr bool kRejectEmpty = false;
  static constexpr bool kNeedsFinalize = false;
  static void identity(const Kernel&, std::byte* out, std::size_t n, std::size_t stride) {
    fill_elements(out, n, stride, sum_identity<T>());
  }
};

// The fold's state type decides which division finalize performs, so a new specialisation here
// needs a matching branch there.
template <class T>
struct MeanKernelOf {
  using type = SumFold<T>;
};
template <class T>
  requires IntegerOrBool<T>
struct MeanKernelOf<T> {
  using type = MeanWideFold<T>;
};
template <>
struct MeanKernelOf<f16> {
  using type = MeanF16Fold;
};

template <class T>
struct MeanOp {
  static constexpr const char* kName = "Mean";
  using Kernel = typename MeanKernelOf<T>::type;
  using State = typename Kernel::State;
  using Out = std::conditional_t<IntegerOrBool<T>, double, T>;
  static constexpr bool kRejectEmpty = true;
  static constexpr bool kNeedsFinalize = true;

  static void finalize(const Kernel&, const Finalize1DArgs& a) {
    // This return precedes the assertion, so a call without outputs may carry a reduced count of
    // 0.
    if (a.n == 0) return;
    KOL_ASSERT(a.reduced_count != 0, "mean of no element");
    const std::uint64_t c = a.reduced_count;
    for (std::size_t i = 0; i < a.n; ++i) {
      // Strides are in bytes; the signed cast lets a stride that holds a negative step in two's
      // complement move backwards.
      const State s = fold_detail::load<State>(a.states + static_cast<std::ptrdiff_t>(i * a.state_stride));
      Out v;
      if constexpr (SignedInt<T>) {
        // The state is taken as a signed 128-bit sum before it becomes f64: -6 over 4 elements
        // gives -1.5.
        v = static_cast<double>(static_cast<i128>(s)) / static_cast<double>(c);
      } else if constexpr (IntegerOrBool<T>) {
        v = static_cast<double>(s) / static_cast<double>(c);
      } else if constexpr (std::is_same_v<T, f16>) {
        // Dividing in f32 and rounding to f16 last keeps large counts usable: 100000 exceeds the
        // largest finite f16, 65504.
        v = f16(s / static_cast<float>(c));
      } else if constexpr (ComplexFloat<T>) {
        using R = decltype(T::re);
        const R d = static_cast<R>(c);
        v = Out{s.re / d, s.im / d};
      } else {
        v = s / static_cast<T>(c);
      }
      fold_detail::store(a.output + static_cast<std::ptrdiff_t>(i * a.output_stride), v);
    }
  }
  static void identity(const Kernel&, std::byte*, std::size_t n, std::size_t) { no_identity(n); }
};

}  // namespace

constinit const DimsRow kSumRow = {"sum", dims_builders<SumOp, ServesAll>()};
constinit const DimsRow kMeanRow = {"mean", dims_builders<MeanOp, ServesAll>()};

}  // namespace kol::ops::reduce
