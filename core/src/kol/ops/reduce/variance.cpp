// Variance and StandardDeviation nodes for the fourteen element types: Welford folds in f64 and
// the finalisation m2 / (reduced count - ddof), rounded to the output type.
#include <bit>
#include <cmath>

#include "kol/ops/reduce/kernels.h"
#include "kol/ops/reduce/node.h"
#include "kol/ops/reduce/reduce.h"

namespace kol::ops::reduce {

namespace {

template <class T>
struct RealOf {
  using type = T;
};
template <class R>
struct RealOf<Complex<R>> {
  using type = R;
};

template <class T>
using VarianceOut = std::conditional_t<IntegerOrBool<T>, double, typename RealOf<T>::type>;

// The quiet NaN without payload of each output type.
template <class Out>
Out quiet_nan() {
  if constexpr (std::is_same_v<Out, f16>) {
    return f16::from_bits(0x7e00);
  } else if constexpr (std::is_same_v<Out, float>) {
    return std::bit_cast<float>(0x7fc00000u);
  } else {
    return std::bit_cast<double>(0x7ff8000000000000ull);
  }
}

// The output of a variance v (an f64 quotient): rounded once per step to the output type, the
// square root taken in the output's precision (f32 for f16).
template <class Out, bool kStd>
Out variance_output(double v) {
  if constexpr (std::is_same_v<Out, double>) {
    return kStd ? std::sqrt(v) : v;
  } else if constexpr (std::is_same_v<Out, float>) {
    const auto f = static_cast<float>(v);
    return kStd ? std::sqrt(f) : f;
  } else {
    const f16 h(static_cast<float>(v));
    return kStd ? f16(std::sqrt(h.to_f32())) : h;
  }
}

template <class T, bool kStd>
struct VarianceOp {
  static constexpr const char* kName = kStd ? "StandardDeviation" : "Variance";
  using Kernel = VarianceFold<T>;
  using State = typename Kernel::State;
  using Out = VarianceOut<T>;
  static constexpr bool kRejectEmpty = true;
  static constexpr bool kNeedsFinalize = true;

  static void finalize(const Kernel& k, const Finalize1DArgs& a) {
    if (a.n == 0) return;
    const double den = static_cast<double>(a.reduced_count) - k.ddof;
    if (den <= 0.0) return fill_elements(a.output, a.n, a.output_stride, quiet_nan<Out>());
    for (std::size_t i = 0; i < a.n; ++i) {
      const State s = fold_detail::load<State>(a.states + static_cast<std::ptrdiff_t>(i * a.state_stride));
      fold_detail::store(a.output + static_cast<std::ptrdiff_t>(i * a.output_stride),
                         variance_output<Out, kStd>(s.m2 / den));
    }
  }
  // The finalisation of an empty state: m2 0.0 over a count of 0.
  static void identity(const Kernel& k, std::byte* out, std::size_t n, std::size_t stride) {
    if (n == 0) return;
    const double den = 0.0 - k.ddof;
    fill_elements(out, n, stride, den <= 0.0 ? quiet_nan<Out>() : variance_output<Out, kStd>(0.0 / den));
  }
};

template <bool kStd>
constexpr std::array<DdofRow::Builder, kNumScalarKinds> variance_builders() {
  return served_builders<DdofRow, ServesAll>([]<class T>(Ty<T>) -> DdofRow::Builder {
    return [](storage::ArrayStorageAny source, std::span<const std::size_t> dims, double ddof) {
      VarianceFold<T> kernel;
      kernel.ddof = ddof;
      return make_reduction<VarianceOp<T, kStd>>(std::move(source), dims, kernel);
    };
  });
}

}  // namespace

constinit const DdofRow kVarianceRow = {"var", variance_builders<false>()};
constinit const DdofRow kStandardDeviationRow = {"std", variance_builders<true>()};

}  // namespace kol::ops::reduce
