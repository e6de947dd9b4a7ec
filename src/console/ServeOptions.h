#pragma once

// The command line of the headless front-end. Secrets never come as plain
// arguments (they would show in the process list): the credentials and the
// key's pass phrase are read from files.

#include <optional>
#include <string>
#include <vector>

namespace cw {

struct ServeOptions {
  bool ShowHelp = false;
  // As typed; the console checks it at start. None keeps the console's
  // default ("80", or "443" with UseSsl).
  std::optional<std::string> PortText;
  // None keeps the console's default web root.
  std::optional<std::string> WebRoot;
  bool RequireAuthentication = false;
  bool ManageSessions = false;
  bool EnableLog = true;
  bool UseSsl = false;
  std::string BindAddress;
  std::string CredentialsFile;
  std::string KeyPassFile;
  // None keeps the console's default (the folder "Cert" beside the program).
  std::optional<std::string> CertFolder;
};

struct ServeArguments {
  ServeOptions Options;
  // Set when the command line is not usable; says why.
  std::string Error;
};

// The arguments after the program name. Both "--flag value" and
// "--flag=value" are accepted.
ServeArguments ParseServeArguments(const std::vector<std::string>& arguments);

std::string ServeHelpText();

}  // namespace cw
