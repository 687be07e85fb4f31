/*
 * Checks that NdCopier picks the expected routine for an item size and alignment, and that the
 * picked routine copies strided regions correctly. The copy tests describe a region as a CopyCase,
 * and check_copy places it in padded buffers, copies it once with a simple per-element loop and
 * once with the routine, then compares the entire destination buffers. Fixed cases cover known
 * edge shapes, while seeded random regions and transposed planes widen the coverage and repeat
 * identically on each run. A last test does the same kind of whole-buffer comparison for
 * fill_contiguous.
 */
#include "kol/util/iter/nd_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kol/dtype.h"

namespace kol {
namespace {

using Vec = std::vector<std::size_t>;

// Strides are unsigned, so a negative one is stored wrapped around. Sums of index * stride wrap
// the same way and give the right signed offset once cast to ptrdiff_t.
constexpr std::size_t neg(std::size_t v) { return std::size_t{0} - v; }

// Builds an item type of n scalars. The item grows with n but keeps the alignment of the scalar,
// which yields pairs such as size 8 with alignment 2.
Dtype sub_array(ScalarKind kind, std::uint16_t n) {
  Dtype d = Dtype::new_scalar(kind);
  const std::uint16_t shape[] = {n};
  EXPECT_TRUE(d.set_shape(shape).has_value());
  return d;
}

// A typed routine is expected only if both numbers match. For example, u16 x 4 has the 8 bytes of
// a u64 but alignment 2, so it goes to copy_untyped, while f32 x 2 has size 8 and alignment 4 and
// shares U32x2 with Complex<f32>.
TEST(NdCopierTest, RoutineChosenByExactSizeAndAlignment) {
  struct Case {
    std::string name;
    Dtype dtype;
    NdCopier::Fn want;
  };
  const std::vector<Case> cases = {
      {"i8", Dtype::new_scalar(ScalarKind::I8), &NdCopier::scalar_fn<NdCopier::U8>},
      {"bool", Dtype::new_scalar(ScalarKind::Bool), &NdCopier::scalar_fn<NdCopier::U8>},
      {"f16", Dtype::new_scalar(ScalarKind::F16), &NdCopier::scalar_fn<NdCopier::U16>},
      {"i32", Dtype::new_scalar(ScalarKind::I32), &NdCopier::scalar_fn<NdCopier::U32>},
      {"f32", Dtype::new_scalar(ScalarKind::F32), &NdCopier::scalar_fn<NdCopier::U32>},
      {"f64", Dtype::new_scalar(ScalarKind::F64), &NdCopier::scalar_fn<NdCopier::U64>},
      {"u64", Dtype::new_scalar(ScalarKind::U64), &NdCopier::scalar_fn<NdCopier::U64>},
      {"Complex<f32>", Dtype::new_scalar(ScalarKind::ComplexF32), &NdCopier::scalar_fn<NdCopier::U32x2>},
      {"Complex<f64>", Dtype::new_scalar(ScalarKind::ComplexF64), &NdCopier::scalar_fn<NdCopier::U64x2>},
      {"f32 x 2", sub_array(ScalarKind::F32, 2), &NdCopier::scalar_fn<NdCopier::U32x2>},
      {"u16 x 4", sub_array(ScalarKind::U16, 4), &NdCopier::copy_untyped},
      {"u8 x 2", sub_array(ScalarKind::U8, 2), &NdCopier::copy_untyped},
      {"u8 x 3", sub_array(ScalarKind::U8, 3), &NdCopier::copy_untyped},
      {"u8 x 4", sub_array(ScalarKind::U8, 4), &NdCopier::copy_untyped},
      {"u64 x 2", sub_array(ScalarKind::U64, 2), &NdCopier::scalar_fn<NdCopier::U64x2>},
      {"f64 x 3", sub_array(ScalarKind::F64, 3), &NdCopier::copy_untyped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(NdCopier::for_layout(c.dtype.itemsize(), c.dtype.alignment().get()).fn() == c.want);
  }
  // The match is exact in both directions: alignment 16 is stricter than U64x2 would need and
  // still gets the untyped routine, just as a 2-byte item with alignment 1 does.
  EXPECT_TRUE(NdCopier::for_layout(16, 16).fn() == &NdCopier::copy_untyped);
  EXPECT_TRUE(NdCopier::for_layout(2, 1).fn() == &NdCopier::copy_untyped);
}

// One element layout under test and its routine.
struct Layout {
  std::string name;
  NdCopier copier;
  std::uint16_t itemsize;
  std::size_t alignment;
};

// The names double as lookup keys for NamedCases, so renaming a layout here means renaming it in
// that table too.
std::vector<Layout> all_layouts() {
  auto typed = [](std::string name, ScalarKind k) {
    const Dtype d = Dtype::new_scalar(k);
    return Layout{std::move(name), NdCopier::for_layout(d.itemsize(), d.alignment().get()), d.itemsize(),
                  d.alignment().get()};
  };
  auto untyped = [](std::string name, std::uint16_t size) {
    const Dtype d = sub_array(ScalarKind::U8, size);
    return Layout{std::move(name), NdCopier::for_layout(d.itemsize(), d.alignment().get()), size, 1};
  };
  std::vector<Layout> r = {typed("u8", ScalarKind::U8),           typed("u16", ScalarKind::U16),
                           typed("u32", ScalarKind::U32),         typed("u64", ScalarKind::U64),
                           typed("u32x2", ScalarKind::ComplexF32), typed("u64x2", ScalarKind::ComplexF64),
                           untyped("size 2 align 1", 2),          untyped("size 3", 3),
                           untyped("size 5", 5)};
  // This pair is passed to for_layout directly instead of being derived from a Dtype, to reach the
  // untyped routine with a large alignment.
  r.push_back(Layout{"size 16 align 16", NdCopier::for_layout(16, 16), 16, 16});
  return r;
}

// Strides are in bytes and wrapped if negative. Both vectors need one entry per dim of shape, and
// an empty shape means a single element.
struct CopyCase {
  Vec shape;
  Vec src_strides;
  Vec dst_strides;
  std::size_t src_misalign = 0;  // bytes added to an address aligned to 16
  std::size_t dst_misalign = 0;
};

// Bytes from the region's lowest to its highest addressed element start, and the offset of
// element 0 above the lowest start.
struct Extent {
  std::size_t span = 0;
  std::size_t origin = 0;
};

// Sums the negative and positive reaches separately. For shape {4, 3} and strides {-6, 2} the
// reaches are -18 and 4, so span is 22 and element 0 sits 18 bytes above the lowest start.
Extent region_extent(const Vec& shape, const Vec& strides) {
  std::ptrdiff_t lo = 0, hi = 0;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    // Without this exit, shape[d] - 1 would wrap for a zero extent and give a meaningless reach.
    if (shape[d] == 0) return {};
    const std::ptrdiff_t reach = static_cast<std::ptrdiff_t>(shape[d] - 1) * static_cast<std::ptrdiff_t>(strides[d]);
    (reach < 0 ? lo : hi) += reach;
  }
  return {static_cast<std::size_t>(hi - lo), static_cast<std::size_t>(-lo)};
}

// Moves past origin bytes, rounds the address up to a multiple of 16 and then adds misalign. An
// address ending in 0x5 becomes one ending in 0x0 in the next 16-byte group, and misalign 4 makes
// it end in 0x4.
std::byte* aligned_base(std::vector<std::byte>& buf, std::size_t origin, std::size_t misalign) {
  const auto raw = reinterpret_cast<std::uintptr_t>(buf.data()) + origin;
  const std::uintptr_t up = (raw + 15) & ~std::uintptr_t{15};
  return buf.data() + (up - reinterpret_cast<std::uintptr_t>(buf.data())) + misalign;
}

// Copies with the routine and with a naive per-element loop and compares the whole destination
// buffers, so bytes written outside the region are caught too.
void check_copy(const Layout& layout, const CopyCase& c, std::mt19937_64& rng) {
  const std::size_t s = layout.itemsize;
  const Extent se = region_extent(c.shape, c.src_strides);
  const Extent de = region_extent(c.shape, c.dst_strides);
  // Rounding up costs at most 15 bytes and the misalignments used here are at most 15, so 32 spare
  // bytes hold the shifted region and leave a margin in which stray writes show up.
  std::vector<std::byte> src(se.span + s + 32), dst(de.span + s + 32);
  for (auto& b : src) b = static_cast<std::byte>(rng());
  // The fill depends on the position, so a stray write is unlikely to store the value that was
  // already there.
  for (std::size_t k = 0; k < dst.size(); ++k) dst[k] = static_cast<std::byte>(0xA5 ^ k);
  std::byte* sb = aligned_base(src, se.origin, c.src_misalign);
  // Kept as an offset because the same position is needed in both dst and want, which are separate
  // allocations.
  const std::size_t db_off = aligned_base(dst, de.origin, c.dst_misalign) - dst.data();
  std::vector<std::byte> want = dst;

  const std::size_t ndim = c.shape.size();
  const bool empty = std::find(c.shape.begin(), c.shape.end(), 0u) != c.shape.end();
  std::vector<std::size_t> idx(ndim, 0);
  // With no dims the body runs once and leaves at the break, which copies the single element of a
  // 0-d region. An empty region skips the loop, so want stays equal to the initial dst.
  while (!empty) {
    std::size_t so = 0, dof = 0;
    for (std::size_t d = 0; d < ndim; ++d) {
      so += idx[d] * c.src_strides[d];
      dof += idx[d] * c.dst_strides[d];
    }
    std::memcpy(want.data() + db_off + static_cast<std::ptrdiff_t>(dof), sb + static_cast<std::ptrdiff_t>(so), s);
    // Advances the index like an odometer, last dim fastest. A dim that reaches its extent returns
    // to 0 and carries outward, and d ends at 0 once the outermost dim has overflowed.
    std::size_t d = ndim;
    while (d > 0 && ++idx[d - 1] == c.shape[d - 1]) idx[--d] = 0;
    if (d == 0) break;
  }

  std::byte* db = dst.data() + db_off;
  // Both spans start at element 0, not at the lowest address, so with negative strides the region
  // extends below them into the room reserved by origin.
  const NdCopyArgs args{
      .src = std::span<const std::byte>(sb, src.data() + src.size() - sb),
      .dst = std::span<std::byte>(db, dst.data() + dst.size() - db),
      .shape = c.shape,
      .src_strides = c.src_strides,
      .dst_strides = c.dst_strides,
      .itemsize = layout.itemsize,
  };
  layout.copier(args);
  // A fatal failure only returns from this helper, so the looping callers test HasFatalFailure to
  // stop as well.
  ASSERT_TRUE(dst == want);
}

TEST(NdCopierTest, NamedCases) {
  struct Named {
    std::string name;
    std::string layout;
    CopyCase c;
  };
  // The two optional trailing numbers of a case are the source and destination misalignments. In
  // the large transpose, the source steps 130 * 4 = 520 bytes along dim 1 and the destination 70 *
  // 4 = 280 bytes along dim 0. The extent 1 case can use arbitrary strides because only index 0 is
  // ever addressed.
  const std::vector<Named> cases = {
      {"zero extent, one dim", "u32", {{0}, {4}, {4}}},
      {"zero extent, n dims", "u64x2", {{3, 0, 2}, {32, 16, 0}, {32, 16, 8}}},
      {"0-d copies one element", "size 3", {{}, {}, {}}},
      {"0-d typed", "u64", {{}, {}, {}, 3, 1}},
      {"extent 1 ignores strides", "u64", {{1}, {12345}, {neg(77)}, 1, 2}},
      {"c-contiguous 3-d", "u32", {{5, 4, 3}, {48, 12, 4}, {48, 12, 4}}},
      {"padded destination rows", "u16", {{4, 8}, {16, 2}, {32, 2}}},
      {"broadcast inner, bytes", "u8", {{37}, {0}, {1}}},
      {"broadcast inner, size 3 fill of 10", "size 3", {{10}, {0}, {3}}},
      {"broadcast inner, n-d size 5", "size 5", {{3, 10}, {5, 0}, {60, 5}}},
      {"broadcast outer", "u32", {{3, 5}, {0, 4}, {20, 4}}},
      {"complex f32", "u32x2", {{6, 3}, {8, 48}, {24, 8}}},
      {"f64 at a 4-aligned destination", "u64", {{2, 9}, {72, 8}, {72, 8}, 0, 4}},
      {"f64 misaligned strides", "u64", {{7}, {12}, {8}, 4, 0}},
      {"negative source stride reverses", "u32", {{9}, {neg(4)}, {4}}},
      {"negative strides, n-d", "size 2 align 1", {{4, 3}, {neg(6), 2}, {2, neg(8)}}},
      {"transpose", "u64", {{33, 17}, {8, 264}, {136, 8}}},
      {"transpose, large", "u32", {{130, 70}, {4, 520}, {280, 4}, 4, 8}},
      {"transpose, reversed source", "u64x2", {{40, 37}, {16, neg(640)}, {592, 16}}},
      {"untyped 16 aligned 16", "size 16 align 16", {{4, 4, 2}, {128, 32, 16}, {16, 64, 256}}},
  };
  const std::vector<Layout> layouts = all_layouts();
  std::mt19937_64 rng(7);
  for (const Named& n : cases) {
    SCOPED_TRACE(n.name);
    auto it = std::find_if(layouts.begin(), layouts.end(), [&](const Layout& l) { return l.name == n.layout; });
    // A layout name that matches nothing fails here instead of leaving its case untested.
    ASSERT_NE(it, layouts.end());
    check_copy(*it, n.c, rng);
  }
}

// An injective layout over `shape`: dims in a random order, random row padding, element pitch
// possibly larger than the item (misaligned strides), some dims reversed.
Vec random_dst_strides(const Vec& shape, std::size_t itemsize, std::mt19937_64& rng) {
  const std::size_t ndim = shape.size();
  std::vector<std::size_t> perm(ndim);
  std::iota(perm.begin(), perm.end(), 0);
  if (rng() % 2) std::shuffle(perm.begin(), perm.end(), rng);
  // The pitch is the distance that clears everything placed so far. With shape {2, 3}, 4-byte
  // items, no shuffle and no padding, dim 1 gets stride 4 and dim 0 gets 3 * 4 = 12, so no two
  // elements overlap.
  std::size_t pitch = itemsize;
  if (rng() % 4 == 0) pitch += 1 + rng() % 9;
  Vec st(ndim);
  for (std::size_t k = ndim; k-- > 0;) {
    const std::size_t d = perm[k];
    st[d] = rng() % 6 == 0 ? neg(pitch) : pitch;
    // The clamp keeps the pitch from dropping to 0 when an extent is 0. Padding added below only
    // widens the gap to the next dim, so elements stay distinct.
    pitch *= std::max<std::size_t>(shape[d], 1);
    if (rng() % 5 == 0) pitch += itemsize * (1 + rng() % 3);
  }
  return st;
}

TEST(NdCopierTest, MatchesNaiveCopyOnRandomRegions) {
  std::mt19937_64 rng(0x5eed);
  for (const Layout& layout : all_layouts()) {
    SCOPED_TRACE(layout.name);
    for (int t = 0; t < 400; ++t) {
      CopyCase c;
      const std::size_t ndim = rng() % 9;
      std::size_t total = 1;
      for (std::size_t d = 0; d < ndim; ++d) {
        // Once the region holds more than 256 elements, further extents are at most 2, which keeps
        // regions of up to 8 dims affordable.
        const std::size_t e = rng() % 7 == 0 ? 1 : 1 + rng() % (total > 256 ? 2 : 9);
        c.shape.push_back(e);
        total *= e;
      }
      if (ndim > 0 && rng() % 25 == 0) c.shape[rng() % ndim] = 0;
      c.dst_strides = random_dst_strides(c.shape, layout.itemsize, rng);
      // The source may also replicate: zero strides anywhere.
      c.src_strides = random_dst_strides(c.shape, layout.itemsize, rng);
      // Only the source gets zero strides. In the destination they would send several elements to
      // one address, and the result would depend on the copy order.
      for (auto& s : c.src_strides) {
        if (rng() % 5 == 0) s = 0;
      }
      if (rng() % 3 == 0) c.src_misalign = rng() % 16;
      if (rng() % 3 == 0) c.dst_misalign = rng() % 16;
      SCOPED_TRACE(::testing::Message() << "trial " << t << " ndim " << ndim);
      check_copy(layout, c, rng);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Large planes whose two innermost dims are swapped between source and destination: the copy
// runs them in bands, including partial bands, outer dims around the plane, reversed and
// misaligned sources.
TEST(NdCopierTest, MatchesNaiveCopyOnTransposedPlanes) {
  std::mt19937_64 rng(0x7a05e);
  for (const Layout& layout : all_layouts()) {
    SCOPED_TRACE(layout.name);
    const std::size_t s = layout.itemsize;
    for (int t = 0; t < 6; ++t) {
      const std::size_t outer = 1 + rng() % 3, m = 16 + rng() % 150, n = 16 + rng() % 150;
      CopyCase c;
      c.shape = {outer, m, n};
      // The wider pitch leaves a gap after each item and can break alignment: 8-byte items then
      // sit 12 bytes apart.
      const std::size_t pitch = rng() % 2 ? s : s + 4;
      c.dst_strides = {m * n * pitch, n * pitch, pitch};
      // With m = 20, n = 30 and pitch 4, the destination strides are {2400, 120, 4} and the source
      // strides {2400, 4, 80}, so the inner dim of one is the middle dim of the other.
      c.src_strides = {m * n * pitch, pitch, m * pitch};
      if (rng() % 3 == 0) c.src_strides[2] = neg(c.src_strides[2]);
      if (rng() % 3 == 0) c.src_strides[1] = neg(c.src_strides[1]);
      if (rng() % 2) c.src_misalign = rng() % 16;
      if (rng() % 2) c.dst_misalign = rng() % 16;
      SCOPED_TRACE(::testing::Message() << "trial " << t << " shape " << outer << "x" << m << "x" << n);
      check_copy(layout, c, rng);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(FillContiguousTest, WritesCountCopiesAndNothingElse) {
  std::mt19937_64 rng(3);
  for (std::size_t itemsize : {1, 2, 3, 4, 5, 8, 12, 16, 24}) {
    for (std::size_t count : {0, 1, 2, 7, 33}) {
      for (std::size_t misalign : {0, 1, 3}) {
        SCOPED_TRACE(::testing::Message() << "itemsize " << itemsize << " count " << count << " misalign "
                                          << misalign);
        // Three extra bytes let the element start at the largest misalignment tried, 3, and still
        // fit.
        std::vector<std::byte> elem(itemsize + 3);
        for (auto& b : elem) b = static_cast<std::byte>(rng());
        // The 16 extra bytes hold the shift and leave guard bytes after the last copy. With count
        // 0 the whole buffer must keep its fill.
        std::vector<std::byte> buf(count * itemsize + 16, std::byte{0x5c});
        std::vector<std::byte> want = buf;
        for (std::size_t k = 0; k < count; ++k)
          std::memcpy(want.data() + misalign + k * itemsize, elem.data() + misalign, itemsize);
        fill_contiguous(elem.data() + misalign, buf.data() + misalign, count, itemsize);
        EXPECT_TRUE(buf == want);
      }
    }
  }
}

}  // namespace
}  // namespace kol
