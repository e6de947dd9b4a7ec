#pragma once

// The command line shared by the headless front-end and the window, read
// through the option table (OptionTable). Secrets never come as plain
// arguments (they would show in the process list): the credentials and the
// key's pass phrase are read from files.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/ConsoleSettings.h"

namespace cw {

struct OptionRow;

// A certificate action runs instead of the server (see CertificateCommands).
enum class CertificateAction { None, Make, Trust, Untrust, Status };

// Which program reads the command line: the window starts only when asked
// (--activate), the headless front-end always starts.
enum class ServeFrontEnd { Headless, Window };

// "corvane-serve" or "corvane-web-server".
std::string_view ProgramName(ServeFrontEnd frontEnd);

struct ServeOptions {
  // The settings as the command line gives them, over the console's
  // defaults. Only those of the flags given are applied.
  ConsoleSettingsData Settings;
  // The flags given, in the table's spelling. --ssl without --port counts
  // as giving the port too, since it moves it to the scheme's default.
  std::vector<std::string_view> Given;

  bool Gave(std::string_view flag) const;
  // The command line changed that flag's setting: it gave the flag, or an
  // entry flag of its entries (--proxy-insecure=/api changes --proxy's).
  bool Changes(std::string_view flag) const;
  // The entry flags given, each with its value (empty: every entry), in
  // the order given.
  std::vector<std::pair<const OptionRow*, std::string>> EntryFlags;

  // What the table's Program rows take.
  bool ShowHelp = false;
  bool ShowVersion = false;
  // The window only: start the server once the window is shown.
  bool Activate = false;
  std::string CredentialsFile;
  std::string KeyPassFile;
  // Where the requests served go as HAR when the server stops; empty: no
  // record is kept.
  std::string HarFile;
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
// Only what the command line says is set: a flag not given leaves the
// setting as it was (the console's default, or what the window remembered).
AppliedOptions ApplyServeOptions(const ServeOptions& options, ConsoleSettings& settings);

}  // namespace cw
