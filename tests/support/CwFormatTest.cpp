/*
 * Checks FormatText: each %s or %d takes the next argument in order, surplus arguments are
 * ignored, a missing one yields nothing, a % before a blank stays, %% gives one %, and %d prints
 * negative and 64-bit values in full.
 */
#include "support/CwFormat.h"

#include <gtest/gtest.h>

namespace cw {
namespace {

TEST(CwFormat, FillsPlaceholdersInOrder) {
  struct Case {
    std::string format;
    std::string expected;
    std::string got;
  };
  const Case cases[] = {
      {"Listening for HTTP connections on %s:%d.", "Listening for HTTP connections on 0.0.0.0:8080.",
       FormatText("Listening for HTTP connections on %s:%d.", {"0.0.0.0", 8080})},
      {"extra arguments ignored", "a", FormatText("%s", {"a", "b", 3})},
      {"missing argument dropped", "x= y=", FormatText("x=%d y=%s", {})},
      {"percent kept", "100% 50%", FormatText("100% %d%%", {50})},
      {"negative and 64-bit", "-1 5000000000", FormatText("%d %d", {-1, 5000000000LL})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
}

}  // namespace
}  // namespace cw
