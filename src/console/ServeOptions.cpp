#include "console/ServeOptions.h"

#include <string_view>

namespace cw {

namespace {

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

ServeArguments ParseServeArguments(const std::vector<std::string>& arguments) {
  ServeArguments result;
  ServeOptions& options = result.Options;
  for (std::size_t i = 0; i < arguments.size() && result.Error.empty(); ++i) {
    std::string flag = arguments[i];
    std::optional<std::string> inlineValue;
    if (const std::size_t equals = flag.find('='); flag.starts_with("--") && equals != flag.npos) {
      inlineValue = flag.substr(equals + 1);
      flag.resize(equals);
    }
    // The value of a flag that takes one.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < arguments.size()) return arguments[++i];
      result.Error = flag + " needs a value";
      return std::nullopt;
    };
    auto noValue = [&] {
      if (inlineValue) result.Error = flag + " takes no value";
    };

    if (flag == "--help" || flag == "-h") {
      noValue();
      options.ShowHelp = true;
    } else if (flag == "--port") {
      if (auto text = value()) {
        if (AllDigits(*text))
          options.PortText = *text;
        else
          result.Error = "--port needs a number, not \"" + *text + "\"";
      }
    } else if (flag == "--root") {
      if (auto text = value()) options.WebRoot = *text;
    } else if (flag == "--bind") {
      if (auto text = value()) options.BindAddress = *text;
    } else if (flag == "--credentials-file") {
      if (auto text = value()) options.CredentialsFile = *text;
    } else if (flag == "--key-pass-file") {
      if (auto text = value()) options.KeyPassFile = *text;
    } else if (flag == "--cert-folder") {
      if (auto text = value()) options.CertFolder = *text;
    } else if (flag == "--auth") {
      noValue();
      options.RequireAuthentication = true;
    } else if (flag == "--sessions") {
      noValue();
      options.ManageSessions = true;
    } else if (flag == "--no-log") {
      noValue();
      options.EnableLog = false;
    } else if (flag == "--ssl") {
      noValue();
      options.UseSsl = true;
    } else {
      result.Error = "unknown option " + flag;
    }
  }
  return result;
}

std::string ServeHelpText() {
  return R"(Usage: corvane-serve [options]

Serves files from a web root over HTTP without a window. The server starts at
once; every log line is printed to standard output (control characters
escaped). SIGINT or SIGTERM stops it ("Stop listening." is the last line).
A start that fails exits with status 1 and the reason on standard error; a
command line that cannot be used exits with status 2.

Options:
  --port PORT              port to listen on (default 80, or 443 with --ssl;
                           0 lets the system choose, the listening line shows it)
  --root FOLDER            web root folder (default: the folder "Web" beside
                           the program)
  --bind ADDRESS           local IPv4 address to listen on (default: every
                           local address)
  --auth                   require Basic authentication (realm
                           "CorvaneWebServer"); without --credentials-file
                           every request is refused
  --credentials-file FILE  user name on the first line, password on the second
  --sessions               manage user sessions (cookie "CWHTTPSESSIONID",
                           session page at /session)
  --no-log                 print no log lines
  --ssl                    serve HTTPS
  --key-pass-file FILE     pass phrase of the TLS key, on the first line
  --cert-folder FOLDER     folder of CAcert.pem, WSScert.pem and WSSkey.pem
                           (default: the folder "Cert" beside the program;
                           scripts/make-dev-cert makes them)
  --help, -h               show this text
)";
}

}  // namespace cw
