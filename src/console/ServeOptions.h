#pragma once

// The command line shared by the headless front-end and the window. Secrets
// never come as plain arguments (they would show in the process list): the
// credentials and the key's pass phrase are read from files.

#include <optional>
#include <string>
#include <vector>

#include "handlers/ExtraHeaders.h"

namespace cw {

class ConsoleModel;

// A certificate action runs instead of the server (see CertificateCommands).
enum class CertificateAction { None, Make, Trust, Untrust, Status };

// Which program reads the command line: the window starts only when asked
// (--activate), the headless front-end always starts.
enum class ServeFrontEnd { Headless, Window };

struct ServeOptions {
  bool ShowHelp = false;
  bool ShowVersion = false;
  // As typed; the console checks it at start. None keeps the console's
  // default ("80", or "443" with UseSsl).
  std::optional<std::string> PortText;
  // None keeps the console's default web root.
  std::optional<std::string> WebRoot;
  bool RequireAuthentication = false;
  bool ManageSessions = false;
  bool EnableLog = true;
  bool UseSsl = false;
  bool KeepAlive = true;
  bool LiveReload = false;
  std::string BindAddress;
  std::string CredentialsFile;
  std::string KeyPassFile;
  // The window only: start the server once the window is shown.
  bool Activate = false;
  // None keeps the console's default (the folder "Cert" beside the program
  // when it holds the files, else the user's).
  std::optional<std::string> CertFolder;
  // Options for web developers.
  bool SinglePageApp = false;
  bool CrossOrigin = false;
  bool CrossOriginIsolation = false;
  bool ListFolders = false;
  std::vector<ExtraHeader> ExtraHeaders;
  CertificateAction CertAction = CertificateAction::None;
  // --trust-cert and --untrust-cert change the system store too.
  bool SystemStore = false;
};

struct ServeArguments {
  ServeOptions Options;
  // Set when the command line is not usable; says why.
  std::string Error;
};

// The arguments after the program name. Both "--flag value" and
// "--flag=value" are accepted.
ServeArguments ParseServeArguments(const std::vector<std::string>& arguments,
                                   ServeFrontEnd frontEnd = ServeFrontEnd::Headless);

std::string ServeHelpText(ServeFrontEnd frontEnd = ServeFrontEnd::Headless);
// The program's name and version, one line, as --version prints it.
std::string ServeVersionText(ServeFrontEnd frontEnd = ServeFrontEnd::Headless);

struct AppliedOptions {
  // Set when a secrets file cannot be read; the program must not start.
  std::string Error;
  // What the operator should know but does not stop the start.
  std::vector<std::string> Warnings;
};

// Fills the console's settings from the options, the same for both programs.
// Only what the command line says is set: a switch not given leaves the
// setting as it was (the console's default, or what the window remembered).
AppliedOptions ApplyServeOptions(const ServeOptions& options, ConsoleModel& model);

}  // namespace cw
