#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/LiveServer.h"
#include "http/CwHTTPServer.h"
#include "support/CwException.h"

namespace cw {
namespace {

// What a handler saw of one request.
struct Seen {
  std::string handler;  // "get", "other" or empty when none ran
  std::string method;   // RequestMethod, or asCommand
  std::string path;     // RequestPath, or asData
  std::string version;  // ProtocolVersion, or asVersion
  std::string host;
  std::string rawParams;
  std::string user;
  std::string pass;
  bool credentials = false;

  std::string Describe() const {
    return handler + "|" + method + "|" + path + "|" + version + "|host=" + host +
           "|params=" + rawParams + "|user=" + user + "|pass=" + pass +
           (credentials ? "|credentials" : "");
  }
};

Seen Got(std::string method, std::string path, std::string version, std::string host = "",
         std::string rawParams = "", std::string user = "", std::string pass = "",
         bool credentials = false) {
  Seen s;
  s.handler = "get";
  s.method = std::move(method);
  s.path = std::move(path);
  s.version = std::move(version);
  s.host = std::move(host);
  s.rawParams = std::move(rawParams);
  s.user = std::move(user);
  s.pass = std::move(pass);
  s.credentials = credentials;
  return s;
}

Seen Other(std::string command, std::string data, std::string version) {
  Seen s;
  s.handler = "other";
  s.method = std::move(command);
  s.path = std::move(data);
  s.version = std::move(version);
  return s;
}

// Records what the handlers saw, under a lock: they run on peer threads.
class HTTPServerTest : public ::testing::Test {
 protected:
  void Start() { live.Start(); }
  std::string Exchange(const std::string& request, bool shutdownSending = false,
                       std::size_t piece = 0) {
    {
      std::scoped_lock guard(lock);
      seen = {};
    }
    return live.Exchange(request, shutdownSending, piece);
  }

  // Records into `seen`; the get handler answers "ok" unless getAction says
  // otherwise.
  void RecordHandlers(std::function<void(TCwPeerThread&, TCwHTTPRequestInfo&, TCwHTTPResponseInfo&)>
                          getAction = {}) {
    server.OnCommandGet = [this, getAction](TCwPeerThread& thread, TCwHTTPRequestInfo& request,
                                            TCwHTTPResponseInfo& response) {
      {
        std::scoped_lock guard(lock);
        seen = Got(request.RequestMethod(), request.RequestPath(), request.ProtocolVersion(),
                   request.RequestHost(), request.RawParams(), request.AuthUser(),
                   request.AuthPass(), request.HasCredentials());
        headerLines = request.HeaderLines().Lines();
        params = request.ParamList().Lines();
        cookies.clear();
        for (std::int32_t i = 0; i < request.RequestCookies().Count(); ++i)
          cookies.push_back(request.RequestCookies().CookieAt(i).Name() + "=" +
                            request.RequestCookies().CookieAt(i).Value());
        clientAddress = request.ClientAddress();
      }
      if (getAction)
        getAction(thread, request, response);
      else
        response.SetBodyText("ok");
    };
    server.OnCommandOther = [this](TCwPeerThread&, const std::string& command,
                                   const std::string& data, const std::string& version) {
      std::scoped_lock guard(lock);
      seen = Other(command, data, version);
    };
  }

  Seen Last() {
    std::scoped_lock guard(lock);
    return seen;
  }

  std::mutex lock;
  Seen seen;
  std::vector<std::string> headerLines;
  std::vector<std::string> params;
  std::vector<std::string> cookies;
  std::string clientAddress;
  test::LiveServer live;
  TCwHTTPServer& server = live.server;
};

// Each case is a fault a real client would meet: a misparsed line, a lost
// body, a wrong host or credentials, or an answer where none is due.
TEST_F(HTTPServerTest, RequestCycleCases) {
  struct Case {
    const char* name;
    std::string request;
    bool shutdownSending;
    Seen expected;
    std::string statusLine;  // start of the answer; empty: no bytes at all
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {"lower-case command, version case kept", "get /a/b.html?x=1 http/1.0\r\nHost: h\r\n\r\n",
       false, Got("GET", "/a/b.html", "http/1.0", "h", "x=1"), ok},
      {"HEAD goes to the get handler", "HEAD /x HTTP/1.1\r\n\r\n", false,
       Got("HEAD", "/x", "HTTP/1.1"), ok},
      {"two-part line", "GET /index.html\r\n\r\n", false, Got("GET", "/", "/index.html"), ok},
      {"blanks inside the target", "GET /a b/c d.html HTTP/1.1\r\n\r\n", false,
       Got("GET", "/a b/c d.html", "HTTP/1.1"), ok},
      {"percent escapes stay", "GET /a%20b.html HTTP/1.1\r\n\r\n", false,
       Got("GET", "/a%20b.html", "HTTP/1.1"), ok},
      {"empty line", "\r\n", false, Seen{}, ""},
      {"command alone", "GET\r\n\r\n", false, Seen{}, ""},
      {"OPTIONS to the other handler, no bytes back", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       false, Other("OPTIONS", "*", "HTTP/1.1"), ""},
      {"lower-case other command", "delete /x y HTTP/1.0\r\n\r\n", false,
       Other("DELETE", "/x y", "HTTP/1.0"), ""},
      {"POST with body and query", "POST /f?q=2 HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1", false,
       Got("POST", "/f", "HTTP/1.1", "", "a=1\r\nq=2"), ok},
      // The connection layer drops the socket when the client's end of
      // stream arrives, so no answer can reach this client.
      {"POST until close", "POST /f HTTP/1.0\r\n\r\nbody until close", true,
       Got("POST", "/f", "HTTP/1.0", "", "body until close"), ""},
      {"star target", "GET * HTTP/1.1\r\n\r\n", false, Got("GET", "*", "HTTP/1.1"), ok},
      {"absolute target without host header",
       "GET http://example.test:81/p/q.html HTTP/1.1\r\n\r\n", false,
       Got("GET", "/p/q.html", "HTTP/1.1", "example.test"), ok},
      {"absolute target with host header",
       "GET http://example.test/p/ HTTP/1.1\r\nHost: hdr\r\n\r\n", false,
       Got("GET", "/p/", "HTTP/1.1", "hdr"), ok},
      {"Basic with lower-case scheme",
       "GET / HTTP/1.1\r\nauthorization: basic dXNlcjpwYXNz\r\n\r\n", false,
       Got("GET", "/", "HTTP/1.1", "", "", "user", "pass", true), ok},
      {"credentials without colon", "GET / HTTP/1.1\r\nAuthorization: Basic anVzdHVzZXI=\r\n\r\n",
       false, Got("GET", "/", "HTTP/1.1", "", "", "justuser", "", true), ok},
      {"password keeps later colons", "GET / HTTP/1.1\r\nAuthorization: Basic dTpwOnE=\r\n\r\n",
       false, Got("GET", "/", "HTTP/1.1", "", "", "u", "p:q", true), ok},
      {"empty Authorization is no credentials", "GET / HTTP/1.1\r\nAuthorization:\r\n\r\n", false,
       Got("GET", "/", "HTTP/1.1"), ok},
      {"another scheme is no credentials", "GET / HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n",
       false, Got("GET", "/", "HTTP/1.1"), ok},
      {"a scheme that only begins with Basic is another",
       "GET / HTTP/1.1\r\nAuthorization: Basicx dTpw\r\n\r\n", false, Got("GET", "/", "HTTP/1.1"),
       ok},
      {"invalid Base64 closes without a response",
       "GET / HTTP/1.1\r\nAuthorization: Basic !!!!\r\n\r\n", false, Seen{}, ""},
  };
  RecordHandlers();
  Start();
  for (const Case& c : cases) {
    const std::string answer = Exchange(c.request, c.shutdownSending);
    EXPECT_EQ(Last().Describe(), c.expected.Describe()) << c.name;
    if (c.statusLine.empty())
      EXPECT_EQ(answer, "") << c.name;
    else
      EXPECT_EQ(answer.substr(0, c.statusLine.size()), c.statusLine) << c.name;
  }
}

// Header lines keep order and end with the blank line; cookies of every
// cookie header and the decoded parameters reach the handler.
TEST_F(HTTPServerTest, HeaderLinesCookiesAndParams) {
  RecordHandlers();
  Start();
  const std::string answer = Exchange(
      "GET /p?a=1&b=x+y%21& HTTP/1.1\r\nHost: h\r\nCookie: c1=1; $Path=/; c2=\"v;w\"\r\n"
      "X-Long: one\r\n two\r\ncookie: c3=3\r\n\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\n"
            "Content-Length: 2\r\n\r\nok");
  std::scoped_lock guard(lock);
  EXPECT_EQ(headerLines, (std::vector<std::string>{"Host: h", "Cookie: c1=1; $Path=/; c2=\"v;w\"",
                                                   "X-Long: one", " two", "cookie: c3=3", ""}));
  EXPECT_EQ(cookies, (std::vector<std::string>{"c1=1", "c2=v;w", "c3=3"}));
  EXPECT_EQ(params, (std::vector<std::string>{"a=1", "b=x y!", ""}));
  EXPECT_EQ(clientAddress, "127.0.0.1");
}

TEST_F(HTTPServerTest, ParseParamsOffLeavesParamListEmpty) {
  RecordHandlers();
  server.SetParseParams(false);
  Start();
  Exchange("GET /p?a=1 HTTP/1.1\r\n\r\n");
  std::scoped_lock guard(lock);
  EXPECT_EQ(seen.rawParams, "a=1");
  EXPECT_TRUE(params.empty());
}

TEST_F(HTTPServerTest, ServerSoftwareReplacesBannerUnlessBlank) {
  struct Case {
    const char* software;
    const char* serverLine;
  };
  const Case cases[] = {{"Test/2 ", "Server: Test/2 \r\n"},
                        {"  ", "Server: CorvaneWebServer/1.0\r\n"}};
  RecordHandlers();
  for (const Case& c : cases) {
    server.SetServerSoftware(c.software);
    Start();
    const std::string answer = Exchange("GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find(c.serverLine), std::string::npos) << '"' << c.software << '"';
    server.SetActive(false);
  }
}

// A handler's failure becomes a 500 carrying its message, escaped because
// it goes out as HTML; the handler's own length wins when it set one. No
// cache may keep it.
TEST_F(HTTPServerTest, HandlerRaisingGives500) {
  struct Case {
    const char* name;
    std::int64_t bodyLength;
    std::string expected;
  };
  const Case cases[] = {
      {"length from the message", -1,
       "HTTP/1.1 500 Internal Server Error\r\nCache-Control: no-store\r\n"
       "Server: CorvaneWebServer/1.0\r\n"
       "Content-Type: text/html\r\nContent-Length: 31\r\n\r\n"
       "bad &lt;b&gt;&amp;&quot;x&quot;"},
      {"length the handler set", 7,
       "HTTP/1.1 500 Internal Server Error\r\nCache-Control: no-store\r\n"
       "Server: CorvaneWebServer/1.0\r\n"
       "Content-Type: text/html\r\nContent-Length: 7\r\n\r\n"
       "bad &lt;b&gt;&amp;&quot;x&quot;"},
  };
  std::int64_t bodyLength = -1;
  RecordHandlers([&](TCwPeerThread&, TCwHTTPRequestInfo&, TCwHTTPResponseInfo& response) {
    // The type of a file the handler meant to send must not label the page.
    response.SetMediaType("image/png");
    response.SetBodyLength(bodyLength);
    throw ECwException("bad <b>&\"x\"");
  });
  Start();
  for (const Case& c : cases) {
    bodyLength = c.bodyLength;
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), c.expected) << c.name;
  }
}

// A handler that sends its own header and then raises: nothing is written
// after that head, neither a second head nor the error text, which would
// otherwise be read as part of the body.
TEST_F(HTTPServerTest, HandlerRaisingAfterHeader) {
  RecordHandlers([](TCwPeerThread&, TCwHTTPRequestInfo&, TCwHTTPResponseInfo& response) {
    response.SetBodyLength(-2);
    response.SendHeader();
    response.SendHeader();
  });
  Start();
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nServer: CorvaneWebServer/1.0\r\nContent-Type: text/html\r\n\r\n");
}

TEST_F(HTTPServerTest, WithoutGetHandlerGetGoesToOther) {
  RecordHandlers();
  server.OnCommandGet = nullptr;
  Start();
  EXPECT_EQ(Exchange("GET /x HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(Last().Describe(), Other("GET", "/x", "HTTP/1.1").Describe());
}

// The answer to a request refused for its size: status, the table's phrase
// and the short page for it, which no cache may keep.
std::string Refused(std::int32_t code, const std::string& phrase) {
  const std::string page =
      "<HTML><BODY><B>" + std::to_string(code) + " " + phrase + "</B></BODY></HTML>";
  return "HTTP/1.1 " + std::to_string(code) + " " + phrase +
         "\r\nCache-Control: no-store\r\nServer: CorvaneWebServer/1.0\r\n"
         "Content-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

// A POST whose body holds `count` parameters.
std::string PostWithParams(int count) {
  std::string body = "a";
  for (int i = 1; i < count; ++i) body += "&a";
  return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Without bounds one client makes the process allocate what it likes. An
// over-bound request is answered once and closed, and no handler sees it.
// The bounds themselves are read at every split in CwRequestReaderTest;
// these cases show that the answer and the close reach a real client, also
// one whose line never ends or whose body never stops.
TEST_F(HTTPServerTest, LimitsAnsweredAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    std::int64_t maxBody;  // 0: the default
    std::size_t piece;     // 0: sent in one go
    std::string expected;  // empty: the handler runs and answers "ok"
  };
  const std::string tooLongUri = Refused(414, "Request-URI Too Long. 256 Chars max");
  const std::string badRequest = Refused(400, "Bad Request");
  const std::string tooLarge = Refused(413, "Request Entity To Long");
  // "GET /" + path + " HTTP/1.1" is 8193 bytes.
  const std::string overlongPath(8192 - 13, 'p');
  const Case cases[] = {
      {"request line over 8 KiB", "GET /" + overlongPath + " HTTP/1.1\r\n\r\n", 0, 0, tooLongUri},
      {"header line trickling in", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'h'), 0, 7,
       badRequest},
      {"until-close body over the bound", "POST / HTTP/1.0\r\n\r\n" + std::string(1 << 20, 'a'),
       1000, 0, tooLarge},
      // Every parameter is a list entry of its own, however short: a body of
      // "&"s within the body bound would decode into dozens of times its size.
      {"10000 parameters", PostWithParams(10000), 0, 0, ""},
      {"10001 parameters", PostWithParams(10001), 0, 0, tooLarge},
  };
  RecordHandlers();
  for (const Case& c : cases) {
    server.SetMaxBodySize(c.maxBody > 0 ? c.maxBody : TCwHTTPServer::DefaultMaxBodySize);
    Start();
    const std::string answer = Exchange(c.request, false, c.piece);
    if (c.expected.empty()) {
      EXPECT_EQ(Last().handler, "get") << c.name;
      EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << c.name;
    } else {
      EXPECT_EQ(Last().handler, "") << c.name;
      EXPECT_EQ(answer, c.expected) << c.name;
    }
    server.SetActive(false);
  }
}

// Each bound reaches the reader as itself: the two line bounds share a
// default, so a mix-up would pass every request a test sends by default.
TEST_F(HTTPServerTest, RequestLimitsCarryEachBound) {
  server.SetMaxRequestLineLength(1);
  server.SetMaxHeaderLineLength(2);
  server.SetMaxHeaderLines(3);
  server.SetMaxHeaderBlockSize(4);
  server.SetMaxBodySize(5);
  const TCwRequestLimits limits = server.RequestLimits();
  EXPECT_EQ(limits.MaxRequestLineLength, 1);
  EXPECT_EQ(limits.MaxHeaderLineLength, 2);
  EXPECT_EQ(limits.MaxHeaderLines, 3);
  EXPECT_EQ(limits.MaxHeaderBlockSize, 4);
  EXPECT_EQ(limits.MaxBodySize, 5);
}

TEST_F(HTTPServerTest, Defaults) {
  EXPECT_EQ(server.DefaultPort(), 80);
  EXPECT_TRUE(server.ParseParams());
  EXPECT_EQ(server.ServerSoftware(), "");
  EXPECT_EQ(server.MaxRequestLineLength(), 8192);
  EXPECT_EQ(server.MaxHeaderLineLength(), 8192);
  EXPECT_EQ(server.MaxHeaderLines(), 100);
  EXPECT_EQ(server.MaxHeaderBlockSize(), 65536);
  EXPECT_EQ(server.MaxBodySize(), 64 * 1024 * 1024);
  EXPECT_EQ(server.MaxParamCount(), 10000);
}

}  // namespace
}  // namespace cw
