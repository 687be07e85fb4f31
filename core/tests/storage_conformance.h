// The conformance suite every storage runs: `check_storage_conformance(storage, oracle)` reads
// the storage in many ways and compares every element with an independent oracle (a function of
// the element's index alone). It checks that:
//   - a full read, every block-aligned read (the grid of the spec's block shape, sampled when
//     large) and random sub-regions (fixed seed, empty ranges included) give the oracle's
//     elements, without `out` and into C-contiguous, column-major, padded, misaligned (base + 1
//     byte) and pooled (start offset) destinations;
//   - with `out`, the result is a writable view of exactly out's memory with out's strides, every
//     element lands where out's strides say, and no other byte of out changes (slack included);
//   - without `out`, every element of the result lies inside its data range;
//   - the region and destination checks fail in their order (pair count, then each dim's range from
//     dim 0 up, then the destination; or the destination first, for storages that say so) with
//     their exact messages, before anything is written.
// Failures are reported through GoogleTest; the suite stops at the first failing read. Meant for
// small storages (up to some 10^5 elements).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kol/storage/core_trait.h"

namespace kol::testing {

// Writes the element at `index` (absolute, one entry per dim) into `out` (item size bytes).
using ElementOracle = std::function<void(std::span<const std::uint64_t> index, std::span<std::byte> out)>;

struct ConformanceOptions {
  std::uint64_t seed = 0x6b6f6c;
  int random_reads = 40;
  std::size_t max_blocks = 48;
  // The storage checks its destination before the region (as InsertDim and elementwise nodes do).
  bool destination_first = false;
  // The storage leaves its ranges to an operand's read (RemoveDim, PermuteDims), whose error names
  // the operand's dim: the range errors are not checked here.
  bool own_range_check = true;
};

namespace conformance_detail {

inline constexpr std::byte kSentinel{0xA5};
inline constexpr std::size_t kSlack = 24;

enum class OutLayout { Contiguous, ColumnMajor, Padded, Misaligned, Pooled };
inline constexpr OutLayout kOutLayouts[] = {OutLayout::Contiguous, OutLayout::ColumnMajor, OutLayout::Padded,
                                            OutLayout::Misaligned, OutLayout::Pooled};

inline const char* layout_name(OutLayout l) {
  switch (l) {
    case OutLayout::Contiguous: return "contiguous out";
    case OutLayout::ColumnMajor: return "column-major out";
    case OutLayout::Padded: return "padded out";
    case OutLayout::Misaligned: return "misaligned out";
    case OutLayout::Pooled: return "pooled out";
  }
  return "?";
}

inline std::string region_string(std::span<const IndexRange> region) {
  std::string s = "[";
  for (std::size_t d = 0; d < region.size(); ++d) s += fmt::format("{}{}..{}", d ? ", " : "", region[d].begin, region[d].end);
  return s + "]";
}

// Calls f(i) for every index i below `extents`, row-major; once for no dims; never for an empty box.
template <class F>
void for_each_index(std::span<const std::size_t> extents, F&& f) {
  for (std::size_t e : extents) {
    if (e == 0) return;
  }
  std::vector<std::uint64_t> i(extents.size(), 0);
  while (true) {
    f(std::span<const std::uint64_t>(i));
    std::size_t d = extents.size();
    while (d > 0 && ++i[d - 1] == extents[d - 1]) i[--d] = 0;
    if (d == 0) return;
  }
}

inline std::size_t offset_of(std::span<const std::uint64_t> i, const storage::Strides& strides) {
  std::size_t off = 0;
  for (std::size_t d = 0; d < i.size(); ++d) off += static_cast<std::size_t>(i[d]) * strides[d];
  return off;
}

// A destination for a region in one layout, over sentinel-filled memory with slack after it.
struct Dest {
  std::vector<std::byte> backing;
  std::optional<storage::StridedBuf> buf;
};

inline Dest make_dest(OutLayout layout, std::span<const std::size_t> e, const Dtype& dtype, BufferPool& pool) {
  const std::size_t isz = dtype.itemsize();
  const std::size_t n = e.size();
  storage::Strides st;
  st.resize(n, isz);
  if (layout == OutLayout::ColumnMajor) {
    for (std::size_t d = 1; d < n; ++d) st[d] = st[d - 1] * e[d - 1];
  } else if (layout == OutLayout::Padded) {
    if (n > 0) st[n - 1] = 2 * isz;
    for (std::size_t d = n - 1; n > 0 && d-- > 0;) st[d] = st[d + 1] * e[d + 1] + 3 * isz;
  } else {
    for (std::size_t d = n; d-- > 1;) st[d - 1] = st[d] * e[d];
  }
  bool empty = false;
  std::size_t len = isz;
  for (std::size_t d = 0; d < n; ++d) {
    empty |= e[d] == 0;
    if (e[d] > 0) len += st[d] * (e[d] - 1);
  }
  if (empty) len = 0;
  len += kSlack;

  Dest dest;
  if (layout == OutLayout::Pooled) {
    const std::size_t offset = 64;
    PoolBuf pb = pool.get(offset + len, dtype.alignment());
    std::memset(pb.data(), static_cast<int>(kSentinel), pb.capacity());
    dest.buf.emplace(storage::StridedBuf::pooled(std::move(pb), offset, st));
    return dest;
  }
  dest.backing.assign(len + 128, kSentinel);
  const auto addr = reinterpret_cast<std::uintptr_t>(dest.backing.data());
  std::size_t base = (64 - addr % 64) % 64;
  if (layout == OutLayout::Misaligned) base += 1;
  dest.buf.emplace(storage::StridedBuf::writable(std::span(dest.backing).subspan(base, len), st));
  return dest;
}

class Checker {
 public:
  Checker(const storage::ArrayStorage& s, const ElementOracle& oracle)
      : s_(s), oracle_(oracle), isz_(s.dtype().itemsize()), expected_(isz_), abs_(s.ndim()) {}

  // Every element of `region` in `buf` (laid out by its strides) equals the oracle's and lies
  // inside buf's data range. `covered`, when given, marks the bytes of every element.
  bool elements_match(const storage::StridedBuf& buf, std::span<const IndexRange> region, const std::string& what,
                      std::vector<bool>* covered = nullptr) {
    if (buf.ndim() != region.size()) {
      ADD_FAILURE() << what << ": result has " << buf.ndim() << " strides for " << region.size() << " dims";
      return false;
    }
    const std::span<const std::byte> data = buf.data();
    const storage::Extents ext = storage::region_extents(region);
    bool ok = true;
    for_each_index(ext.span(), [&](std::span<const std::uint64_t> i) {
      if (!ok) return;
      const std::size_t off = offset_of(i, buf.strides());
      if (off > data.size() || data.size() - off < isz_) {
        ADD_FAILURE() << what << ": element " << ::testing::PrintToString(std::vector(i.begin(), i.end()))
                      << " at byte " << off << " lies outside the " << data.size() << "-byte result";
        ok = false;
        return;
      }
      for (std::size_t d = 0; d < i.size(); ++d) abs_[d] = region[d].begin + i[d];
      oracle_(abs_, expected_);
      if (std::memcmp(data.data() + off, expected_.data(), isz_) != 0) {
        ADD_FAILURE() << what << ": element " << ::testing::PrintToString(std::vector(i.begin(), i.end()))
                      << " of region " << region_string(region) << " is "
                      << ::testing::PrintToString(std::vector(data.begin() + off, data.begin() + off + isz_))
                      << ", expected " << ::testing::PrintToString(expected_);
        ok = false;
        return;
      }
      if (covered != nullptr) {
        for (std::size_t k = 0; k < isz_; ++k) (*covered)[off + k] = true;
      }
    });
    return ok;
  }

  bool read_without_out(std::span<const IndexRange> region, const std::string& what) {
    auto r = s_.read_data(region, ctx_, nullptr);
    if (!r) {
      ADD_FAILURE() << what << ": read of " << region_string(region) << " failed with " << r.error().debug();
      return false;
    }
    return elements_match(*r, region, what + ", no out");
  }

  bool read_into(std::span<const IndexRange> region, OutLayout layout, const std::string& what0) {
    const std::string what = what0 + ", " + layout_name(layout);
    const storage::Extents ext = storage::region_extents(region);
    Dest dest = make_dest(layout, ext.span(), s_.dtype(), ctx_.pool());
    storage::StridedBuf& out = *dest.buf;
    const std::span<const std::byte> out_data = out.data();
    auto r = s_.read_data(region, ctx_, &out);
    if (!r) {
      ADD_FAILURE() << what << ": read of " << region_string(region) << " failed with " << r.error().debug();
      return false;
    }
    if (r->is_read_only() || r->data().data() != out_data.data() || r->data().size() != out_data.size() ||
        r->strides() != out.strides()) {
      ADD_FAILURE() << what << ": the result is not a writable view of out's memory with out's strides";
      return false;
    }
    std::vector<bool> covered(out_data.size(), false);
    if (!elements_match(out, region, what, &covered)) return false;
    for (std::size_t k = 0; k < out_data.size(); ++k) {
      if (!covered[k] && out_data[k] != kSentinel) {
        ADD_FAILURE() << what << ": byte " << k << " of out outside the region's elements was written";
        return false;
      }
    }
    return true;
  }

  // One read without out and one into each destination layout in turn (all of them when `all`).
  bool read_all_ways(std::span<const IndexRange> region, const std::string& what, std::size_t pick, bool all) {
    if (!read_without_out(region, what)) return false;
    if (all) {
      for (OutLayout l : kOutLayouts) {
        if (!read_into(region, l, what)) return false;
      }
      return true;
    }
    return read_into(region, kOutLayouts[pick % std::size(kOutLayouts)], what);
  }

  ReadContext& ctx() { return ctx_; }

 private:
  const storage::ArrayStorage& s_;
  const ElementOracle& oracle_;
  std::size_t isz_;
  std::vector<std::byte> expected_;
  std::vector<std::uint64_t> abs_;
  ReadContext ctx_;
};

inline void check_error(const storage::ArrayStorage& s, std::span<const IndexRange> region, storage::StridedBuf* out,
                        std::span<const std::byte> out_mem, ErrorKind kind, const std::string& message,
                        ReadContext& ctx) {
  SCOPED_TRACE("region " + region_string(region) + (out ? ", with out" : ""));
  auto r = s.read_data(region, ctx, out);
  if (r.has_value()) {
    ADD_FAILURE() << "read succeeded; expected " << error_kind_name(kind) << " \"" << message << "\"";
    return;
  }
  EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
  EXPECT_EQ(r.error().message(), message);
  for (std::byte b : out_mem) {
    if (b != kSentinel) {
      ADD_FAILURE() << "out was written by a failing read";
      return;
    }
  }
}

inline void check_errors(const storage::ArrayStorage& s, ReadContext& ctx, bool destination_first,
                         bool own_range_check) {
  const std::span<const std::uint64_t> shape = s.shape();
  const std::size_t n = shape.size();
  std::vector<IndexRange> full;
  for (std::uint64_t e : shape) full.push_back({0, e});
  std::vector<std::byte> mem(256, kSentinel);
  storage::Strides right, more;
  right.resize(n, 0);
  more.resize(n + 1, 0);
  storage::StridedBuf ro = storage::StridedBuf::read_only(mem, right);
  storage::StridedBuf ro_more = storage::StridedBuf::read_only(mem, more);
  storage::StridedBuf wr_more = storage::StridedBuf::writable(mem, more);
  const auto ndim_msg = [&](std::size_t pairs) {
    return fmt::format("Index has different number of dimensions {} than shape {}", pairs, n);
  };
  const auto range_msg = [&](std::size_t d, IndexRange r) {
    return fmt::format("Index range {}..{} out of bounds for shape dimension {} with size {}", r.begin, r.end, d,
                       shape[d]);
  };

  const std::string count_msg = fmt::format("out buffer has {} strides but array has {} dimensions", n + 1, n);
  const std::string read_only_msg = "out buffer must be a writable destination, not a read-only view";
  // A bad region given with a bad destination: whichever the storage checks first reports.
  const auto check_both = [&](std::span<const IndexRange> region, storage::StridedBuf* out,
                              const std::string& region_msg, const std::string& out_msg) {
    if (destination_first) {
      check_error(s, region, out, mem, ErrorKind::InvalidArgument, out_msg, ctx);
    } else {
      check_error(s, region, out, mem, ErrorKind::InvalidIndex, region_msg, ctx);
    }
  };

  // Pair count, checked before the ranges.
  std::vector<IndexRange> extra = full;
  extra.push_back({0, 0});
  check_error(s, extra, nullptr, mem, ErrorKind::InvalidIndex, ndim_msg(n + 1), ctx);
  check_both(extra, &wr_more, ndim_msg(n + 1), count_msg);
  if (n > 0) {
    const std::vector<IndexRange> fewer(full.begin(), full.end() - 1);
    check_both(fewer, &ro, ndim_msg(n - 1), read_only_msg);
  }
  // Each dim's range, dim 0 first.
  for (std::size_t d = 0; d < n && own_range_check; ++d) {
    std::vector<IndexRange> r = full;
    if (shape[d] < UINT64_MAX) {
      r[d] = {0, shape[d] + 1};
      check_both(r, &ro, range_msg(d, r[d]), read_only_msg);
    }
    r[d] = {1, 0};
    check_error(s, r, nullptr, mem, ErrorKind::InvalidIndex, range_msg(d, r[d]), ctx);
  }
  if (n >= 2 && own_range_check) {
    std::vector<IndexRange> r = full;
    r[1] = {2, 1};
    if (shape[0] < UINT64_MAX) r[0] = {0, shape[0] + 1};
    else r[0] = {3, 2};
    check_error(s, r, nullptr, mem, ErrorKind::InvalidIndex, range_msg(0, r[0]), ctx);
  }
  // The destination: stride count first, then writability.
  check_error(s, full, &wr_more, mem, ErrorKind::InvalidArgument, count_msg, ctx);
  check_error(s, full, &ro_more, mem, ErrorKind::InvalidArgument, count_msg, ctx);
  if (n > 0) {
    storage::Strides fewer;
    fewer.resize(n - 1, 0);
    storage::StridedBuf wr_fewer = storage::StridedBuf::writable(mem, fewer);
    check_error(s, full, &wr_fewer, mem, ErrorKind::InvalidArgument,
                fmt::format("out buffer has {} strides but array has {} dimensions", n - 1, n), ctx);
  }
  check_error(s, full, &ro, mem, ErrorKind::InvalidArgument, read_only_msg, ctx);
}

}  // namespace conformance_detail

inline void check_storage_conformance(const storage::ArrayStorage& s, const ElementOracle& oracle,
                                      const ConformanceOptions& opt = {}) {
  using namespace conformance_detail;
  const std::span<const std::uint64_t> shape = s.shape();
  const std::size_t n = shape.size();
  Checker check(s, oracle);
  std::mt19937_64 rng(opt.seed);

  std::vector<IndexRange> full;
  for (std::uint64_t e : shape) full.push_back({0, e});
  if (!check.read_all_ways(full, "full read", 0, true)) return;

  // Block-aligned reads over the spec's block grid; edge blocks are clipped to the shape.
  const std::span<const std::uint32_t> block = s.spec().block_shape();
  ASSERT_EQ(block.size(), n) << "spec block shape " << ::testing::PrintToString(std::vector(block.begin(), block.end()));
  std::vector<std::size_t> grid;
  std::size_t nblocks = 1;
  for (std::size_t d = 0; d < n; ++d) {
    ASSERT_GE(block[d], 1u);
    grid.push_back(static_cast<std::size_t>((shape[d] + block[d] - 1) / block[d]));
    nblocks *= grid.back();
  }
  const auto block_region = [&](std::span<const std::uint64_t> g) {
    std::vector<IndexRange> r;
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint64_t b = g[d] * block[d];
      r.push_back({b, std::min<std::uint64_t>(b + block[d], shape[d])});
    }
    return r;
  };
  std::size_t k = 0;
  if (nblocks <= opt.max_blocks) {
    bool ok = true;
    for_each_index(grid, [&](std::span<const std::uint64_t> g) {
      if (ok) ok = check.read_all_ways(block_region(g), "block read " + region_string(block_region(g)), k++, false);
    });
    if (!ok) return;
  } else {
    for (std::size_t j = 0; j < opt.max_blocks; ++j) {
      std::vector<std::uint64_t> g(n);
      for (std::size_t d = 0; d < n; ++d) g[d] = rng() % grid[d];
      if (!check.read_all_ways(block_region(g), "block read " + region_string(block_region(g)), k++, false)) return;
    }
  }

  // Random sub-regions, empty and full ranges included.
  for (int j = 0; j < opt.random_reads; ++j) {
    std::vector<IndexRange> r(n);
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint64_t e = shape[d];
      const auto pick = rng() % 8;
      if (pick == 0 || e == 0) {
        const std::uint64_t at = e == 0 ? 0 : rng() % (e + 1);
        r[d] = {at, at};
      } else if (pick == 1) {
        r[d] = {0, e};
      } else {
        const std::uint64_t a = rng() % e;
        r[d] = {a, a + 1 + rng() % (e - a)};
      }
    }
    if (!check.read_all_ways(r, "random read " + region_string(r), static_cast<std::size_t>(j), false)) return;
  }

  check_errors(s, check.ctx(), opt.destination_first, opt.own_range_check);
}

}  // namespace kol::testing
