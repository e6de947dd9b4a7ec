#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/LoopbackClient.h"
#include "common/TempFolder.h"
#include "console/ConsoleModel.h"
#include "console/ConsoleTestSupport.h"
#include "console/ExecutableFolder.h"

namespace cw {
namespace {

using test::Exchanged;
using test::ExchangeOnce;
using test::MakeRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class ConsoleModelTest : public ::testing::Test {
 protected:
  ConsoleModelTest() {
    tree.Write("Web/index.html", "hello");
    model.Settings().Write(&ConsoleSettingsData::WebRoot, tree.Path("Web"));
    model.Settings().Write(&ConsoleSettingsData::PortText, "0");
    model.Settings().Write(&ConsoleSettingsData::BindAddress, "127.0.0.1");
  }

  // Starts and returns the port from the listening line.
  std::int32_t Start() {
    model.ToggleServer();
    EXPECT_TRUE(model.Activated()) << model.StartFailure();
    const auto lines = watcher.Drain();
    const std::int32_t port = lines.empty() ? 0 : test::ListeningPortOf(lines.back());
    if (port == 0) ADD_FAILURE() << "no listening line";
    return port;
  }

  void ExpectState(bool active, const char* step) {
    EXPECT_EQ(model.Activated(), active) << step;
    EXPECT_EQ(model.HTTPServer().Active(), active) << step;
    EXPECT_EQ(model.Title(), active ? "CorvaneWebServer - Active" : "CorvaneWebServer - Inactive")
        << step;
    EXPECT_EQ(model.SettingsEditable(), !active) << step;
  }

  test::TempFolder tree;
  ConsoleModel model;
  // After the model, so that it stops listening before the model goes.
  test::LogWatcher watcher{model.Log()};
};

TEST_F(ConsoleModelTest, StartsInactiveWithTheExecutablesWebFolder) {
  ConsoleModel fresh;
  EXPECT_EQ(fresh.Settings().Read(&ConsoleSettingsData::WebRoot), ExecutableFolder() + "Web");
  EXPECT_EQ(fresh.Title(), "CorvaneWebServer - Inactive");
  EXPECT_FALSE(fresh.Activated());
  EXPECT_TRUE(fresh.SettingsEditable());
  EXPECT_TRUE(fresh.HTTPServer().AutoStartSession());
  EXPECT_EQ(fresh.HTTPServer().SessionTimeOut(), 1200000);
}

// The log is still off before the first start, so the refusal shows only in
// the model's failure text.
TEST_F(ConsoleModelTest, FirstStartWithTheFolderMissingLogsNothing) {
  model.Settings().Write(&ConsoleSettingsData::WebRoot, tree.Path("Missing"));
  model.ToggleServer();
  ExpectState(false, "refused");
  EXPECT_THAT(watcher.Drain(), IsEmpty());
  EXPECT_EQ(model.StartFailure(), "Web root folder (" + tree.Path("Missing") + ") not found.");
}

TEST_F(ConsoleModelTest, LaterStartWithTheFolderMissingLogsTheFolderAsTyped) {
  Start();
  model.ToggleServer();
  EXPECT_THAT(watcher.Drain(), ElementsAre("Stop listening."));
  const std::string typed = tree.Path("Web") + "/../Missing//";
  model.Settings().Write(&ConsoleSettingsData::WebRoot, typed);
  model.ToggleServer();
  ExpectState(false, "refused");
  EXPECT_THAT(watcher.Drain(), ElementsAre("Web root folder (" + typed + ") not found."));
}

TEST_F(ConsoleModelTest, ActivateAndStopChangeTitleControlsAndLog) {
  ExpectState(false, "initial");
  const std::int32_t port = Start();
  ASSERT_NE(port, 0);
  ExpectState(true, "started");
  EXPECT_TRUE(model.StartFailure().empty());

  const auto answer = ExchangeOnce(port, MakeRequest("GET", "/index.html"));
  EXPECT_EQ(answer.Body(), "hello");
  const std::string client = "127.0.0.1:" + std::to_string(answer.LocalPort);
  // One GET of an existing file logs exactly these lines, in this order.
  EXPECT_THAT(watcher.DrainUntil("User logged out"),
              ElementsAre("User logged in", "Command GET /index.html received from " + client,
                          "Serving file " + tree.Path("Web/index.html") +
                              " (5 bytes / 5 bytes sent) to " + client,
                          "User logged out"));

  model.CloseQuery();
  ExpectState(false, "closed");
  EXPECT_THAT(watcher.Drain(), ElementsAre("Stop listening."));
  // Closing an inactive console does nothing.
  model.CloseQuery();
  ExpectState(false, "closed again");
  EXPECT_THAT(watcher.Drain(), IsEmpty());
}

// A browser's HTTP/1.1 connection carries several requests: each is logged
// as a request, the connection once. Turned off, the first answer ends it.
TEST_F(ConsoleModelTest, KeptConnectionsAndTurningThemOff) {
  for (const bool keep : {true, false}) {
    model.Settings().Write(&ConsoleSettingsData::KeepAlive, keep);
    const std::int32_t port = Start();
    ASSERT_NE(port, 0);
    test::LoopbackClient client(port);
    const std::string get = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
    client.Send(get + get);
    EXPECT_EQ(Exchanged{client.ReadAnswer()}.Body(), "hello") << keep;
    if (keep) {
      EXPECT_EQ(Exchanged{client.ReadAnswer()}.Body(), "hello");
      client.Close();
    } else {
      EXPECT_EQ(client.ReadAll(), "");
    }
    const auto lines = watcher.DrainUntil("User logged out");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "User logged in"), 1) << keep;
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.starts_with("Command GET"); }),
        keep ? 2 : 1);
    model.ToggleServer();
    watcher.Drain();
  }
}

TEST_F(ConsoleModelTest, OtherCommandsAreLoggedAndGetNoAnswer) {
  const std::int32_t port = Start();
  const auto answer = ExchangeOnce(port, MakeRequest("OPTIONS", "/"));
  EXPECT_EQ(answer.Answer, "");
  EXPECT_THAT(watcher.DrainUntil("User logged out"),
              ElementsAre("User logged in", "Command other: OPTIONS", "User logged out"));
}

// Cross-origin requests are read at each start: with them OPTIONS is a
// preflight answered with 204 over a real socket; a start without them
// brings the old silence back.
TEST_F(ConsoleModelTest, CrossOriginStartAnswersPreflights) {
  model.Settings().Write(&ConsoleSettingsData::CrossOrigin, true);
  std::int32_t port = Start();
  const auto preflight = ExchangeOnce(port, MakeRequest("OPTIONS", "/",
                                                        "Origin: http://localhost:3000\r\n"
                                                        "Access-Control-Request-Method: GET\r\n"));
  EXPECT_EQ(preflight.StatusLine(), "HTTP/1.1 204 No Content");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_THAT(watcher.DrainUntil("User logged out"),
              ElementsAre("User logged in", MatchesRegex("Command OPTIONS / received from .*"),
                          "User logged out"));
  model.ToggleServer();
  watcher.Drain();

  model.Settings().Write(&ConsoleSettingsData::CrossOrigin, false);
  port = Start();
  EXPECT_EQ(ExchangeOnce(port, MakeRequest("OPTIONS", "/", "Origin: http://x\r\n")).Answer, "");
  EXPECT_THAT(watcher.DrainUntil("User logged out"),
              ElementsAre("User logged in", "Command other: OPTIONS", "User logged out"));
}

// The address to open is known while active, with the scheme of the start
// and "localhost" for the loopback binding; a stop clears it.
TEST_F(ConsoleModelTest, AddressesWhileActive) {
  EXPECT_EQ(model.Addresses(), ServerAddresses{});
  const std::int32_t port = Start();
  EXPECT_EQ(model.Addresses().Local, "http://localhost:" + std::to_string(port) + "/");
  EXPECT_THAT(model.Addresses().Network, IsEmpty());
  model.ToggleServer();
  EXPECT_EQ(model.Addresses(), ServerAddresses{});
}

TEST_F(ConsoleModelTest, MalformedRequestStillLogsLoginAndLogout) {
  const std::int32_t port = Start();
  ExchangeOnce(port, "\r\n");
  EXPECT_THAT(watcher.DrainUntil("User logged out"),
              ElementsAre("User logged in", "User logged out"));
}

TEST_F(ConsoleModelTest, LogOffAtStartLogsNothingUntilAStartWithItOn) {
  model.Settings().Write(&ConsoleSettingsData::EnableLog, false);
  model.Settings().Write(&ConsoleSettingsData::ManageSessions, true);
  model.ToggleServer();
  ExpectState(true, "started without log");
  const TCwSocketHandle& binding = model.HTTPServer().Bindings().BindingAt(0);
  const auto answer = ExchangeOnce(binding.Port(), MakeRequest("GET", "/index.html"));
  EXPECT_EQ(answer.Body(), "hello");
  model.ToggleServer();
  ExpectState(false, "stopped");
  model.Log().Drain();
  EXPECT_THAT(model.Log().LogLines(), IsEmpty());
  EXPECT_THAT(model.Log().SessionEntries(), IsEmpty());

  model.Settings().Write(&ConsoleSettingsData::EnableLog, true);
  Start();
  EXPECT_EQ(model.Log().LogLines().size(), 1u);
}

TEST_F(ConsoleModelTest, PortTextIsReadAtEachStart) {
  struct Case {
    const char* name;
    std::string portText;
    std::int32_t defaultPort;
  } cases[] = {
      {"empty", "", 80},
      {"not a number", "8o", 80},
      // Neither the field nor the command line lets a sign through.
      {"signed", "-1", 80},
      {"digits", "8080", 8080},
  };
  // A missing web root stops each start after the binding is rebuilt, so no
  // port is actually bound.
  model.Settings().Write(&ConsoleSettingsData::WebRoot, tree.Path("Missing"));
  for (const auto& c : cases) {
    model.Settings().Write(&ConsoleSettingsData::PortText, c.portText);
    model.ToggleServer();
    EXPECT_FALSE(model.Activated()) << c.name;
    EXPECT_EQ(model.HTTPServer().DefaultPort(), c.defaultPort) << c.name;
    ASSERT_EQ(model.HTTPServer().Bindings().Count(), 1u) << c.name;
    EXPECT_EQ(model.HTTPServer().Bindings().BindingAt(0).Port(), c.defaultPort) << c.name;
    EXPECT_EQ(model.HTTPServer().Bindings().BindingAt(0).IP(), "127.0.0.1") << c.name;
  }
}

// The socket layer keeps only the low 16 bits of a port: 65616 would quietly
// listen on 80. Such a start is refused like a missing web root.
TEST_F(ConsoleModelTest, PortOutOfRangeIsRefused) {
  Start();
  model.ToggleServer();
  watcher.Drain();
  for (const char* portText : {"65536", "65616", "99999999999"}) {
    model.Settings().Write(&ConsoleSettingsData::PortText, portText);
    model.ToggleServer();
    ExpectState(false, portText);
    const std::string line = std::string("Port ") + portText + " is out of range (1-65535).";
    EXPECT_EQ(model.StartFailure(), line);
    EXPECT_THAT(watcher.Drain(), ElementsAre(line));
  }
}

TEST_F(ConsoleModelTest, BusyPortGivesTheExceptionLine) {
  test::BusyPort busy;
  model.Settings().Write(&ConsoleSettingsData::PortText, std::to_string(busy.Port()));
  model.ToggleServer();
  ExpectState(false, "refused");
  const std::string line =
      "Exception ECwCouldNotBindSocket in Activate. Error is: \"Could not bind socket. Address "
      "and port are already in use.\".";
  EXPECT_EQ(model.StartFailure(), line);
  // The log was switched on by the failed start itself.
  EXPECT_THAT(watcher.Drain(), ElementsAre(line));
}

TEST_F(ConsoleModelTest, SessionListFollowsTheSessions) {
  model.Settings().Write(&ConsoleSettingsData::ManageSessions, true);
  const std::int32_t port = Start();
  ExchangeOnce(port, MakeRequest("GET", "/"));
  const auto started = watcher.DrainUntil("User logged out");
  ASSERT_EQ(model.Log().SessionEntries().size(), 1u);
  const std::string id = model.Log().SessionEntries().front();
  EXPECT_THAT(started[1], MatchesRegex("Starting session " + id + " at .*"));

  // Nothing selected: nothing happens.
  model.EndSelectedSession("");
  EXPECT_THAT(watcher.Drain(), IsEmpty());
  // The double-click ends the selected session on the main thread.
  model.EndSelectedSession(id);
  const auto ended = watcher.Drain();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_THAT(ended[0], MatchesRegex("Ending session " + id + " at .*"));
  EXPECT_THAT(ended[1], MatchesRegex("Session duration was: [0-9]+ seconds"));
  EXPECT_THAT(model.Log().SessionEntries(), IsEmpty());
}

// Sessions ended by the stop used to toggle back into the list after it was
// cleared, and stayed there as entries of sessions that no longer exist.
TEST_F(ConsoleModelTest, SessionListIsEmptyAfterAStop) {
  model.Settings().Write(&ConsoleSettingsData::ManageSessions, true);
  const std::int32_t port = Start();
  for (int i = 0; i < 3; ++i) {
    ExchangeOnce(port, MakeRequest("GET", "/"));
    watcher.DrainUntil("User logged out");
  }
  EXPECT_EQ(model.Log().SessionEntries().size(), 3u);
  model.ToggleServer();
  const auto lines = watcher.Drain();
  EXPECT_EQ(lines.back(), "Stop listening.");
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.starts_with("Ending session"); }),
      3);
  EXPECT_THAT(model.Log().SessionEntries(), IsEmpty());
}

TEST_F(ConsoleModelTest, UseSslTickSetsTheSchemesPort) {
  model.Settings().Write(&ConsoleSettingsData::PortText, "8080");
  model.UseSslClick(true);
  EXPECT_TRUE(model.Settings().Read(&ConsoleSettingsData::UseSsl));
  EXPECT_EQ(model.Settings().Read(&ConsoleSettingsData::PortText), "443");
  model.Settings().Write(&ConsoleSettingsData::PortText, "8080");
  model.UseSslClick(false);
  EXPECT_FALSE(model.Settings().Read(&ConsoleSettingsData::UseSsl));
  EXPECT_EQ(model.Settings().Read(&ConsoleSettingsData::PortText), "80");
}

}  // namespace
}  // namespace cw
