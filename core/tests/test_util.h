// Matchers for Result<T> and Status: IsOk(), IsOkAndHolds(m), IsError(kind, message).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kol/error.h"

namespace kol::testing {

// Relies only on has_value() and error(), so it fits Result<T> and Status alike.
MATCHER(IsOk, "is a success") {
  if (arg.has_value()) return true;
  *result_listener << "failed with " << arg.error().debug();
  return false;
}

MATCHER_P(IsOkAndHolds, m, "is a success holding a matching value") {
  if (!arg.has_value()) {
    *result_listener << "failed with " << arg.error().debug();
    return false;
  }
  // m may be a plain value or a nested matcher; forwarding the listener keeps its explanation in
  // the failure text.
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

MATCHER_P2(IsError, kind, message, "fails with " + std::string(error_kind_name(kind)) + " \"" + std::string(message) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with " << arg.error().debug();
  // Kind and whole message must both match; a substring is not enough.
  return arg.error().kind() == kind && arg.error().message() == std::string_view(message);
}

}  // namespace kol::testing
