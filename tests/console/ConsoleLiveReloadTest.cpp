#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/LoopbackClient.h"
#include "common/TempFolder.h"
#include "console/ConsoleModel.h"
#include "console/ConsoleTestSupport.h"
#include "http/CwLiveReload.h"

namespace cw {
namespace {

using test::Exchanged;
using test::ExchangeOnce;
using test::MakeRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string Tag(TCwLiveReload::ScriptTag);

// A console on a fresh web root with live reload on, whose page count is
// followed through the wake-up the window uses.
class ConsoleLiveReloadTest : public ::testing::Test {
 protected:
  ConsoleLiveReloadTest() {
    tree.Write("Web/index.html", "<html><body>hello</body></html>");
    model.Settings().Write(&ConsoleSettingsData::WebRoot, tree.Path("Web"));
    model.Settings().Write(&ConsoleSettingsData::PortText, "0");
    model.Settings().Write(&ConsoleSettingsData::BindAddress, "127.0.0.1");
    model.Settings().Write(&ConsoleSettingsData::LiveReload, true);
    model.SetLivePagesWakeUp([this] {
      std::scoped_lock guard(lock_);
      pagesChanged_.notify_all();
    });
  }

  std::int32_t Start() {
    model.ToggleServer();
    EXPECT_TRUE(model.Activated()) << model.StartFailure();
    for (const std::string& line : watcher.Drain())
      if (const std::int32_t port = test::ListeningPortOf(line)) return port;
    ADD_FAILURE() << "no listening line";
    return 0;
  }

  // A stream opened as a browser opens it: its head read, and the preamble.
  std::unique_ptr<test::LoopbackClient> OpenStream(std::int32_t port,
                                                   const std::string& extraLines = "") {
    auto client = std::make_unique<test::LoopbackClient>(port);
    client->Send("GET /.corvane/live HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n" +
                 extraLines + "\r\n");
    const Exchanged head{client->ReadHeader()};
    EXPECT_EQ(head.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(client->ReadLine(), "retry: 1000");
    EXPECT_EQ(client->ReadLine(), "");
    return client;
  }

  bool AwaitPages(std::size_t count) {
    std::unique_lock guard(lock_);
    return pagesChanged_.wait_for(guard, 10s, [&] { return model.LivePages() == count; });
  }

  // Declared before the model: the model's stop still wakes them (a page
  // that closed ends its stream on a worker at any time until then).
 private:
  std::mutex lock_;
  std::condition_variable pagesChanged_;

 protected:
  test::TempFolder tree;
  ConsoleModel model;
  test::LogWatcher watcher{model.Log()};
};

// The whole road: a file written in the web root reaches an open page as
// one event naming it, within a second, and the operator reads it.
TEST_F(ConsoleLiveReloadTest, AWriteReachesOpenPagesWithinASecond) {
  const std::int32_t port = Start();
  auto page = OpenStream(port);
  ASSERT_TRUE(AwaitPages(1));
  const auto written = std::chrono::steady_clock::now();
  tree.Write("Web/css/site.css", "p { color: red }");
  std::optional<std::string> line;
  while ((line = page->ReadLine()) && !line->starts_with("data: ")) {
  }
  const auto arrived = std::chrono::steady_clock::now();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"(data: {"paths":["css","css/site.css"],"more":false})");
  EXPECT_LT(arrived - written, 1s);
  const auto lines = watcher.DrainUntil("Reloading 1 pages: css, css/site.css");
  EXPECT_EQ(lines.back(), "Reloading 1 pages: css, css/site.css");
}

// Each stream holds a thread: the 65th is refused, and a page that closes
// gives its place back.
TEST_F(ConsoleLiveReloadTest, The65thStreamIsRefused) {
  const std::int32_t port = Start();
  std::vector<std::unique_ptr<test::LoopbackClient>> pages;
  for (std::size_t i = 0; i < TCwLiveReload::DefaultMaxStreams; ++i)
    pages.push_back(OpenStream(port));
  ASSERT_TRUE(AwaitPages(64));
  const Exchanged refused = ExchangeOnce(port, MakeRequest("GET", "/.corvane/live"));
  EXPECT_EQ(refused.StatusLine(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused.Header("Cache-Control"), "no-store");
  // Files are still served meanwhile.
  EXPECT_EQ(ExchangeOnce(port, MakeRequest("GET", "/index.html")).StatusLine(), "HTTP/1.1 200 OK");
}

// A stop with pages connected must not wait for their heartbeats (15 s) or
// for the server's time to give up on its threads (5 s).
TEST_F(ConsoleLiveReloadTest, StopWithOpenStreamsIsPrompt) {
  const std::int32_t port = Start();
  std::vector<std::unique_ptr<test::LoopbackClient>> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(OpenStream(port));
  ASSERT_TRUE(AwaitPages(8));
  const auto before = std::chrono::steady_clock::now();
  model.ToggleServer();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(model.HTTPServer().Active());
  EXPECT_EQ(model.LivePages(), 0U);
  for (auto& page : pages) EXPECT_TRUE(page->ReadUntilClosed().has_value());
  // A start after the stop serves streams again.
  auto again = OpenStream(Start());
  EXPECT_TRUE(AwaitPages(1));
}

// With authentication on, the stream and the script are behind the same
// gate as every file.
TEST_F(ConsoleLiveReloadTest, AuthenticationGuardsTheReservedPaths) {
  model.Settings().Write(&ConsoleSettingsData::RequireAuthentication, true);
  model.Settings().Write(&ConsoleSettingsData::AuthUserName, "user");
  model.Settings().Write(&ConsoleSettingsData::AuthPassword, "secret");
  const std::int32_t port = Start();
  for (const char* path : {"/.corvane/live", "/.corvane/live.js"})
    EXPECT_EQ(ExchangeOnce(port, MakeRequest("GET", path)).StatusLine(),
              "HTTP/1.1 401 Unauthorized")
        << path;
  // "user:secret"
  auto page = OpenStream(port, "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n");
  EXPECT_TRUE(AwaitPages(1));
}

// Pages served through the handler get the script; the served-file line
// counts what was sent.
TEST_F(ConsoleLiveReloadTest, PagesCarryTheScript) {
  const std::int32_t port = Start();
  const Exchanged page = ExchangeOnce(port, MakeRequest("GET", "/"));
  EXPECT_EQ(page.Body(), "<html><body>hello" + Tag + "</body></html>");
  const Exchanged head = ExchangeOnce(port, MakeRequest("HEAD", "/index.html"));
  EXPECT_EQ(head.Header("Content-Length"), page.Header("Content-Length"));
  const std::string size = std::to_string(page.Body().size());
  bool logged = false;
  for (const std::string& line : watcher.DrainUntil("User logged out"))
    logged = logged || line.find("(" + size + " bytes / " + size + " bytes sent)") != line.npos;
  EXPECT_TRUE(logged);
  const Exchanged missing = ExchangeOnce(port, MakeRequest("GET", "/missing.html"));
  EXPECT_EQ(missing.StatusLine(), "HTTP/1.1 404 Not Found");
  EXPECT_THAT(missing.Body(), Not(HasSubstr(Tag))) << "generated pages stay as they are";
}

// Off (the default), nothing is reserved and no answer changes.
TEST_F(ConsoleLiveReloadTest, OffLeavesEveryAnswerAsItWas) {
  model.Settings().Write(&ConsoleSettingsData::LiveReload, false);
  const std::int32_t port = Start();
  EXPECT_EQ(ExchangeOnce(port, MakeRequest("GET", "/")).Body(), "<html><body>hello</body></html>");
  for (const char* path : {"/.corvane/live", "/.corvane/live.js"})
    EXPECT_EQ(ExchangeOnce(port, MakeRequest("GET", path)).StatusLine(), "HTTP/1.1 404 Not Found")
        << path;
}

}  // namespace
}  // namespace cw
