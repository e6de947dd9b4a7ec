#include <gtest/gtest.h>

#include <string>

#include "handlers/DocumentHandler.h"
#include "handlers/HandlerFixture.h"
#include "http/CwLiveReload.h"

namespace cw::test {
namespace {

constexpr std::int64_t Bound = 1000;

// Which requests the console's stages and the document handler call quick,
// to be answered on the thread that drives an HTTP/2 connection. Calling a
// request quick that waits (a proxied one, the live-reload stream, a file
// larger than the bound, a listing) would stall every stream of the
// connection; calling a small file slow only costs time.
class QuickStagesTest : public HandlerServerTest {};

TEST_F(QuickStagesTest, OnlyRequestsThatCannotWaitAreQuick) {
  tree.Write("Web/small.js", std::string(Bound, 's'));
  tree.Write("Web/big.js", std::string(Bound + 1, 'b'));
  tree.Write("Web/app/index.html", "<p>app</p>");
  tree.MakeFolder("Web/bare");
  tree.Write("Web/index.html", "<p>shell</p>");
  ProxyRule rule;
  ASSERT_EQ(ReadProxyRule("/api=http://127.0.0.1:9", rule), "");
  TCwLiveReload liveReload;
  WireDocumentHandler(server, handler, false, &liveReload);
  handler.Proxy().SetHasRules(true);

  struct Case {
    const char* name;
    std::string command;
    std::string target;
    bool spa = false;
    bool listings = false;
    bool quick;
  };
  const Case cases[] = {
      {"a small file", "GET", "/small.js?v=2", false, false, true},
      {"its head", "HEAD", "/small.js", false, false, true},
      {"a file over the bound", "GET", "/big.js", false, false, false},
      {"the head of one", "HEAD", "/big.js", false, false, false},
      {"a body comes", "POST", "/small.js", false, false, false},
      {"another command", "OPTIONS", "/small.js", false, false, false},
      {"a folder's small index", "GET", "/app/", false, false, true},
      {"a folder without one", "GET", "/bare/", false, false, true},
      {"its listing", "GET", "/bare/", false, true, false},
      {"a missing file", "GET", "/nothing.js", false, false, true},
      {"a route of a single-page app", "GET", "/route", true, false, true},
      {"a name with a NUL", "GET", "/small.js%00.txt", false, false, true},
      {"an escaped name", "GET", "/sm%61ll.js", false, false, true},
      {"a proxied path", "GET", "/api/small.js", false, false, false},
      {"the live-reload stream", "GET", std::string(TCwLiveReload::StreamPath), false, false,
       false},
      {"the live-reload script", "GET", std::string(TCwLiveReload::ScriptPath), false, false, true},
      {"an absolute target", "GET", "https://localhost/small.js", false, false, false},
  };
  for (const Case& each : cases) {
    RequestSettings settings;
    settings.WebRoot = tree.Path("Web");
    settings.SinglePageApp = each.spa;
    settings.ListFolders = each.listings;
    settings.ProxyRules = {rule};
    host.SetSettings(settings);
    EXPECT_EQ(server.AnswersQuickly({each.command, each.target, Bound}), each.quick) << each.name;
  }
}

// A component's own OnCommandGet may wait on anything: unless it says
// otherwise, no request that reaches it is quick, and a stage that does not
// answer the question holds every request back.
TEST(QuickAnswersTest, UserCodeIsQuickOnlyWhenItSaysSo) {
  class Silent final : public TCwRequestHandler {
   public:
    bool HandleRequest(TCwPeerThread&, TCwHTTPRequestInfo&, TCwHTTPResponseInfo&) override {
      return false;
    }
  };
  const TCwQuickQuestion question{"GET", "/a", Bound};
  TCwHTTPServer server;
  server.OnCommandGet = [](TCwPeerThread&, TCwHTTPRequestInfo&, TCwHTTPResponseInfo&) {};
  EXPECT_FALSE(server.AnswersQuickly(question));
  server.OnCommandGetQuick = [](const TCwQuickQuestion& asked) { return asked.Path() == "/a"; };
  EXPECT_TRUE(server.AnswersQuickly(question));
  EXPECT_FALSE(server.AnswersQuickly({"GET", "/b?/a", Bound}));
  Silent silent;
  server.SetRequestHandlers({&silent});
  EXPECT_FALSE(server.AnswersQuickly(question));
  // Without OnCommandGet and stages, OnCommandOther takes the request.
  TCwHTTPServer bare;
  bare.OnCommandOther = [](TCwPeerThread&, const std::string&, const std::string&,
                           const std::string&) {};
  EXPECT_FALSE(bare.AnswersQuickly(question));
}

}  // namespace
}  // namespace cw::test
