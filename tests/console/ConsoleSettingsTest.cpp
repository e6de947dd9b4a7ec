#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Deadline.h"
#include "console/ConsoleSettings.h"

namespace cw {
namespace {

TEST(ConsoleSettingsTest, StartsWithTheConsoleDefaults) {
  const ConsoleSettingsData data = ConsoleSettings().Snapshot();
  EXPECT_EQ(data.PortText, "80");
  EXPECT_FALSE(data.RequireAuthentication);
  EXPECT_FALSE(data.ManageSessions);
  EXPECT_TRUE(data.EnableLog);
  EXPECT_FALSE(data.UseSsl);
  EXPECT_TRUE(data.KeepAlive);
  EXPECT_FALSE(data.LiveReload);
  EXPECT_EQ(data.AuthUserName, "");
  EXPECT_EQ(data.AuthPassword, "");
  EXPECT_EQ(data.KeyPassPhrase, "");
  EXPECT_EQ(data.BindAddress, "");
  EXPECT_EQ(data.CertFolder, "");
  EXPECT_TRUE(data.AllowedHosts.empty());
  EXPECT_TRUE(data.CorsOrigins.empty());
}

TEST(ConsoleSettingsTest, SnapshotHoldsWhatWasWritten) {
  ConsoleSettings settings;
  settings.Update([](ConsoleSettingsData& data) {
    data.PortText = "8080";
    data.WebRoot = "/srv/Web";
    data.RequireAuthentication = true;
    data.ManageSessions = true;
    data.EnableLog = false;
    data.UseSsl = true;
    data.LiveReload = true;
    data.AuthUserName = "user";
    data.AuthPassword = "pass";
  });
  settings.Write(&ConsoleSettingsData::KeyPassPhrase, "phrase");
  settings.Write(&ConsoleSettingsData::BindAddress, std::string("127.0.0.1"));
  const ConsoleSettingsData data = settings.Snapshot();
  EXPECT_EQ(data.PortText, "8080");
  EXPECT_EQ(data.WebRoot, "/srv/Web");
  EXPECT_TRUE(data.RequireAuthentication);
  EXPECT_TRUE(data.ManageSessions);
  EXPECT_FALSE(data.EnableLog);
  EXPECT_TRUE(data.UseSsl);
  EXPECT_TRUE(data.LiveReload);
  EXPECT_EQ(data.AuthUserName, "user");
  EXPECT_EQ(data.AuthPassword, "pass");
  EXPECT_EQ(data.KeyPassPhrase, "phrase");
  EXPECT_EQ(data.BindAddress, "127.0.0.1");
  EXPECT_EQ(settings.Read(&ConsoleSettingsData::KeyPassPhrase), "phrase");
}

// A request that does not check credentials must not carry the password
// around (into a core dump, a log, a handler that prints its settings).
// Every setting requests read reaches them.
TEST(ConsoleSettingsTest, RequestSnapshotHoldsCredentialsOnlyWhileRequired) {
  for (const bool required : {false, true}) {
    ConsoleSettings settings;
    settings.Update([required](ConsoleSettingsData& data) {
      data.WebRoot = "/srv/Web";
      data.ManageSessions = true;
      data.AuthUserName = "user";
      data.AuthPassword = "pass";
      data.RequireAuthentication = required;
      data.SinglePageApp = true;
      data.CrossOrigin = true;
      data.CrossOriginIsolation = true;
      data.ListFolders = true;
      data.ExtraHeaders = {{"X-A", "1"}};
      data.AllowedHosts = {".example.test"};
      data.CorsOrigins = {"https://app.test"};
    });
    const RequestSettings request = settings.RequestSnapshot();
    EXPECT_EQ(request.RequireAuthentication, required);
    EXPECT_EQ(request.AuthUserName, required ? "user" : "") << required;
    EXPECT_EQ(request.AuthPassword, required ? "pass" : "") << required;
    EXPECT_EQ(request.WebRoot, "/srv/Web") << required;
    EXPECT_TRUE(request.ManageSessions && request.SinglePageApp && request.CrossOrigin &&
                request.CrossOriginIsolation && request.ListFolders)
        << required;
    EXPECT_EQ(request.ExtraHeaders, (std::vector<ExtraHeader>{{"X-A", "1"}}));
    EXPECT_EQ(request.AllowedHosts, (std::vector<std::string>{".example.test"}));
    EXPECT_EQ(request.CorsOrigins, (std::vector<std::string>{"https://app.test"}));
  }
}

// Requests share one copy between changes; a change by either way of
// writing shows in the next request's copy, while one already handed out
// stays as it was.
TEST(ConsoleSettingsTest, SharedRequestSnapshotFollowsEveryChange) {
  ConsoleSettings settings;
  settings.Update([](ConsoleSettingsData& data) { data.WebRoot = "/one"; });
  const std::shared_ptr<const RequestSettings> first = settings.SharedRequestSnapshot();
  EXPECT_EQ(settings.SharedRequestSnapshot(), first);
  settings.Write(&ConsoleSettingsData::WebRoot, std::string("/two"));
  const std::shared_ptr<const RequestSettings> second = settings.SharedRequestSnapshot();
  EXPECT_EQ(second->WebRoot, "/two");
  EXPECT_EQ(first->WebRoot, "/one");
  settings.Update([](ConsoleSettingsData& data) { data.ListFolders = true; });
  EXPECT_TRUE(settings.SharedRequestSnapshot()->ListFolders);
  EXPECT_FALSE(second->ListFolders);
}

// The web root changes on the main thread while requests read it: a reader
// must see the old or the new text, never a torn one (ThreadSanitizer
// reports the race if the lock is missing).
TEST(ConsoleSettingsTest, ReadersSeeWholeValuesWhileTheMainThreadWrites) {
  ConsoleSettings settings;
  const std::string first(200, 'a');
  const std::string second(300, 'b');
  settings.Write(&ConsoleSettingsData::WebRoot, first);
  test::Latch start(2);
  test::Thread reader(
      [&] {
        start.ArriveAndWait("the main thread to start writing");
        for (int i = 0; i < 5000; ++i) {
          const std::string seen = settings.Snapshot().WebRoot;
          ASSERT_TRUE(seen == first || seen == second);
        }
      },
      "the reader to finish");
  start.ArriveAndWait("the reader to start");
  for (int i = 0; i < 5000; ++i)
    settings.Update([&](ConsoleSettingsData& data) { data.WebRoot = i % 2 ? first : second; });
  reader.Join();
}

}  // namespace
}  // namespace cw
