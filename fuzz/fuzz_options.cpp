// The command line of both programs: the input split at NUL bytes is the
// argument vector. Parsing must not crash, and options it accepts must come
// from what was typed: a value only with its flag and taken from the
// arguments, a switch only when it was given, the window's own flag only in
// the window; the two programs read every other command line alike.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console/ServeOptions.h"
#include "support/CwHttpGrammar.h"

namespace {

using cw::ServeFrontEnd;
using cw::ServeOptions;

const std::vector<std::string> ValueFlags = {
    "--port",        "--root",   "--bind",         "--credentials-file", "--key-pass-file",
    "--cert-folder", "--header", "--allowed-host", "--cors-origin"};
const std::vector<std::string> Switches = {
    "--help", "-h",    "--auth", "--sessions", "--no-log",      "--no-keep-alive",
    "--ssl",  "--spa", "--cors", "--isolate",  "--list-folders"};

bool Has(const std::vector<std::string>& arguments, std::string_view exact) {
  return std::find(arguments.begin(), arguments.end(), exact) != arguments.end();
}

// A value taken for flag: a whole argument after the flag, or what follows
// "flag=" in one argument.
bool CameWith(const std::vector<std::string>& arguments, const std::string& flag,
              const std::string& value) {
  const std::string inlined = flag + "=";
  bool flagSeen = false;
  for (const std::string& argument : arguments) {
    if (argument.starts_with(inlined) && argument.substr(inlined.size()) == value) return true;
    if (flagSeen && argument == value) return true;
    flagSeen = flagSeen || argument == flag;
  }
  return false;
}

bool IsKnownFlag(const std::string& argument, ServeFrontEnd frontEnd) {
  if (frontEnd == ServeFrontEnd::Window && argument == "--activate") return true;
  if (std::find(Switches.begin(), Switches.end(), argument) != Switches.end()) return true;
  return std::any_of(ValueFlags.begin(), ValueFlags.end(), [&](const std::string& flag) {
    return argument == flag || argument.starts_with(flag + "=");
  });
}

// Typed as an argument of its own or as "flag=value".
bool Typed(const std::vector<std::string>& arguments, std::string_view flag) {
  return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
    return argument == flag || (argument.starts_with(flag) && argument.size() > flag.size() &&
                                argument[flag.size()] == '=');
  });
}

void CheckAccepted(const std::vector<std::string>& arguments, ServeFrontEnd frontEnd,
                   const ServeOptions& options) {
  if (!arguments.empty() && !IsKnownFlag(arguments.front(), frontEnd)) std::abort();
  const cw::ConsoleSettingsData& settings = options.Settings;
  // Every flag counted as given was typed; --ssl alone also gives the port.
  for (const std::string_view flag : options.Given)
    if (!Typed(arguments, flag) && !(flag == "--help" && Has(arguments, "-h")) &&
        !(flag == "--port" && options.Gave("--ssl") && settings.PortText == "443"))
      std::abort();
  const auto checkValue = [&](const std::string& flag, const std::string& value) {
    if (options.Gave(flag) && !CameWith(arguments, flag, value) &&
        !(flag == "--port" && !Typed(arguments, "--port")))
      std::abort();
  };
  checkValue("--port", settings.PortText);
  checkValue("--root", settings.WebRoot);
  checkValue("--bind", settings.BindAddress);
  checkValue("--cert-folder", settings.CertFolder);
  if (!options.CredentialsFile.empty() &&
      !CameWith(arguments, "--credentials-file", options.CredentialsFile))
    std::abort();
  if (!options.KeyPassFile.empty() && !CameWith(arguments, "--key-pass-file", options.KeyPassFile))
    std::abort();
  for (const std::string& host : settings.AllowedHosts)
    if (!CameWith(arguments, "--allowed-host", host)) std::abort();
  for (const std::string& origin : settings.CorsOrigins)
    if (!CameWith(arguments, "--cors-origin", origin)) std::abort();
  // A port text is decimal digits, whatever their number.
  if (options.Gave("--port") &&
      (settings.PortText.empty() || !std::all_of(settings.PortText.begin(), settings.PortText.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; })))
    std::abort();
  if (options.ShowHelp && !Has(arguments, "--help") && !Has(arguments, "-h")) std::abort();
  if (settings.RequireAuthentication && !Has(arguments, "--auth")) std::abort();
  if (settings.ManageSessions && !Has(arguments, "--sessions")) std::abort();
  if (!settings.EnableLog && !Has(arguments, "--no-log")) std::abort();
  if (!settings.KeepAlive && !Has(arguments, "--no-keep-alive")) std::abort();
  if (settings.UseSsl && !Has(arguments, "--ssl")) std::abort();
  if (settings.SinglePageApp && !Has(arguments, "--spa")) std::abort();
  if (settings.CrossOrigin && !Has(arguments, "--cors")) std::abort();
  if (settings.CrossOriginIsolation && !Has(arguments, "--isolate")) std::abort();
  if (settings.ListFolders && !Has(arguments, "--list-folders")) std::abort();
  // A header that got through is a token name and a value without a line
  // break, so it cannot split the answer's header block.
  for (const cw::ExtraHeader& header : settings.ExtraHeaders)
    if (!cw::IsToken(header.Name) || header.Value.find_first_of("\r\n") != std::string::npos)
      std::abort();
  if (options.Activate && (frontEnd != ServeFrontEnd::Window || !Has(arguments, "--activate")))
    std::abort();
}

bool SameOptions(const ServeOptions& a, const ServeOptions& b) {
  return a.ShowHelp == b.ShowHelp && a.ShowVersion == b.ShowVersion && a.Given == b.Given &&
         a.Settings == b.Settings && a.CredentialsFile == b.CredentialsFile &&
         a.KeyPassFile == b.KeyPassFile && a.Activate == b.Activate &&
         a.CertAction == b.CertAction && a.SystemStore == b.SystemStore;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  if (!input.empty()) {
    for (std::size_t start = 0;;) {
      const std::size_t nul = input.find('\0', start);
      arguments.emplace_back(input.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }

  const cw::ServeArguments headless = cw::ParseServeArguments(arguments, ServeFrontEnd::Headless);
  const cw::ServeArguments window = cw::ParseServeArguments(arguments, ServeFrontEnd::Window);
  if (headless.Error.empty()) CheckAccepted(arguments, ServeFrontEnd::Headless, headless.Options);
  if (window.Error.empty()) CheckAccepted(arguments, ServeFrontEnd::Window, window.Options);

  // Switches alone always parse, each taking effect.
  const bool onlySwitches = std::all_of(arguments.begin(), arguments.end(), [](const auto& a) {
    return std::find(Switches.begin(), Switches.end(), a) != Switches.end();
  });
  if (onlySwitches) {
    for (const cw::ServeArguments* parsed : {&headless, &window}) {
      const ServeOptions& options = parsed->Options;
      const cw::ConsoleSettingsData& settings = options.Settings;
      if (!parsed->Error.empty() ||
          options.ShowHelp != (Has(arguments, "--help") || Has(arguments, "-h")) ||
          settings.RequireAuthentication != Has(arguments, "--auth") ||
          settings.ManageSessions != Has(arguments, "--sessions") ||
          settings.EnableLog == Has(arguments, "--no-log") ||
          settings.KeepAlive == Has(arguments, "--no-keep-alive") ||
          settings.UseSsl != Has(arguments, "--ssl") ||
          settings.SinglePageApp != Has(arguments, "--spa") ||
          settings.CrossOrigin != Has(arguments, "--cors") ||
          settings.CrossOriginIsolation != Has(arguments, "--isolate") ||
          settings.ListFolders != Has(arguments, "--list-folders"))
        std::abort();
    }
  }

  // Only --activate tells the two programs apart.
  const bool activateTyped = std::any_of(arguments.begin(), arguments.end(), [](const auto& a) {
    return a.find("--activate") != std::string::npos;
  });
  if (!activateTyped &&
      (headless.Error != window.Error ||
       (headless.Error.empty() && !SameOptions(headless.Options, window.Options))))
    std::abort();
  return 0;
}
