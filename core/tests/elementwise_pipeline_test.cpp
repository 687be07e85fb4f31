/*
 * Drives the elementwise pipeline engine with a kernel that records each call, and compares the
 * outcome with values worked out element by element. Inputs are raw strided memory wrapped as
 * operands. The engine cuts the region into runs, copies operands into staging buffers where it
 * must, and calls the kernel back, whose record shows which pointers, strides and flags were
 * chosen. Further tests cover typed reads of a storage handle and the choice of output layout. The
 * last ones use random or permuted strides, where a simple index walk gives the expected result.
 */
#include "kol/storage/elementwise_pipeline.h"

#include <cstring>
#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "kol/storage/pipeline_out.h"
#include "kol/storage/scalar.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::storage {
namespace {

using kol::testing::IsError;
using kol::testing::IsOk;
using kol::testing::iota_i32;

template <class T>
T load(const std::byte* p) {
  // Going through memcpy lets p have an address that is not aligned for T, which the misaligned
  // cases below rely on; dereferencing a cast pointer there would be undefined.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void put(std::byte* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// An input operand over caller memory, read-only, with the given strides.
template <class T>
OperandTyped<T> raw_input(const std::byte* p, std::size_t len, const Strides& strides) {
  return OperandTyped<T>(Operand::new_input(StridedBuf::read_only({p, len}, strides), Ty<T>::dtype()));
}

// Bytes with an 64-byte aligned start, so that offsets from it set the alignment of a pointer.
struct Mem {
  // The 64 spare bytes leave room to move base up to the next multiple of 64. If the block starts
  // 16 past one, base moves by 48; if it starts on one, the outer modulo turns 64 into 0. The base
  // pointer goes into the vector's heap block, which a move hands over unchanged, so a Mem can be
  // returned by value.
  explicit Mem(std::size_t n, std::byte fill = std::byte{0}) : raw(n + 64, fill) {
    const auto a = reinterpret_cast<std::uintptr_t>(raw.data());
    base = raw.data() + ((64 - a % 64) % 64);
  }
  std::byte* at(std::size_t off) { return base + off; }
  // Tells operand memory from a staging buffer. The std::less family orders pointers from
  // unrelated allocations too, where the built-in operators promise nothing. The spare alignment
  // bytes count as owned.
  bool owns(const std::byte* p) const {
    return std::less_equal<>{}(raw.data(), p) && std::less<>{}(p, raw.data() + raw.size());
  }
  std::vector<std::byte> raw;
  std::byte* base;
};

// What the kernel was given in one call. The input arrays have two slots, which limits the adapter
// to two inputs; with one input the second slot stays null and zero.
struct Call {
  std::size_t count;
  InnerLoopFlags flags;
  const std::byte* out;
  std::size_t out_stride;
  std::array<const std::byte*, 2> in_ptr{};
  std::array<std::size_t, 2> in_stride{};
};

// A test adapter: `f` over one or two inputs of T, in four loop variants, through `to_buf_impl`.
// Every kernel call is recorded and checked against the engine's contract.
template <class T, std::size_t NIn, class F>
struct TestPipeline {
  // Borrowed pointers: the operands must outlive the pipeline, because the kernel asks them for
  // the pointer and stride of the current run on every call.
  std::array<OperandTyped<T>*, NIn> in;
  F f;
  std::vector<Call> calls;
  // Called at the end of a kernel call with the number of calls so far, starting at 1. Tests use
  // it to change input memory between calls or to throw in the middle of an evaluation.
  std::function<void(std::size_t)> after_call;

  // Each pair of flags gets its own instantiation. A contiguous side ignores the runtime stride
  // and steps by sizeof(T), so a flag set wrongly by the engine shows up as wrong values as well
  // as failing the checks in the call operator.
  template <bool kInContig, bool kOutContig>
  void inner_loop(std::byte* out, std::size_t os, std::size_t n) const {
    for (std::size_t k = 0; k < n; ++k) {
      std::array<T, NIn> x;
      for (std::size_t i = 0; i < NIn; ++i) x[i] = kInContig ? in[i]->at_contiguous(k) : in[i]->at(k);
      const T r = std::apply(f, x);
      store_elem<T>(out + k * (kOutContig ? sizeof(T) : os), r);
    }
  }

  // The kernel entry the engine calls for each chunk. It checks pointers, strides, length and
  // flags before touching an element, then records the call and runs the loop variant that the
  // flags select.
  void operator()(PtrMutNoalias<std::byte> out, std::size_t os, std::size_t n, InnerLoopFlags flags) {
    constexpr std::size_t A = alignof(T);
    Call c{n, flags, out.ptr, os};
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, kPipelineChunkMax);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out.ptr) % A, 0u);
    EXPECT_EQ(os % A, 0u);
    // The length ends with the last element and leaves out the gap after it: 100 doubles at stride
    // 16 give 99 * 16 + 8 = 1592 bytes, not 1600.
    EXPECT_EQ(out.len, (n - 1) * os + sizeof(T));
    if (flags.output_contiguous) {
      EXPECT_EQ(os, sizeof(T));
    }
    for (std::size_t i = 0; i < NIn; ++i) {
      c.in_ptr[i] = in[i]->run_ptr();
      c.in_stride[i] = in[i]->run_stride();
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c.in_ptr[i]) % A, 0u);
      EXPECT_EQ(c.in_stride[i] % A, 0u);
      if (flags.inputs_contiguous) {
        EXPECT_EQ(c.in_stride[i], sizeof(T));
      }
    }
    // The flags belong to the whole evaluation, so every later chunk must arrive with the same
    // ones as the first.
    if (!calls.empty()) {
      EXPECT_EQ(flags, calls.front().flags);
    }
    calls.push_back(c);
    // The two runtime flags come back as types carrying compile-time constants, which is what lets
    // them serve as template arguments of inner_loop.
    dispatch_loop_variant(flags, [&](auto ic, auto oc) {
      inner_loop<decltype(ic)::value, decltype(oc)::value>(out.ptr, os, n);
    });
    // Runs after the output is written, so a change it makes to input memory can affect later
    // chunks but not this one.
    if (after_call) after_call(calls.size());
  }

  // The object itself is handed over as the kernel, so its record can be read once the evaluation
  // is over. The record is not cleared here: a second evaluation on the same object adds to it.
  Result<StridedBuf> to_buf(std::span<const IndexRange> region, BufferPool& pool, StridedBuf* out) {
    std::array<Operand*, NIn> ops;
    for (std::size_t i = 0; i < NIn; ++i) ops[i] = in[i];
    return to_buf_impl<T, NIn>(ops, region, pool, out, *this);
  }

  // Counts kernel work rather than logical elements, so a result below the region's size shows
  // that broadcast dims were computed once.
  std::size_t elements_computed() const {
    std::size_t n = 0;
    for (const Call& c : calls) n += c.count;
    return n;
  }
};

// T and NIn are spelled out by the caller while F is deduced, since a lambda's type has no name to
// write. The record and the hook start empty.
template <class T, std::size_t NIn, class F>
TestPipeline<T, NIn, F> pipeline(std::array<OperandTyped<T>*, NIn> in, F f) {
  return TestPipeline<T, NIn, F>{in, f, {}, {}};
}

constexpr auto kAdd = [](auto a, auto b) { return a + b; };
static_assert(ElementwisePipelineImpl<TestPipeline<double, 2, decltype(kAdd)>, double>);
// Adds as unsigned so that a sum past the int32 range wraps; the same overflow in signed
// arithmetic would be undefined.
constexpr auto kAddI32 = [](std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
};

std::vector<IndexRange> region_of(std::initializer_list<std::uint64_t> extents) {
  std::vector<IndexRange> r;
  for (std::uint64_t e : extents) r.push_back({0, e});
  return r;
}

// f64 values i + 0.5 at stride `stride` from a fresh block.
Mem f64_values(std::size_t n, std::size_t stride, std::size_t misalign = 0, double scale = 1.0) {
  // Element i is scale * i + 0.5, so two blocks with scales 1 and 2 add up to 3i + 1. These values
  // are exact in a double, which allows the tests to compare with plain equality. A stride of at
  // least 8 keeps neighbours from overlapping and the last element inside the block.
  Mem m(n * stride + misalign);
  for (std::size_t i = 0; i < n; ++i) put(m.at(misalign + i * stride), scale * static_cast<double>(i) + 0.5);
  return m;
}

// ---- chunking, loop variants, staging ----

TEST(PipelineEngine, RunsAreCutIntoChunksOf8192) {
  // The lengths sit on and just past the chunk limit: 8192 gives one call, 8193 gives a second
  // call of one element, and 20000 gives 8192, 8192 and 3616.
  for (std::size_t n : {std::size_t{8192}, std::size_t{8193}, std::size_t{20000}}) {
    for (std::size_t stride : {std::size_t{8}, std::size_t{16}}) {
      SCOPED_TRACE(fmt::format("n={} input stride={}", n, stride));
      Mem a = f64_values(n, stride), b = f64_values(n, 8, 0, 2.0);
      auto oa = raw_input<double>(a.base, n * stride, Strides{stride});
      auto ob = raw_input<double>(b.base, n * 8, Strides{8});
      auto p = pipeline<double, 2>({&oa, &ob}, kAdd);
      BufferPool pool;
      const auto region = region_of({n});
      auto buf = p.to_buf(region, pool, nullptr);
      ASSERT_THAT(buf, IsOk());
      ASSERT_EQ(p.calls.size(), (n + 8191) / 8192);
      for (std::size_t c = 0; c < p.calls.size(); ++c) {
        EXPECT_EQ(p.calls[c].count, std::min<std::size_t>(8192, n - c * 8192));
        // Chunks after the first continue in the operand's own memory; at stride 16 the second one
        // starts 8192 * 16 = 131072 bytes in.
        EXPECT_EQ(p.calls[c].in_ptr[0], a.base + c * 8192 * stride);
        EXPECT_EQ(p.calls[c].in_ptr[1], b.base + c * 8192 * 8);
        // One flag covers both inputs, so stride 16 on the first clears it although the second is
        // packed. A fresh output is packed here in either case.
        EXPECT_EQ(p.calls[c].flags, (InnerLoopFlags{stride == 8, true}));
      }
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(load<double>(buf->data().data() + i * buf->strides()[0]), 3.0 * static_cast<double>(i) + 1.0);
      }
    }
  }
}

TEST(PipelineEngine, FourLoopVariantsWithoutStaging) {
  struct Case {
    std::size_t in_stride, out_stride;
    InnerLoopFlags flags;
  };
  // Each stride is a multiple of 8, the alignment these cases need, so the gaps change the loop
  // variant without forcing a copy.
  const Case cases[] = {{8, 8, {true, true}}, {8, 16, {true, false}}, {24, 8, {false, true}}, {24, 16, {false, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("in stride {} out stride {}", c.in_stride, c.out_stride));
    const std::size_t n = 100;
    Mem a = f64_values(n, c.in_stride), b = f64_values(n, c.in_stride, 0, 10.0);
    auto oa = raw_input<double>(a.base, n * c.in_stride, Strides{c.in_stride});
    auto ob = raw_input<double>(b.base, n * c.in_stride, Strides{c.in_stride});
    auto p = pipeline<double, 2>({&oa, &ob}, kAdd);
    Mem out(n * c.out_stride, std::byte{0x77});
    StridedBuf ob_buf = StridedBuf::writable({out.base, n * c.out_stride}, Strides{c.out_stride});
    BufferPool pool;
    ASSERT_THAT(p.to_buf(region_of({n}), pool, &ob_buf), IsOk());
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0].flags, c.flags);
    EXPECT_EQ(p.calls[0].out, out.base);  // nothing staged: the kernel sees the operands' own memory
    EXPECT_EQ(p.calls[0].in_ptr[0], a.base);
    EXPECT_EQ(p.calls[0].in_stride[0], c.in_stride);
    for (std::size_t i = 0; i < n; ++i) {
      // The inputs are i + 0.5 and 10i + 0.5, hence 11i + 1.
      EXPECT_EQ(load<double>(out.at(i * c.out_stride)), 11.0 * static_cast<double>(i) + 1.0);
      if (c.out_stride == 16) {
        EXPECT_EQ(out.at(i * 16 + 8)[0], std::byte{0x77});  // gaps untouched
      }
    }
  }
}

// A contiguous input plus a constant (every stride 0) over 3 padded rows (so the rows stay three
// runs): the constant is staged only for runs of at least 64 elements, and then filled once for
// the whole evaluation.
TEST(PipelineEngine, ConstantIsStagedFromRunsOf64AndFilledOnce) {
  for (std::size_t inner : {std::size_t{63}, std::size_t{64}, std::size_t{100}}) {
    SCOPED_TRACE(fmt::format("inner extent {}", inner));
    // Three spare int32 end each row: with 64 elements the row stride is 268 bytes while the
    // elements fill 256, so consecutive rows do not join.
    const std::size_t row = (inner + 3) * 4;
    Mem a(3 * row);
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t j = 0; j < inner; ++j) put(a.at(r * row + 4 * j), static_cast<std::int32_t>(r * inner + j));
    }
    auto oa = raw_input<std::int32_t>(a.base, 3 * row, Strides{row, 4});
    Mem k(4);
    put<std::int32_t>(k.base, 1000);
    auto ok = raw_input<std::int32_t>(k.base, 4, Strides{0, 0});
    auto p = pipeline<std::int32_t, 2>({&oa, &ok}, kAddI32);
    // Changing the constant's memory after the first call shows whether it is read again.
    p.after_call = [&](std::size_t) { put<std::int32_t>(k.base, 5000); };
    BufferPool pool;
    auto buf = p.to_buf(region_of({3, inner}), pool, nullptr);
    ASSERT_THAT(buf, IsOk());
    ASSERT_EQ(p.calls.size(), 3u);
    const bool staged = inner >= 64;
    // Stride 0 does not count as contiguous, so the unstaged constant clears the input flag even
    // though the other input is packed. Once copied into a buffer of equal values it has stride 4,
    // and the contiguous variant can run.
    EXPECT_EQ(p.calls[0].flags, (InnerLoopFlags{staged, true}));
    for (const Call& c : p.calls) {
      EXPECT_EQ(c.in_stride[1], staged ? 4u : 0u);
      // Unstaged, the kernel reads the constant at its original address; staged, it must see some
      // other memory.
      EXPECT_EQ(c.in_ptr[1] == k.base, !staged);
    }
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t j = 0; j < inner; ++j) {
        const auto got = load<std::int32_t>(buf->data().data() + r * buf->strides()[0] + j * buf->strides()[1]);
        // Unstaged, rows 1 and 2 read the changed constant; staged, the one fill serves all rows.
        const std::int32_t want = static_cast<std::int32_t>(r * inner + j) + (staged || r == 0 ? 1000 : 5000);
        ASSERT_EQ(got, want) << r << ", " << j;
      }
    }
  }
}

// The second input is constant along the innermost dim only: it is staged and refilled at every
// outer position, where its source element changes.
TEST(PipelineEngine, InnerBroadcastInputIsRefilledPerOuterPosition) {
  const std::size_t rows = 4, inner = 100;
  Mem a = f64_values(rows * inner, 8);
  Mem b(rows * 8);
  // Rows get 1000, 2000, 3000 and 4000, far enough apart that a value left over from the previous
  // row cannot pass for the right one.
  for (std::size_t r = 0; r < rows; ++r) put(b.at(r * 8), 1000.0 * static_cast<double>(r + 1));
  auto oa = raw_input<double>(a.base, rows * inner * 8, Strides{inner * 8, 8});
  auto ob = raw_input<double>(b.base, rows * 8, Strides{8, 0});
  auto p = pipeline<double, 2>({&oa, &ob}, kAdd);
  BufferPool pool;
  auto buf = p.to_buf(region_of({rows, inner}), pool, nullptr);
  ASSERT_THAT(buf, IsOk());
  // The first input is packed across rows, yet the rows must not merge into one run of 400,
  // because the second input changes at each row boundary.
  ASSERT_EQ(p.calls.size(), rows);
  for (const Call& c : p.calls) {
    EXPECT_EQ(c.flags, (InnerLoopFlags{true, true}));
    EXPECT_EQ(c.in_stride[1], 8u);
    EXPECT_EQ(c.in_ptr[1], p.calls[0].in_ptr[1]);  // one staging buffer, refilled
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < inner; ++j) {
      ASSERT_EQ(load<double>(buf->data().data() + r * buf->strides()[0] + j * buf->strides()[1]),
                static_cast<double>(r * inner + j) + 0.5 + 1000.0 * static_cast<double>(r + 1));
    }
  }
}

TEST(PipelineEngine, MisalignedOperandsAreStagedWithTheSameResults) {
  struct Case {
    const char* name;
    std::size_t in_misalign, in_stride, out_misalign, out_stride;
  };
  // Each case breaks the 8-byte alignment of a double through the start address, through the
  // stride, or, in the last one, through both start addresses with strides that are themselves
  // aligned.
  const Case cases[] = {
      {"input pointer off by 1", 1, 8, 0, 8},
      {"input stride 12", 0, 12, 0, 8},
      {"output pointer off by 3", 0, 8, 3, 8},
      {"output stride 20", 0, 8, 0, 20},
      {"both off, strided", 5, 24, 6, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One element makes the stride irrelevant, 100 fits in a single chunk, and 8193 makes staging
    // carry on into a second chunk.
    for (std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{8193}}) {
      SCOPED_TRACE(n);
      Mem a = f64_values(n, c.in_stride, c.in_misalign), b = f64_values(n, 8, 0, 4.0);
      auto oa = raw_input<double>(a.at(c.in_misalign), n * c.in_stride, Strides{c.in_stride});
      auto ob = raw_input<double>(b.base, n * 8, Strides{8});
      auto p = pipeline<double, 2>({&oa, &ob}, kAdd);
      const std::size_t out_len = (n - 1) * c.out_stride + 8;
      // At least 8 filled bytes follow the last element, and the misalignment leaves some before
      // the first where it is not zero, so stray writes on either side can be seen.
      Mem out(out_len + c.out_misalign + 8, std::byte{0x77});
      StridedBuf obuf = StridedBuf::writable({out.at(c.out_misalign), out_len}, Strides{c.out_stride});
      BufferPool pool;
      ASSERT_THAT(p.to_buf(region_of({n}), pool, &obuf), IsOk());
      // A stride only matters when there are two elements or more.
      const bool in_staged = c.in_misalign % 8 != 0 || (n > 1 && c.in_stride % 8 != 0);
      // With stride 20 and n = 1 the output is written in place; with n = 100 element 1 would lie
      // at byte 20, not a multiple of 8, so the kernel must write elsewhere and the engine copies
      // the result out.
      const bool out_staged = c.out_misalign % 8 != 0 || (n > 1 && c.out_stride % 8 != 0);
      for (const Call& call : p.calls) {
        EXPECT_EQ(a.owns(call.in_ptr[0]), !in_staged);
        const bool out_own = out.owns(call.out);
        EXPECT_EQ(out_own, !out_staged);
      }
      // Every output element is right and no byte between or around them was touched.
      std::vector<bool> is_elem(out.raw.size() - 64, false);
      // Offsets count from base, so the map has the size asked of Mem, without its 64 spare bytes.
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t off = c.out_misalign + i * c.out_stride;
        ASSERT_EQ(load<double>(out.at(off)), 5.0 * static_cast<double>(i) + 1.0) << i;
        for (std::size_t k = 0; k < 8; ++k) is_elem[off + k] = true;
      }
      for (std::size_t k = 0; k < is_elem.size(); ++k) {
        if (!is_elem[k]) {
          ASSERT_EQ(out.at(k)[0], std::byte{0x77}) << k;
        }
      }
    }
  }
}

TEST(PipelineEngine, BroadcastRowIsComputedOnce) {
  // A (1000, 8) f64 region whose only input broadcasts a row (strides (0, 8)).
  Mem row = f64_values(8, 8);
  // The 1000 rows share the same 64 input bytes, so the operand's length is that of one row.
  auto in = raw_input<double>(row.base, 64, Strides{0, 8});
  auto p = pipeline<double, 1>({&in}, [](double x) { return 2.0 * x; });
  BufferPool pool;
  auto buf = p.to_buf(region_of({1000, 8}), pool, nullptr);
  ASSERT_THAT(buf, IsOk());
  // The output keeps stride 0 along the first dim: 8 stored doubles stand for 8000 logical
  // elements, and the kernel computes each stored one once.
  EXPECT_EQ(buf->strides(), (Strides{0, 8}));
  EXPECT_EQ(buf->data().size(), 64u);
  EXPECT_EQ(p.elements_computed(), 8u);
  for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(load<double>(buf->data().data() + 8 * j), 2.0 * j + 1.0);
}

TEST(PipelineEngine, TwoConstantsComputeOneElement) {
  const std::uint64_t shape[] = {4, 5};
  auto sa = Scalar<double>::make(2.5, shape, ArrayParams{});
  auto sb = Scalar<double>::make(4.0, shape, ArrayParams{});
  ASSERT_THAT(sa, IsOk());
  ASSERT_THAT(sb, IsOk());
  const ArrayStorageAny ha = ArrayStorageAny::make(std::move(*sa)), hb = ArrayStorageAny::make(std::move(*sb));
  ReadContext ctx;
  const auto region = region_of({4, 5});
  // A typed read of a constant gives an operand with stride 0 in both dims. The operands live in
  // these results, and the pipeline points into them, so they must stay in scope until the
  // evaluation is done.
  auto oa = ha.read_as_elementwise_pipeline<double>(region, ctx);
  auto ob = hb.read_as_elementwise_pipeline<double>(region, ctx);
  ASSERT_THAT(oa, IsOk());
  ASSERT_THAT(ob, IsOk());
  auto p = pipeline<double, 2>({&*oa, &*ob}, kAdd);
  auto buf = p.to_buf(region, ctx.pool(), nullptr);
  ASSERT_THAT(buf, IsOk());
  // Both dims collapse, so the 20 logical elements share 8 bytes and a single kernel call with a
  // count of 1 is enough.
  EXPECT_EQ(buf->strides(), (Strides{0, 0}));
  EXPECT_EQ(buf->data().size(), 8u);
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0].count, 1u);
  EXPECT_EQ(load<double>(buf->data().data()), 6.5);
}

TEST(PipelineEngine, EmptyRegionWritesNothingAndZeroDimComputesOne) {
  Mem a = f64_values(4, 8);
  // The zero extent is placed last, first and alone, since a loop that checked just one dim would
  // still run for the others.
  for (const auto& region : {region_of({3, 0}), region_of({0, 4}), region_of({0})}) {
    SCOPED_TRACE(region.size());
    Strides st;
    st.resize(region.size(), 8);
    auto oa = raw_input<double>(a.base, 32, st);
    auto p = pipeline<double, 1>({&oa}, [](double x) { return x; });
    BufferPool pool;
    auto fresh = p.to_buf(region, pool, nullptr);
    ASSERT_THAT(fresh, IsOk());
    EXPECT_EQ(fresh->data().size(), 0u);
    Mem out(64, std::byte{0x77});
    // The caller's buffer has room for data, so an unwanted write would land in valid memory and
    // be caught by the fill check.
    StridedBuf obuf = StridedBuf::writable({out.base, 64}, st);
    ASSERT_THAT(p.to_buf(region, pool, &obuf), IsOk());
    EXPECT_TRUE(p.calls.empty());
    for (std::size_t k = 0; k < 64; ++k) ASSERT_EQ(out.at(k)[0], std::byte{0x77});
  }
  // No dims at all and three dims of extent 1 both have a product of 1, so there is one element to
  // compute.
  for (const auto& region : {region_of({}), region_of({1, 1, 1})}) {
    SCOPED_TRACE(region.size());
    Strides st;
    st.resize(region.size(), 8);
    // Offset 8 holds element 1, which is 1.5, so the negated result -1.5 also shows that the
    // operand's start address was respected.
    auto oa = raw_input<double>(a.at(8), 8, st);
    auto p = pipeline<double, 1>({&oa}, [](double x) { return -x; });
    BufferPool pool;
    auto buf = p.to_buf(region, pool, nullptr);
    ASSERT_THAT(buf, IsOk());
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0].count, 1u);
    EXPECT_EQ(load<double>(buf->data().data()), -1.5);
  }
}

// Staging buffers come from the pool once per evaluation and go back to it, also when a kernel
// throws; a warm pool serves the next evaluation without allocating.
TEST(PipelineEngine, StagingBuffersReturnToThePool) {
  // 20000 elements need three chunks, so a throw at the second call strikes while the staging
  // buffers are in use and work remains.
  const std::size_t n = 20000;
  Mem a = f64_values(n, 8, 1), b = f64_values(n, 8, 2);
  Mem out(n * 8 + 3);
  const Alignment a8 = Alignment::checked(8);
  BufferPool pool;
  // Operands and pipeline are rebuilt on every run while the pool is shared, so whatever the pool
  // holds afterwards was given back by the evaluation.
  const auto run = [&](bool fail) {
    auto oa = raw_input<double>(a.at(1), n * 8, Strides{8});
    auto ob = raw_input<double>(b.at(2), n * 8, Strides{8});
    auto p = pipeline<double, 2>({&oa, &ob}, kAdd);
    if (fail) {
      p.after_call = [](std::size_t k) {
        if (k == 2) throw InternalError("integer division by zero");
      };
    }
    // Start offsets 1, 2 and 3 leave both inputs and the output misaligned for a double, which
    // makes the engine stage three operands.
    StridedBuf obuf = StridedBuf::writable({out.at(3), n * 8}, Strides{8});
    return p.to_buf(region_of({n}), pool, &obuf);
  };
  ASSERT_THAT(run(false), IsOk());
  const std::vector<std::size_t> warm = pool.free_capacities(a8);
  // One buffer for each of the three operands, each holding a chunk of 8192 * 8 = 65536 bytes
  // rather than the 160000 bytes of the full run.
  EXPECT_EQ(warm, (std::vector<std::size_t>{8192 * 8, 8192 * 8, 8192 * 8}));
  ASSERT_THAT(run(false), IsOk());
  // The same capacities after a second run mean that the buffers were reused; a fresh allocation
  // that came back would lengthen the list.
  EXPECT_EQ(pool.free_capacities(a8), warm);
  // The exception leaves to_buf as a throw instead of turning into an error result, so the buffers
  // must be given back during unwinding.
  EXPECT_THROW((void)run(true), InternalError);
  EXPECT_EQ(pool.free_capacities(a8), warm);
}

// ---- typed reads of a handle ----

TEST(ReadAsElementwisePipeline, ChecksTheDtypeBeforeReading) {
  const ArrayStorageAny h = ArrayStorageAny::make(iota_i32(DimDyn{3, 4}));
  ReadContext ctx;
  // The second range ends at 9 in a dim of size 4, so the request has two possible errors and the
  // reported one tells which check came first.
  const IndexRange bad_region[] = {{0, 3}, {0, 9}};
  // The dtype refusal comes first, so the storage never sees the bad region.
  EXPECT_THAT(h.read_as_elementwise_pipeline<float>(bad_region, ctx),
              IsError(ErrorKind::UnsupportedDtype, "expected dtype f32 but got i32"));
  EXPECT_THAT(h.read_as_elementwise_pipeline<std::int32_t>(bad_region, ctx),
              IsError(ErrorKind::InvalidIndex, "Index range 0..9 out of bounds for shape dimension 1 with size 4"));
  const IndexRange region[] = {{1, 3}, {2, 4}};
  auto op = h.read_as_elementwise_pipeline<std::int32_t>(region, ctx);
  ASSERT_THAT(op, IsOk());
  // Compares addresses: the operand refers to the handle's own dtype object, not to an equal copy.
  EXPECT_EQ(&op->dtype(), &h.dtype());
  EXPECT_FALSE(op->is_output());
  const auto st = op->strides();
  ASSERT_EQ(st.size(), 2u);
  // The region starts at (1, 2), so one step along each dim reaches (2, 3), where the counting
  // array holds 2 * 4 + 3 = 11.
  EXPECT_EQ(load<std::int32_t>(op->data() + st[0] + st[1]), 11);
  // The generic typed read of any storage gives the same refusal.
  EXPECT_THAT(read_storage_as_elementwise_pipeline<std::uint32_t>(h.storage(), region, ctx),
              IsError(ErrorKind::UnsupportedDtype, "expected dtype u32 but got i32"));
  static_assert(ElementwisePipelineSource<ArrayStorageAny, double>);
}

// ---- output layout ----

struct LayoutCase {
  const char* name;
  std::vector<std::size_t> extents;
  std::size_t itemsize;
  std::vector<Strides> inputs;
  Strides strides;
  // Needed beside the strides because stride 0 is ambiguous: in the zero extent case the first dim
  // is kept and still has stride 0, as its stride is 20 * 0, while a broadcast dim has stride 0
  // and is not kept.
  std::vector<bool> kept;
  // The product of the kept extents and the item size: extents 10, 20, 30 with the middle dim
  // broadcast and 8-byte items need 10 * 30 * 8 = 2400.
  std::size_t bytes;
};

TEST(PipelineOutputLayout, PicksStridesAndKeptDims) {
  // The expected strides follow the inputs' memory order when they agree on one and the output
  // exceeds 4096 bytes; otherwise C order is used. The 4096 and 4100 byte cases hold that limit
  // from both sides.
  const LayoutCase cases[] = {
      {"two C-ordered inputs", {300, 400}, 4, {{1600, 4}, {1600, 4}}, {1600, 4}, {true, true}, 480000},
      {"column-major input", {300, 400}, 4, {{4, 1200}}, {4, 1200}, {true, true}, 480000},
      {"orders disagree: C order", {300, 400}, 4, {{1600, 4}, {4, 1200}}, {1600, 4}, {true, true}, 480000},
      {"4096 bytes is small: C order", {32, 32}, 4, {{4, 128}}, {128, 4}, {true, true}, 4096},
      {"4100 bytes follows the input", {25, 41}, 4, {{4, 100}}, {4, 100}, {true, true}, 4100},
      {"broadcast row stored once", {1000, 8}, 8, {{0, 8}}, {0, 8}, {false, true}, 64},
      {"one input broadcasts, one not", {1000, 8}, 8, {{0, 8}, {64, 8}}, {64, 8}, {true, true}, 64000},
      {"two constants", {4, 5}, 8, {{0, 0}, {0, 0}}, {0, 0}, {false, false}, 8},
      {"extent-1 dims are kept", {1, 6, 1}, 2, {{0, 0, 0}}, {2, 0, 2}, {true, false, true}, 2},
      {"zero extent", {3, 0, 5}, 4, {{80, 20, 4}}, {0, 20, 4}, {true, true, true}, 0},
      {"0-d", {}, 16, {{}}, {}, {}, 16},
      {"one dim", {7}, 4, {{4}}, {4}, {true}, 28},
      {"one dim, broadcast", {7}, 4, {{0}}, {0}, {false}, 4},
      // Dims where the input broadcasts sort outermost, so the order of the others decides.
      {"3-d with a broadcast dim", {10, 20, 30}, 8, {{8, 0, 80}}, {8, 0, 80}, {true, false, true}, 2400},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OperandTyped<std::uint8_t>> ops;
    std::byte dummy[1]{};
    // One dummy byte backs every operand, because the layout depends on strides and extents and no
    // element is read.
    for (const Strides& s : c.inputs) ops.push_back(raw_input<std::uint8_t>(dummy, 1, s));
    std::vector<const Operand*> ptrs;
    // Addresses are taken in a second loop because push_back may move the operands while the
    // vector is still growing.
    for (const auto& o : ops) ptrs.push_back(&o);
    const OutputLayout l = pick_output_layout(ptrs, c.extents, c.itemsize);
    EXPECT_EQ(l.strides, Strides::from(c.strides.span()));
    ASSERT_EQ(l.kept.size(), c.kept.size());
    for (std::size_t d = 0; d < c.kept.size(); ++d) EXPECT_EQ(l.kept.get(d), c.kept[d]) << d;

    std::vector<IndexRange> region;
    // Ranges start at 2, so a layout computed from a range's end rather than its length would give
    // a different size.
    for (std::size_t e : c.extents) region.push_back({2, 2 + e});
    // Maps the item size to a dtype of that size. A size other than 16, 8 or 4 falls through to
    // U16, so a new case with, say, 1-byte items needs its own branch.
    const Dtype dt = c.itemsize == 16 ? Dtype::new_scalar(ScalarKind::ComplexF64)
                     : c.itemsize == 8 ? Dtype::new_scalar(ScalarKind::F64)
                     : c.itemsize == 4 ? Dtype::new_scalar(ScalarKind::F32)
                                       : Dtype::new_scalar(ScalarKind::U16);
    BufferPool pool;
    auto buf = materialize_pipeline_out_buf(region, ptrs, dt, pool, nullptr);
    ASSERT_THAT(buf, IsOk());
    EXPECT_EQ(buf->data().size(), c.bytes);
    EXPECT_EQ(buf->strides(), l.strides);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf->data().data()) % dt.alignment().get(), 0u);
  }
}

TEST(PipelineOutputLayout, CallerBufferIsUsedAsGiven) {
  std::byte dummy[1]{};
  auto in = raw_input<std::uint8_t>(dummy, 1, Strides{0, 0});
  const Operand* ins[] = {&in};
  std::vector<std::byte> mem(64);
  // Column order for extents 4 and 2: the second stride is 4 * 8 = 32. The zero-stride input would
  // by itself lead to a collapsed layout, so getting these strides back shows that the caller's
  // choice wins.
  StridedBuf out = StridedBuf::writable(mem, Strides{8, 32});
  BufferPool pool;
  auto buf = materialize_pipeline_out_buf(region_of({4, 2}), ins, Dtype::new_scalar(ScalarKind::F64), pool, &out);
  ASSERT_THAT(buf, IsOk());
  EXPECT_EQ(buf->data().data(), mem.data());
  EXPECT_FALSE(buf->is_pooled());
  EXPECT_EQ(buf->strides(), (Strides{8, 32}));
}

// An output whose byte size does not fit in 64 bits is refused, never allocated with a wrapped
// size; broadcast dims that are stored once do not count.
TEST(PipelineOutputLayout, UnsizableOutputFailsInsteadOfWrapping) {
  std::byte dummy[8]{};
  auto full = raw_input<double>(dummy, 8, Strides{8, 8});
  auto constant = raw_input<double>(dummy, 8, Strides{0, 0});
  // The extents multiply to 2^62, which still fits in 64 bits; the item size of 8 takes the total
  // to 2^65. A check of the element count alone would miss this.
  const auto region = region_of({std::uint64_t{1} << 33, std::uint64_t{1} << 29});
  const Operand* ins_full[] = {&full};
  const Operand* ins_const[] = {&constant};
  BufferPool pool;
  EXPECT_THAT(materialize_pipeline_out_buf(region, ins_full, Dtype::new_scalar(ScalarKind::F64), pool, nullptr),
              IsError(ErrorKind::InvalidShapeOperation,
                      "shape has overflowed u64 product with itemsize 8: [8589934592, 536870912]"));
  // The same region is fine for a constant, since both dims collapse and 8 bytes are enough.
  auto one = materialize_pipeline_out_buf(region, ins_const, Dtype::new_scalar(ScalarKind::F64), pool, nullptr);
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->data().size(), 8u);

  // Through an adapter: the read fails before any kernel call.
  auto p = pipeline<double, 1>({&full}, [](double x) { return x; });
  EXPECT_THAT(p.to_buf(region, pool, nullptr),
              IsError(ErrorKind::InvalidShapeOperation,
                      "shape has overflowed u64 product with itemsize 8: [8589934592, 536870912]"));
  EXPECT_TRUE(p.calls.empty());
}

// ---- randomised comparison with a per-element evaluation ----

// One random strided input: its own memory, a base offset and one stride per dim.
struct RandInput {
  std::vector<std::byte> mem;
  std::size_t base = 0;
  Strides strides;
};

// Strides for `extents` in a random dim order with random gaps; broadcast dims (stride 0) when
// `allow_zero`; sometimes a stride that is not a multiple of the alignment when `allow_odd`.
Strides random_strides(std::mt19937_64& rng, std::span<const std::size_t> extents, std::size_t itemsize,
                       bool allow_zero, bool allow_odd) {
  // The list runs from outermost to innermost in memory, and strides are handed out from its end.
  // Each stride is at least the extent times the stride of the dim inside it, so distinct
  // positions do not overlap unless a dim is made broadcast.
  const std::size_t nd = extents.size();
  std::vector<std::size_t> order(nd);
  for (std::size_t d = 0; d < nd; ++d) order[d] = d;
  if (rng() % 2) std::shuffle(order.begin(), order.end(), rng);
  Strides st;
  st.resize(nd, 0);
  std::size_t s = itemsize * (rng() % 4 == 0 ? 1 + rng() % 3 : 1);
  // Adds 1 to itemsize - 1 bytes, which breaks the alignment for the multi-byte types used here.
  // With 1-byte items it adds 1, which is simply a gap.
  if (allow_odd && rng() % 5 == 0) s += 1 + rng() % (itemsize > 1 ? itemsize - 1 : 1);
  for (std::size_t k = nd; k-- > 0;) {
    const std::size_t d = order[k];
    // A broadcast dim keeps stride 0 and takes no space, so the next dim outward continues with
    // the same s.
    if (allow_zero && rng() % 4 == 0) continue;
    st[d] = s;
    // The lower bound of 1 stops an empty dim from making the strides outside it zero. The
    // occasional extra 1 leaves room for one more step, so runs along neighbouring dims cannot be
    // merged.
    s *= std::max<std::size_t>(extents[d], 1) + (rng() % 4 == 0 ? 1 : 0);
  }
  return st;
}

// The bytes from the first element to the end of the last: extents 3 and 4 with strides 32 and 8
// and 8-byte items give 64 + 24 + 8 = 96. Returning early on an empty dim avoids the unsigned wrap
// of 0 - 1, and without dims the result is one item.
std::size_t span_bytes(std::span<const std::size_t> extents, const Strides& st, std::size_t itemsize) {
  std::size_t last = 0;
  for (std::size_t d = 0; d < extents.size(); ++d) {
    if (extents[d] == 0) return 0;
    last += (extents[d] - 1) * st[d];
  }
  return last + itemsize;
}

// Calls f(index) for every index of `extents` in row-major order.
template <class F>
void for_each_index(std::span<const std::size_t> extents, F&& f) {
  // An empty dim must be caught up front, because the loop below calls f before it looks at an
  // extent.
  for (std::size_t e : extents) {
    if (e == 0) return;
  }
  std::vector<std::size_t> idx(extents.size(), 0);
  for (;;) {
    // The span views the one index vector that is advanced in place, so f must not keep it. With
    // no dims f runs once on an empty index.
    f(std::span<const std::size_t>(idx));
    std::size_t d = extents.size();
    // Counts like an odometer: a dim that reaches its extent goes back to 0 and carries to the
    // next one outward. If the carry passes the outermost dim, d ends at 0 and the walk is
    // complete.
    for (; d > 0; --d) {
      if (++idx[d - 1] < extents[d - 1]) break;
      idx[d - 1] = 0;
    }
    if (d == 0) return;
  }
}

template <class T>
T random_value(std::mt19937_64& rng) {
  if constexpr (std::is_same_v<T, double>) {
    // Quarters between -250 and 250 keep the results of both operations exact, so comparing bits
    // does not depend on rounding or on fused multiply-add.
    return static_cast<double>(static_cast<int>(rng() % 2001) - 1000) * 0.25;
  } else if constexpr (std::is_same_v<T, Complex<float>>) {
    return Complex<float>{static_cast<float>(rng() % 100), static_cast<float>(rng() % 100) - 50.0f};
  } else if constexpr (std::is_same_v<T, Complex<double>>) {
    return Complex<double>{static_cast<double>(rng() % 1000), static_cast<double>(rng() % 1000) * 0.5};
  } else {
    return static_cast<T>(rng());
  }
}

template <class T>
T op_unary(T a) {
  if constexpr (std::is_same_v<T, double>) {
    return 3.0 * a - 1.0;
  } else if constexpr (std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>) {
    // Swapping the parts makes an output that was merely copied, or stored with its parts in the
    // wrong order, differ from the expected one.
    return T{a.im, a.re};
  } else {
    using U = std::make_unsigned_t<T>;
    // Wraps through the unsigned type to avoid signed overflow. For uint8, 200 becomes 200 * 3 + 7
    // = 607, which is stored as 95.
    return static_cast<T>(static_cast<U>(static_cast<U>(a) * 3u + 7u));
  }
}
template <class T>
T op_binary(T a, T b) {
  // The operands are treated differently in every branch, so inputs passed in the wrong order
  // change the result. For uint8, 250 and 3 give 250 + 15 = 265, stored as 9, while the reverse
  // order gives 229.
  if constexpr (std::is_same_v<T, double>) {
    return a + 2.0 * b;
  } else if constexpr (std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>) {
    return T{a.re + b.re, a.im - b.im};
  } else {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(static_cast<U>(b) * 5u)));
  }
}

template <class T, std::size_t NIn>
void random_case(std::mt19937_64& rng, int case_no) {
  // One random evaluation: draw extents, inputs and an output, run the engine, then recompute each
  // element from the input memory and compare bits. Each choice comes from the shared generator,
  // so adding a draw changes the cases that follow.
  constexpr std::size_t S = sizeof(T), A = alignof(T);
  // Region: up to 5 dims of small extents, sometimes one long run (crossing 64 or 8192).
  const std::size_t nd = rng() % 6;
  std::vector<std::size_t> extents(nd);
  for (std::size_t d = 0; d < nd; ++d) extents[d] = rng() % 20 == 0 ? 0 : 1 + rng() % 4;
  if (nd > 0 && rng() % 3 == 0) {
    static constexpr std::size_t kLong[] = {63, 64, 65, 130, 8191, 8193};
    extents[rng() % nd] = kLong[rng() % std::size(kLong)];
  }
  std::vector<IndexRange> region;
  for (std::size_t e : extents) {
    // The start of the range is arbitrary because the operand's memory already begins at the
    // region's first element; only the length should matter to the engine.
    const std::uint64_t b = rng() % 5;
    region.push_back({b, b + e});
  }
  SCOPED_TRACE(fmt::format("case {}: {} inputs of {} over {}", case_no, NIn, Ty<T>::dtype(), list_string(extents)));

  std::array<RandInput, NIn> raw;
  std::array<std::optional<OperandTyped<T>>, NIn> ops;
  for (std::size_t i = 0; i < NIn; ++i) {
    RandInput& r = raw[i];
    r.strides = random_strides(rng, extents, S, true, true);
    r.base = rng() % 3 == 0 ? rng() % A : 0;
    if (rng() % 8 == 0) r.base = 1;  // misaligned even for 2-byte elements
    const std::size_t len = span_bytes(extents, r.strides, S);
    // The spare bytes keep the vector non-empty, and its pointer usable, when an empty dim makes
    // len 0.
    r.mem.resize(r.base + len + 64);
    // Values exactly at the element offsets (the bytes between stay 0), so that no element of a
    // float type is made of two halves: every input element is an ordinary number.
    for_each_index(extents, [&](std::span<const std::size_t> idx) {
      std::size_t off = 0;
      for (std::size_t d = 0; d < nd; ++d) off += idx[d] * r.strides[d];
      // Along a broadcast dim the same bytes are written repeatedly and the last value stays.
      // Expected values are read back from memory later, so they still agree.
      put(r.mem.data() + r.base + off, random_value<T>(rng));
    });
    ops[i].emplace(raw_input<T>(r.mem.data() + r.base, len, r.strides));
  }
  const auto value_at = [&](std::size_t i, std::span<const std::size_t> idx) {
    std::size_t off = 0;
    for (std::size_t d = 0; d < nd; ++d) off += idx[d] * raw[i].strides[d];
    return load<T>(raw[i].mem.data() + raw[i].base + off);
  };

  auto p = pipeline<T, NIn>(
      [&] {
        std::array<OperandTyped<T>*, NIn> a;
        for (std::size_t i = 0; i < NIn; ++i) a[i] = &*ops[i];
        return a;
      }(),
      [](auto... x) {
        if constexpr (sizeof...(x) == 1) {
          return op_unary<T>(x...);
        } else {
          return op_binary<T>(x...);
        }
      });

  // Output: a caller buffer with random (nonzero, possibly misaligned) strides, or a fresh one.
  const bool caller = rng() % 2 == 0;
  std::vector<std::byte> out_mem;
  std::size_t out_base = 0;
  Strides out_strides;
  std::optional<StridedBuf> out_buf;
  if (caller) {
    // Zero strides are ruled out for the output, since several results would then share one place
    // and the order of writing would decide which survives.
    out_strides = random_strides(rng, extents, S, false, true);
    out_base = rng() % 3 == 0 ? rng() % A + (rng() % 2) : 0;
    // The 16 filled bytes at the end lie within the span given to the engine, so a write past the
    // last element is caught by the fill check instead of leaving the allocation.
    out_mem.assign(out_base + span_bytes(extents, out_strides, S) + 16, std::byte{0x5c});
    out_buf.emplace(StridedBuf::writable({out_mem.data() + out_base, out_mem.size() - out_base}, out_strides));
  }
  BufferPool pool;
  auto res = p.to_buf(region, pool, caller ? &*out_buf : nullptr);
  ASSERT_THAT(res, IsOk());
  ASSERT_EQ(res->ndim(), nd);

  std::vector<bool> is_elem(out_mem.size(), false);
  bool wrong = false;
  for_each_index(extents, [&](std::span<const std::size_t> idx) {
    std::size_t off = 0;
    // Offsets use the strides of the returned buffer, so one walk serves the caller's layout, a
    // fresh packed one and a collapsed one.
    for (std::size_t d = 0; d < nd; ++d) off += idx[d] * res->strides()[d];
    T want;
    if constexpr (NIn == 1) {
      want = op_unary<T>(value_at(0, idx));
    } else {
      want = op_binary<T>(value_at(0, idx), value_at(1, idx));
    }
    // Only the first mismatch is reported, to keep a broken run from printing thousands of lines.
    if (!wrong && std::memcmp(res->data().data() + off, &want, S) != 0) {
      ADD_FAILURE() << "wrong element " << list_string(idx);
      wrong = true;
    }
    if (caller) {
      for (std::size_t b = 0; b < S; ++b) is_elem[out_base + off + b] = true;
    }
  });
  if (wrong) return;
  // With a fresh output the map is empty and this loop does nothing.
  for (std::size_t b = 0; b < is_elem.size(); ++b) {
    if (!is_elem[b]) {
      ASSERT_EQ(out_mem[b], std::byte{0x5c}) << "byte " << b << " outside the elements was written";
    }
  }
  // A fresh output stores broadcast dims once, and each stored element is computed once.
  if (!caller) {
    std::size_t stored = 1;
    for (std::size_t d = 0; d < nd; ++d) {
      // A dim with stride 0 counts once, but an empty one must still count as 0. Extents 4 and 3
      // with strides 0 and 8 give 1 * 3 = 3 stored elements.
      stored *= res->strides()[d] == 0 ? std::min<std::size_t>(extents[d], 1) : extents[d];
    }
    EXPECT_EQ(p.elements_computed(), stored);
  }
}

TEST(PipelineEngine, RandomRegionsMatchPerElementEvaluation) {
  // The fixed seed repeats the same draws on every run, so a case number in a failure message can
  // be reproduced.
  std::mt19937_64 rng(0x6b6f6c);
  for (int c = 0; c < 300; ++c) {
    // Six kinds of case in turn, 50 of each, mixing item sizes from 1 to 16 bytes and both input
    // counts.
    switch (c % 6) {
      case 0: random_case<std::uint8_t, 2>(rng, c); break;
      case 1: random_case<std::int16_t, 1>(rng, c); break;
      case 2: random_case<std::int32_t, 2>(rng, c); break;
      case 3: random_case<double, 2>(rng, c); break;
      case 4: random_case<Complex<float>, 1>(rng, c); break;
      case 5: random_case<Complex<double>, 2>(rng, c); break;
    }
    // Stops at the first bad case; a trace of its inputs is already in the failure message.
    if (::testing::Test::HasFailure()) return;
  }
}


// ---- inputs whose stride order disagrees with the output's ----

// Strides of a packed array of `extents` laid out in memory with `order` (dims outermost first).
Strides packed_in_order(std::span<const std::size_t> extents, std::span<const std::size_t> order, std::size_t itemsize) {
  // For extents 70 and 130 with 8-byte items, the order 1, 0 makes dim 0 the contiguous one:
  // strides 8 and 560. The order 0, 1 gives 1040 and 8.
  Strides st;
  st.resize(extents.size(), 0);
  std::size_t s = itemsize;
  for (std::size_t k = order.size(); k-- > 0;) {
    st[order[k]] = s;
    s *= extents[order[k]];
  }
  return st;
}

struct PermutedCase {
  std::vector<std::size_t> extents;
  std::vector<std::size_t> order_a;  // memory order of the first input
  std::vector<std::size_t> order_b;  // of the second (empty: one input)
  // True gives the engine a packed C-order buffer; false lets it choose the layout itself.
  bool caller_out;
};

// Runs `c` for T against a per-element evaluation; returns whether some kernel run read the first
// input outside its own memory (from a tile).
template <class T>
bool permuted_case(const PermutedCase& c, std::mt19937_64& rng) {
  constexpr std::size_t S = sizeof(T);
  const std::size_t nd = c.extents.size();
  const std::size_t nin = c.order_b.empty() ? 1 : 2;
  std::vector<IndexRange> region;
  for (std::size_t e : c.extents) region.push_back({1, 1 + e});
  std::array<std::vector<std::byte>, 2> mem;
  std::array<Strides, 2> st;
  std::array<std::optional<OperandTyped<T>>, 2> ops;
  for (std::size_t i = 0; i < nin; ++i) {
    st[i] = packed_in_order(c.extents, i == 0 ? c.order_a : c.order_b, S);
    const std::size_t len = span_bytes(c.extents, st[i], S);
    mem[i].resize(len);
    // The packed layout has no gaps, so stepping through memory by the item size fills every
    // element without an index walk.
    for (std::size_t k = 0; k < len; k += S) put(mem[i].data() + k, random_value<T>(rng));
    ops[i].emplace(raw_input<T>(mem[i].data(), len, st[i]));
  }
  const auto value_at = [&](std::size_t i, std::span<const std::size_t> idx) {
    std::size_t off = 0;
    for (std::size_t d = 0; d < nd; ++d) off += idx[d] * st[i][d];
    return load<T>(mem[i].data() + off);
  };
  std::vector<std::byte> out_mem;
  std::optional<StridedBuf> out_buf;
  if (c.caller_out) {
    std::vector<std::size_t> order(nd);
    std::iota(order.begin(), order.end(), 0);
    const Strides ost = packed_in_order(c.extents, order, S);
    out_mem.assign(span_bytes(c.extents, ost, S), std::byte{0x5c});
    out_buf.emplace(StridedBuf::writable(out_mem, ost));
  }
  BufferPool pool;
  const auto check = [&](auto& p) {
    auto res = p.to_buf(region, pool, c.caller_out ? &*out_buf : nullptr);
    EXPECT_THAT(res, IsOk());
    // The expectation above does not end the function, so a failed result must be turned away here
    // before it is dereferenced below.
    if (!res) return false;
    bool wrong = false;
    for_each_index(c.extents, [&](std::span<const std::size_t> idx) {
      std::size_t off = 0;
      for (std::size_t d = 0; d < nd; ++d) off += idx[d] * res->strides()[d];
      // The conditional evaluates one branch only, so the second input, which has no memory in the
      // one-input case, is not read.
      const T want = nin == 1 ? op_unary<T>(value_at(0, idx)) : op_binary<T>(value_at(0, idx), value_at(1, idx));
      if (!wrong && std::memcmp(res->data().data() + off, &want, S) != 0) {
        ADD_FAILURE() << "wrong element " << list_string(idx);
        wrong = true;
      }
    });
    const std::byte* lo = mem[0].data();
    // One call whose first-input pointer lies outside that input's memory is enough to prove
    // staging. The second input is not examined.
    return std::ranges::any_of(p.calls, [&](const Call& call) {
      return std::less<>{}(call.in_ptr[0], lo) || !std::less<>{}(call.in_ptr[0], lo + mem[0].size());
    });
  };
  if (nin == 1) {
    auto p = pipeline<T, 1>({&*ops[0]}, [](T x) { return op_unary<T>(x); });
    return check(p);
  }
  auto p = pipeline<T, 2>({&*ops[0], &*ops[1]}, [](T x, T y) { return op_binary<T>(x, y); });
  return check(p);
}

template <class T>
void permuted_cases() {
  SCOPED_TRACE(fmt::format("{}", Ty<T>::dtype()));
  std::mt19937_64 rng(0x7469);
  // Extents with edges: not multiples of a tile's rows (16 to 256 by item size) or its 64 columns.
  const PermutedCase cases[] = {
      {{70, 130}, {1, 0}, {0, 1}, false},           // a.T + b
      {{70, 130}, {1, 0}, {1, 0}, true},            // a.T + b.T into a caller buffer
      {{300, 71}, {1, 0}, {}, true},                // one input
      {{5, 67, 90}, {2, 0, 1}, {0, 1, 2}, false},   // 3-d permutations
      {{9, 70, 66}, {2, 1, 0}, {0, 2, 1}, true},   // the second contiguous along another dim
      {{70, 3, 65}, {2, 1, 0}, {0, 1, 2}, false},
  };
  for (const PermutedCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} in order {}, second {}", list_string(c.extents), list_string(c.order_a),
                             list_string(c.order_b)));
    EXPECT_TRUE(permuted_case<T>(c, rng)) << "the transposed input was not staged";
  }
  // Short along the contiguous dim, or a stride within a cache line: read in place.
  EXPECT_FALSE(permuted_case<T>({{5, 200}, {1, 0}, {0, 1}, false}, rng));
  if constexpr (sizeof(T) <= 4) {
    // Along dim 1 the first input steps by 12 items: 48 bytes for 4-byte items but 96 for 8-byte
    // ones, hence the size limit on this check.
    EXPECT_FALSE(permuted_case<T>({{12, 40}, {1, 0}, {0, 1}, false}, rng));
  }
}

TEST(PipelineEngine, PermutedInputsAreStagedInTilesWithTheSameResults) {
  // One type for each item size of 1, 2, 4, 8 and 16 bytes, because the number of rows in a tile
  // depends on it.
  permuted_cases<std::uint8_t>();
  permuted_cases<std::int16_t>();
  permuted_cases<std::int32_t>();
  permuted_cases<double>();
  permuted_cases<Complex<double>>();
}

}  // namespace
}  // namespace kol::storage
