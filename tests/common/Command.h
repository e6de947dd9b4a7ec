#pragma once

// Runs a shell command (a real client such as curl, openssl or python3)
// and collects its standard output.

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace cw::test {

struct CommandResult {
  int ExitCode = -1;
  std::string Output;
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char block[65536];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;)
    result.Output.append(block, n);
  const int status = ::pclose(pipe);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace cw::test
