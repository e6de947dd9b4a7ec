#include "console/ServeOptions.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "console/ConsoleModel.h"
#include "console/PortText.h"

namespace cw {

namespace {

// The first lines of a small file, without their line ends.
bool ReadLines(const std::string& fileName, std::size_t count, std::vector<std::string>& lines,
               std::string& error, const char* what) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) {
    error =
        std::string("cannot read the ") + what + " file " + fileName + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  while (lines.size() < count && std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  lines.resize(count);
  return true;
}

}  // namespace

ServeArguments ParseServeArguments(const std::vector<std::string>& arguments,
                                   ServeFrontEnd frontEnd) {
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
    } else if (flag == "--version") {
      noValue();
      options.ShowVersion = true;
    } else if (flag == "--port") {
      if (auto text = value()) {
        // A number above 65535 passes here and is refused by the start, with
        // the same line the window's start logs.
        if (ReadPortText(*text).Result != PortReading::Kind::NotAPortText)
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
    } else if (flag == "--no-keep-alive") {
      noValue();
      options.KeepAlive = false;
    } else if (flag == "--live-reload") {
      noValue();
      options.LiveReload = true;
    } else if (flag == "--ssl") {
      noValue();
      options.UseSsl = true;
    } else if (flag == "--spa") {
      noValue();
      options.SinglePageApp = true;
    } else if (flag == "--cors") {
      noValue();
      options.CrossOrigin = true;
    } else if (flag == "--isolate") {
      noValue();
      options.CrossOriginIsolation = true;
    } else if (flag == "--list-folders") {
      noValue();
      options.ListFolders = true;
    } else if (flag == "--header") {
      if (auto text = value()) {
        ExtraHeader header;
        if (std::string why = ReadExtraHeader(*text, header); why.empty())
          options.ExtraHeaders.push_back(std::move(header));
        else
          result.Error = "--header \"" + *text + "\": " + why;
      }
    } else if (flag == "--make-cert" || flag == "--trust-cert" || flag == "--untrust-cert" ||
               flag == "--cert-status") {
      noValue();
      const CertificateAction action = flag == "--make-cert"      ? CertificateAction::Make
                                       : flag == "--trust-cert"   ? CertificateAction::Trust
                                       : flag == "--untrust-cert" ? CertificateAction::Untrust
                                                                  : CertificateAction::Status;
      if (options.CertAction != CertificateAction::None && options.CertAction != action)
        result.Error = "give one of --make-cert, --trust-cert, --untrust-cert, --cert-status";
      options.CertAction = action;
    } else if (flag == "--system-store") {
      noValue();
      options.SystemStore = true;
    } else if (flag == "--activate" && frontEnd == ServeFrontEnd::Window) {
      noValue();
      options.Activate = true;
    } else {
      result.Error = "unknown option " + flag;
    }
  }
  return result;
}

std::string ServeHelpText(ServeFrontEnd frontEnd) {
  std::string text;
  if (frontEnd == ServeFrontEnd::Window) {
    text = R"(Usage: corvane-web-server [options]

Opens the server's window with its settings filled from the options. The
server starts when "Activate" is ticked, or at once with --activate. SIGINT
or SIGTERM closes the window as its close button does, stopping an active
server. Qt's own options are not taken here; set QT_QPA_PLATFORM and the
like in the environment instead. A command line that cannot be used exits
with status 2.

Options:
  --activate               start the server once the window is shown
)";
  } else {
    text = R"(Usage: corvane-serve [options]

Serves files from a web root over HTTP without a window. The server starts at
once; every log line is printed to standard output (control characters
escaped). SIGINT or SIGTERM stops it ("Stop listening." is the last line).
A start that fails exits with status 1 and the reason on standard error; a
command line that cannot be used exits with status 2.

Options:
)";
  }
  return text + R"(  --port PORT              port to listen on (default 80, or 443 with --ssl;
                           0 lets the system choose, the listening line shows it)
  --root FOLDER            web root folder (default: the folder "Web" beside
                           the program, else the installed sample site in
                           ../share/corvane-web-server/Web)
  --bind ADDRESS           local IPv4 address to listen on (default: every
                           local address)
  --auth                   require Basic authentication (realm
                           "CorvaneWebServer"); without --credentials-file
                           every request is refused
  --credentials-file FILE  user name on the first line, password on the second
  --sessions               manage user sessions (cookie "CWHTTPSESSIONID",
                           session page at /session)
  --no-log                 log nothing
  --no-keep-alive          close every connection after one answer (by
                           default HTTP/1.1 connections stay open for the
                           next request, up to 15 s idle)
  --live-reload            reload the pages a browser shows when their files
                           under the web root change (stylesheets are swapped
                           in place); adds a small script to HTML pages
  --ssl                    serve HTTPS
  --key-pass-file FILE     pass phrase of the TLS key, on the first line
  --cert-folder FOLDER     folder of CAcert.pem, WSScert.pem and WSSkey.pem
                           (default: the folder "Cert" beside the program
                           when it holds them, else
                           ~/.local/share/corvane-web-server/Cert)
  --spa                    single-page app: a missing path without an
                           extension, asked for as HTML (GET or HEAD), gets
                           the web root's index.html
  --cors                   allow cross-origin requests: answers to a request
                           with an Origin allow that origin with credentials,
                           and OPTIONS preflights get 204
  --isolate                cross-origin isolation (Cross-Origin-Opener-Policy
                           and Cross-Origin-Embedder-Policy on every answer),
                           for SharedArrayBuffer and threaded WebAssembly
  --header 'NAME: VALUE'   add a header to every file answer (repeatable)
  --list-folders           list a folder that has no index.html
  --version                show the program's name and version
  --help, -h               show this text

Certificates (each does its work, prints what it did and exits):
  --make-cert              make a development certificate for this machine
                           (localhost, its name and addresses) from the local
                           authority kept in ~/.local/share/corvane-web-server,
                           made first when there is none
  --trust-cert             trust that authority in Chromium's and each Firefox
                           profile's store (certutil, package libnss3-tools)
  --untrust-cert           remove that trust again
  --system-store           with --trust-cert or --untrust-cert: the system's
                           store too (through pkexec when not root)
  --cert-status            show the certificate, its authority and where it
                           is trusted
)";
}

std::string ServeVersionText(ServeFrontEnd frontEnd) {
  const char* program = frontEnd == ServeFrontEnd::Window ? "corvane-web-server" : "corvane-serve";
  return std::string(program) + " " + CW_VERSION + "\n";
}

AppliedOptions ApplyServeOptions(const ServeOptions& options, ConsoleModel& model) {
  AppliedOptions result;
  ConsoleSettings& settings = model.Settings();
  if (options.UseSsl) model.UseSslClick(true);
  if (options.PortText) settings.SetPortText(*options.PortText);
  if (options.WebRoot) settings.SetWebRoot(*options.WebRoot);
  if (options.CertFolder) model.SetCertFolder(*options.CertFolder);
  if (!options.BindAddress.empty()) settings.SetBindAddress(options.BindAddress);
  if (options.RequireAuthentication) settings.SetRequireAuthentication(true);
  if (options.ManageSessions) settings.SetManageSessions(true);
  if (!options.EnableLog) settings.SetEnableLog(false);
  if (!options.KeepAlive) settings.SetKeepAlive(false);
  if (options.SinglePageApp) settings.SetSinglePageApp(true);
  if (options.CrossOrigin) settings.SetCrossOrigin(true);
  if (options.CrossOriginIsolation) settings.SetCrossOriginIsolation(true);
  if (options.ListFolders) settings.SetListFolders(true);
  if (!options.ExtraHeaders.empty()) settings.SetExtraHeaders(options.ExtraHeaders);
  if (options.LiveReload) settings.SetLiveReload(true);
  if (!options.CredentialsFile.empty()) {
    std::vector<std::string> lines;
    if (!ReadLines(options.CredentialsFile, 2, lines, result.Error, "credentials")) return result;
    settings.SetAuthUserName(lines[0]);
    settings.SetAuthPassword(lines[1]);
  }
  if (!options.KeyPassFile.empty()) {
    std::vector<std::string> lines;
    if (!ReadLines(options.KeyPassFile, 1, lines, result.Error, "key pass phrase")) return result;
    settings.SetKeyPassPhrase(lines[0]);
  }
  if (options.RequireAuthentication && settings.AuthUserName().empty())
    result.Warnings.push_back(
        "--auth without a user name (--credentials-file): every request will be refused");
  return result;
}

}  // namespace cw
