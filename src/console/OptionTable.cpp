/*
 * Builds the table of every option once and finds rows in it by flag. Each row is made by a helper
 * that fixes its kind and, for settings, binds the ConsoleSettingsData field (and optionally the
 * RequestSettings field) as template arguments into captureless lambdas, which convert to
 * OptionRow's plain function pointers. Settings travel as SettingValue: switches as bool, texts as
 * strings, and every list, including extra headers and proxy rules, as one text line per entry,
 * converted both ways by the ToValue and FromValue overloads. Program rows instead write
 * ServeOptions through Take, and EntryFlag rows mark proxy rules already in the settings through
 * Mark.
 */
#include "console/OptionTable.h"

#include <type_traits>
#include <utility>

#include "console/ConsoleSettings.h"
#include "console/PortText.h"
#include "console/ServeOptions.h"

namespace cw {

namespace {

using Data = ConsoleSettingsData;
using Request = RequestSettings;

// The field's own type with references and const stripped, e.g. bool for &Data::UseSsl; the row
// helpers assert on it so that each kind can only be bound to a field of a type it can store.
template <auto Field>
using FieldType = std::remove_cvref_t<decltype(std::declval<Data&>().*Field)>;

// Overloads picked by the bound field's type in WithSetting: bool, string and string-list fields
// go into the variant unchanged.
SettingValue ToValue(bool value) {
  return value;
}
SettingValue ToValue(const std::string& value) {
  return value;
}
SettingValue ToValue(const std::vector<std::string>& value) {
  return value;
}
// Headers are stored as one ExtraHeaderLine text per header, so the setting fits the variant's
// string-list alternative like any other list.
SettingValue ToValue(const std::vector<ExtraHeader>& headers) {
  std::vector<std::string> lines;
  lines.reserve(headers.size());
  for (const ExtraHeader& header : headers) lines.push_back(ExtraHeaderLine(header));
  return lines;
}

// Proxy rules likewise become one ProxyRuleText line each.
SettingValue ToValue(const std::vector<ProxyRule>& rules) {
  std::vector<std::string> lines;
  lines.reserve(rules.size());
  for (const ProxyRule& rule : rules) lines.push_back(ProxyRuleText(rule));
  return lines;
}

// std::get throws std::bad_variant_access when the value holds another alternative, so a row's Set
// must only be given values of its own kind: bool for Switch, string for Text and Port, string
// list for List.
void FromValue(const SettingValue& value, bool& field) {
  field = std::get<bool>(value);
}
void FromValue(const SettingValue& value, std::string& field) {
  field = std::get<std::string>(value);
}
void FromValue(const SettingValue& value, std::vector<std::string>& field) {
  field = std::get<std::vector<std::string>>(value);
}
// The list is cleared first, so Set replaces the headers rather than adding to them; a line
// ReadExtraHeader gives a non-empty reason for is dropped without a word, which is why Check must
// run on entries before they reach here.
void FromValue(const SettingValue& value, std::vector<ExtraHeader>& field) {
  field.clear();
  for (const std::string& line : std::get<std::vector<std::string>>(value)) {
    ExtraHeader header;
    if (ReadExtraHeader(line, header).empty()) field.push_back(std::move(header));
  }
}

// As with headers: the rules are replaced, and only lines ReadProxyRule reads without a reason are
// kept.
void FromValue(const SettingValue& value, std::vector<ProxyRule>& field) {
  field.clear();
  for (const std::string& line : std::get<std::vector<std::string>>(value)) {
    ProxyRule rule;
    if (ReadProxyRule(line, rule).empty()) field.push_back(std::move(rule));
  }
}

// The rule is parsed only for its reason text; the parsed rule is thrown away.
std::string CheckProxyRule(const std::string& line) {
  ProxyRule rule;
  return ReadProxyRule(line, rule);
}

// Turns a flag on in the rule with the prefix, or in every rule.
std::string MarkProxyRules(Data& data, const std::string& prefix, void (*turnOn)(ProxyRule&)) {
  // The given prefix is passed through ProxyPrefixOf before it is compared with each rule's
  // Prefix; with an empty prefix every rule is marked, so found only matters for a named one.
  bool found = false;
  for (ProxyRule& rule : data.ProxyRules)
    if (prefix.empty() || rule.Prefix == ProxyPrefixOf(prefix)) {
      turnOn(rule);
      found = true;
    }
  // An empty prefix never fails, even when there are no rules at all; a named prefix that matched
  // no rule returns a message naming the prefix as it was given.
  return found || prefix.empty() ? std::string() : "no --proxy rule has the prefix " + prefix;
}

// The text is accepted when ProxyIdleSeconds gives a true or non-zero result for it; any other
// text gets the range message.
std::string CheckProxyTimeout(const std::string& text) {
  return ProxyIdleSeconds(text) ? std::string() : "give whole seconds from 1 to 3600";
}

// Like CheckProxyRule: the header is parsed only for ReadExtraHeader's reason.
std::string CheckHeader(const std::string& line) {
  ExtraHeader header;
  return ReadExtraHeader(line, header);
}

// A row over the field of ConsoleSettingsData that holds its setting, and
// over the field of RequestSettings that requests read it from (none when
// RequestField is left out).
template <auto Field, auto RequestField>
OptionRow WithSetting(OptionRow row, OptionKind kind) {
  // Field and RequestField are member pointers passed as template arguments, so the lambdas below
  // need no captures and convert to the plain function pointers OptionRow stores.
  row.Kind = kind;
  // Get copies the field out through the ToValue overload of its type; Set writes it back through
  // the matching FromValue.
  row.Get = [](const Data& data) { return ToValue(data.*Field); };
  row.Set = [](Data& data, const SettingValue& value) { FromValue(value, data.*Field); };
  // RequestField defaults to nullptr, whose type is std::nullptr_t; then no CopyToRequest is made
  // and the row's pointer stays null, so requests never see the setting.
  if constexpr (!std::is_null_pointer_v<decltype(RequestField)>)
    row.CopyToRequest = [](const Data& data, Request& request) {
      // The field is assigned as it is, so the two fields' types must be assignable; a mismatch
      // fails to compile here rather than at run time.
      request.*RequestField = data.*Field;
    };
  return row;
}

template <auto Field, auto RequestField = nullptr>
OptionRow SwitchRow(OptionRow row) {
  // A Switch row bound to a field that is not bool fails to compile.
  static_assert(std::is_same_v<FieldType<Field>, bool>);
  return WithSetting<Field, RequestField>(std::move(row), OptionKind::Switch);
}

template <auto Field, auto RequestField = nullptr>
OptionRow TextRow(OptionRow row) {
  // Text rows need a string field; the value stays text, even for a number such as the proxy
  // timeout.
  static_assert(std::is_same_v<FieldType<Field>, std::string>);
  return WithSetting<Field, RequestField>(std::move(row), OptionKind::Text);
}

template <auto Field>
OptionRow PortRow(OptionRow row) {
  // A port stays a text in the settings, and RequestField is fixed to nullptr, so requests never
  // get a copy.
  static_assert(std::is_same_v<FieldType<Field>, std::string>);
  return WithSetting<Field, nullptr>(std::move(row), OptionKind::Port);
}

template <auto Field, auto RequestField = nullptr>
OptionRow ListRow(OptionRow row) {
  // A List row takes any field that is neither bool nor string, but its type still needs ToValue
  // and FromValue overloads, or the lambdas in WithSetting fail to compile.
  static_assert(!std::is_same_v<FieldType<Field>, bool> &&
                !std::is_same_v<FieldType<Field>, std::string>);
  return WithSetting<Field, RequestField>(std::move(row), OptionKind::List);
}

// Only the kind is set: Take comes from the caller's row, and Get, Set and CopyToRequest stay
// null.
OptionRow ProgramRow(OptionRow row) {
  row.Kind = OptionKind::Program;
  return row;
}

// Marks and Mark come from the caller's row; no setting is bound.
OptionRow EntryFlagRow(OptionRow row) {
  row.Kind = OptionKind::EntryFlag;
  return row;
}

// One Take function is instantiated per action; the flag's value is ignored.
template <CertificateAction Action>
std::string TakeCertificateAction(ServeOptions& options, const std::string&) {
  // The same action given twice is accepted; a second, different one is refused. Example:
  // --make-cert then --trust-cert: CertAction is already Make, which is neither None nor Trust, so
  // the error comes back.
  if (options.CertAction != CertificateAction::None && options.CertAction != Action)
    return "give one of --make-cert, --trust-cert, --untrust-cert, --cert-status";
  options.CertAction = Action;
  return {};
}

// Rows are listed in the order --help shows them, and each initializer names fields in OptionRow's
// declaration order, as designated initializers require.
std::vector<OptionRow> MakeTable() {
  return {
      ProgramRow({.Flag = "--activate",
                  .Help = "start the server once the window is shown",
                  .WindowOnly = true,
                  .Take = [](ServeOptions& options, const std::string&) -> std::string {
                    // The value is ignored; the row declares no ValueName, so it takes none.
                    options.Activate = true;
                    return {};
                  }}),
      PortRow<&Data::PortText>({.Flag = "--port",
                                .ValueName = "PORT",
                                .Help = "port to listen on (default " + DefaultPortText() +
                                        ", or " + DefaultPortText(true) +
                                        " with --ssl;\n"
                                        "0 lets the system choose, the listening line shows it)",
                                .Key = "server/port"}),
      TextRow<&Data::WebRoot, &Request::WebRoot>(
          {.Flag = "--root",
           .ValueName = "FOLDER",
           .Help = "web root folder (default: the folder \"Web\" beside\n"
                   "the program, else the installed sample site in\n"
                   "../share/corvane-web-server/Web)",
           .Key = "server/webRoot"}),
      // The window always listens on every address, so it never remembers one.
      TextRow<&Data::BindAddress>({.Flag = "--bind",
                                   .ValueName = "ADDRESS",
                                   .Help = "local IPv4 address to listen on (default: every\n"
                                           "local address)"}),
      SwitchRow<&Data::RequireAuthentication, &Request::RequireAuthentication>(
          {.Flag = "--auth",
           .Help = "require Basic authentication (realm\n"
                   "\"CorvaneWebServer\"); without --credentials-file\n"
                   "every request is refused",
           .Key = "server/requireAuthentication"}),
      ProgramRow({.Flag = "--credentials-file",
                  .ValueName = "FILE",
                  .Help = "user name on the first line, password on the second",
                  .Take = [](ServeOptions& options, const std::string& file) -> std::string {
                    // The name is stored as given, even when empty; nothing is read here.
                    options.CredentialsFile = file;
                    return {};
                  }}),
      SwitchRow<&Data::ManageSessions, &Request::ManageSessions>(
          {.Flag = "--sessions",
           .Help = "manage user sessions (cookie \"CWHTTPSESSIONID\",\n"
                   "session page at /session)",
           .Key = "server/manageSessions"}),
      SwitchRow<&Data::EnableLog>({.Flag = "--no-log",
                                   .Help = "log nothing",
                                   .Key = "server/enableLog",
                                   .SwitchValue = false}),
      SwitchRow<&Data::KeepAlive>({.Flag = "--no-keep-alive",
                                   .Help = "close every connection after one answer (by\n"
                                           "default HTTP/1.1 connections stay open for the\n"
                                           "next request, up to 15 s idle)",
                                   .SwitchValue = false}),
      SwitchRow<&Data::LiveReload>({.Flag = "--live-reload",
                                    .Help = "reload the pages a browser shows when their files\n"
                                            "under the web root change (stylesheets are swapped\n"
                                            "in place); adds a small script to HTML pages",
                                    .Key = "server/liveReload"}),
      SwitchRow<&Data::UseSsl>({.Flag = "--ssl", .Help = "serve HTTPS", .Key = "server/useSsl"}),
      SwitchRow<&Data::Http2>({.Flag = "--no-http2",
                               .Help = "with --ssl, offer only HTTP/1.1 (by default TLS\n"
                                       "offers HTTP/2 first, and browsers take it)",
                               .Key = "server/http2",
                               .SwitchValue = false}),
      ProgramRow({.Flag = "--key-pass-file",
                  .ValueName = "FILE",
                  .Help = "pass phrase of the TLS key, on the first line",
                  .Take = [](ServeOptions& options, const std::string& file) -> std::string {
                    // Stored as given, like --credentials-file.
                    options.KeyPassFile = file;
                    return {};
                  }}),
      TextRow<&Data::CertFolder>({.Flag = "--cert-folder",
                                  .ValueName = "FOLDER",
                                  .Help = "folder of CAcert.pem, WSScert.pem and WSSkey.pem\n"
                                          "(default: the folder \"Cert\" beside the program\n"
                                          "when it holds them, else\n"
                                          "~/.local/share/corvane-web-server/Cert)"}),
      SwitchRow<&Data::SinglePageApp, &Request::SinglePageApp>(
          {.Flag = "--spa",
           .Help = "single-page app: a missing path without an\n"
                   "extension, asked for as HTML (GET or HEAD), gets\n"
                   "the web root's index.html",
           .Key = "options/singlePageApp"}),
      SwitchRow<&Data::CrossOrigin, &Request::CrossOrigin>(
          {.Flag = "--cors",
           .Help = "allow cross-origin requests: answers to a request\n"
                   "with an Origin allow that origin with credentials,\n"
                   "and OPTIONS preflights get 204",
           .Key = "options/crossOrigin"}),
      SwitchRow<&Data::CrossOriginIsolation, &Request::CrossOriginIsolation>(
          {.Flag = "--isolate",
           .Help = "cross-origin isolation (Cross-Origin-Opener-Policy\n"
                   "and Cross-Origin-Embedder-Policy on every answer),\n"
                   "for SharedArrayBuffer and threaded WebAssembly",
           .Key = "options/crossOriginIsolation"}),
      ListRow<&Data::ExtraHeaders, &Request::ExtraHeaders>(
          {.Flag = "--header",
           .ValueName = "'NAME: VALUE'",
           .Help = "add a header to every file answer (repeatable)",
           .Key = "options/extraHeaders",
           .Check = CheckHeader}),
      SwitchRow<&Data::ListFolders, &Request::ListFolders>(
          {.Flag = "--list-folders",
           .Help = "list a folder that has no index.html",
           .Key = "options/listFolders"}),
      SwitchRow<&Data::Compress>({.Flag = "--compress",
                                  .Help = "compress text files (scripts, styles, pages, data,\n"
                                          "WebAssembly) with Brotli, Zstandard or gzip, as the\n"
                                          "client accepts; precompressed .br/.zst/.gz files\n"
                                          "beside them are sent in their place",
                                  .Key = "options/compress"}),
      ListRow<&Data::AllowedHosts, &Request::AllowedHosts>(
          {.Flag = "--allowed-host",
           .ValueName = "NAME",
           .Help = "allow requests whose Host is NAME (a leading dot\n"
                   "allows its subdomains; 'any' turns the check off)",
           .Key = "options/allowedHosts"}),
      ListRow<&Data::CorsOrigins, &Request::CorsOrigins>(
          {.Flag = "--cors-origin",
           .ValueName = "ORIGIN",
           .Help = "with --cors, also allow this exact origin ('*'\n"
                   "allows any origin, without credentials)",
           .Key = "options/corsOrigins"}),
      ListRow<&Data::ProxyRules, &Request::ProxyRules>(
          {.Flag = "--proxy",
           .ValueName = "PREFIX=URL",
           .Help = "send requests under PREFIX to another server\n"
                   "(/api=http://127.0.0.1:3000; repeatable, the longest\n"
                   "prefix wins); WebSockets are relayed",
           .Key = "options/proxyRules",
           .Check = CheckProxyRule}),
      EntryFlagRow({.Flag = "--proxy-insecure",
                    .ValueName = "PREFIX",
                    .Help = "do not check the certificate of the https://\n"
                            "upstream of the rule for PREFIX (of every rule\n"
                            "without =PREFIX)",
                    .Marks = "--proxy",
                    .Mark =
                        [](Data& data, const std::string& prefix) {
                          // The inner captureless lambda converts to MarkProxyRules'
                          // function-pointer parameter and sets Upstream.Insecure on each matched
                          // rule.
                          return MarkProxyRules(
                              data, prefix, [](ProxyRule& rule) { rule.Upstream.Insecure = true; });
                        }}),
      EntryFlagRow({.Flag = "--proxy-keep-host",
                    .ValueName = "PREFIX",
                    .Help = "send the upstream of the rule for PREFIX (of\n"
                            "every rule without =PREFIX) the client's Host,\n"
                            "not its own",
                    .Marks = "--proxy",
                    .Mark =
                        [](Data& data, const std::string& prefix) {
                          // Same path as --proxy-insecure, setting KeepHost instead.
                          return MarkProxyRules(data, prefix,
                                                [](ProxyRule& rule) { rule.KeepHost = true; });
                        }}),
      SwitchRow<&Data::ProxyPassAuth, &Request::ProxyPassAuth>(
          {.Flag = "--proxy-pass-auth",
           .Help = "with --auth, pass this server's credentials on to\n"
                   "upstreams",
           .Key = "options/proxyPassAuth"}),
      TextRow<&Data::ProxyTimeoutText>({.Flag = "--proxy-timeout",
                                        .ValueName = "SECONDS",
                                        .Help = "how long an upstream may stay silent before the\n"
                                                "client gets 504 (default 60)",
                                        .Key = "options/proxyTimeout",
                                        .Check = CheckProxyTimeout}),
      ProgramRow({.Flag = "--har",
                  .ValueName = "FILE",
                  .Help = "record every request and its answer, and write\n"
                          "them to FILE as HAR 1.2 when the server stops\n"
                          "(credentials masked)",
                  .Take = [](ServeOptions& options, const std::string& file) -> std::string {
                    // Unlike the other file options, an empty file name is refused here.
                    if (file.empty()) return "--har needs a file name";
                    options.HarFile = file;
                    return {};
                  }}),
      ProgramRow({.Flag = "--version",
                  .Help = "show the program's name and version",
                  .Take = [](ServeOptions& options, const std::string&) -> std::string {
                    // Only sets the flag; RunProgram checks ShowHelp before ShowVersion, so --help
                    // wins when both are given.
                    options.ShowVersion = true;
                    return {};
                  }}),
      ProgramRow({.Flag = "--help",
                  .ShortFlag = "-h",
                  .Help = "show this text",
                  .Take = [](ServeOptions& options, const std::string&) -> std::string {
                    options.ShowHelp = true;
                    return {};
                  }}),
      ProgramRow({.Flag = "--make-cert",
                  .Help = "make a development certificate for this machine\n"
                          "(localhost, its name and addresses) from the local\n"
                          "authority kept in ~/.local/share/corvane-web-server,\n"
                          "made first when there is none",
                  .Section = HelpSection::Certificates,
                  .Take = TakeCertificateAction<CertificateAction::Make>}),
      ProgramRow({.Flag = "--trust-cert",
                  .Help = "trust that authority in Chromium's and each Firefox\n"
                          "profile's store (certutil, package libnss3-tools)",
                  .Section = HelpSection::Certificates,
                  .Take = TakeCertificateAction<CertificateAction::Trust>}),
      ProgramRow({.Flag = "--untrust-cert",
                  .Help = "remove that trust again",
                  .Section = HelpSection::Certificates,
                  .Take = TakeCertificateAction<CertificateAction::Untrust>}),
      ProgramRow({.Flag = "--system-store",
                  .Help = "with --trust-cert or --untrust-cert: the system's\n"
                          "store too (through pkexec when not root)",
                  .Section = HelpSection::Certificates,
                  .Take = [](ServeOptions& options, const std::string&) -> std::string {
                    // Only sets the flag; nothing here checks that a trust or untrust action was
                    // given too.
                    options.SystemStore = true;
                    return {};
                  }}),
      ProgramRow({.Flag = "--cert-status",
                  .Help = "show the certificate, its authority and where it\n"
                          "is trusted",
                  .Section = HelpSection::Certificates,
                  .Take = TakeCertificateAction<CertificateAction::Status>}),
  };
}

}  // namespace

// The table is built on the first call; a function-local static is initialized once even when
// threads race for it, and the span stays valid for the rest of the program.
std::span<const OptionRow> OptionTable() {
  static const std::vector<OptionRow> table = MakeTable();
  return table;
}

// A linear search in table order where the first row whose flag or short flag matches wins; the
// emptiness test keeps an empty flag from matching every row that has no short spelling.
const OptionRow* FindOption(std::string_view flag) {
  for (const OptionRow& row : OptionTable())
    if (row.Flag == flag || (!row.ShortFlag.empty() && row.ShortFlag == flag)) return &row;
  return nullptr;
}

}  // namespace cw
