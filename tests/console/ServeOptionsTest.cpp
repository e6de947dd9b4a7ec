#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/TempFolder.h"
#include "console/OptionTable.h"
#include "console/ServeOptions.h"

namespace cw {
namespace {

using ::testing::HasSubstr;

// Only the flags given are applied; with none, the console's settings (or
// what the window remembered) stay as they are.
TEST(ServeOptionsTest, DefaultsKeepTheConsolesSettings) {
  const ServeArguments parsed = ParseServeArguments({});
  EXPECT_EQ(parsed.Error, "");
  EXPECT_THAT(parsed.Options.Given, ::testing::IsEmpty());
  EXPECT_EQ(parsed.Options.CertAction, CertificateAction::None);
  EXPECT_FALSE(parsed.Options.SystemStore);
  EXPECT_FALSE(parsed.Options.ShowHelp);
  EXPECT_FALSE(parsed.Options.Activate);
}

// Each certificate flag names its action, for both programs; two different
// actions at once are refused rather than one silently winning.
TEST(ServeOptionsTest, ReadsTheCertificateActions) {
  struct Case {
    const char* flag;
    CertificateAction action;
  } cases[] = {
      {"--make-cert", CertificateAction::Make},
      {"--trust-cert", CertificateAction::Trust},
      {"--untrust-cert", CertificateAction::Untrust},
      {"--cert-status", CertificateAction::Status},
  };
  for (const auto& c : cases)
    for (const ServeFrontEnd frontEnd : {ServeFrontEnd::Headless, ServeFrontEnd::Window}) {
      const ServeArguments parsed =
          ParseServeArguments({c.flag, "--cert-folder", "/run/cert"}, frontEnd);
      EXPECT_EQ(parsed.Error, "") << c.flag;
      EXPECT_EQ(parsed.Options.CertAction, c.action) << c.flag;
      EXPECT_THAT(ServeHelpText(frontEnd), HasSubstr(c.flag));
    }
  EXPECT_TRUE(ParseServeArguments({"--trust-cert", "--system-store"}).Options.SystemStore);
  EXPECT_THAT(ParseServeArguments({"--make-cert", "--trust-cert"}).Error, HasSubstr("one of"));
  EXPECT_THAT(ParseServeArguments({"--make-cert=yes"}).Error, HasSubstr("takes no value"));
}

TEST(ServeOptionsTest, ReadsEveryFlag) {
  const ServeArguments parsed = ParseServeArguments(
      {"--port", "8080", "--root=/srv/Web", "--auth", "--sessions", "--no-log", "--ssl", "--bind",
       "127.0.0.1", "--credentials-file", "/run/creds", "--key-pass-file=/run/key", "--cert-folder",
       "/run/cert", "--no-keep-alive", "--live-reload", "--no-http2"});
  ASSERT_EQ(parsed.Error, "");
  const ServeOptions& options = parsed.Options;
  const ConsoleSettingsData& settings = options.Settings;
  for (const char* flag :
       {"--port", "--root", "--auth", "--sessions", "--no-log", "--ssl", "--bind", "--cert-folder",
        "--no-keep-alive", "--live-reload", "--no-http2"})
    EXPECT_TRUE(options.Gave(flag)) << flag;
  EXPECT_EQ(settings.PortText, "8080");
  EXPECT_EQ(settings.WebRoot, "/srv/Web");
  EXPECT_TRUE(settings.RequireAuthentication);
  EXPECT_TRUE(settings.ManageSessions);
  EXPECT_FALSE(settings.EnableLog);
  EXPECT_TRUE(settings.UseSsl);
  EXPECT_FALSE(settings.KeepAlive);
  EXPECT_TRUE(settings.LiveReload);
  EXPECT_FALSE(settings.Http2);
  // On unless turned off.
  EXPECT_TRUE(ParseServeArguments({"--ssl"}).Options.Settings.Http2);
  EXPECT_EQ(settings.BindAddress, "127.0.0.1");
  EXPECT_EQ(options.CredentialsFile, "/run/creds");
  EXPECT_EQ(options.KeyPassFile, "/run/key");
  EXPECT_EQ(settings.CertFolder, "/run/cert");
}

// --ssl moves the port to the scheme's own as ticking "Use SSL" does, but
// never over a --port given before or after it.
TEST(ServeOptionsTest, SslGivesThePortUnlessOneIsNamed) {
  struct Case {
    std::vector<std::string> arguments;
    const char* port;
  } cases[] = {
      {{"--ssl"}, "443"},
      {{"--ssl", "--port", "8443"}, "8443"},
      {{"--port=8443", "--ssl"}, "8443"},
  };
  for (const auto& c : cases) {
    const ServeOptions options = ParseServeArguments(c.arguments).Options;
    EXPECT_TRUE(options.Gave("--port")) << c.arguments.size() << " " << c.port;
    EXPECT_EQ(options.Settings.PortText, c.port) << c.arguments.front();
  }
  EXPECT_FALSE(ParseServeArguments({"--auth"}).Options.Gave("--port"));
}

TEST(ServeOptionsTest, RefusesWhatItCannotUse) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {"unknown flag", {"--password", "x"}, "unknown option --password"},
      {"missing value", {"--root"}, "--root needs a value"},
      {"port not a number", {"--port", "http"}, "--port needs a number"},
      {"negative port", {"--port=-1"}, "--port needs a number"},
      {"value on a switch", {"--auth=yes"}, "--auth takes no value"},
      {"value on live reload", {"--live-reload=1"}, "--live-reload takes no value"},
      {"bare argument", {"Web"}, "unknown option Web"},
      {"missing list value", {"--allowed-host"}, "--allowed-host needs a value"},
      {"value on help", {"-h=1"}, "unknown option -h=1"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(ParseServeArguments(c.arguments).Error, HasSubstr(c.error)) << c.name;
}

TEST(ServeOptionsTest, ReadsTheWebDeveloperOptions) {
  const ServeArguments parsed = ParseServeArguments(
      {"--spa", "--cors", "--isolate", "--list-folders", "--header", "X-Frame-Options: DENY",
       "--header=Link: </a.js>; rel=preload", "--allowed-host", "example.test",
       "--allowed-host=.dev.test", "--cors-origin", "https://app.test", "--cors-origin=*"});
  ASSERT_EQ(parsed.Error, "");
  const ConsoleSettingsData& settings = parsed.Options.Settings;
  EXPECT_TRUE(settings.SinglePageApp);
  EXPECT_TRUE(settings.CrossOrigin);
  EXPECT_TRUE(settings.CrossOriginIsolation);
  EXPECT_TRUE(settings.ListFolders);
  EXPECT_EQ(settings.ExtraHeaders, (std::vector<ExtraHeader>{{"X-Frame-Options", "DENY"},
                                                             {"Link", "</a.js>; rel=preload"}}));
  EXPECT_EQ(settings.AllowedHosts, (std::vector<std::string>{"example.test", ".dev.test"}));
  EXPECT_EQ(settings.CorsOrigins, (std::vector<std::string>{"https://app.test", "*"}));

  // The refusal names the line and says why.
  EXPECT_EQ(ParseServeArguments({"--header", "Content-Length: 1"}).Error,
            "--header \"Content-Length: 1\": Content-Length is written by the server itself");
  EXPECT_THAT(ParseServeArguments({"--header", "X-A: 1\r\nX-B: 2"}).Error,
              HasSubstr("holds CR or LF"));
  EXPECT_THAT(ParseServeArguments({"--header", "X A: 1"}).Error, HasSubstr("is not an HTTP token"));
  EXPECT_THAT(ParseServeArguments({"--spa=yes"}).Error, HasSubstr("--spa takes no value"));
}

// The window fills the settings from what it remembered first; a flag the
// command line does not give must leave that alone.
TEST(ServeOptionsTest, ApplyingSetsOnlyWhatWasGiven) {
  ConsoleSettings settings;
  settings.Update([](ConsoleSettingsData& data) {
    data.RequireAuthentication = true;
    data.ManageSessions = true;
    data.EnableLog = false;
    data.ListFolders = true;
    data.ExtraHeaders = {{"X-Kept", "1"}};
    data.AllowedHosts = {"kept.test"};
    data.BindAddress = "127.0.0.1";
    data.PortText = "8123";
  });
  const AppliedOptions none = ApplyServeOptions(ParseServeArguments({}).Options, settings);
  EXPECT_EQ(none.Error, "");
  ConsoleSettingsData data = settings.Snapshot();
  EXPECT_TRUE(data.RequireAuthentication);
  EXPECT_TRUE(data.ManageSessions);
  EXPECT_FALSE(data.EnableLog);
  EXPECT_TRUE(data.ListFolders);
  EXPECT_FALSE(data.CrossOrigin);
  EXPECT_EQ(data.ExtraHeaders, (std::vector<ExtraHeader>{{"X-Kept", "1"}}));
  EXPECT_EQ(data.AllowedHosts, (std::vector<std::string>{"kept.test"}));
  EXPECT_EQ(data.BindAddress, "127.0.0.1");
  EXPECT_EQ(data.PortText, "8123");

  ApplyServeOptions(ParseServeArguments({"--cors", "--spa", "--isolate", "--header", "X-New: 2",
                                         "--cors-origin", "https://app.test", "--ssl"})
                        .Options,
                    settings);
  data = settings.Snapshot();
  EXPECT_TRUE(data.CrossOrigin);
  EXPECT_TRUE(data.SinglePageApp);
  EXPECT_TRUE(data.CrossOriginIsolation);
  EXPECT_TRUE(data.UseSsl);
  EXPECT_EQ(data.PortText, "443");
  EXPECT_EQ(data.ExtraHeaders, (std::vector<ExtraHeader>{{"X-New", "2"}}));
  EXPECT_EQ(data.AllowedHosts, (std::vector<std::string>{"kept.test"}));
  EXPECT_EQ(data.CorsOrigins, (std::vector<std::string>{"https://app.test"}));
  // A request reads them all in one copy.
  const RequestSettings request = settings.RequestSnapshot();
  EXPECT_TRUE(request.CrossOrigin && request.SinglePageApp && request.CrossOriginIsolation &&
              request.ListFolders && request.ManageSessions && request.RequireAuthentication);
  EXPECT_EQ(request.ExtraHeaders, data.ExtraHeaders);
  EXPECT_EQ(request.AllowedHosts, data.AllowedHosts);
  EXPECT_EQ(request.CorsOrigins, data.CorsOrigins);
}

// The proxy's flags go to one rule (--flag=PREFIX) or to every rule (the
// bare flag, as before they were per rule), wherever they stand among the
// --proxy rules and over the rules the window remembered. A prefix no rule
// has stops the start, instead of a check silently left on.
TEST(ServeOptionsTest, ProxyFlagsGoToTheRulesTheyName) {
  const std::vector<std::string> remembered{"/a=https://h:8443", "/b=http://h:3000"};
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> rules;  // as ProxyRuleText writes them
    const char* error;
  } cases[] = {
      {"every rule",
       {"--proxy", "/x=https://x", "--proxy=/y=http://y", "--proxy-insecure", "--proxy-keep-host"},
       {"/x=https://x insecure keep-host", "/y=http://y insecure keep-host"},
       ""},
      {"one rule, named before it",
       {"--proxy-insecure=/x", "--proxy", "/x=https://x", "--proxy", "/y=https://y"},
       {"/x=https://x insecure", "/y=https://y"},
       ""},
      {"one rule each, prefix with a slash",
       {"--proxy", "/x=https://x", "--proxy", "/y=https://y", "--proxy-keep-host=/y/",
        "--proxy-insecure=/x"},
       {"/x=https://x insecure", "/y=https://y keep-host"},
       ""},
      {"the remembered rules",
       {"--proxy-keep-host=/b"},
       {"/a=https://h:8443", "/b=http://h:3000 keep-host"},
       ""},
      {"the remembered rules, every one",
       {"--proxy-insecure"},
       {"/a=https://h:8443 insecure", "/b=http://h:3000 insecure"},
       ""},
      {"no rule of that prefix",
       {"--proxy", "/api=http://x", "--proxy-insecure=/apikey"},
       {},
       "--proxy-insecure=/apikey: no --proxy rule has the prefix /apikey"},
      {"a remembered rule replaced",
       {"--proxy", "/x=http://x", "--proxy-keep-host=/a"},
       {},
       "--proxy-keep-host=/a: no --proxy rule has the prefix /a"},
  };
  for (const Case& c : cases) {
    const ServeArguments parsed = ParseServeArguments(c.arguments);
    ASSERT_EQ(parsed.Error, "") << c.name;
    EXPECT_TRUE(parsed.Options.Changes("--proxy")) << c.name;
    ConsoleSettings settings;
    settings.Update([&](ConsoleSettingsData& data) {
      for (const std::string& text : remembered) {
        ProxyRule rule;
        ASSERT_EQ(ReadProxyRule(text, rule), "");
        data.ProxyRules.push_back(rule);
      }
    });
    const AppliedOptions applied = ApplyServeOptions(parsed.Options, settings);
    EXPECT_EQ(applied.Error, c.error) << c.name;
    if (*c.error != '\0') continue;
    std::vector<std::string> rules;
    for (const ProxyRule& rule : settings.RequestSnapshot().ProxyRules)
      rules.push_back(ProxyRuleText(rule));
    EXPECT_EQ(rules, c.rules) << c.name;
  }
  EXPECT_FALSE(ParseServeArguments({"--cors"}).Options.Changes("--proxy"));
  EXPECT_EQ(ParseServeArguments({"--proxy-insecure="}).Error,
            "--proxy-insecure= needs a PREFIX after =");
  EXPECT_EQ(ParseServeArguments({"--proxy-keep-host", "/api"}).Error, "unknown option /api");
  // Too long for the column: its text starts on the next line, there.
  EXPECT_THAT(ServeHelpText(),
              HasSubstr("\n  --proxy-insecure[=PREFIX]\n" + std::string(27, ' ') + "do not check"));
}

// A secrets file that cannot be read stops the start with the reason;
// --auth without a user name warns, since every request would be refused.
TEST(ServeOptionsTest, ApplyingReadsTheSecretsFiles) {
  test::TempFolder tree;
  tree.Write("creds", "ann\r\ns3cret\nignored\n");
  tree.Write("key", "phrase\n");
  ConsoleSettings settings;
  const AppliedOptions applied =
      ApplyServeOptions(ParseServeArguments({"--auth", "--credentials-file", tree.Path("creds"),
                                             "--key-pass-file", tree.Path("key")})
                            .Options,
                        settings);
  EXPECT_EQ(applied.Error, "");
  EXPECT_THAT(applied.Warnings, ::testing::IsEmpty());
  const ConsoleSettingsData data = settings.Snapshot();
  EXPECT_EQ(data.AuthUserName, "ann");
  EXPECT_EQ(data.AuthPassword, "s3cret");
  EXPECT_EQ(data.KeyPassPhrase, "phrase");

  ConsoleSettings fresh;
  EXPECT_THAT(ApplyServeOptions(
                  ParseServeArguments({"--credentials-file", tree.Path("missing")}).Options, fresh)
                  .Error,
              HasSubstr("cannot read the credentials file"));
  EXPECT_THAT(ApplyServeOptions(ParseServeArguments({"--auth"}).Options, fresh).Warnings,
              ::testing::ElementsAre(HasSubstr("--auth without a user name")));
}

TEST(ServeOptionsTest, HelpNamesEveryFlag) {
  EXPECT_TRUE(ParseServeArguments({"--help"}).Options.ShowHelp);
  EXPECT_TRUE(ParseServeArguments({"-h"}).Options.ShowHelp);
  const std::string help = ServeHelpText();
  for (const char* flag :
       {"--port",          "--root",          "--auth",         "--sessions",
        "--no-log",        "--ssl",           "--bind",         "--credentials-file",
        "--key-pass-file", "--no-keep-alive", "--live-reload",  "--version",
        "--help",          "--spa",           "--cors",         "--isolate",
        "--header",        "--list-folders",  "--allowed-host", "--cors-origin",
        "--no-http2"})
    EXPECT_THAT(help, HasSubstr(flag)) << flag;
}

// help2man turns each "  --flag" line into an entry of the manual page:
// every option starts a line of its own, once, with its text at the shared
// column.
TEST(ServeOptionsTest, HelpKeepsItsLayout) {
  for (const ServeFrontEnd frontEnd : {ServeFrontEnd::Headless, ServeFrontEnd::Window}) {
    const std::string help = ServeHelpText(frontEnd);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; start < help.size(); start = end + 1) {
      end = help.find('\n', start);
      lines.push_back(help.substr(start, end - start));
    }
    for (const OptionRow& row : OptionTable()) {
      const std::string start = "  " + std::string(row.Flag);
      const auto count = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(start) && line.size() > start.size() &&
               (line[start.size()] == ' ' || line[start.size()] == ',' ||
                (line[start.size()] == '[' && row.Kind == OptionKind::EntryFlag));
      });
      const bool shown = !row.WindowOnly || frontEnd == ServeFrontEnd::Window;
      EXPECT_EQ(count, shown ? 1 : 0) << row.Flag;
    }
  }
  EXPECT_THAT(ServeHelpText(), HasSubstr("\n  --port PORT              port to listen on (default "
                                         "80, or 443 with --ssl;\n                           0 "
                                         "lets the system choose"));
}

// The manual pages are made from --help and --version: the first line must
// be the program's name and a version for them to be named right.
TEST(ServeOptionsTest, VersionNamesEachProgram) {
  EXPECT_TRUE(ParseServeArguments({"--version"}).Options.ShowVersion);
  EXPECT_THAT(ParseServeArguments({"--version=1"}).Error, HasSubstr("takes no value"));
  EXPECT_THAT(ServeVersionText(),
              ::testing::MatchesRegex("corvane-serve [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_THAT(ServeVersionText(ServeFrontEnd::Window),
              ::testing::MatchesRegex("corvane-web-server [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// --activate means something only to the window; the headless front-end
// always starts, so it refuses the flag rather than ignore it.
TEST(ServeOptionsTest, ActivateIsTheWindowsFlag) {
  const ServeArguments window =
      ParseServeArguments({"--activate", "--port", "8080"}, ServeFrontEnd::Window);
  ASSERT_EQ(window.Error, "");
  EXPECT_TRUE(window.Options.Activate);
  EXPECT_EQ(window.Options.Settings.PortText, "8080");
  EXPECT_FALSE(ParseServeArguments({"--port", "8080"}, ServeFrontEnd::Window).Options.Activate);
  EXPECT_THAT(ParseServeArguments({"--activate"}).Error, HasSubstr("unknown option --activate"));
  EXPECT_THAT(ServeHelpText(ServeFrontEnd::Window), HasSubstr("--activate"));
  EXPECT_THAT(ServeHelpText(ServeFrontEnd::Window), HasSubstr("Usage: corvane-web-server"));
  EXPECT_THAT(ServeHelpText(), ::testing::Not(HasSubstr("--activate")));
}

}  // namespace
}  // namespace cw
