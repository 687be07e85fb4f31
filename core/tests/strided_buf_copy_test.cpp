/*
 * Checks StridedBuf::copy_from against a slow byte-by-byte model, over many element layouts,
 * stride patterns and misalignments. The dtype helpers build elements with differing item sizes
 * and alignments, and copy_and_check does the shared work: it prepares random source bytes and a
 * sentinel-filled destination, runs one copy, then walks the region element by element. The
 * remaining tests cover the routine chosen for a layout, empty regions, repeated source elements
 * and calls that must throw.
 */
#include <cstring>
#include <random>

#include "kol/storage/buf.h"
#include "kol/util/iter/nd_copy.h"
#include "test_util.h"

namespace kol::storage {
namespace {

constexpr std::byte kSentinel{0xA5};

Dtype scalar(ScalarKind k) { return Dtype::new_scalar(k); }

// Uses EXPECT because ASSERT needs a function that returns void. The shape makes n scalars one
// element: four U16 give item size 8 while the alignment stays 2.
Dtype sub_array(ScalarKind k, std::uint16_t n) {
  Dtype d = scalar(k);
  const std::uint16_t shape[] = {n};
  EXPECT_THAT(d.set_shape(shape), kol::testing::IsOk());
  return d;
}

// The i16 sits at odd offset 1, so the struct has alignment 1 and takes 1 + 2 = 3 bytes, an item
// size that is not a power of two.
Dtype packed3() {
  std::vector<DtypeField> fields;
  fields.push_back({"a", 0, scalar(ScalarKind::U8)});
  fields.push_back({"b", 1, scalar(ScalarKind::I16)});
  return *Dtype::new_struct(std::move(fields), {}, 3, Alignment::checked(1));
}

// The fields end at byte 5 and the item size is 8, which leaves 3 bytes of padding. copy_and_check
// compares those too, so a copy has to carry the whole element.
Dtype aligned_i32_u8() {
  std::vector<DtypeField> fields;
  fields.push_back({"a", 0, scalar(ScalarKind::I32)});
  fields.push_back({"b", 4, scalar(ScalarKind::U8)});
  return *Dtype::new_struct(std::move(fields), {}, 8, Alignment::checked(4));
}

// Extent of the bytes a strided region touches (0 for an empty region).
std::size_t span_of(std::span<const std::size_t> extents, std::span<const std::size_t> strides, std::size_t isz) {
  // The last element starts at the sum of stride * (extent - 1) and adds its own isz bytes.
  // Extents {4, 8} with byte strides {64, 4} and 4-byte elements give 4 + 192 + 28 = 224.
  std::size_t n = isz;
  for (std::size_t d = 0; d < extents.size(); ++d) {
    if (extents[d] == 0) return 0;
    n += strides[d] * (extents[d] - 1);
  }
  return n;
}

// The lists run in parallel, one entry per dimension. Strides counted in elements let one layout
// serve every item size. Destination elements must not overlap, or later ones would overwrite
// earlier ones and fail the comparison.
struct Layout {
  std::vector<std::size_t> extents;
  std::vector<std::size_t> src_strides;  // in elements
  std::vector<std::size_t> dst_strides;  // in elements
};

// Copies with copy_from and checks every element against a byte-by-byte oracle and every other
// destination byte against the sentinel.
void copy_and_check(const Dtype& dtype, const Layout& l, std::size_t src_misalign, std::size_t dst_misalign) {
  const std::size_t isz = dtype.itemsize();
  std::vector<std::size_t> ss, ds;
  for (std::size_t s : l.src_strides) ss.push_back(s * isz);
  for (std::size_t s : l.dst_strides) ds.push_back(s * isz);
  const std::size_t src_len = span_of(l.extents, ss, isz), dst_len = span_of(l.extents, ds, isz);

  // The 64 spare bytes absorb the shift to a 32-byte boundary (at most 31) plus the misalignment
  // (at most 8 in this file), and still leave bytes behind the region to check.
  std::vector<std::byte> src_mem(src_len + 64), dst_mem(dst_len + 64 + 16, kSentinel);
  std::mt19937 rng(7);
  // The fixed seed makes failures repeatable. Bool and float elements get arbitrary bit patterns,
  // which the copy must carry over unchanged.
  for (std::byte& b : src_mem) b = static_cast<std::byte>(rng());
  const auto aligned_at = [](std::vector<std::byte>& v, std::size_t misalign) {
    const auto addr = reinterpret_cast<std::uintptr_t>(v.data());
    // The outer % 32 keeps an already aligned address in place: remainder 0 gives 0 instead of 32,
    // and remainder 16 gives 16.
    return v.data() + (32 - addr % 32) % 32 + misalign;
  };
  const std::byte* src = aligned_at(src_mem, src_misalign);
  std::byte* dst = aligned_at(dst_mem, dst_misalign);

  StridedBuf out = StridedBuf::writable({dst, dst_len}, Strides::from(ds));
  out.copy_from({src, src_len}, ss, l.extents, dtype);

  // Indexed from the start of dst_mem rather than dst, so that bytes in front of the aligned start
  // are checked as well.
  std::vector<bool> written(dst_mem.size(), false);
  std::vector<std::size_t> i(l.extents.size(), 0);
  bool empty = false;
  for (std::size_t e : l.extents) empty |= e == 0;
  while (!empty) {
    std::size_t so = 0, d_off = 0;
    for (std::size_t d = 0; d < i.size(); ++d) {
      so += i[d] * ss[d];
      d_off += i[d] * ds[d];
    }
    for (std::size_t k = 0; k < isz; ++k) {
      ASSERT_EQ(dst[d_off + k], src[so + k]) << "element " << ::testing::PrintToString(i) << " byte " << k;
      written[static_cast<std::size_t>(dst - dst_mem.data()) + d_off + k] = true;
    }
    // Counts like an odometer, last dimension fastest: with extents {2, 3}, {0, 2} rolls over to
    // {1, 0}. When d reaches 0 every index has wrapped and the walk is done; a 0-d region gets
    // there after its single element.
    std::size_t d = i.size();
    while (d > 0 && ++i[d - 1] == l.extents[d - 1]) i[--d] = 0;
    if (d == 0) break;
  }
  for (std::size_t k = 0; k < dst_mem.size(); ++k) {
    if (!written[k]) {
      ASSERT_EQ(dst_mem[k], kSentinel) << "byte " << k << " outside the region was written";
    }
  }
}

TEST(StridedBufCopyFrom, EveryRoutineCopiesEveryLayout) {
  const struct {
    const char* name;
    Dtype dtype;
  } dtypes[] = {
      {"u8", scalar(ScalarKind::U8)},
      {"bool", scalar(ScalarKind::Bool)},
      {"f16", scalar(ScalarKind::F16)},
      {"i32", scalar(ScalarKind::I32)},
      {"f64", scalar(ScalarKind::F64)},
      {"Complex<f32> (8, 4)", scalar(ScalarKind::ComplexF32)},
      {"Complex<f64> (16, 8)", scalar(ScalarKind::ComplexF64)},
      {"f32 x 2 (8, 4)", sub_array(ScalarKind::F32, 2)},
      {"struct (8, 4)", aligned_i32_u8()},
      {"u16 x 4 (8, 2), untyped", sub_array(ScalarKind::U16, 4)},
      {"u8 x 16 (16, 1), untyped", sub_array(ScalarKind::U8, 16)},
      {"packed 3-byte struct, untyped", packed3()},
  };
  const Layout layouts[] = {
      {{}, {}, {}},                                  // 0-d: one element
      {{1}, {5}, {9}},                               // one element, arbitrary strides
      {{37}, {1}, {1}},                              // contiguous
      {{64}, {1}, {1}},                              // a power-of-two run
      {{13}, {3}, {2}},                              // strided both sides
      {{5, 4, 3}, {12, 3, 1}, {12, 3, 1}},           // C-contiguous on both sides
      {{4, 8}, {8, 1}, {16, 1}},                     // padded destination rows
      {{6, 5}, {1, 6}, {5, 1}},                      // transpose
      {{3, 4, 2}, {1, 3, 12}, {11, 2, 1}},           // permuted source, padded destination
      {{2, 3, 2, 2, 3}, {36, 12, 6, 3, 1}, {1, 2, 6, 12, 24}},
  };
  // Source and destination offsets from a 32-byte boundary: both aligned, one side off, both off
  // by 4, and both off by different odd amounts.
  const std::size_t misaligns[][2] = {{0, 0}, {1, 0}, {0, 3}, {4, 4}, {5, 7}};
  for (const auto& dt : dtypes) {
    SCOPED_TRACE(dt.name);
    for (const Layout& l : layouts) {
      SCOPED_TRACE(::testing::PrintToString(l.extents));
      for (const auto& m : misaligns) {
        SCOPED_TRACE(::testing::PrintToString(m));
        copy_and_check(dt.dtype, l, m[0], m[1]);
      }
    }
  }
}

// Complex<f32> moves as two 4-byte words, so a destination that is only 4-byte aligned is fine for
// it; an element of item size 16 and alignment 16 has no unit of its own and is copied untyped.
TEST(StridedBufCopyFrom, UnitsOfTheAwkwardLayouts) {
  const Dtype c8 = scalar(ScalarKind::ComplexF32);
  EXPECT_TRUE(NdCopier::for_layout(c8.itemsize(), c8.alignment().get()) == NdCopier::for_layout(8, 4));
  EXPECT_TRUE(NdCopier::for_layout(8, 4).fn() == &NdCopier::scalar_fn<NdCopier::U32x2>);
  EXPECT_TRUE(NdCopier::for_layout(16, 16).fn() == &NdCopier::copy_untyped);
  // Offset 4 suits the 4-byte words but not the 8-byte element, and offset 8 does the same for the
  // 16-byte one. The strides transpose the region.
  copy_and_check(scalar(ScalarKind::ComplexF32), {{9, 7}, {7, 1}, {1, 9}}, 4, 4);
  copy_and_check(scalar(ScalarKind::ComplexF64), {{9, 7}, {7, 1}, {1, 9}}, 8, 8);
}

TEST(StridedBufCopyFrom, ZeroExtentCopiesNothing) {
  for (const Layout& l : {Layout{{0}, {1}, {1}}, Layout{{3, 0, 2}, {0, 2, 1}, {2, 2, 1}}, Layout{{4, 0}, {7, 0}, {1, 1}}}) {
    SCOPED_TRACE(::testing::PrintToString(l.extents));
    std::vector<std::byte> mem(64, kSentinel);
    StridedBuf out = StridedBuf::writable(mem, Strides::from(l.dst_strides));
    // The source is empty: a copy that touched it would read out of bounds.
    out.copy_from({}, l.src_strides, l.extents, scalar(ScalarKind::U8));
    EXPECT_THAT(mem, ::testing::Each(kSentinel));
  }
}

// With all source strides zero, span_of yields one item size, so the source passed to copy_from is
// a single element that has to reach every destination position.
TEST(StridedBufCopyFrom, ZeroSourceStridesFillWithOneElement) {
  const struct {
    const char* name;
    Dtype dtype;
  } dtypes[] = {{"u8", scalar(ScalarKind::U8)},
                {"f64", scalar(ScalarKind::F64)},
                {"Complex<f32>", scalar(ScalarKind::ComplexF32)},
                {"Complex<f64>", scalar(ScalarKind::ComplexF64)},
                {"packed 3-byte", packed3()}};
  for (const auto& dt : dtypes) {
    SCOPED_TRACE(dt.name);
    copy_and_check(dt.dtype, {{4, 5, 3}, {0, 0, 0}, {15, 3, 1}}, 0, 0);
    copy_and_check(dt.dtype, {{4, 70}, {0, 0}, {140, 2}}, 1, 3);
    // A zero stride on an outer dim repeats a source row.
    copy_and_check(dt.dtype, {{5, 9}, {0, 1}, {9, 1}}, 0, 0);
  }
}

TEST(StridedBufCopyFrom, BrokenPreconditionsAreInternalFailures) {
  std::byte mem[32] = {};
  StridedBuf ro = StridedBuf::read_only(mem, Strides{4});
  const std::size_t one[] = {1}, four[] = {4};
  // Strides, extents and dtype fit each other here, so the read-only destination is the only
  // broken rule. The second call has a writable destination but two source strides for one extent.
  EXPECT_THROW(ro.copy_from(mem, four, one, scalar(ScalarKind::I32)), InternalError);
  StridedBuf w = StridedBuf::writable(mem, Strides{4});
  const std::size_t two[] = {4, 4};
  EXPECT_THROW(w.copy_from(mem, two, one, scalar(ScalarKind::I32)), InternalError);
}

}  // namespace
}  // namespace kol::storage
