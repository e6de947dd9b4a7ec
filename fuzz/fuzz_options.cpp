// The command line of both programs: the input split at NUL bytes is the
// argument vector. Parsing must not crash, and options it accepts must come
// from what was typed: a value only with its flag and taken from the
// arguments, a switch only when it was given, the window's own flag only in
// the window; the two programs read every other command line alike.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/ServeOptions.h"
#include "support/CwHttpGrammar.h"

namespace {

using cw::ServeFrontEnd;
using cw::ServeOptions;

const std::vector<std::string> ValueFlags = {
    "--port",          "--root",        "--bind",  "--credentials-file",
    "--key-pass-file", "--cert-folder", "--header"};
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

void CheckAccepted(const std::vector<std::string>& arguments, ServeFrontEnd frontEnd,
                   const ServeOptions& options) {
  if (!arguments.empty() && !IsKnownFlag(arguments.front(), frontEnd)) std::abort();
  const auto checkValue = [&](const std::string& flag, const std::optional<std::string>& value) {
    if (value && !CameWith(arguments, flag, *value)) std::abort();
  };
  const auto nonEmpty = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  checkValue("--port", options.PortText);
  checkValue("--root", options.WebRoot);
  checkValue("--bind", nonEmpty(options.BindAddress));
  checkValue("--credentials-file", nonEmpty(options.CredentialsFile));
  checkValue("--key-pass-file", nonEmpty(options.KeyPassFile));
  checkValue("--cert-folder", options.CertFolder);
  // A port text is decimal digits, whatever their number.
  if (options.PortText &&
      (options.PortText->empty() || !std::all_of(options.PortText->begin(), options.PortText->end(),
                                                 [](char c) { return c >= '0' && c <= '9'; })))
    std::abort();
  if (options.ShowHelp && !Has(arguments, "--help") && !Has(arguments, "-h")) std::abort();
  if (options.RequireAuthentication && !Has(arguments, "--auth")) std::abort();
  if (options.ManageSessions && !Has(arguments, "--sessions")) std::abort();
  if (!options.EnableLog && !Has(arguments, "--no-log")) std::abort();
  if (!options.KeepAlive && !Has(arguments, "--no-keep-alive")) std::abort();
  if (options.UseSsl && !Has(arguments, "--ssl")) std::abort();
  if (options.SinglePageApp && !Has(arguments, "--spa")) std::abort();
  if (options.CrossOrigin && !Has(arguments, "--cors")) std::abort();
  if (options.CrossOriginIsolation && !Has(arguments, "--isolate")) std::abort();
  if (options.ListFolders && !Has(arguments, "--list-folders")) std::abort();
  // A header that got through is a token name and a value without a line
  // break, so it cannot split the answer's header block.
  for (const cw::ExtraHeader& header : options.ExtraHeaders)
    if (!cw::IsToken(header.Name) || header.Value.find_first_of("\r\n") != std::string::npos)
      std::abort();
  if (options.Activate && (frontEnd != ServeFrontEnd::Window || !Has(arguments, "--activate")))
    std::abort();
}

bool SameOptions(const ServeOptions& a, const ServeOptions& b) {
  return a.ShowHelp == b.ShowHelp && a.PortText == b.PortText && a.WebRoot == b.WebRoot &&
         a.RequireAuthentication == b.RequireAuthentication &&
         a.ManageSessions == b.ManageSessions && a.EnableLog == b.EnableLog &&
         a.UseSsl == b.UseSsl && a.KeepAlive == b.KeepAlive && a.BindAddress == b.BindAddress &&
         a.CredentialsFile == b.CredentialsFile && a.KeyPassFile == b.KeyPassFile &&
         a.Activate == b.Activate && a.CertFolder == b.CertFolder &&
         a.SinglePageApp == b.SinglePageApp && a.CrossOrigin == b.CrossOrigin &&
         a.CrossOriginIsolation == b.CrossOriginIsolation && a.ListFolders == b.ListFolders &&
         a.ExtraHeaders == b.ExtraHeaders;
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
      if (!parsed->Error.empty() ||
          options.ShowHelp != (Has(arguments, "--help") || Has(arguments, "-h")) ||
          options.RequireAuthentication != Has(arguments, "--auth") ||
          options.ManageSessions != Has(arguments, "--sessions") ||
          options.EnableLog == Has(arguments, "--no-log") ||
          options.KeepAlive == Has(arguments, "--no-keep-alive") ||
          options.UseSsl != Has(arguments, "--ssl") ||
          options.SinglePageApp != Has(arguments, "--spa") ||
          options.CrossOrigin != Has(arguments, "--cors") ||
          options.CrossOriginIsolation != Has(arguments, "--isolate") ||
          options.ListFolders != Has(arguments, "--list-folders"))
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
