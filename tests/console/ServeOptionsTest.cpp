#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
       "/run/cert", "--no-keep-alive"});
  ASSERT_EQ(parsed.Error, "");
  const ServeOptions& options = parsed.Options;
  EXPECT_EQ(options.PortText, "8080");
  EXPECT_EQ(options.WebRoot, "/srv/Web");
  EXPECT_TRUE(options.RequireAuthentication);
  EXPECT_TRUE(options.ManageSessions);
  EXPECT_FALSE(options.EnableLog);
  EXPECT_TRUE(options.UseSsl);
  EXPECT_FALSE(options.KeepAlive);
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
      {"bare argument", {"Web"}, "unknown option Web"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(ParseServeArguments(c.arguments).Error, HasSubstr(c.error)) << c.name;
}

TEST(ServeOptionsTest, HelpNamesEveryFlag) {
  EXPECT_TRUE(ParseServeArguments({"--help"}).Options.ShowHelp);
  EXPECT_TRUE(ParseServeArguments({"-h"}).Options.ShowHelp);
  const std::string help = ServeHelpText();
  for (const char* flag :
       {"--port", "--root", "--auth", "--sessions", "--no-log", "--ssl", "--bind",
        "--credentials-file", "--key-pass-file", "--no-keep-alive", "--help"})
    EXPECT_THAT(help, HasSubstr(flag)) << flag;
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
