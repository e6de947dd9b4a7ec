/*
 * Tests the document handler's web options: the host check, the single-page fallback, cross-origin
 * answers and preflights, isolation headers, operator extra headers and folder listing. The
 * fixture builds a tree whose Web folder is served and whose outside.txt sits above it. Use() puts
 * settings on the host and wires the handler again, and Answer() runs one request cycle over a
 * scripted byte source into a recording sink, so checks read the exact bytes a client would. Pure
 * functions such as AcceptsHtml, ReadExtraHeader and PercentEncodePath are tested directly. The
 * last test goes over a real socket to check the bound on listed entries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/LoopbackClient.h"
#include "common/RecordingByteSink.h"
#include "common/ScriptedByteSource.h"
#include "common/TempFolder.h"
#include "handlers/CrossOrigin.h"
#include "handlers/DocumentHandler.h"
#include "handlers/ExtraHeaders.h"
#include "handlers/FolderListing.h"
#include "handlers/HandlerFixture.h"
#include "handlers/SinglePageFallback.h"
#include "socket/CwLocalAddresses.h"

namespace cw {
namespace {

using test::Exchanged;
using test::MakeRequest;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The body of index.html; fallback rows compare against it to tell the served shell apart from
// app.js.
const std::string Shell = "<html>app shell</html>";

// The document handler behind a server whose request cycles run over a
// scripted source into a recording sink: the bytes of each answer, exactly
// as a client would read them, without a socket.
class WebOptionsTest : public ::testing::Test {
 protected:
  // Hidden entries, a nested folder, a name needing both URL and HTML escaping, and a file above
  // the root exist for the listing and escape checks below.
  void SetUp() override {
    tree.Write("Web/index.html", Shell);
    tree.Write("Web/app.js", "console.log(1)");
    tree.Write("Web/docs/a b.txt", "12345");
    tree.Write("Web/docs/<i>&\"q\".html", "odd name");
    tree.Write("Web/docs/zeta.txt", "z");
    tree.Write("Web/docs/.hidden", "secret");
    tree.MakeFolder("Web/docs/.git");
    tree.Write("Web/docs/inner/deep.txt", "deep");
    tree.MakeFolder("Web/docs/Alpha");
    tree.Write("outside.txt", "outside");
    test::WireDocumentHandler(server, handler);
  }

  // The console answers OPTIONS only while cross-origin requests are on.
  RequestSettings Use(RequestSettings settings) {
    // Every test that calls Use serves Web, whatever settings it passes, so outside.txt is
    // reachable only by climbing out of the root.
    settings.WebRoot = tree.Path("Web");
    host.SetSettings(settings);
    // CrossOrigin is passed to the wiring as well as kept in the host's settings.
    test::WireDocumentHandler(server, handler, settings.CrossOrigin);
    return settings;
  }

  // A string holding several requests gets all answers concatenated, as
  // PreflightKeepsTheConnection relies on; only the raw bytes are kept, and Exchanged reads
  // status, headers and body from them.
  Exchanged Answer(const std::string& request) {
    TCwPeerThread thread;
    test::ScriptedByteSource source(request);
    test::RecordingByteSink sink;
    server.ServeRequests(thread, source, sink);
    Exchanged answer;
    answer.Answer = sink.Bytes();
    return answer;
  }

  test::TempFolder tree;
  test::RecordingHost host;
  TCwHTTPServer server;
  DocumentHandler handler{host, server};
};

// A user who turns nothing on gets none of the new headers, no fallback, no
// listing, and OPTIONS stays a command that is not answered.
TEST_F(WebOptionsTest, AllOffChangesNothing) {
  // Empty settings still get the web root from Use.
  Use({});
  // An Origin header alone must not turn any cross-origin header on.
  const Exchanged file = Answer(MakeRequest("GET", "/app.js", "Origin: http://localhost:5173\r\n"));
  EXPECT_EQ(file.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_THAT(file.Head(), AllOf(Not(HasSubstr("Access-Control")), Not(HasSubstr("Vary")),
                                 Not(HasSubstr("Cross-Origin"))));
  // Accept: text/html would take the fallback if it were on; here the route stays 404.
  EXPECT_EQ(Answer(MakeRequest("GET", "/route", "Accept: text/html\r\n")).StatusLine(),
            "HTTP/1.1 404 Not Found");
  // docs has no index.html, so without listing it is 404.
  EXPECT_EQ(Answer(MakeRequest("GET", "/docs/")).StatusLine(), "HTTP/1.1 404 Not Found");
  // Not answered at all: the sink receives no bytes.
  EXPECT_EQ(Answer(MakeRequest("OPTIONS", "/", "Origin: http://a\r\n")).Answer, "");
}

// A website's name re-pointed at this machine must get no file bytes; the
// names a developer's browser uses must still get them.
TEST_F(WebOptionsTest, HostCheck) {
  // Shared request line for rows that write their own Host header.
  const std::string get = "GET /app.js HTTP/1.1\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> allowedHosts;
    std::string request;
    // True expects 200 with the file; false expects 403 with the refusal page.
    bool allowed;
    // The names the server's certificate holds.
    std::vector<std::string> certificateNames = {};
  } cases[] = {
      {"no Host", {}, MakeRequest("GET", "/app.js"), true},
      {"localhost", {}, get + "Host: localhost:8080\r\n\r\n", true},
      {"subdomain, upper case, trailing dot", {}, get + "Host: APP.localhost.\r\n\r\n", true},
      {"loopback literal", {}, get + "Host: 127.0.0.1:8080\r\n\r\n", true},
      {"IPv6 loopback", {}, get + "Host: [::1]:8080\r\n\r\n", true},
      {"foreign", {}, get + "Host: evil.example\r\n\r\n", false},
      {"foreign with port", {}, get + "Host: evil.example:8080\r\n\r\n", false},
      {"absolute target", {}, "GET http://evil.example/app.js HTTP/1.1\r\n\r\n", false},
      {"absolute local target", {}, "GET http://localhost:8080/app.js HTTP/1.1\r\n\r\n", true},
      {"two hosts", {}, get + "Host: localhost\r\nHost: evil.example\r\n\r\n", false},
      {"malformed", {}, get + "Host: local host\r\n\r\n", false},
      {"listed", {"tunnel.example.test"}, get + "Host: tunnel.example.test\r\n\r\n", true},
      {"listed subdomains", {".team.test"}, get + "Host: api.team.test:443\r\n\r\n", true},
      {"not listed", {".team.test"}, get + "Host: evil.example\r\n\r\n", false},
      {"any", {"any"}, get + "Host: evil.example\r\n\r\n", true},
      {"in the certificate", {}, get + "Host: dev.box.test\r\n\r\n", true, {"dev.box.test"}},
      {"not in the certificate", {}, get + "Host: evil.example\r\n\r\n", false, {"dev.box.test"}},
  };
  // Each row applies fresh settings and certificate names, so nothing carries over from the row
  // before.
  for (const Case& c : cases) {
    RequestSettings settings;
    settings.AllowedHosts = c.allowedHosts;
    Use(settings);
    // Certificate names go to the handler itself, not through RequestSettings; most rows pass an
    // empty list.
    handler.SetCertificateNames(c.certificateNames);
    // Drains lines left by earlier rows so the check below sees only this request's.
    host.TakeLines();
    const Exchanged answer = Answer(c.request);
    const std::vector<std::string> lines = host.TakeLines();
    if (c.allowed) {
      EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK") << c.name;
      EXPECT_EQ(answer.Body(), "console.log(1)") << c.name;
    } else {
      EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 403 Forbidden") << c.name;
      EXPECT_THAT(answer.Body(),
                  AllOf(HasSubstr("Host not allowed"), Not(HasSubstr("console.log"))))
          << c.name;
      // no-store keeps a browser from reusing the refusal once the host is allowed.
      EXPECT_EQ(answer.Header("Cache-Control"), "no-store") << c.name;
      // One matcher in ElementsAre: the refusal is the only line logged, so a refused request is
      // not logged as a command received.
      EXPECT_THAT(lines, ElementsAre(HasSubstr("Refused request for host"))) << c.name;
    }
  }

  // A preflight is refused for the host before its origin is looked at.
  RequestSettings settings;
  // CrossOrigin is on, so only the foreign Host stops the preflight.
  settings.CrossOrigin = true;
  Use(settings);
  const Exchanged preflight = Answer(
      "OPTIONS /app.js HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://localhost:3000\r\n\r\n");
  EXPECT_EQ(preflight.StatusLine(), "HTTP/1.1 403 Forbidden");
  // No Access-Control header on the refusal shows the origin was never checked.
  EXPECT_THAT(preflight.Head(), Not(HasSubstr("Access-Control")));
}

TEST_F(WebOptionsTest, SinglePageFallback) {
  RequestSettings settings;
  settings.SinglePageApp = true;
  Use(settings);
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body;
  } cases[] = {
      {"route asked for as HTML", MakeRequest("GET", "/app/settings", "Accept: text/html\r\n"),
       "HTTP/1.1 200 OK", Shell},
      {"browser navigation",
       MakeRequest("GET", "/app/settings/",
                   "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n"),
       "HTTP/1.1 200 OK", Shell},
      {"no Accept allows anything", MakeRequest("GET", "/route"), "HTTP/1.1 200 OK", Shell},
      {"any type", MakeRequest("GET", "/route", "Accept: */*\r\n"), "HTTP/1.1 200 OK", Shell},
      {"escaped route", MakeRequest("GET", "/user/j%20doe", "Accept: text/html\r\n"),
       "HTTP/1.1 200 OK", Shell},
      {"missing script", MakeRequest("GET", "/app/missing.js", "Accept: */*\r\n"),
       "HTTP/1.1 404 Not Found", ""},
      {"missing image", MakeRequest("GET", "/img/logo.png", "Accept: image/*\r\n"),
       "HTTP/1.1 404 Not Found", ""},
      {"JSON only", MakeRequest("GET", "/api/items", "Accept: application/json\r\n"),
       "HTTP/1.1 404 Not Found", ""},
      {"HTML refused", MakeRequest("GET", "/route", "Accept: text/html;q=0\r\n"),
       "HTTP/1.1 404 Not Found", ""},
      {"POST is no navigation", MakeRequest("POST", "/route", "Accept: text/html\r\n", "a=1"),
       "HTTP/1.1 404 Not Found", ""},
      {"existing file served", MakeRequest("GET", "/app.js", "Accept: text/html\r\n"),
       "HTTP/1.1 200 OK", "console.log(1)"},
      {"existing folder without index", MakeRequest("GET", "/docs/", "Accept: text/html\r\n"),
       "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    const Exchanged answer = Answer(c.request);
    EXPECT_EQ(answer.StatusLine(), c.statusLine) << c.name;
    // An empty expected body skips the body check, used by the 404 rows.
    if (!c.body.empty()) {
      EXPECT_EQ(answer.Body(), c.body) << c.name;
    }
  }

  const Exchanged head = Answer(MakeRequest("HEAD", "/app/settings", "Accept: text/html\r\n"));
  EXPECT_EQ(head.StatusLine(), "HTTP/1.1 200 OK");
  // HEAD gets the shell's real length and type but no body.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(Shell.size()));
  EXPECT_EQ(head.Header("Content-Type"), "text/html");
  EXPECT_EQ(head.Body(), "");
  // The fallback is a file answer: it logs the root's index.html as served.
  host.TakeLines();
  // /deep/route does not exist; the log must still name the root's index.html.
  Answer(MakeRequest("GET", "/deep/route", "Accept: text/html\r\n"));
  EXPECT_THAT(host.TakeLines(),
              ElementsAre(HasSubstr("GET /deep/route"),
                          HasSubstr("Serving file " + tree.Path("Web/index.html"))));
}

TEST(SinglePageFallbackTest, AcceptAllowsHtml) {
  struct Case {
    const char* accept;
    bool allows;
  } cases[] = {{"text/html", true},       {"TEXT/HTML", true},
               {"text/*", true},          {"*/*;q=0.1", true},
               {"text/html; q=0", false}, {"text/html;q=0.000", false},
               {"text/html;q=0.5", true}, {"application/json, image/*", false},
               {"text/htmlx", false},     {"", false},
               {" , text/html ,", true},  {"text/plain;level=1, */*;q=0", false}};
  for (const auto& c : cases) EXPECT_EQ(AcceptsHtml(c.accept, true), c.allows) << c.accept;
  // With the second argument false the empty value allows HTML, matching the fallback for a
  // request with no Accept header; with it true the empty value allows nothing.
  EXPECT_TRUE(AcceptsHtml("", false));
}

TEST_F(WebOptionsTest, CrossOriginAnswers) {
  RequestSettings settings;
  settings.CrossOrigin = true;
  Use(settings);
  const std::string origin = "Origin: http://localhost:5173\r\n";

  // Without Origin there are no Access-Control headers, yet Vary: Origin is sent so a cache keeps
  // this answer apart from cross-origin ones.
  const Exchanged plain = Answer(MakeRequest("GET", "/app.js"));
  EXPECT_EQ(plain.Header("Vary"), "Origin");
  EXPECT_THAT(plain.Head(), Not(HasSubstr("Access-Control")));

  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"file", MakeRequest("GET", "/app.js", origin), "HTTP/1.1 200 OK"},
      {"HEAD", MakeRequest("HEAD", "/app.js", origin), "HTTP/1.1 200 OK"},
      {"error page", MakeRequest("GET", "/missing.txt", origin), "HTTP/1.1 404 Not Found"},
  };
  // Error pages carry the headers too, so the other origin can read the 404.
  for (const auto& c : cases) {
    const Exchanged answer = Answer(c.request);
    EXPECT_EQ(answer.StatusLine(), c.statusLine) << c.name;
    EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "http://localhost:5173") << c.name;
    EXPECT_EQ(answer.Header("Access-Control-Allow-Credentials"), "true") << c.name;
    // Headers returns every Vary line; exactly one shows Vary is not written twice when Origin is
    // allowed.
    EXPECT_EQ(answer.Headers("Vary"), std::vector<std::string>{"Origin"}) << c.name;
  }
}

// Only local origins and the operator's are named, with credentials: any
// other site's page would read files and the user's session otherwise.
TEST_F(WebOptionsTest, CrossOriginAllowsOnlyAllowedOrigins) {
  RequestSettings settings;
  settings.CrossOrigin = true;
  // One operator origin; local origins need no listing.
  settings.CorsOrigins = {"https://app.example.test"};
  Use(settings);
  struct Case {
    std::string origin;
    bool allowed;
  };
  // The scheme must match exactly, and the literal null, control bytes, a trailing slash and a
  // 407-character origin are refused.
  std::vector<Case> cases = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1:3000", true},
      {"http://[::1]:3000", true},
      {"https://app.example.test", true},
      {"http://app.example.test", false},
      {"http://evil.example", false},
      {"null", false},
      {"http://a\x01z", false},
      {"http://localhost:5173/", false},
      {"http://" + std::string(400, 'a'), false},
  };
  // Local network addresses count as local origins; the row is added only when the machine has
  // one.
  const std::vector<std::string> addresses = LocalNetworkAddresses();
  if (!addresses.empty()) cases.push_back({"http://" + addresses.front() + ":5173", true});
  for (const Case& c : cases) {
    const Exchanged answer = Answer(MakeRequest("GET", "/app.js", "Origin: " + c.origin + "\r\n"));
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK") << c.origin;
    // The origin is echoed as sent rather than *, which browsers refuse alongside
    // Allow-Credentials.
    EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "") << c.origin;
    EXPECT_EQ(answer.Header("Access-Control-Allow-Credentials"), c.allowed ? "true" : "")
        << c.origin;
    // Vary: Origin even on refusal, so an answer cached for one origin is not reused for another.
    EXPECT_EQ(answer.Headers("Vary"), std::vector<std::string>{"Origin"}) << c.origin;

    const Exchanged preflight =
        Answer(MakeRequest("OPTIONS", "/app.js",
                           "Origin: " + c.origin + "\r\nAccess-Control-Request-Method: GET\r\n"));
    // A preflight from an allowed origin gets 204; any other gets 403.
    EXPECT_EQ(preflight.StatusLine(),
              c.allowed ? "HTTP/1.1 204 No Content" : "HTTP/1.1 403 Forbidden")
        << c.origin;
    if (!c.allowed) {
      EXPECT_THAT(preflight.Head(), Not(HasSubstr("Access-Control"))) << c.origin;
      EXPECT_EQ(preflight.Headers("Vary"), std::vector<std::string>{"Origin"}) << c.origin;
    }
  }
  // Without Access-Control-Request-Method the foreign preflight still logs the command first, then
  // the refusal.
  host.TakeLines();
  Answer(MakeRequest("OPTIONS", "/app.js", "Origin: http://evil.example\r\n"));
  EXPECT_THAT(host.TakeLines(), ElementsAre(HasSubstr("Command OPTIONS /app.js received"),
                                            HasSubstr("Refused origin \"http://evil.example\"")));
}

// "*": every page reads, none with credentials, whatever Origin says.
TEST_F(WebOptionsTest, CrossOriginAnyOrigin) {
  RequestSettings settings;
  settings.CrossOrigin = true;
  settings.CorsOrigins = {"*"};
  Use(settings);
  // The empty origin means no Origin header at all: * is sent even then.
  for (const std::string origin : {"http://evil.example", "http://localhost:5173", "null", ""}) {
    const std::string line = origin.empty() ? "" : "Origin: " + origin + "\r\n";
    for (const char* method : {"GET", "OPTIONS"}) {
      const Exchanged answer = Answer(MakeRequest(method, "/app.js", line));
      // GET answers 200 and OPTIONS 204, so either status is accepted.
      EXPECT_THAT(answer.StatusLine(), AnyOf("HTTP/1.1 200 OK", "HTTP/1.1 204 No Content"))
          << origin << " " << method;
      EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "*") << origin << " " << method;
      // Never credentials with *.
      EXPECT_EQ(answer.Header("Access-Control-Allow-Credentials"), "") << origin << " " << method;
      EXPECT_EQ(answer.Header("Vary"), "Origin") << origin << " " << method;
    }
  }
}

TEST_F(WebOptionsTest, PreflightGets204) {
  RequestSettings settings;
  settings.CrossOrigin = true;
  settings.RequireAuthentication = true;
  settings.AuthUserName = "user";
  settings.AuthPassword = "pass";
  Use(settings);
  const std::string origin = "Origin: http://localhost:5173\r\n";

  // Browsers send no credentials with a preflight: it passes the gate.
  const Exchanged preflight =
      Answer(MakeRequest("OPTIONS", "/api/items",
                         origin + "Access-Control-Request-Method: POST\r\n"
                                  "Access-Control-Request-Headers: content-type,X-Token\r\n"));
  // Compared byte for byte: the header order is fixed, there is no Content-Length or body,
  // Allow-Methods is GET, HEAD, POST whatever was asked, requested headers keep their case and are
  // joined with comma and space, and browsers may cache the preflight for 600 seconds.
  EXPECT_EQ(preflight.Answer,
            "HTTP/1.1 204 No Content\r\n"
            "Vary: Origin\r\n"
            "Access-Control-Allow-Origin: http://localhost:5173\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Methods: GET, HEAD, POST\r\n"
            "Access-Control-Allow-Headers: content-type, X-Token\r\n"
            "Access-Control-Max-Age: 600\r\n"
            "Server: CorvaneWebServer/1.0\r\n\r\n");
  // Only the command is logged: no authentication refusal for the preflight.
  EXPECT_THAT(host.TakeLines(), ElementsAre(HasSubstr("Command OPTIONS /api/items received")));

  // Requested headers that are not tokens are not echoed.
  const Exchanged hostile = Answer(MakeRequest(
      "OPTIONS", "/", origin + "Access-Control-Request-Headers: x-a, x(b), <script>\r\n"));
  EXPECT_EQ(hostile.StatusLine(), "HTTP/1.1 204 No Content");
  EXPECT_EQ(hostile.Header("Access-Control-Allow-Headers"), "");

  // The request itself is gated; its 401 is readable by the other origin.
  const Exchanged refused = Answer(MakeRequest("GET", "/app.js", origin));
  // The GET without credentials is 401 yet carries Allow-Origin, so the page can see the status.
  EXPECT_EQ(refused.StatusLine(), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  const Exchanged allowed =
      Answer(MakeRequest("GET", "/app.js", origin + "Authorization: Basic dXNlcjpwYXNz\r\n"));
  EXPECT_EQ(allowed.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Credentials"), "true");
}

// A kept connection goes on after a preflight: the browser sends the real
// request on it.
TEST_F(WebOptionsTest, PreflightKeepsTheConnection) {
  RequestSettings settings;
  settings.CrossOrigin = true;
  Use(settings);
  // Two requests in one stream; only the second asks to close.
  const Exchanged both = Answer(
      "OPTIONS /app.js HTTP/1.1\r\nOrigin: http://localhost:3000\r\n"
      "Access-Control-Request-Method: GET\r\n\r\n"
      "GET /app.js HTTP/1.1\r\nOrigin: http://localhost:3000\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(both.Answer, AllOf(HasSubstr("HTTP/1.1 204 No Content\r\n"),
                                 HasSubstr("HTTP/1.1 200 OK\r\n"), HasSubstr("console.log(1)")));
  // Connection: close after the 204's status line would end the connection before the GET.
  EXPECT_THAT(both.Answer, Not(HasSubstr("HTTP/1.1 204 No Content\r\nConnection: close")));
}

TEST_F(WebOptionsTest, IsolationHeadersOnEveryAnswer) {
  RequestSettings settings;
  settings.CrossOriginIsolation = true;
  settings.RequireAuthentication = true;
  settings.AuthUserName = "user";
  settings.AuthPassword = "pass";
  // Authentication is on so a 401 can be checked as well.
  Use(settings);
  const std::string credentials = "Authorization: Basic dXNlcjpwYXNz\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"file", MakeRequest("GET", "/index.html", credentials), "HTTP/1.1 200 OK"},
      {"not found", MakeRequest("GET", "/nothing", credentials), "HTTP/1.1 404 Not Found"},
      {"refused", MakeRequest("GET", "/index.html"), "HTTP/1.1 401 Unauthorized"},
  };
  // Success, 404 and 401 all carry both policies.
  for (const auto& c : cases) {
    const Exchanged answer = Answer(c.request);
    EXPECT_EQ(answer.StatusLine(), c.statusLine) << c.name;
    EXPECT_EQ(answer.Header("Cross-Origin-Opener-Policy"), "same-origin") << c.name;
    EXPECT_EQ(answer.Header("Cross-Origin-Embedder-Policy"), "require-corp") << c.name;
  }
}

TEST(ExtraHeadersTest, ReadsOrRefusesALine) {
  // An empty refusal means the line must be read into name and value; otherwise refusal is a
  // fragment of the expected message and header is not checked.
  struct Case {
    const char* line;
    const char* name;
    const char* value;
    const char* refusal;
  } cases[] = {
      {"X-Frame-Options: DENY", "X-Frame-Options", "DENY", ""},
      {"Link:   </app.js>; rel=preload  ", "Link", "</app.js>; rel=preload", ""},
      {"X-Empty:", "X-Empty", "", ""},
      {"no colon", "", "", "the form \"Name: value\""},
      {": value", "", "", "is not an HTTP token"},
      {"Bad Name: x", "", "", "\"Bad Name\" is not an HTTP token"},
      {"X(y): z", "", "", "is not an HTTP token"},
      {"X-A: a\r\nInjected: 1", "", "", "holds CR or LF"},
      {"X-A: a\nb", "", "", "holds CR or LF"},
      {"X-A: a\x01", "", "", "control character"},
      {"Content-Length: 5", "", "", "Content-Length is written by the server itself"},
      {"transfer-encoding: chunked", "", "", "Transfer-Encoding is written by the server"},
      {"Content-Type: text/plain", "", "", "the MIME table"},
      {"Set-Cookie: a=b", "", "", "written by the server"},
      {"Access-Control-Allow-Origin: *", "", "", "(use --cors)"},
      {"Cross-Origin-Embedder-Policy: credentialless", "", "", "(use --isolate)"},
  };
  // Rows: spaces around the value are trimmed, an empty value is kept, names must be HTTP tokens,
  // CR, LF and control bytes refuse, and headers the server writes or another option controls are
  // refused, pointing to that option where there is one.
  for (const auto& c : cases) {
    ExtraHeader header;
    const std::string refusal = ReadExtraHeader(c.line, header);
    if (*c.refusal == '\0') {
      EXPECT_EQ(refusal, "") << c.line;
      EXPECT_EQ(header.Name, c.name) << c.line;
      EXPECT_EQ(header.Value, c.value) << c.line;
    } else {
      EXPECT_THAT(refusal, HasSubstr(c.refusal)) << c.line;
    }
  }
}

// Every header the server writes, in any answer under any option, is
// refused as an extra header: a writer that starts writing a header its
// published list misses would let an operator's line contradict it.
TEST_F(WebOptionsTest, EveryHeaderTheServerWritesIsRefusedAsExtra) {
  // Every option that adds headers is on at once, so the answers below reach as many writers as
  // possible.
  RequestSettings settings;
  settings.CrossOrigin = true;
  settings.CrossOriginIsolation = true;
  settings.ListFolders = true;
  settings.ManageSessions = true;
  settings.RequireAuthentication = true;
  settings.AuthUserName = "user";
  settings.AuthPassword = "pass";
  Use(settings);
  // A client that would keep the connection is told it closes.
  server.SetKeepAlive(true);
  // With a limit of one, the first request on a connection is also its last, so Connection is
  // written.
  server.SetMaxKeepAliveRequests(1);
  const std::string asked =
      "Authorization: Basic dXNlcjpwYXNz\r\nOrigin: http://localhost:5173\r\n";
  // A first GET supplies the ETag so a later If-None-Match request reaches the conditional answer.
  const std::string etag = Answer(MakeRequest("GET", "/app.js", asked)).Header("ETag");
  ASSERT_FALSE(etag.empty());
  // Each request aims at a writer: a whole file, a range within it, a range past its end (app.js
  // is 14 bytes), a conditional GET, a listing by HEAD, a 404, a 401, a preflight asking for a
  // header, and one request written out in full.
  const std::string requests[] = {
      MakeRequest("GET", "/app.js", asked),
      MakeRequest("GET", "/app.js", asked + "Range: bytes=0-1\r\n"),
      MakeRequest("GET", "/app.js", asked + "Range: bytes=900-\r\n"),
      MakeRequest("GET", "/app.js", asked + "If-None-Match: " + etag + "\r\n"),
      MakeRequest("HEAD", "/docs/", asked),
      MakeRequest("GET", "/nothing", asked),
      MakeRequest("GET", "/app.js"),
      MakeRequest("OPTIONS", "/app.js",
                  "Origin: http://localhost:5173\r\nAccess-Control-Request-Method: GET\r\n"
                  "Access-Control-Request-Headers: X-A\r\n"),
      "GET /app.js HTTP/1.1\r\n" + asked + "\r\n",
  };
  std::vector<std::string> heads;
  for (const std::string& request : requests) heads.push_back(Answer(request).Head());
  // Sessions start only on an active server: the cookie and the challenge
  // are put on a response of their own, as the session and the
  // authentication steps do.
  test::RecordingByteSink sink;
  TCwHTTPResponseInfo own(sink);
  own.ResponseCookies().AddCookie().SetName("CWHTTPSESSIONID");
  own.SetChallengeRealm("realm");
  own.SendHeader();
  // The head is cut at the blank line that ends the headers.
  heads.push_back(sink.Bytes().substr(0, sink.Bytes().find("\r\n\r\n")));

  std::set<std::string> written;
  for (const std::string& head : heads) {
    // The first CRLF ends the status line, each later one starts a header; for the last line find
    // gives npos, and substr with npos - from takes the rest.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t from = at + 2;
      at = head.find("\r\n", from);
      const std::string line = head.substr(from, at - from);
      // The name is what comes before the first colon.
      written.insert(line.substr(0, line.find(':')));
    }
  }
  // The answers above reach every writer.
  for (const char* name :
       {"Set-Cookie", "WWW-Authenticate", "Content-Range", "Accept-Ranges", "ETag", "Connection",
        "Access-Control-Max-Age", "Cross-Origin-Embedder-Policy"})
    EXPECT_TRUE(written.contains(name)) << name << " not written";
  // Each name seen, such as Vary or ETag, is fed back as an extra header and must be refused.
  for (const std::string& name : written) {
    ExtraHeader header;
    EXPECT_THAT(ReadExtraHeader(name + ": x", header), HasSubstr("is written by the server itself"))
        << name;
  }
}

TEST_F(WebOptionsTest, ExtraHeadersOnFileAnswers) {
  RequestSettings settings;
  // Two Link entries: both must appear in the given order, neither replacing the other.
  settings.ExtraHeaders = {{"Link", "</a.css>; rel=preload"},
                           {"Link", "</b.js>; rel=preload"},
                           {"X-Frame-Options", "DENY"}};
  Use(settings);
  const Exchanged file = Answer(MakeRequest("GET", "/app.js"));
  EXPECT_EQ(file.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(file.Headers("Link"),
            (std::vector<std::string>{"</a.css>; rel=preload", "</b.js>; rel=preload"}));
  EXPECT_EQ(file.Header("X-Frame-Options"), "DENY");
  // HEAD gets them as well as GET.
  EXPECT_EQ(Answer(MakeRequest("HEAD", "/app.js")).Header("X-Frame-Options"), "DENY");
  // An error page is no file answer.
  EXPECT_EQ(Answer(MakeRequest("GET", "/nothing")).Header("X-Frame-Options"), "");
}

TEST_F(WebOptionsTest, FolderListing) {
  RequestSettings settings;
  settings.ListFolders = true;
  Use(settings);
  // /docs without a trailing slash still lists; the title shows /docs/.
  const Exchanged listing = Answer(MakeRequest("GET", "/docs"));
  ASSERT_EQ(listing.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(listing.Header("Cache-Control"), "no-store");
  const std::string page = listing.Body();
  // Content-Length matches the generated page exactly.
  EXPECT_EQ(listing.Header("Content-Length"), std::to_string(page.size()));
  // Each entry's link and label, in the order shown: parent, folders, files.
  const std::vector<std::string> links = {
      "<a href=\"/\">../</a>",
      "<a href=\"/docs/Alpha/\">Alpha/</a>",
      "<a href=\"/docs/inner/\">inner/</a>",
      "<a href=\"/docs/%3Ci%3E%26%22q%22.html\">&lt;i&gt;&amp;&quot;q&quot;.html</a>",
      "<a href=\"/docs/a%20b.txt\">a b.txt</a></td><td>5</td><td>",
      "<a href=\"/docs/zeta.txt\">zeta.txt</a></td><td>1</td><td>",
  };
  // Each link is searched from where the one before was found, so entries out of order fail:
  // parent, folders, then files by name, with hrefs percent-encoded, labels HTML-escaped and the
  // size in bytes in the next cell.
  std::size_t at = 0;
  for (const std::string& link : links) {
    const std::size_t found = page.find(link, at);
    EXPECT_NE(found, std::string::npos) << link << "\n" << page;
    if (found != std::string::npos) at = found;
  }
  EXPECT_THAT(page, HasSubstr("<title>Index of /docs/</title>"));
  // Modification times are shown in UTC.
  EXPECT_THAT(page, HasSubstr(" UTC</td>"));
  // Dot entries are left out, no raw name appears unescaped, and only one level is listed.
  EXPECT_THAT(page, AllOf(Not(HasSubstr("hidden")), Not(HasSubstr(".git")), Not(HasSubstr("<i>")),
                          Not(HasSubstr("deep.txt"))));

  const Exchanged inner = Answer(MakeRequest("GET", "/docs/inner/"));
  EXPECT_THAT(inner.Body(), AllOf(HasSubstr("<a href=\"/docs/\">../</a>"),
                                  HasSubstr("<a href=\"/docs/inner/deep.txt\">deep.txt</a>")));
  // HEAD's Content-Length equals the GET body's size and no body is sent.
  const Exchanged head = Answer(MakeRequest("HEAD", "/docs/inner/"));
  EXPECT_EQ(head.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(inner.Body().size()));
  EXPECT_EQ(head.Body(), "");

  // A folder with index.html serves it; a folder above the root is not
  // listed.
  EXPECT_EQ(Answer(MakeRequest("GET", "/")).Body(), Shell);
  // Both a direct and a roundabout climb get 403, not 404.
  EXPECT_EQ(Answer(MakeRequest("GET", "/../")).StatusLine(), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Answer(MakeRequest("GET", "/docs/../../")).StatusLine(), "HTTP/1.1 403 Forbidden");
}

TEST_F(WebOptionsTest, RootListingHasNoParent) {
  RequestSettings settings;
  settings.ListFolders = true;
  // Settings go to the host without Use, which would point the root back at Web; the wiring from
  // SetUp stays.
  settings.WebRoot = tree.Path("Web/docs");
  host.SetSettings(settings);
  const Exchanged listing = Answer(MakeRequest("GET", "/"));
  EXPECT_EQ(listing.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_THAT(listing.Body(),
              AllOf(HasSubstr("<a href=\"/inner/\">inner/</a>"), Not(HasSubstr("../"))));
}

TEST(FolderListingTest, PercentEncodesEveryByteButUnreservedAndSlash) {
  // Unreserved ~ . _ - and slashes stay; every other byte, % itself and each byte of a non-ASCII
  // character included, becomes %XX in upper-case hex.
  EXPECT_EQ(PercentEncodePath("/a b/%?#\"<>\xC3\xBC~._-/"), "/a%20b/%25%3F%23%22%3C%3E%C3%BC~._-/");
}

}  // namespace
}  // namespace cw

namespace cw {
namespace {

// A listing is the one answer whose size the folder decides: over a real
// socket, a folder of more entries than are listed gives a bounded page that
// says how many it left out.
class FolderListingServerTest : public test::HandlerServerTest {};

TEST_F(FolderListingServerTest, LargeFolderIsListedUpToTheBound) {
  tree.MakeFolder("Web/many");
  // Seven files past the bound, so the page must show exactly MaxListedEntries rows and name seven
  // left out.
  const std::size_t extra = 7;
  for (std::size_t i = 0; i < MaxListedEntries + extra; ++i)
    std::ofstream(tree.Path("Web/many/f" + std::to_string(i) + ".txt"));
  RequestSettings settings;
  settings.WebRoot = tree.Path("Web");
  settings.ListFolders = true;
  host.SetSettings(settings);
  StartServer();
  const Exchanged answer = Exchange(MakeRequest("GET", "/many/"));
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
  const std::string page = answer.Body();
  std::size_t rows = 0;
  // ++at moves past each match so find does not count the same place twice.
  for (std::size_t at = 0; (at = page.find("<a href=\"/many/f", at)) != std::string::npos; ++at)
    ++rows;
  EXPECT_EQ(rows, MaxListedEntries);
  EXPECT_THAT(page, HasSubstr("<p>" + std::to_string(extra) + " more entries not listed.</p>"));
  // Content-Length matches the bounded page sent over the socket.
  EXPECT_EQ(answer.Header("Content-Length"), std::to_string(page.size()));
}

}  // namespace
}  // namespace cw
