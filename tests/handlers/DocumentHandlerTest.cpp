/*
 * Drives DocumentHandler through a live loopback server and checks the raw answers: status lines,
 * bodies, Cache-Control, content types, conditional and range requests, the Basic authentication
 * gate and the host's log lines. The fixture writes a small tree, with the web root Web beside
 * files and folders that must stay out of reach, and starts the server for each test. Each test
 * then changes settings through the host, sends requests with Exchange and reads the recorded log
 * with TakeLines, which also empties it. Settings are read at every request, so a test may switch
 * root or credentials between exchanges without a restart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handlers/DocumentHandler.h"
#include "handlers/HandlerFixture.h"

namespace cw {
namespace {

using test::Exchanged;
using test::MakeRequest;
using ::testing::ElementsAre;

// Expected bodies of the generated error pages, compared byte for byte, including the bare
// carriage returns inside two of them.
const std::string NotFoundPage =
    "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>";
const std::string AccessDeniedPage =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";
const std::string AuthenticationFailedPage =
    "<html><head><title>Error</title></head><body><h1>Authentication failed</h1>\r"
    "Check the server program to discover the password.<br><ul><li>Search for "
    "<b>AuthUsername</b> in <b>Readme.txt</b>!</ul></body></html>";

class DocumentHandlerTest : public test::HandlerServerTest {
 protected:
  void SetUp() override {
    tree.Write("Web/index.html", "root index");
    tree.Write("Web/style.css", "body { color: red }");
    tree.Write("Web/sub/index.html", "sub index");
    tree.Write("Web/sub/page.html", "sub page");
    tree.MakeFolder("Web/noindex");
    // These names can only be reached through percent-escapes in a request line: a blank, two
    // non-ASCII bytes, a literal percent, and a plus that must stay a plus rather than become a
    // blank.
    tree.Write("Web/a b.html", "blank in name");
    tree.Write(
        "Web/\xC3\xBC"
        "ber.html",
        "non-ASCII name");
    tree.Write("Web/100%.html", "percent in name");
    tree.Write("Web/c+d.html", "plus in name");
    // Outside the root: Web2 begins with the root's own name and web differs from it only in case,
    // so a containment check by prefix or by case-folded name would let them through; the rows
    // expect 403 for both.
    tree.Write("secret.txt", "outside");
    tree.Write("Web2/x.html", "sibling");
    tree.Write("web/x.html", "case sibling");
    // An empty folder, used as a root that has no index file.
    tree.MakeFolder("Bare");
    UseRoot("Web");
    StartServer();
  }

  // Installs freshly constructed settings with only WebRoot set, so whatever an earlier
  // SetSettings changed is replaced.
  void UseRoot(const std::string& folder) {
    RequestSettings settings;
    settings.WebRoot = tree.Path(folder);
    host.SetSettings(settings);
  }
};

// Each row is one request against a live server; the status line and body
// show which branch of the handler answered.
TEST_F(DocumentHandlerTest, AnswersFromTheWebRoot) {
  // name labels a failing row; root is the folder, relative to the temporary tree, that the row
  // serves from.
  struct Case {
    const char* name;
    const char* root;
    std::string request;
    std::string statusLine;
    std::string body;
  } cases[] = {
      {"folder index at the root", "Web", MakeRequest("GET", "/"), "HTTP/1.1 200 OK", "root index"},
      {"root without index", "Bare", MakeRequest("GET", "/"), "HTTP/1.1 404 Not Found",
       NotFoundPage},
      {"sub-folder index without redirect", "Web", MakeRequest("GET", "/sub"), "HTTP/1.1 200 OK",
       "sub index"},
      {"sub-folder with separator", "Web", MakeRequest("GET", "/sub/"), "HTTP/1.1 200 OK",
       "sub index"},
      {"folder without index", "Web", MakeRequest("GET", "/noindex"), "HTTP/1.1 404 Not Found",
       NotFoundPage},
      {"plain file", "Web", MakeRequest("GET", "/sub/page.html"), "HTTP/1.1 200 OK", "sub page"},
      {"POST serves like GET", "Web", MakeRequest("POST", "/sub/page.html", "", "a=1"),
       "HTTP/1.1 200 OK", "sub page"},
      {"dot-dot to an existing file outside", "Web", MakeRequest("GET", "/../secret.txt"),
       "HTTP/1.1 403 Forbidden", AccessDeniedPage},
      {"dot-dot to a missing file outside", "Web", MakeRequest("GET", "/../missing.txt"),
       "HTTP/1.1 404 Not Found", NotFoundPage},
      {"sibling sharing the root's prefix", "Web", MakeRequest("GET", "/../Web2/x.html"),
       "HTTP/1.1 403 Forbidden", AccessDeniedPage},
      {"sibling differing only in case", "Web", MakeRequest("GET", "/../web/x.html"),
       "HTTP/1.1 403 Forbidden", AccessDeniedPage},
      // A browser can only ask for these names escaped; taken as written
      // they were never found.
      {"escaped blank", "Web", MakeRequest("GET", "/a%20b.html"), "HTTP/1.1 200 OK",
       "blank in name"},
      {"escaped non-ASCII name", "Web", MakeRequest("GET", "/%C3%BCber.html"), "HTTP/1.1 200 OK",
       "non-ASCII name"},
      {"escaped percent", "Web", MakeRequest("GET", "/100%25.html"), "HTTP/1.1 200 OK",
       "percent in name"},
      {"a percent without two digits is a percent", "Web", MakeRequest("GET", "/100%.html"),
       "HTTP/1.1 200 OK", "percent in name"},
      {"plus stays a plus", "Web", MakeRequest("GET", "/c+d.html"), "HTTP/1.1 200 OK",
       "plus in name"},
      // Decoding comes before the checks, so escapes cannot slip past them.
      {"escaped dot-dot to a file outside", "Web", MakeRequest("GET", "/%2e%2e/secret.txt"),
       "HTTP/1.1 403 Forbidden", AccessDeniedPage},
      {"escaped separator and dot-dot", "Web", MakeRequest("GET", "/sub%2F..%2F..%2Fsecret.txt"),
       "HTTP/1.1 403 Forbidden", AccessDeniedPage},
      {"escaped NUL byte", "Web", MakeRequest("GET", "/index.html%00.css"),
       "HTTP/1.1 404 Not Found", NotFoundPage},
      {"NUL byte in the path", "Web", std::string("GET /index.html\0.css HTTP/1.0\r\n\r\n", 34),
       "HTTP/1.1 404 Not Found", NotFoundPage},
      {"HEAD on a missing file", "Web", MakeRequest("HEAD", "/missing.html"),
       "HTTP/1.1 404 Not Found", NotFoundPage},
      {"range past the end", "Web", MakeRequest("GET", "/style.css", "Range: bytes=19-\r\n"),
       "HTTP/1.1 416 Range Not Satisfiable",
       "<html><head><title>Error</title></head><body><h1>Range Not Satisfiable</h1></body></html>"},
  };
  // Rows run in order against one server, so the root is set again for each row because some rows
  // need Bare. The 416 row asks from byte 19 of the 19-byte stylesheet, whose last byte is 18, so
  // nothing is left to send.
  for (const auto& c : cases) {
    UseRoot(c.root);
    const Exchanged answer = Exchange(c.request);
    EXPECT_EQ(answer.StatusLine(), c.statusLine) << c.name;
    EXPECT_EQ(answer.Body(), c.body) << c.name;
    // A file may be kept if the browser asks again; a page made for one
    // request may not be kept at all.
    EXPECT_EQ(answer.Header("Cache-Control"),
              c.statusLine == "HTTP/1.1 200 OK" ? "no-cache" : "no-store")
        << c.name;
  }
}

// GET used to go out as text/html whatever the file: a browser then refuses
// the stylesheet. GET and HEAD must report the same type.
TEST_F(DocumentHandlerTest, GetAndHeadReportTheFilesType) {
  const Exchanged get = Exchange(MakeRequest("GET", "/style.css"));
  EXPECT_EQ(get.Header("Content-Type"), "text/css");
  EXPECT_EQ(get.Body(), "body { color: red }");

  const Exchanged head = Exchange(MakeRequest("HEAD", "/style.css"));
  EXPECT_EQ(head.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Content-Type"), "text/css");
  // HEAD reports the length GET would send, 19 bytes for "body { color: red }", while its own body
  // stays empty.
  EXPECT_EQ(head.Header("Content-Length"), "19");
  EXPECT_EQ(head.Body(), "");
}

TEST_F(DocumentHandlerTest, LogsTheRequestAndTheServedFile) {
  const Exchanged get = Exchange(MakeRequest("GET", "/sub/"));
  // The log names the client by loopback address and the local port of the test's connection, so
  // the expected text is built from that port.
  const std::string port = std::to_string(get.LocalPort);
  EXPECT_THAT(host.TakeLines(), ElementsAre("Command GET /sub/ received from 127.0.0.1:" + port,
                                            "Serving file " + tree.Path("Web/sub/index.html") +
                                                " (9 bytes / 9 bytes sent) to 127.0.0.1:" + port));

  // HEAD and refusals post the request line only.
  for (const char* path : {"/missing", "/../secret.txt"}) {
    const Exchanged refused = Exchange(MakeRequest("GET", path));
    EXPECT_THAT(host.TakeLines(),
                ElementsAre(std::string("Command GET ") + path +
                            " received from 127.0.0.1:" + std::to_string(refused.LocalPort)))
        << path;
  }
  // Even a HEAD that finds the file leaves no served-file line.
  const Exchanged head = Exchange(MakeRequest("HEAD", "/style.css"));
  EXPECT_THAT(host.TakeLines(), ElementsAre("Command HEAD /style.css received from 127.0.0.1:" +
                                            std::to_string(head.LocalPort)));
}

// The web root may change while the server runs; the next request uses it.
TEST_F(DocumentHandlerTest, ReadsTheWebRootAtEveryRequest) {
  EXPECT_EQ(Exchange(MakeRequest("GET", "/")).Body(), "root index");
  UseRoot("Web/sub");
  EXPECT_EQ(Exchange(MakeRequest("GET", "/")).Body(), "sub index");
}

TEST_F(DocumentHandlerTest, AuthenticationGate) {
  // "user:pass", "user:wrong", "User:pass" in Base64.
  const std::string right = "Authorization: Basic dXNlcjpwYXNz\r\n";
  const std::string wrongPassword = "Authorization: Basic dXNlcjp3cm9uZw==\r\n";
  const std::string wrongCase = "Authorization: Basic VXNlcjpwYXNz\r\n";
  // Used by the row that sends these credentials to a server with no configured user, which must
  // still refuse.
  const std::string empty = "Authorization: Basic Og==\r\n";
  struct Case {
    const char* name;
    const char* configuredUser;
    std::string credentials;
    bool passes;
  } cases[] = {
      {"no user configured, no credentials", "", "", false},
      {"no user configured, empty credentials", "", empty, false},
      {"no credentials", "user", "", false},
      {"wrong password", "user", wrongPassword, false},
      {"user name differs in case", "user", wrongCase, false},
      {"right credentials", "user", right, true},
  };
  for (const auto& c : cases) {
    RequestSettings settings;
    settings.WebRoot = tree.Path("Web");
    // Every row turns authentication on with the password fixed at pass; only the configured name
    // varies. The rows show the name compares case-sensitively and that an empty configured name
    // refuses everyone, the empty credentials included.
    settings.RequireAuthentication = true;
    settings.AuthUserName = c.configuredUser;
    settings.AuthPassword = "pass";
    host.SetSettings(settings);
    // Drops lines left from earlier rows, so the check at the end sees this request's lines only.
    host.TakeLines();
    const Exchanged answer = Exchange(MakeRequest("GET", "/", c.credentials));
    if (c.passes) {
      EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK") << c.name;
      EXPECT_EQ(answer.Body(), "root index") << c.name;
      continue;
    }
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 401 Unauthorized") << c.name;
    // A refusal carries the challenge with the server's realm, an HTML error page and no-store, as
    // every generated page does.
    EXPECT_EQ(answer.Header("WWW-Authenticate"), "Basic realm=\"CorvaneWebServer\"") << c.name;
    EXPECT_EQ(answer.Header("Content-Type"), "text/html") << c.name;
    EXPECT_EQ(answer.Body(), AuthenticationFailedPage) << c.name;
    EXPECT_EQ(answer.Header("Cache-Control"), "no-store") << c.name;
    // A refused request leaves its request line and nothing else.
    EXPECT_THAT(host.TakeLines(), ElementsAre("Command GET / received from 127.0.0.1:" +
                                              std::to_string(answer.LocalPort)))
        << c.name;
  }
}

// A browser asks again for every file it keeps (no-cache) and, while the
// file is unchanged, gets a bare 304: no body, no served-file line, for GET
// and HEAD alike.
TEST_F(DocumentHandlerTest, ACopyStillHeldGets304) {
  // A served file goes out with no-cache plus an ETag and a Last-Modified date; both validators
  // are sent back below as If-None-Match and If-Modified-Since.
  const Exchanged first = Exchange(MakeRequest("GET", "/style.css"));
  EXPECT_EQ(first.Header("Cache-Control"), "no-cache");
  const std::string tag = first.Header("ETag");
  const std::string date = first.Header("Last-Modified");
  ASSERT_FALSE(tag.empty());
  ASSERT_FALSE(date.empty());
  // HEAD gives the same validators as GET, so a copy from either method can be revalidated.
  const Exchanged head = Exchange(MakeRequest("HEAD", "/style.css"));
  EXPECT_EQ(head.Header("ETag"), tag);
  EXPECT_EQ(head.Header("Last-Modified"), date);
  host.TakeLines();
  // Each condition alone suffices for each method: four exchanges in all.
  for (const std::string method : {"GET", "HEAD"}) {
    for (const std::string& condition :
         {"If-None-Match: " + tag + "\r\n", "If-Modified-Since: " + date + "\r\n"}) {
      const Exchanged again = Exchange(MakeRequest(method, "/style.css", condition));
      // The whole answer is compared as bytes: status, Last-Modified, ETag, Cache-Control and
      // Server in that order, with no Content-Length, Content-Type or body.
      EXPECT_EQ(again.Answer, "HTTP/1.1 304 Not Modified\r\nLast-Modified: " + date +
                                  "\r\nETag: " + tag +
                                  "\r\nCache-Control: no-cache\r\nServer: CorvaneWebServer/1.0"
                                  "\r\n\r\n")
          << method << " " << condition;
      EXPECT_THAT(host.TakeLines(),
                  ElementsAre("Command " + method + " /style.css received from 127.0.0.1:" +
                              std::to_string(again.LocalPort)))
          << method << " " << condition;
    }
  }
}

// If-Range used to cost the whole file whatever it named; with the current
// tag a resumed download gets its range, with a stale one the whole file.
TEST_F(DocumentHandlerTest, IfRangeNamingTheFileKeepsTheRange) {
  // The current tag comes from an ordinary GET whose log lines are then discarded.
  const std::string tag = Exchange(MakeRequest("GET", "/style.css")).Header("ETag");
  host.TakeLines();
  // Range bytes=0-3 is inclusive, so four bytes, "body", go out; the log then gives the file's 19
  // bytes against the 4 sent.
  const Exchanged current =
      Exchange(MakeRequest("GET", "/style.css", "Range: bytes=0-3\r\nIf-Range: " + tag + "\r\n"));
  EXPECT_EQ(current.StatusLine(), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(current.Body(), "body");
  const std::string port = std::to_string(current.LocalPort);
  EXPECT_THAT(host.TakeLines(),
              ElementsAre("Command GET /style.css received from 127.0.0.1:" + port,
                          "Serving file " + tree.Path("Web/style.css") +
                              " (19 bytes / 4 bytes sent) to 127.0.0.1:" + port));
  // A tag that does not match the file voids If-Range, and the whole file goes out with 200 as if
  // no Range had been sent.
  const Exchanged stale =
      Exchange(MakeRequest("GET", "/style.css", "Range: bytes=0-3\r\nIf-Range: \"old\"\r\n"));
  EXPECT_EQ(stale.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(stale.Body(), "body { color: red }");
}

// A 304 has no body and needs no length to end, so a kept connection goes
// on to the next request instead of closing.
TEST_F(DocumentHandlerTest, A304KeepsTheConnection) {
  const std::string tag = Exchange(MakeRequest("GET", "/style.css")).Header("ETag");
  // Keep-alive is switched while the server is inactive, and the server is started again before
  // the client connects to Port().
  server.SetActive(false);
  server.SetKeepAlive(true);
  server.SetActive(true);
  test::LoopbackClient client(Port());
  // Both requests go out in one send; the second asks for a close, so the server ends the
  // connection after answering it.
  client.Send("GET /style.css HTTP/1.1\r\nIf-None-Match: " + tag +
              "\r\n\r\nGET /style.css HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string notModified = client.ReadAnswer();
  // 27 is the length of "HTTP/1.1 304 Not Modified\r\n"; the 17 below is that of "HTTP/1.1 200
  // OK\r\n".
  EXPECT_EQ(notModified.substr(0, 27), "HTTP/1.1 304 Not Modified\r\n");
  // No Connection header: the 304 neither announces a close nor needs one.
  EXPECT_EQ(notModified.find("Connection:"), std::string::npos) << notModified;
  const std::string whole = client.ReadAnswer();
  EXPECT_EQ(whole.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // The body after the blank line shows that the second request was read from the same connection
  // and answered in full.
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), "body { color: red }");
}

}  // namespace
}  // namespace cw
