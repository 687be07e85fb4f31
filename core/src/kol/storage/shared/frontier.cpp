/*
 * Cuts a read down to what the held regions do not cover, and stores the bytes behind those
 * regions. `trim` works on regions alone and names each part's source by its index in the held
 * list; `Frontier::part` turns that index into bytes. `reserve` has to come before `hold`, which
 * appends copies to the one buffer until it is full.
 */
#include "kol/storage/shared/frontier.h"

#include <utility>

namespace kol::storage {

namespace {

// Whether `held` contains `rest` along every dim but `d`.
bool holds_but(std::span<const IndexRange> held, std::span<const IndexRange> rest, std::size_t d) {
  for (std::size_t e = 0; e < rest.size(); ++e) {
    if (e != d && (rest[e].begin < held[e].begin || rest[e].end > held[e].end)) return false;
  }
  return true;
}

}  // namespace

std::optional<Trimmed> trim(std::span<const Region> held, std::span<const IndexRange> region) {
  if (held.empty()) return std::nullopt;
  Trimmed t;
  t.rest = Region::from(region);
  // Each held region is matched against what the earlier ones left over, so parts never overlap.
  for (std::size_t i = 0; i < held.size() && t.parts.size() < t.parts.capacity(); ++i) {
    const std::span<const IndexRange> h = held[i].span();
    if (h.size() != region.size()) continue;
    if (region_contains(h, t.rest.span())) {
      t.parts.push_back({t.rest, i});
      // Empties the rest along every dim; parts cut earlier stay valid.
      for (IndexRange& r : t.rest) r.end = r.begin;
      break;
    }
    for (std::size_t d = 0; d < region.size(); ++d) {
      IndexRange& along = t.rest[d];
      if (!holds_but(h, t.rest.span(), d)) continue;
      Region part = t.rest;
      // With 10..20 left and 8..12 held, the part is 10..12 and the rest becomes 12..20.
      if (h[d].begin <= along.begin && along.begin < h[d].end) {  // a prefix (not all: not contained)
        part[d].end = h[d].end;
        along.begin = h[d].end;
      } else if (along.begin < h[d].begin && h[d].begin < along.end && along.end <= h[d].end) {  // a suffix
        part[d].begin = h[d].begin;
        along.end = h[d].begin;
      } else {
        continue;
      }
      t.parts.push_back({std::move(part), i});
      break;
    }
  }
  if (t.parts.empty()) return std::nullopt;
  return t;
}

void Frontier::reserve(std::size_t bytes, BufferPool& pool) {
  clear();
  if (bytes <= capacity_) return;
  // Rounded up, so that the next bands, whose parts take about as much, keep this buffer.
  constexpr std::size_t kStep = std::size_t{1} << 20;
  // A size too near SIZE_MAX stays unrounded, as the sum would wrap.
  const std::size_t size = bytes > SIZE_MAX - kStep ? bytes : (bytes + kStep - 1) / kStep * kStep;
  // Dropped before the new request, so a throw there leaves no room and a capacity of 0.
  room_.reset();
  capacity_ = 0;
  room_.emplace(pool.get_fitted(size, Alignment::checked(kPartAlign)));
  capacity_ = size;
}

Frontier::Part Frontier::part(const ArrayStorage* node, std::size_t i) const {
  const Held& h = parts_.at(node)[i];
  return Part{std::span<const std::byte>(room_->data() + h.offset, h.len), h.strides};
}

bool Frontier::hold(const ArrayStorage* node, std::span<const IndexRange> region, std::span<const std::byte> src,
                    std::span<const std::size_t> src_strides, const Dtype& dtype,
                    std::span<const std::uint8_t> order) {
  const Extents extents = region_extents(region);
  const std::size_t len = static_cast<std::size_t>(region_elements(region)) * dtype.itemsize();
  // `used_` never exceeds `capacity_`, so the subtraction cannot wrap; a 100-byte part takes 128.
  if (!room_ || padded(len) > capacity_ - used_) return false;
  Held h{used_, len, layout_strides(extents.span(), dtype.itemsize(), order)};
  StridedBuf slot = StridedBuf::writable(std::span<std::byte>(room_->data() + h.offset, len), h.strides);
  slot.copy_from(src, src_strides, extents.span(), dtype);
  used_ += padded(len);
  // Both lists grow together, which keeps one index valid for region and bytes.
  regions_.add(node, region);
  parts_[node].push_back(std::move(h));
  return true;
}

}  // namespace kol::storage
