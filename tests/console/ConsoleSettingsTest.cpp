#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/Deadline.h"
#include "console/ConsoleSettings.h"

namespace cw {
namespace {

TEST(ConsoleSettingsTest, StartsWithTheConsoleDefaults) {
  ConsoleSettings settings;
  EXPECT_EQ(settings.PortText(), "80");
  EXPECT_FALSE(settings.RequireAuthentication());
  EXPECT_FALSE(settings.ManageSessions());
  EXPECT_TRUE(settings.EnableLog());
  EXPECT_FALSE(settings.UseSsl());
  EXPECT_FALSE(settings.LiveReload());
  EXPECT_EQ(settings.AuthUserName(), "");
  EXPECT_EQ(settings.AuthPassword(), "");
  EXPECT_EQ(settings.KeyPassPhrase(), "");
  EXPECT_EQ(settings.BindAddress(), "");
}

TEST(ConsoleSettingsTest, SnapshotHoldsWhatWasWritten) {
  ConsoleSettings settings;
  settings.SetPortText("8080");
  settings.SetWebRoot("/srv/Web");
  settings.SetRequireAuthentication(true);
  settings.SetManageSessions(true);
  settings.SetEnableLog(false);
  settings.SetUseSsl(true);
  settings.SetLiveReload(true);
  settings.SetAuthUserName("user");
  settings.SetAuthPassword("pass");
  settings.SetKeyPassPhrase("phrase");
  settings.SetBindAddress("127.0.0.1");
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
}

// A request that does not check credentials must not carry the password
// around (into a core dump, a log, a handler that prints its settings).
TEST(ConsoleSettingsTest, RequestSnapshotHoldsCredentialsOnlyWhileRequired) {
  for (const bool required : {false, true}) {
    ConsoleSettings settings;
    settings.SetWebRoot("/srv/Web");
    settings.SetManageSessions(true);
    settings.SetAuthUserName("user");
    settings.SetAuthPassword("pass");
    settings.SetRequireAuthentication(required);
    const RequestSettings request = settings.RequestSnapshot();
    EXPECT_EQ(request.RequireAuthentication, required);
    EXPECT_EQ(request.AuthUserName, required ? "user" : "") << required;
    EXPECT_EQ(request.AuthPassword, required ? "pass" : "") << required;
    EXPECT_EQ(request.WebRoot, "/srv/Web") << required;
    EXPECT_TRUE(request.ManageSessions) << required;
  }
}

// The web root changes on the main thread while requests read it: a reader
// must see the old or the new text, never a torn one (ThreadSanitizer
// reports the race if the lock is missing).
TEST(ConsoleSettingsTest, ReadersSeeWholeValuesWhileTheMainThreadWrites) {
  ConsoleSettings settings;
  const std::string first(200, 'a');
  const std::string second(300, 'b');
  settings.SetWebRoot(first);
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
  for (int i = 0; i < 5000; ++i) settings.SetWebRoot(i % 2 ? first : second);
  reader.Join();
}

}  // namespace
}  // namespace cw
