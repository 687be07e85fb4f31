// The bound on what the evaluations of one read keep at once, and the piece size it leads the read
// to. A result is kept only when `admit` lets its bytes in; refused, the evaluation gives up and
// the outermost one evaluates its region in halves (storage/shared/read_memo.h), lowering the
// piece limit so that the read's later evaluations start at the size that worked. The limit is in
// bytes of an evaluation's output, so that one read over nodes of several item sizes halves each
// by what it holds. While lifted (an evaluation of a single element past the bound), everything is
// admitted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace kol::storage {

class KeptBound {
 public:
  explicit KeptBound(std::size_t bound) : bound_(bound) {}

  void set_bound(std::size_t bytes) { bound_ = bytes; }
  std::size_t bound() const { return bound_; }
  // Counts `bytes` more as kept when they fit (or the bound is lifted); else marks the give-up.
  bool admit(std::size_t bytes) {
    const std::size_t cap = !widened_ ? bound_ : bound_ > SIZE_MAX / kWidened ? SIZE_MAX : bound_ * kWidened;
    if (!lifted_ && bytes > cap - std::min(held_, cap)) {
      gave_up_ = true;
      return false;
    }
    held_ += bytes;
    ++entries_;
    peak_bytes_ = std::max(peak_bytes_, held_);
    peak_entries_ = std::max(peak_entries_, entries_);
    return true;
  }
  void release(std::size_t bytes) noexcept {
    held_ -= bytes;
    --entries_;
  }
  // Whether a result was refused since the last call.
  bool take_gave_up() { return std::exchange(gave_up_, false); }
  void set_lifted(bool on) { lifted_ = on; }
  // While widened (an evaluation of a piece that halving would not help), `kWidened` times the
  // bound is admitted.
  static constexpr std::size_t kWidened = 8;
  void set_widened(bool on) { widened_ = on; }
  // Whether an evaluation of one element had to be lifted: the read's later ones are lifted at
  // once instead of each paying an abandoned attempt.
  bool lifts_single() const { return lifts_single_; }
  void lift_single() { lifts_single_ = true; }
  // Whether an evaluation of `bytes` or fewer is widened at once: one of more, whose halves would
  // keep nearly what it keeps (a halo far wider than the piece), had to be.
  bool widens_piece(std::uint64_t bytes) const { return bytes <= widened_pieces_; }
  void widen_pieces(std::uint64_t bytes) { widened_pieces_ = std::max(widened_pieces_, bytes); }

  bool past_piece_limit(std::uint64_t bytes) const { return bytes > piece_limit_; }
  void lower_piece_limit(std::uint64_t bytes) { piece_limit_ = std::min(piece_limit_, bytes); }

  std::size_t peak_bytes() const { return peak_bytes_; }
  std::size_t peak_entries() const { return peak_entries_; }

  // A new read scope: nothing held, no limit (the bound and the peaks stay).
  void reset() noexcept {
    held_ = 0;
    entries_ = 0;
    gave_up_ = false;
    lifted_ = false;
    widened_ = false;
    lifts_single_ = false;
    widened_pieces_ = 0;
    piece_limit_ = std::numeric_limits<std::uint64_t>::max();
  }

 private:
  std::size_t bound_;
  std::size_t held_ = 0;
  std::size_t entries_ = 0;
  std::size_t peak_bytes_ = 0;
  std::size_t peak_entries_ = 0;
  std::uint64_t piece_limit_ = std::numeric_limits<std::uint64_t>::max();
  bool gave_up_ = false;
  bool lifted_ = false;
  bool widened_ = false;
  bool lifts_single_ = false;
  std::uint64_t widened_pieces_ = 0;
};

}  // namespace kol::storage
