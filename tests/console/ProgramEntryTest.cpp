#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "console/ProgramEntry.h"

namespace cw {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  int Status = -1;
  bool Ran = false;
  std::string Out;
  std::string Err;
};

Outcome RunWith(std::vector<std::string> arguments, ServeFrontEnd frontEnd,
                const FrontEndRun& run) {
  arguments.insert(arguments.begin(), "program");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Outcome outcome;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  outcome.Status = RunProgram(static_cast<int>(arguments.size()), argv.data(), frontEnd,
                              [&](const ServeOptions& options) {
                                outcome.Ran = true;
                                return run(options);
                              });
  outcome.Out = ::testing::internal::GetCapturedStdout();
  outcome.Err = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// Both programs go through the same steps: a front-end runs only for a
// command line that asks for a server, and its status is the program's.
TEST(ProgramEntryTest, RunsTheFrontEndOnlyWhenItServes) {
  const FrontEndRun serving = [](const ServeOptions& options) {
    return options.Settings.SinglePageApp ? 7 : 8;
  };
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    ServeFrontEnd frontEnd;
    int status;
    bool ran;
    const char* out;
    const char* err;
  } cases[] = {
      {"serves", {"--spa"}, ServeFrontEnd::Headless, 7, true, "", ""},
      {"window serves", {"--activate"}, ServeFrontEnd::Window, 8, true, "", ""},
      {"help",
       {"--spa", "-h"},
       ServeFrontEnd::Headless,
       ExitStopped,
       false,
       "Usage: corvane-serve",
       ""},
      {"window help", {"--help"}, ServeFrontEnd::Window, ExitStopped, false, "--activate ", ""},
      {"version",
       {"--version"},
       ServeFrontEnd::Window,
       ExitStopped,
       false,
       "corvane-web-server ",
       ""},
      {"unusable",
       {"--port", "http"},
       ServeFrontEnd::Headless,
       ExitUsage,
       false,
       "",
       "corvane-serve: --port needs a number, not \"http\"\nTry corvane-serve --help.\n"},
      {"window-only flag",
       {"--activate"},
       ServeFrontEnd::Headless,
       ExitUsage,
       false,
       "",
       "unknown option --activate"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunWith(c.arguments, c.frontEnd, serving);
    EXPECT_EQ(outcome.Status, c.status) << c.name;
    EXPECT_EQ(outcome.Ran, c.ran) << c.name;
    EXPECT_THAT(outcome.Out, HasSubstr(c.out)) << c.name;
    EXPECT_THAT(outcome.Err, HasSubstr(c.err)) << c.name;
  }
}

// What escapes the front-end ends the program with a start failure, its
// reason escaped so that it cannot drive the terminal.
TEST(ProgramEntryTest, AFrontEndThatThrowsIsAStartFailure) {
  const Outcome outcome = RunWith({}, ServeFrontEnd::Window, [](const ServeOptions&) -> int {
    throw std::runtime_error("no display\x1b[2J");
  });
  EXPECT_EQ(outcome.Status, ExitStartFailed);
  EXPECT_THAT(outcome.Err, HasSubstr("corvane-web-server: no display"));
  EXPECT_EQ(outcome.Err.find('\x1b'), std::string::npos) << outcome.Err;
}

}  // namespace
}  // namespace cw
