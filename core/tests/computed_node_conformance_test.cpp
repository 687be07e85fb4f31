// The conformance suite (storage_conformance.h: plain and planned reads, the bytes and the reads
// each plan tells) over the nodes that compute or pick elements: the typed view, a cast, unary
// nodes and a closure, two-operand nodes (one over a view of an operand it also reads), a
// selection, a struct field and reductions over each set of dims. Their operands are compressed,
// with pinned blocks and read sizes, so that every operand read is one the plan must tell and no
// read depends on the machine's caches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "element_test_kit.h"
#include "kol/array/array.h"
#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/cast/cast.h"
#include "kol/ops/clamp/clamp.h"
#include "kol/ops/into_type.h"
#include "kol/ops/reduce/reduce.h"
#include "kol/ops/shape/flip.h"
#include "kol/ops/sub_dtype/sub_dtype.h"
#include "kol/ops/unary/unary.h"
#include "kol/ops/where/where.h"
#include "storage_conformance.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using storage::ArrayStorageAny;

// With blocks of 4 x 3 this shape leaves partial blocks on both sides: rows split as 4 + 2,
// columns as 3 + 3 + 1.
constexpr std::uint64_t kRows = 6, kCols = 7;
const std::vector<std::uint64_t> kShape = {kRows, kCols};

// `bytes` (C order, `dtype`) compressed in blocks of 4 x 3, read in pieces of 4 KiB.
ArrayStorageAny compressed(const Dtype& dtype, std::vector<std::byte> bytes) {
  // Keeps the bytes alive for the plain array that points into them. release() deletes the object,
  // so it must be created with new and not be touched after its last reference goes.
  struct Owner final : storage::PlainOwner {
    std::vector<std::byte> v;
    void release() noexcept override { delete this; }
  };
  auto* owner = new Owner;
  // The move must come before data() is taken below, so that the plain array points into the
  // owner's vector.
  owner->v = std::move(bytes);
  const auto isz = static_cast<std::ptrdiff_t>(dtype.itemsize());
  // Byte strides in C order: for i32 they are 28 and 4.
  const std::vector<std::ptrdiff_t> strides = {isz * static_cast<std::ptrdiff_t>(kCols), isz};
  auto plain = storage::Plain::make(storage::PlainOwnerRef::adopt(owner), owner->v.data(), kShape, strides, dtype, {},
                                    kKitCaches);
  EXPECT_TRUE(plain.has_value());
  storage::ArrayParams p;
  const std::uint32_t block[] = {4, 3};
  EXPECT_TRUE(p.set_block_shape(block).has_value());
  p.set_read_size(4096, 4096);
  ReadContext ctx;
  auto c = array::Array(ArrayStorageAny::make(std::move(*plain))).compact_with(std::move(p), ctx);
  EXPECT_TRUE(c.has_value());
  return c->storage();
}

// The operands: a(i, j) = 7 i + j, b(i, j) = (5 i + 3 j) % 11 - 4, c(i, j) = (i + 2 j) % 3 == 0.
std::int32_t a_at(std::uint64_t i, std::uint64_t j) { return static_cast<std::int32_t>(i * kCols + j); }
// Values run from -4 to 6, so they fit i16 as well. The cast comes before the subtraction, because
// an unsigned remainder below 4 would wrap.
std::int32_t b_at(std::uint64_t i, std::uint64_t j) { return static_cast<std::int32_t>((5 * i + 3 * j) % 11) - 4; }
// In any three neighbouring columns of a row exactly one is true, so a selection keeps switching
// between its operands.
bool c_at(std::uint64_t i, std::uint64_t j) { return (i + 2 * j) % 3 == 0; }

// Writes the elements row by row, in the C order that compressed() expects. The value is converted
// to T first, so the bytes have the width of the dtype.
template <class T, class F>
ArrayStorageAny compressed_of(F at) {
  std::vector<std::byte> bytes;
  for (std::uint64_t i = 0; i < kRows; ++i) {
    for (std::uint64_t j = 0; j < kCols; ++j) {
      const T v = at(i, j);
      const auto* p = reinterpret_cast<const std::byte*>(&v);
      bytes.insert(bytes.end(), p, p + sizeof v);
    }
  }
  return compressed(Ty<T>::dtype(), std::move(bytes));
}

// Elements {a: i32 at 0, b: i16 at 4} of 8 bytes, a = a_at and b = b_at.
Dtype pair_dtype() {
  // The fields fill bytes 0 to 5; the item size of 8 leaves two bytes of padding at the end.
  auto d = Dtype::new_struct({DtypeField{"a", 0, Ty<std::int32_t>::dtype()}, DtypeField{"b", 4, Ty<std::int16_t>::dtype()}},
                             {}, 8, Alignment::checked(4));
  EXPECT_TRUE(d.has_value());
  return *d;
}
ArrayStorageAny compressed_pairs() {
  // Zeroed first, so that the two padding bytes of each element, which the copies below skip, have
  // a definite value.
  std::vector<std::byte> bytes(kRows * kCols * 8, std::byte{0});
  for (std::uint64_t i = 0; i < kRows; ++i) {
    for (std::uint64_t j = 0; j < kCols; ++j) {
      const std::int32_t a = a_at(i, j);
      const auto b = static_cast<std::int16_t>(b_at(i, j));
      std::memcpy(bytes.data() + (i * kCols + j) * 8, &a, 4);
      std::memcpy(bytes.data() + (i * kCols + j) * 8 + 4, &b, 2);
    }
  }
  return compressed(pair_dtype(), std::move(bytes));
}

// The size check catches an oracle whose type is not as wide as the node's dtype. ASSERT_EQ
// returns on failure, so nothing is then written past the end of out.
template <class T>
void put(std::span<std::byte> out, T v) {
  ASSERT_EQ(out.size(), sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
}

// The element at (i, j) as a value of the node's dtype.
using Oracle2 = std::function<void(std::uint64_t i, std::uint64_t j, std::span<std::byte> out)>;
// Adapts a function of row and column to the suite's general index form. It reads two coordinates,
// so it fits two-dimensional nodes only.
ElementOracle at_2d(Oracle2 f) {
  return [f = std::move(f)](std::span<const std::uint64_t> i, std::span<std::byte> out) { f(i[0], i[1], out); };
}

// A sum over the dims `dims` of a_at, its whole reduced range, as the reduction's output type.
ElementOracle sum_oracle(std::vector<std::size_t> dims) {
  // idx holds coordinates of the kept dims only. Summing over dim 0 gives idx = {j} and the sum of
  // 7 i + j over six rows, 105 + 6 j, so 117 for j = 2. Over both dims idx is empty and the sum of
  // 0 to 41 is 861.
  return [dims](std::span<const std::uint64_t> idx, std::span<std::byte> out) {
    const bool over_rows = std::ranges::find(dims, 0u) != dims.end();
    const bool over_cols = std::ranges::find(dims, 1u) != dims.end();
    std::int64_t sum = 0;
    std::size_t k = 0;
    // k moves on only for a kept dim, so the row must be taken before the column.
    const std::uint64_t i0 = over_rows ? 0 : idx[k++];
    const std::uint64_t j0 = over_cols ? 0 : idx[k++];
    for (std::uint64_t i = i0; i < (over_rows ? kRows : i0 + 1); ++i) {
      for (std::uint64_t j = j0; j < (over_cols ? kCols : j0 + 1); ++j) sum += a_at(i, j);
    }
    // The width of out tells which integer type the reduction gives. The sums stay at or below
    // 861, so narrowing to 32 bits loses nothing.
    if (out.size() == 8) {
      put<std::int64_t>(out, sum);
    } else {
      put<std::int32_t>(out, static_cast<std::int32_t>(sum));
    }
  };
}

// build is a function and not a ready node, so construction runs inside the test's trace and a
// failure there carries the case name.
struct Case {
  std::string name;
  std::function<ArrayStorageAny()> build;
  ElementOracle oracle;
  ConformanceOptions options = {};
};

// Both layers must hold: the optional says that the kind has a node, the Result that it was built.
// The last line moves the node out through both.
template <class K>
ArrayStorageAny op2(ArrayStorageAny x, ArrayStorageAny y) {
  auto r = ops::build_same_kind(ops::binary::kRow<K>, std::move(x), std::move(y));
  EXPECT_TRUE(r.has_value() && r->has_value());
  return std::move(**r);
}

ArrayStorageAny reduced(std::vector<std::size_t> dims) {
  auto r = ops::reduce::kSumRow(compressed_of<std::int32_t>(a_at), dims);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"typed view", [] {
                 auto v = ops::IntoTypeOf<std::int32_t>::make(compressed_of<std::int32_t>(a_at));
                 EXPECT_TRUE(v.has_value());
                 return ArrayStorageAny::make(std::move(*v));
               },
               at_2d([](auto i, auto j, auto out) { put<std::int32_t>(out, a_at(i, j)); })});
  c.push_back({"cast i32 to f64", [] {
                 auto v = ops::cast::make_cast(compressed_of<std::int32_t>(a_at), ScalarKind::F64);
                 EXPECT_TRUE(v.has_value());
                 return std::move(*v);
               },
               at_2d([](auto i, auto j, auto out) { put<double>(out, a_at(i, j)); }),
               {.destination_first = true}});
  c.push_back({"unary neg", [] {
                 // Picks the builder for i32 straight from the row and calls it, so the kind named
                 // here must match the operand's.
                 const auto build = ops::unary::kRow<ops::unary::NegKernel>[static_cast<std::size_t>(ScalarKind::I32)];
                 return build(compressed_of<std::int32_t>(b_at));
               },
               at_2d([](auto i, auto j, auto out) { put<std::int32_t>(out, -b_at(i, j)); }),
               {.destination_first = true}});
  c.push_back({"closure clamp", [] {
                 // a runs from 0 to 41, so both bounds take effect: 0 becomes 5 and 41 becomes 30,
                 // with values left alone in between.
                 const ops::clamp::AnyClampBounds bounds = ops::clamp::ClampBounds<std::int32_t>{5, 30};
                 return ops::clamp::kClampRow[static_cast<std::size_t>(ScalarKind::I32)](
                     compressed_of<std::int32_t>(a_at), bounds);
               },
               at_2d([](auto i, auto j, auto out) { put<std::int32_t>(out, std::clamp(a_at(i, j), 5, 30)); }),
               {.destination_first = true}});
  c.push_back({"add of two operands", [] {
                 return op2<ops::binary::AddKernel>(compressed_of<std::int32_t>(a_at), compressed_of<std::int32_t>(b_at));
               },
               at_2d([](auto i, auto j, auto out) { put<std::int32_t>(out, a_at(i, j) + b_at(i, j)); }),
               {.destination_first = true}});
  c.push_back({"sub of an operand and its flip", [] {
                 const ArrayStorageAny a = compressed_of<std::int32_t>(a_at);
                 const std::size_t dims[] = {1};
                 auto f = ops::shape::Flip::make(a, dims);
                 EXPECT_TRUE(f.has_value());
                 // The flip maps column j to 6 - j, so each row should hold 2 j - 6, from -6 in
                 // the first column to 6 in the last. Elements at opposite ends of a row come from
                 // different blocks.
                 return op2<ops::binary::SubKernel>(a, ArrayStorageAny::make(std::move(*f)));
               },
               at_2d([](auto i, auto j, auto out) { put<std::int32_t>(out, a_at(i, j) - a_at(i, kCols - 1 - j)); }),
               {.destination_first = true}});
  c.push_back({"where", [] {
                 // The condition is stored as compressed bools and wrapped in a typed view first,
                 // while the two value operands are passed as they are.
                 auto cond = ops::IntoTypeOf<Bool>::make(compressed_of<Bool>([](auto i, auto j) { return Bool(c_at(i, j)); }));
                 EXPECT_TRUE(cond.has_value());
                 auto w = ops::where_op::Where::make(std::move(*cond), compressed_of<std::int32_t>(a_at),
                                                     compressed_of<std::int32_t>(b_at));
                 EXPECT_TRUE(w.has_value());
                 return ArrayStorageAny::make(std::move(*w));
               },
               at_2d([](auto i, auto j, auto out) { put<std::int32_t>(out, c_at(i, j) ? a_at(i, j) : b_at(i, j)); }),
               {.own_range_check = false}});
  // The lambdas outlive this loop, so they capture by value. Copying the pointer in name is
  // enough, since it points to a string literal.
  for (const char* name : {"a", "b"}) {
    const bool a = name[0] == 'a';
    c.push_back({std::string("struct field ") + name, [name] {
                   auto f = ops::sub_dtype::dtype_sub_field(compressed_pairs(), name);
                   EXPECT_TRUE(f.has_value());
                   return std::move(*f);
                 },
                 at_2d([a](auto i, auto j, auto out) {
                   if (a) {
                     put<std::int32_t>(out, a_at(i, j));
                   } else {
                     put<std::int16_t>(out, static_cast<std::int16_t>(b_at(i, j)));
                   }
                 }),
                 {.own_range_check = false}});
  }
  // These leave results of shape {7}, {6} and no dims at all. The builder and the oracle each keep
  // their own copy of dims.
  for (std::vector<std::size_t> dims : {std::vector<std::size_t>{0}, {1}, {0, 1}}) {
    c.push_back({"sum over " + ::testing::PrintToString(dims), [dims] { return reduced(dims); }, sum_oracle(dims)});
  }
  return c;
}

TEST(ComputedNodeConformance, EveryNodeKindReadsAndTellsItsReads) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Built once per case, so all the reads of the suite go to the same node.
    const ArrayStorageAny node = c.build();
    check_storage_conformance(node, c.oracle, c.options);
  }
}

}  // namespace
}  // namespace kol::testing
