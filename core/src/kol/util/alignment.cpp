/*
 * Builds the two failures of an out-of-range `Alignment`: an error value or a throw.
 */
#include "kol/util/alignment.h"

#include "kol/util/assert.h"

namespace kol {

Result<Alignment> Alignment::from(std::uint64_t bytes) {
  if (!valid(bytes)) [[unlikely]] {
    return make_error(ErrorKind::InvalidArgument,
                      fmt::format("invalid alignment {}: must be a non-zero power of two, and less than or equal to 32768",
                                  bytes));
  }
  return Alignment(static_cast<std::uint16_t>(bytes));
}

// Only for a `bytes` that `valid` rejects: it takes the message from the error `from` returns.
void Alignment::checked_fail(std::uint64_t bytes) { internal_failure(std::string(from(bytes).error().message())); }

}  // namespace kol
