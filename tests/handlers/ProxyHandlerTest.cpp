#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>

#include "common/FakeUpstream.h"
#include "handlers/HandlerFixture.h"
#include "handlers/ProxyHandler.h"
#include "support/CwFileDescriptor.h"

namespace cw::test {
namespace {

class ProxyTest : public HandlerServerTest {
 protected:
  // The rule and the settings requests read from now on.
  void SetRule(const std::string& rule, RequestSettings settings = {}) {
    ProxyRule read;
    ASSERT_EQ(ReadProxyRule(rule, read), "");
    settings.ProxyRules = {read};
    settings.WebRoot = tree.Path();
    host.SetSettings(std::move(settings));
    handler.Proxy().SetHasRules(true);
  }
  void Proxy(const std::string& rule, RequestSettings settings = {}) {
    SetRule(rule, std::move(settings));
    StartServer();
  }
  // A client over a real socket, for what a scripted one cannot show (a
  // relay, a client that goes away).
  LoopbackClient Connect() { return LoopbackClient(Port()); }
};

std::string Ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// Basic authentication on, for user "u" with pass phrase "p" (dTpw).
RequestSettings Gated() {
  RequestSettings settings;
  settings.RequireAuthentication = true;
  settings.AuthUserName = "u";
  settings.AuthPassword = "p";
  return settings;
}

// An upstream that answers one request and keeps what it read.
class RecordingUpstream {
 public:
  explicit RecordingUpstream(std::string answer)
      : upstream_([this, answer = std::move(answer)](UpstreamPeer& peer) {
          const auto request = peer.ReadRequest();
          {
            std::scoped_lock guard(lock_);
            seen_ = request.value_or("");
          }
          peer.Send(answer);
        }) {}
  std::string Seen() {
    std::scoped_lock guard(lock_);
    return seen_;
  }
  std::string Url() const { return upstream_.Url(); }
  std::int32_t Port() const { return upstream_.Port(); }

 private:
  std::mutex lock_;
  std::string seen_;
  // Last: it serves from a thread of its own, which ends before the rest goes.
  FakeUpstream upstream_;
};

// Headers of one hop leaking to the next break keep-alive and framing; the
// upstream must learn who asked, and must not get the server's own
// password.
TEST_F(ProxyTest, RewritesTheRequestHeaders) {
  RecordingUpstream upstream(Ok("{}"));
  Proxy("/api=" + upstream.Url(), Gated());
  const Exchanged answer = Exchange(
      "GET /api/x?q=1 HTTP/1.1\r\nHost: localhost:8080\r\nAuthorization: Basic dTpw\r\n"
      "Connection: keep-alive, X-Secret\r\nX-Secret: 1\r\nKeep-Alive: 5\r\nTE: trailers\r\n"
      "Proxy-Authorization: x\r\nX-Forwarded-Proto: https\r\nCookie: a=b\r\n\r\n");
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
  const std::string seen = upstream.Seen();
  EXPECT_TRUE(seen.starts_with("GET /api/x?q=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("\r\nHost: 127.0.0.1:" + std::to_string(upstream.Port()) + "\r\n"),
            std::string::npos)
      << seen;
  for (const char* gone :
       {"Authorization", "X-Secret", "Keep-Alive", "TE:", "Proxy-Authorization", "Connection"})
    EXPECT_EQ(seen.find(std::string("\r\n") + gone), std::string::npos) << gone << "\n" << seen;
  for (const char* kept :
       {"\r\nCookie: a=b\r\n", "\r\nX-Forwarded-For: 127.0.0.1\r\n",
        "\r\nX-Forwarded-Proto: http\r\n", "\r\nX-Forwarded-Host: localhost:8080\r\n",
        "\r\nForwarded: for=127.0.0.1;host=\"localhost:8080\";proto=http\r\n"})
    EXPECT_NE(seen.find(kept), std::string::npos) << kept << "\n" << seen;
}

// An earlier proxy's chain goes on with this hop after it, every line of
// it in order: a lost or doubled separator breaks the upstream's parsing.
TEST_F(ProxyTest, ExtendsAnEarlierHopsChain) {
  RecordingUpstream upstream(Ok("{}"));
  Proxy("/api=" + upstream.Url());
  const Exchanged answer = Exchange(
      "GET /api/x HTTP/1.1\r\nHost: localhost:8080\r\nX-Forwarded-For: 10.0.0.1\r\n"
      "Forwarded: for=10.0.0.1\r\nX-Forwarded-For: 10.0.0.2, 10.0.0.3\r\n\r\n");
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
  const std::string seen = upstream.Seen();
  for (const char* line :
       {"\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1\r\n",
        "\r\nForwarded: for=10.0.0.1, for=127.0.0.1;host=\"localhost:8080\";proto=http\r\n"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
}

// Any method goes on for a path a rule covers; elsewhere a method the
// server has no answer for stays what it was without rules (another
// command: logged, not answered), and never reaches the upstream.
TEST_F(ProxyTest, OtherMethodsAreProxiedOnlyWhereARuleCovers) {
  struct Case {
    const char* request;
    bool proxied;
  } cases[] = {
      {"PUT /api/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi", true},
      {"DELETE /api HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      {"PATCH /api/x?y=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", true},
      {"DELETE /apikey HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
      {"PUT /other HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi", false},
      {"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
  };
  std::mutex lock;
  std::vector<std::string> seen;
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    while (const auto request = peer.ReadRequest()) {
      {
        std::scoped_lock guard(lock);
        seen.push_back(request->substr(0, request->find("\r\n")));
      }
      peer.Send(Ok("up"));
    }
  });
  Proxy("/api=" + upstream.Url());
  for (const Case& c : cases) {
    {
      std::scoped_lock guard(lock);
      seen.clear();
    }
    const Exchanged answer = Exchange(c.request);
    const std::string line = std::string(c.request).substr(0, std::string(c.request).find(" HTTP"));
    if (c.proxied) {
      EXPECT_EQ(answer.Body(), "up") << c.request;
      std::scoped_lock guard(lock);
      EXPECT_EQ(seen, std::vector<std::string>{line + " HTTP/1.1"}) << c.request;
    } else {
      EXPECT_EQ(answer.Answer, "") << c.request;
      std::scoped_lock guard(lock);
      EXPECT_TRUE(seen.empty()) << c.request;
    }
  }
}

// Keep-host (a rule's) and pass-auth are the operator's to turn on.
TEST_F(ProxyTest, KeepsHostAndPassesCredentialsWhenAsked) {
  RecordingUpstream upstream(Ok(""));
  RequestSettings settings = Gated();
  settings.ProxyPassAuth = true;
  Proxy("/api=" + upstream.Url() + " keep-host", settings);
  Exchange("GET /api HTTP/1.1\r\nHost: localhost:8080\r\nAuthorization: Basic dTpw\r\n\r\n");
  const std::string seen = upstream.Seen();
  EXPECT_NE(seen.find("\r\nHost: localhost:8080\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos) << seen;
}

// A token of another scheme is the back-end's business: it must neither
// break the request nor pass our gate. With the gate on it counts as no
// credentials (the challenge, nothing forwarded), with the gate off it goes
// on untouched.
TEST_F(ProxyTest, OtherAuthorizationSchemesAreTheUpstreams) {
  struct Case {
    const char* name;
    bool gate;
    bool passAuth;
    const char* authorization;
    const char* status;
    bool forwarded;
  } cases[] = {
      {"gate off, bearer", false, false, "Bearer xyz.abc", "HTTP/1.1 200 OK", true},
      {"gate off, other scheme", false, false, "Token t", "HTTP/1.1 200 OK", true},
      {"gate off, basic is not ours", false, false, "Basic dTpw", "HTTP/1.1 200 OK", true},
      {"gate on, bearer", true, false, "Bearer xyz.abc", "HTTP/1.1 401 Unauthorized", false},
      {"gate on and passed on, bearer", true, true, "Bearer xyz.abc", "HTTP/1.1 401 Unauthorized",
       false},
      {"gate on and passed on, our basic", true, true, "Basic dTpw", "HTTP/1.1 200 OK", true},
  };
  std::mutex lock;
  std::string seen;
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    while (const auto request = peer.ReadRequest()) {
      {
        std::scoped_lock guard(lock);
        seen = *request;
      }
      peer.Send(Ok("up"));
    }
  });
  StartServer();
  for (const Case& c : cases) {
    RequestSettings settings;
    settings.AuthUserName = "u";
    settings.AuthPassword = "p";
    settings.RequireAuthentication = c.gate;
    settings.ProxyPassAuth = c.passAuth;
    SetRule("/api=" + upstream.Url(), settings);
    {
      std::scoped_lock guard(lock);
      seen.clear();
    }
    const std::string authorization = std::string("Authorization: ") + c.authorization;
    const Exchanged answer =
        Exchange("GET /api HTTP/1.1\r\nHost: localhost\r\n" + authorization + "\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), c.status) << c.name;
    if (!c.gate) EXPECT_EQ(answer.Header("WWW-Authenticate"), "") << c.name;
    if (c.gate && !c.forwarded)
      EXPECT_TRUE(answer.Header("WWW-Authenticate").starts_with("Basic")) << c.name;
    std::scoped_lock guard(lock);
    if (c.forwarded)
      EXPECT_NE(seen.find("\r\n" + authorization + "\r\n"), std::string::npos) << c.name;
    else
      EXPECT_EQ(seen, "") << c.name;
  }
}

// The gate stands before the proxy: no credentials, nothing forwarded.
TEST_F(ProxyTest, TheGateAppliesFirst) {
  FakeUpstream upstream([&](UpstreamPeer& peer) { peer.Send(Ok("secret")); });
  Proxy("/api=" + upstream.Url(), Gated());
  const Exchanged answer = Exchange("GET /api HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(upstream.Connections(), 0);
}

// Answers pass unchanged but for their own hop's headers: two cookies stay
// two, a redirect keeps its Location, the upstream's framing is replaced by
// ours.
TEST_F(ProxyTest, PassesTheAnswerHeaders) {
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    peer.ReadRequest();
    peer.Send(
        "HTTP/1.1 302 Found\r\nLocation: /api/next\r\nSet-Cookie: a=1; Path=/\r\n"
        "Set-Cookie: b=2; HttpOnly\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
        "Keep-Alive: timeout=5\r\nContent-Type: text/plain\r\nX-Tight:v\r\nX-Loose:  \tw \r\n"
        "Content-Length: 2\r\n\r\nhi");
  });
  Proxy("/api=" + upstream.Url());
  const Exchanged answer = Exchange("GET /api/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 302 Found");
  // A line goes on as it came only when it already reads "Name: value".
  for (const char* line : {"\r\nX-Tight: v\r\n", "\r\nX-Loose: w \r\n"})
    EXPECT_NE(answer.Head().find(line), std::string::npos) << line << "\n" << answer.Head();
  EXPECT_EQ(answer.Header("Location"), "/api/next");
  EXPECT_EQ(answer.Headers("Set-Cookie"),
            (std::vector<std::string>{"a=1; Path=/", "b=2; HttpOnly"}));
  EXPECT_EQ(answer.Header("X-Hop"), "");
  EXPECT_EQ(answer.Header("Keep-Alive"), "");
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain");
  EXPECT_EQ(answer.Header("Content-Length"), "2");
  EXPECT_EQ(answer.Body(), "hi");
}

// Each framing the upstream may use reaches the client whole; a body of
// unknown length goes on in chunks.
TEST_F(ProxyTest, RelaysEveryBodyFraming) {
  struct Case {
    std::string name, upstreamAnswer, clientBody;
    bool chunked;
  } cases[] = {
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", false},
      {"counted", Ok("hello"), "hello", false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n"
       "0\r\nX-Trailer: 1\r\n\r\n",
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", "a\r\nto the end\r\n0\r\n\r\n", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", false},
  };
  std::mutex lock;
  std::string next;
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    peer.ReadRequest();
    std::scoped_lock guard(lock);
    peer.Send(next);
  });
  Proxy("/api=" + upstream.Url());
  for (const Case& c : cases) {
    {
      std::scoped_lock guard(lock);
      next = c.upstreamAnswer;
    }
    const Exchanged answer = Exchange("GET /api HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(answer.Body(), c.clientBody) << c.name;
    EXPECT_EQ(answer.Header("Transfer-Encoding") == "chunked", c.chunked) << c.name;
  }
}

// The request body goes on as it came, counted or (from an HTTP/1.0
// client that ends it with its close) in chunks.
TEST_F(ProxyTest, ForwardsRequestBodies) {
  std::mutex lock;
  std::vector<std::string> seen;
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    const auto request = peer.ReadRequest();
    std::string all = request.value_or("");
    if (all.find("chunked") != std::string::npos)
      while (all.find("0\r\n\r\n") == std::string::npos) {
        const auto more = peer.ReadSome();
        if (!more) break;
        all += *more;
      }
    std::scoped_lock guard(lock);
    seen.push_back(all);
    // Said, so that the next request does not race this connection's end.
    peer.Send(Ok("ok", "Connection: close\r\n"));
  });
  Proxy("/api=" + upstream.Url());
  Exchange("POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Length: 7\r\n\r\na=1&b=2");
  Exchange("POST /api HTTP/1.0\r\nHost: localhost\r\n\r\nuntil the close");
  std::scoped_lock guard(lock);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].ends_with("\r\nContent-Length: 7\r\n\r\na=1&b=2")) << seen[0];
  EXPECT_NE(seen[1].find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << seen[1];
  EXPECT_TRUE(seen[1].ends_with("\r\n\r\nf\r\nuntil the close\r\n0\r\n\r\n")) << seen[1];
}

// A large body in both directions passes piece by piece over real sockets.
TEST_F(ProxyTest, StreamsLargeBodies) {
  constexpr std::int64_t Size = 48LL << 20;
  std::atomic<std::int64_t> received{0};
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    const auto head = peer.ReadHead();
    if (!head) return;
    if (head->starts_with("POST")) {
      received = peer.CountBody(Size).value_or(-1);
      peer.Send(Ok(""));
      return;
    }
    peer.Send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(Size) + "\r\n\r\n");
    const std::string block(1 << 20, 'x');
    for (std::int64_t sent = 0; sent < Size; sent += static_cast<std::int64_t>(block.size()))
      if (!peer.Send(block)) return;
  });
  Proxy("/api=" + upstream.Url());
  {
    LoopbackClient client = Connect();
    ASSERT_TRUE(client.Send("GET /api/big HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string head = client.ReadHeader();
    EXPECT_NE(head.find("Content-Length: " + std::to_string(Size)), std::string::npos) << head;
    EXPECT_EQ(client.CountUntilClosed(), Size);
  }
  {
    LoopbackClient client = Connect();
    ASSERT_TRUE(client.Send("POST /api/up HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                            std::to_string(Size) + "\r\n\r\n"));
    const std::string block(1 << 20, 'y');
    for (std::int64_t sent = 0; sent < Size; sent += static_cast<std::int64_t>(block.size()))
      ASSERT_TRUE(client.Send(block));
    EXPECT_EQ(client.ReadHeader().substr(0, 15), "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(received.load(), Size);
}

// What no upstream could have sent as an answer becomes a 502 naming the
// upstream, never a half-relayed answer or a crash.
TEST_F(ProxyTest, BrokenAnswersGive502) {
  const std::string cases[] = {
      "",  // closed without a word
      "SSH-2.0-OpenSSH\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nBad Header: x\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n",
      "HTTP/1.1 200 OK\r\n" + std::string(70000, 'x') + "\r\n\r\n",
  };
  std::mutex lock;
  std::string next;
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    peer.ReadRequest();
    std::scoped_lock guard(lock);
    peer.Send(next);
  });
  Proxy("/api=" + upstream.Url());
  for (const std::string& c : cases) {
    {
      std::scoped_lock guard(lock);
      next = c;
    }
    const Exchanged answer = Exchange("GET /api HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 502 Bad Gateway") << c.substr(0, 60);
    EXPECT_NE(answer.Body().find(upstream.Url()), std::string::npos) << c.substr(0, 60);
  }
}

TEST_F(ProxyTest, UnreachableUpstreamGives502AndALogLine) {
  std::int32_t port = 0;
  {
    // A port that was just free.
    FakeUpstream gone([](UpstreamPeer&) {});
    port = gone.Port();
  }
  Proxy("/api=http://127.0.0.1:" + std::to_string(port));
  host.TakeLines();
  const Exchanged answer = Exchange("GET /api/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 502 Bad Gateway");
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_NE(answer.Body().find(origin), std::string::npos);
  const std::vector<std::string> lines = host.TakeLines();
  const std::string wanted = "Proxying GET /api/x to " + origin + "/api/x: 502, ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(wanted);
  })) << wanted;
}

// An upstream that goes silent gives 504 after the idle time (short here),
// before the head or between two pieces of the body (then the client's
// answer is cut short: it has no other way to learn).
TEST_F(ProxyTest, SilentUpstreamGives504OrACutAnswer) {
  std::latch done(2);
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    const auto request = peer.ReadRequest();
    if (request && request->find("/api/late") != std::string::npos)
      peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    peer.SeesClose(10000);
    done.count_down();
  });
  Proxy("/api=" + upstream.Url());
  handler.Proxy().Pool().SetTimeouts({.ConnectMs = 10000, .IdleMs = 200});
  host.TakeLines();
  const Exchanged silent = Exchange("GET /api/silent HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(silent.StatusLine(), "HTTP/1.1 504 Gateway timeout");
  const Exchanged late = Exchange("GET /api/late HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(late.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(late.Body(), "half");
  // The upstream's connection was closed each time, not left to hang.
  done.wait();
}

// An upstream that closes inside a counted body cuts the client's answer
// short too, and the connection is not kept.
TEST_F(ProxyTest, UpstreamClosingMidBodyCutsTheAnswer) {
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    peer.ReadRequest();
    peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  });
  Proxy("/api=" + upstream.Url());
  LoopbackClient client = Connect();
  ASSERT_TRUE(client.Send("GET /api HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const std::optional<std::string> answer = client.ReadUntilClosed();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ends_with("\r\n\r\nonly this")) << *answer;
}

// A client that goes away while a slow body streams ends the upstream's
// request too, instead of leaving it running to its end.
TEST_F(ProxyTest, ClientGoingAwayClosesTheUpstream) {
  std::atomic<bool> upstreamSawClose{false};
  std::latch done(1);
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    peer.ReadRequest();
    peer.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 400 && !upstreamSawClose; ++i) {
      if (!peer.Send(std::string("1000\r\n") + std::string(4096, 'z') + "\r\n")) {
        upstreamSawClose = true;
        break;
      }
      upstreamSawClose = peer.SeesClose(50);
    }
    done.count_down();
  });
  Proxy("/api=" + upstream.Url());
  {
    LoopbackClient client = Connect();
    ASSERT_TRUE(client.Send("GET /api/slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_NE(client.ReadHeader().find("200 OK"), std::string::npos);
    client.Reset();
  }
  done.wait();
  EXPECT_TRUE(upstreamSawClose.load());
}

// A development server may listen on ::1 alone: "localhost" must reach it
// whatever the resolver lists, and an IPv6 address works as written.
TEST_F(ProxyTest, ReachesAnUpstreamOnIPv6Loopback) {
  FakeUpstream upstream(
      [&](UpstreamPeer& peer) {
        while (const auto request = peer.ReadRequest()) {
          const std::size_t at = request->find("\r\nHost: ");
          const std::string host = request->substr(at + 8, request->find("\r\n", at + 2) - at - 8);
          peer.Send(Ok(host));
        }
      },
      true);
  const std::string port = std::to_string(upstream.Port());
  StartServer();
  for (const std::string& name : {std::string("localhost"), std::string("[::1]")}) {
    SetRule("/api=http://" + name + ":" + port);
    const Exchanged answer = Exchange("GET /api HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK") << name;
    EXPECT_EQ(answer.Body(), name + ":" + port) << name;
    // The fake answers one connection at a time: the kept one goes.
    handler.Proxy().Pool().Close();
  }
}

// Kept connections to the upstream carry the next request: one connect
// for several requests.
TEST_F(ProxyTest, ReusesUpstreamConnections) {
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    while (peer.ReadRequest()) peer.Send(Ok("again"));
  });
  Proxy("/api=" + upstream.Url());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Exchange("GET /api HTTP/1.1\r\nHost: localhost\r\n\r\n").Body(), "again") << i;
  EXPECT_EQ(upstream.Connections(), 1);
}

// An upstream that closes every connection after one answer, without saying
// so: a request finds its kept connection dead (a GET without asking first,
// a POST whose close was still on its way) and is sent again on a fresh
// one, never answered with 502.
TEST_F(ProxyTest, ARequestOnAKeptConnectionTheUpstreamClosedIsSentAgain) {
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    if (peer.ReadRequest()) peer.Send(Ok("once"));
  });
  Proxy("/api=" + upstream.Url());
  const std::string requests[] = {
      "GET /api HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Exchange(requests[i % 2]).Body(), "once") << requests[i % 2];
  EXPECT_EQ(upstream.Connections(), 6);
}

// After the upstream's 101 the bytes go both ways until one side closes.
TEST_F(ProxyTest, RelaysAnUpgradedConnection) {
  std::mutex lock;
  std::string seen;
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    const auto request = peer.ReadRequest();
    {
      std::scoped_lock guard(lock);
      seen = request.value_or("");
    }
    peer.Send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: abc\r\n\r\nhello\n");
    while (const auto bytes = peer.ReadSome())
      if (!peer.Send("echo:" + *bytes)) break;
  });
  Proxy("/ws=" + upstream.Url());
  LoopbackClient client = Connect();
  ASSERT_TRUE(client.Send(
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  const std::string head = client.ReadHeader();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: abc\r\n"), std::string::npos) << head;
  // Bytes that came with the upstream's head are relayed first.
  EXPECT_EQ(client.ReadLine().value_or(""), "hello");
  ASSERT_TRUE(client.Send("ping\n"));
  EXPECT_EQ(client.ReadLine().value_or(""), "echo:ping");
  {
    std::scoped_lock guard(lock);
    EXPECT_NE(seen.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << seen;
  }
}

// Relays wait without a thread each: more of them than the server has
// workers leave its pool as it was (a relay that held its worker would
// have grown it), and every one still carries bytes both ways. The
// upstream's ends are kept open past its (one at a time) answer function.
TEST_F(ProxyTest, RelaysHoldNoWorker) {
  std::mutex lock;
  std::vector<TCwFileDescriptor> kept;
  FakeUpstream upstream([&](UpstreamPeer& peer) {
    if (!peer.ReadRequest()) return;
    {
      // Kept before the answer, which lets the client go on to look at it.
      std::scoped_lock guard(lock);
      kept.emplace_back(::dup(peer.Descriptor()));
    }
    peer.Send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  });
  Proxy("/ws=" + upstream.Url());
  const std::size_t base = server.WorkerCount();
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (std::size_t i = 0; i < base * 3; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(Port()));
    ASSERT_TRUE(clients.back()->Send(
        "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "\r\n"));
    ASSERT_TRUE(clients.back()->ReadHeader().starts_with("HTTP/1.1 101 ")) << i;
  }
  std::scoped_lock guard(lock);
  ASSERT_EQ(kept.size(), clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string ping = "ping" + std::to_string(i) + "\n";
    ASSERT_TRUE(clients[i]->Send(ping));
    UpstreamPeer end(kept[i].Get());
    EXPECT_EQ(end.ReadSome().value_or(""), ping) << i;
    ASSERT_TRUE(end.Send("echo:" + ping));
    EXPECT_EQ(clients[i]->ReadLine().value_or(""), "echo:" + ping.substr(0, ping.size() - 1));
  }
  EXPECT_EQ(server.WorkerCount(), base);
}

}  // namespace
}  // namespace cw::test
