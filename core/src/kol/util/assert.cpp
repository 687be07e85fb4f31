/*
 * Turns the message of a broken invariant into an exception.
 */
#include "kol/util/assert.h"

namespace kol {

void internal_failure(std::string message) { throw InternalError(message); }

}  // namespace kol
