#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/ConsoleModel.h"
#include "console/ServeOptions.h"

namespace cw {
namespace {

using ::testing::HasSubstr;

TEST(ServeOptionsTest, DefaultsKeepTheConsolesSettings) {
  const ServeArguments parsed = ParseServeArguments({});
  EXPECT_EQ(parsed.Error, "");
  EXPECT_FALSE(parsed.Options.PortText.has_value());
  EXPECT_FALSE(parsed.Options.WebRoot.has_value());
  EXPECT_FALSE(parsed.Options.RequireAuthentication);
  EXPECT_FALSE(parsed.Options.ManageSessions);
  EXPECT_TRUE(parsed.Options.EnableLog);
  EXPECT_FALSE(parsed.Options.UseSsl);
  EXPECT_TRUE(parsed.Options.KeepAlive);
  EXPECT_FALSE(parsed.Options.LiveReload);
  EXPECT_EQ(parsed.Options.BindAddress, "");
  EXPECT_FALSE(parsed.Options.CertFolder.has_value());
  EXPECT_EQ(parsed.Options.CertAction, CertificateAction::None);
  EXPECT_FALSE(parsed.Options.SystemStore);
  EXPECT_FALSE(parsed.Options.ShowHelp);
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
       "/run/cert", "--no-keep-alive", "--live-reload"});
  ASSERT_EQ(parsed.Error, "");
  const ServeOptions& options = parsed.Options;
  EXPECT_EQ(options.PortText, "8080");
  EXPECT_EQ(options.WebRoot, "/srv/Web");
  EXPECT_TRUE(options.RequireAuthentication);
  EXPECT_TRUE(options.ManageSessions);
  EXPECT_FALSE(options.EnableLog);
  EXPECT_TRUE(options.UseSsl);
  EXPECT_FALSE(options.KeepAlive);
  EXPECT_TRUE(options.LiveReload);
  EXPECT_EQ(options.BindAddress, "127.0.0.1");
  EXPECT_EQ(options.CredentialsFile, "/run/creds");
  EXPECT_EQ(options.KeyPassFile, "/run/key");
  EXPECT_EQ(options.CertFolder, "/run/cert");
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
  };
  for (const auto& c : cases)
    EXPECT_THAT(ParseServeArguments(c.arguments).Error, HasSubstr(c.error)) << c.name;
}

TEST(ServeOptionsTest, ReadsTheWebDeveloperOptions) {
  const ServeArguments none = ParseServeArguments({});
  EXPECT_FALSE(none.Options.SinglePageApp);
  EXPECT_FALSE(none.Options.CrossOrigin);
  EXPECT_FALSE(none.Options.CrossOriginIsolation);
  EXPECT_FALSE(none.Options.ListFolders);
  EXPECT_THAT(none.Options.ExtraHeaders, ::testing::IsEmpty());

  const ServeArguments parsed =
      ParseServeArguments({"--spa", "--cors", "--isolate", "--list-folders", "--header",
                           "X-Frame-Options: DENY", "--header=Link: </a.js>; rel=preload"});
  ASSERT_EQ(parsed.Error, "");
  EXPECT_TRUE(parsed.Options.SinglePageApp);
  EXPECT_TRUE(parsed.Options.CrossOrigin);
  EXPECT_TRUE(parsed.Options.CrossOriginIsolation);
  EXPECT_TRUE(parsed.Options.ListFolders);
  EXPECT_EQ(
      parsed.Options.ExtraHeaders,
      (std::vector<ExtraHeader>{{"X-Frame-Options", "DENY"}, {"Link", "</a.js>; rel=preload"}}));

  // The refusal names the line and says why.
  EXPECT_EQ(ParseServeArguments({"--header", "Content-Length: 1"}).Error,
            "--header \"Content-Length: 1\": Content-Length is written by the server itself");
  EXPECT_THAT(ParseServeArguments({"--header", "X-A: 1\r\nX-B: 2"}).Error,
              HasSubstr("holds CR or LF"));
  EXPECT_THAT(ParseServeArguments({"--header", "X A: 1"}).Error, HasSubstr("is not an HTTP token"));
  EXPECT_THAT(ParseServeArguments({"--spa=yes"}).Error, HasSubstr("--spa takes no value"));
}

// The window fills the settings from what it remembered first; a switch the
// command line does not give must leave that alone.
TEST(ServeOptionsTest, ApplyingSetsOnlyWhatWasGiven) {
  ConsoleModel model;
  ConsoleSettings& settings = model.Settings();
  settings.SetRequireAuthentication(true);
  settings.SetManageSessions(true);
  settings.SetEnableLog(false);
  settings.SetListFolders(true);
  settings.SetExtraHeaders({{"X-Kept", "1"}});
  settings.SetBindAddress("127.0.0.1");
  const AppliedOptions none = ApplyServeOptions(ParseServeArguments({}).Options, model);
  EXPECT_EQ(none.Error, "");
  EXPECT_TRUE(settings.RequireAuthentication());
  EXPECT_TRUE(settings.ManageSessions());
  EXPECT_FALSE(settings.EnableLog());
  EXPECT_TRUE(settings.ListFolders());
  EXPECT_FALSE(settings.CrossOrigin());
  EXPECT_EQ(settings.ExtraHeaders(), (std::vector<ExtraHeader>{{"X-Kept", "1"}}));
  EXPECT_EQ(settings.BindAddress(), "127.0.0.1");

  ApplyServeOptions(
      ParseServeArguments({"--cors", "--spa", "--isolate", "--header", "X-New: 2"}).Options, model);
  EXPECT_TRUE(settings.CrossOrigin());
  EXPECT_TRUE(settings.SinglePageApp());
  EXPECT_TRUE(settings.CrossOriginIsolation());
  EXPECT_EQ(settings.ExtraHeaders(), (std::vector<ExtraHeader>{{"X-New", "2"}}));
  // A request reads them all in one copy.
  const RequestSettings request = settings.RequestSnapshot();
  EXPECT_TRUE(request.CrossOrigin && request.SinglePageApp && request.CrossOriginIsolation &&
              request.ListFolders);
  EXPECT_EQ(request.ExtraHeaders, settings.ExtraHeaders());
}

TEST(ServeOptionsTest, HelpNamesEveryFlag) {
  EXPECT_TRUE(ParseServeArguments({"--help"}).Options.ShowHelp);
  EXPECT_TRUE(ParseServeArguments({"-h"}).Options.ShowHelp);
  const std::string help = ServeHelpText();
  for (const char* flag :
       {"--port", "--root", "--auth", "--sessions", "--no-log", "--ssl", "--bind",
        "--credentials-file", "--key-pass-file", "--no-keep-alive", "--live-reload", "--version",
        "--help", "--spa", "--cors", "--isolate", "--header", "--list-folders"})
    EXPECT_THAT(help, HasSubstr(flag)) << flag;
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
  EXPECT_EQ(window.Options.PortText, "8080");
  EXPECT_FALSE(ParseServeArguments({"--port", "8080"}, ServeFrontEnd::Window).Options.Activate);
  EXPECT_THAT(ParseServeArguments({"--activate"}).Error, HasSubstr("unknown option --activate"));
  EXPECT_THAT(ServeHelpText(ServeFrontEnd::Window), HasSubstr("--activate"));
  EXPECT_THAT(ServeHelpText(ServeFrontEnd::Window), HasSubstr("Usage: corvane-web-server"));
  EXPECT_THAT(ServeHelpText(), ::testing::Not(HasSubstr("--activate")));
}

}  // namespace
}  // namespace cw
