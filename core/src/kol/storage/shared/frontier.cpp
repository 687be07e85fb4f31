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
  for (std::size_t i = 0; i < held.size() && t.parts.size() < t.parts.capacity(); ++i) {
    const std::span<const IndexRange> h = held[i].span();
    if (h.size() != region.size()) continue;
    if (region_contains(h, t.rest.span())) {
      t.parts.push_back({t.rest, i});
      for (IndexRange& r : t.rest) r.end = r.begin;
      break;
    }
    for (std::size_t d = 0; d < region.size(); ++d) {
      IndexRange& along = t.rest[d];
      if (!holds_but(h, t.rest.span(), d)) continue;
      Region part = t.rest;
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

void Frontier::hold(const ArrayStorage* node, std::span<const IndexRange> region, StridedBuf buf, std::size_t bytes) {
  regions_.add(node, region);
  parts_[node].push_back(std::move(buf));
  bytes_ += bytes;
}

}  // namespace kol::storage
