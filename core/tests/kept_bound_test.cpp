// The bound on what the evaluations of one read keep at once: what it admits in each of its states
// (as it is, widened, lifted), the give-up it marks, the piece limits it leads the read to, and what
// a new read scope resets.
#include "kol/storage/shared/kept_bound.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace kol::storage {
namespace {

// Results are admitted while what is held stays within the bound, the bound itself included; a
// refused one marks the give-up, which is taken once; a released one makes room again.
TEST(KeptBoundTest, AdmitsUpToTheBoundAndMarksTheGiveUp) {
  KeptBound b(100);
  EXPECT_TRUE(b.admit(60));
  EXPECT_TRUE(b.admit(40));
  EXPECT_FALSE(b.take_gave_up());
  EXPECT_FALSE(b.admit(1));
  EXPECT_TRUE(b.take_gave_up());
  EXPECT_FALSE(b.take_gave_up());
  b.release(40);
  EXPECT_TRUE(b.admit(40));
  EXPECT_FALSE(b.admit(1));
  EXPECT_EQ(b.peak_bytes(), 100u);
  EXPECT_EQ(b.peak_entries(), 2u);
}

// Widened (a piece that halving would not help), eight times the bound is admitted, where the
// bound's product would wrap too; lifted (one element past the bound), everything is.
TEST(KeptBoundTest, WidenedAdmitsEightTimesTheBoundAndLiftedAll) {
  struct Case {
    const char* name;
    std::size_t bound;
    bool widened, lifted;
    std::size_t fits, refused;  // admitted from nothing held; refused after it (0: none)
  };
  const Case cases[] = {
      {"as it is", 100, false, false, 100, 1},
      {"widened", 100, true, false, 800, 1},
      {"widened, the product past the size range", std::size_t{3} << 61, true, false, std::size_t{3} << 62, 0},
      {"lifted", 10, false, true, 1000, 0},
      {"lifted and widened", 10, true, true, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptBound b(c.bound);
    b.set_widened(c.widened);
    b.set_lifted(c.lifted);
    EXPECT_TRUE(b.admit(c.fits));
    if (c.refused != 0) {
      EXPECT_FALSE(b.admit(c.refused));
    }
    if (c.lifted) {
      EXPECT_TRUE(b.admit(c.fits));
    }
    EXPECT_EQ(b.take_gave_up(), c.refused != 0);
    // Back as it is: what is held now leaves no room under the bound.
    b.set_widened(false);
    b.set_lifted(false);
    EXPECT_FALSE(b.admit(1));
  }
  KeptBound b(100);
  b.set_widened(true);
  EXPECT_FALSE(b.admit(801));
}

// The limits a read's evaluations learn: the piece limit only falls, the widened pieces only grow,
// and an evaluation of one element that had to be lifted lifts the later ones. A new read scope
// forgets them, what is held and the states; the bound and the peaks stay.
TEST(KeptBoundTest, PieceLimitsHoldUntilTheScopeEnds) {
  KeptBound b(100);
  EXPECT_FALSE(b.past_piece_limit(UINT64_MAX));
  b.lower_piece_limit(64);
  b.lower_piece_limit(128);
  EXPECT_FALSE(b.past_piece_limit(64));
  EXPECT_TRUE(b.past_piece_limit(65));
  EXPECT_FALSE(b.widens_piece(1));
  b.widen_pieces(64);
  b.widen_pieces(32);
  EXPECT_TRUE(b.widens_piece(64));
  EXPECT_FALSE(b.widens_piece(65));
  EXPECT_FALSE(b.lifts_single());
  b.lift_single();
  EXPECT_TRUE(b.lifts_single());
  EXPECT_TRUE(b.admit(100));
  EXPECT_FALSE(b.admit(1));
  b.set_widened(true);
  b.set_lifted(true);

  b.reset();
  EXPECT_FALSE(b.past_piece_limit(UINT64_MAX));
  EXPECT_FALSE(b.widens_piece(64));
  EXPECT_FALSE(b.lifts_single());
  EXPECT_FALSE(b.take_gave_up());
  EXPECT_EQ(b.bound(), 100u);
  EXPECT_EQ(b.peak_bytes(), 100u);
  // Nothing held, neither widened nor lifted.
  EXPECT_TRUE(b.admit(100));
  EXPECT_FALSE(b.admit(1));
}

}  // namespace
}  // namespace kol::storage
