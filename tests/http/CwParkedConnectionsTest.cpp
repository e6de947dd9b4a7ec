// Connections that wait without a thread: the HTTP server parks them in the
// engine's set between requests and serves their turns on a pool of workers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Deadline.h"
#include "common/LiveServer.h"
#include "common/LoopbackClient.h"
#include "http/CwHTTPServer.h"
#include "tcp/CwHeldStream.h"

namespace cw {
namespace {

// Engine states are seen from outside only as counts; this waits for one
// without sleeping, and fails the test with its name when it never comes.
template <typename Predicate>
void SpinUntil(Predicate done, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + test::WaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) test::GiveUpWaiting(what);
    std::this_thread::yield();
  }
}

class ParkedLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live.server.SetKeepAlive(true);
    live.server.OnConnect = [this](TCwPeerThread&) { ++connects; };
    live.server.OnCommandGet = [this](TCwPeerThread&, TCwHTTPRequestInfo& request,
                                      TCwHTTPResponseInfo& response) {
      ++requests;
      if (OnRequest) OnRequest(request, response);
      response.SetMediaType("text/plain");
      if (response.BodyText().empty()) response.SetBodyText(request.RequestPath());
    };
  }

  std::function<void(TCwHTTPRequestInfo&, TCwHTTPResponseInfo&)> OnRequest;
  std::atomic<int> connects{0};
  std::atomic<int> requests{0};
  test::LiveServer live;
};

// Reads exactly count bytes within the socket's time-out; no allocation, so
// that it runs in a child forked from a process with threads.
bool ReadExactly(int fd, char* into, std::size_t count) {
  std::size_t at = 0;
  while (at < count) {
    const ssize_t n = ::recv(fd, into + at, count - at, 0);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// The client side of the crowd test, in a child process: 20,000 descriptors
// (both ends of 10,000 connections) are more than one process may hold here.
// Its steps are driven over pipes; each step reports one count.
[[noreturn]] void RunCrowd(int port, int count, const std::string& request,
                           const std::string& answer, int commands, int results) {
  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  std::vector<char> got(answer.size());
  const auto report = [&](std::int32_t value) {
    if (::write(results, &value, sizeof value) != sizeof value) ::_exit(3);
  };
  const auto await = [&] {
    char c;
    if (::read(commands, &c, 1) != 1) ::_exit(4);
  };
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::int32_t answered = 0;
  for (int& fd : fds) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) break;
    if (!SendAll(fd, request.data(), request.size())) break;
  }
  for (const int fd : fds)
    if (fd >= 0 && ReadExactly(fd, got.data(), got.size()) &&
        std::memcmp(got.data(), answer.data(), got.size()) == 0)
      ++answered;
  report(answered);
  await();
  // A sample of the parked connections asks again.
  answered = 0;
  for (std::size_t i = 0; i < fds.size(); i += 97)
    if (SendAll(fds[i], request.data(), request.size()) &&
        ReadExactly(fds[i], got.data(), got.size()) &&
        std::memcmp(got.data(), answer.data(), got.size()) == 0)
      ++answered;
  report(answered);
  await();
  // After the stop every connection reads its end.
  std::int32_t closed = 0;
  for (const int fd : fds) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ++closed;
  }
  report(closed);
  ::_exit(0);
}

class Crowd {
 public:
  Crowd(int port, int count, const std::string& request, const std::string& answer) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      RunCrowd(port, count, request, answer, toChild[0], fromChild[1]);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    commands_ = toChild[1];
    results_ = fromChild[0];
  }
  ~Crowd() {
    ::close(commands_);
    ::close(results_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  std::int32_t NextResult(std::string_view what) {
    pollfd ready{results_, POLLIN, 0};
    const int waited = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(test::WaitLimit).count());
    std::int32_t value = -1;
    if (::poll(&ready, 1, waited) != 1 || ::read(results_, &value, sizeof value) != sizeof value)
      test::GiveUpWaiting(what);
    return value;
  }
  void Go() {
    const char c = 'g';
    ASSERT_EQ(::write(commands_, &c, 1), 1);
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  int results_ = -1;
};

// Ten thousand kept connections wait with no thread each: the pool stays at
// its size, a sample of them is served again, and the stop ends every one at
// once with its events. A server that kept a thread per connection, lost a
// parked connection or left one open after the stop fails here.
TEST_F(ParkedLiveTest, TenThousandIdleKeptConnections) {
  constexpr int count = 10000;
  // Long enough that no kept connection times out during the test.
  live.server.SetKeepAliveTimeout(600000);
  // The pool may grow while the crowd arrives on a loaded machine, but a
  // thread per connection would pass this many long before the end.
  constexpr std::size_t ceiling = 16;
  live.server.SetMaxWorkers(static_cast<std::int32_t>(ceiling));
  live.Start();
  const std::string request = "GET /k HTTP/1.1\r\nHost: h\r\n\r\n";
  Crowd crowd(live.Port(), count, request, test::TextAnswer("/k"));
  EXPECT_EQ(crowd.NextResult("the crowd's answers"), count);
  SpinUntil([&] { return live.server.ParkedCount() == count; }, "every connection parked");
  EXPECT_LE(live.server.WorkerCount(), ceiling);
  EXPECT_EQ(live.server.PeerThreadCount(), static_cast<std::size_t>(count));

  crowd.Go();
  EXPECT_EQ(crowd.NextResult("the sample's answers"), (count + 96) / 97);
  EXPECT_EQ(requests.load(), count + (count + 96) / 97);

  live.server.SetActive(false);
  EXPECT_EQ(live.server.PeerThreadCount(), 0u);
  EXPECT_EQ(connects.load(), count);
  EXPECT_EQ(live.Disconnects(), count);
  crowd.Go();
  EXPECT_EQ(crowd.NextResult("the crowd's ends"), count);
}

// A client that sends its request a byte at a time holds a worker while
// its request is read; others are still served, because the pool grows
// around the held workers, and it grows no further than its ceiling.
TEST_F(ParkedLiveTest, SlowClientsHoldWorkersWhileOthersAreServed) {
  live.Start();
  const std::size_t base = live.server.WorkerCount();
  const std::size_t slowCount = base + 1;
  live.server.SetActive(false);
  live.server.SetMaxWorkers(static_cast<std::int32_t>(slowCount + 1));
  live.Start();
  const std::string request = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<test::LoopbackClient>> slow;
  for (std::size_t i = 0; i < slowCount; ++i)
    slow.push_back(std::make_unique<test::LoopbackClient>(live.Port()));
  for (std::size_t at = 0; at < request.size(); ++at) {
    for (auto& client : slow) ASSERT_TRUE(client->Send(request.substr(at, 1)));
    test::LoopbackClient fast(live.Port());
    const std::string path = "/fast" + std::to_string(at);
    fast.Send("GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string answer = fast.ReadAll();
    ASSERT_NE(answer.find("\r\n\r\n" + path), std::string::npos) << "byte " << at;
  }
  for (auto& client : slow) EXPECT_EQ(client->ReadAnswer(), test::TextAnswer("/slow"));
  EXPECT_EQ(live.server.WorkerCount(), slowCount + 1);
}

// A held stream woken from another thread the moment each resume ends
// meets the engine parking it again, over and over. A wake lost there would
// leave the stream waiting for nothing: it has no heartbeat and the client
// sends nothing, so the bytes stop coming.
TEST_F(ParkedLiveTest, AWakeWhileTheStreamParksIsNotLost) {
  constexpr int resumes = 10000;
  class Ticker final : public TCwHeldStream {
   public:
    ~Ticker() override {
      {
        std::scoped_lock guard(lock_);
        ending_ = true;
      }
      changed_.notify_all();
    }
    void Held(std::function<void()> wake) override {
      waker_ = std::jthread([this, wake = std::move(wake)] {
        std::unique_lock guard(lock_);
        for (;;) {
          changed_.wait(guard, [this] { return ending_ || due_; });
          if (ending_) return;
          due_ = false;
          guard.unlock();
          wake();
          guard.lock();
        }
      });
      {
        std::scoped_lock guard(lock_);
        due_ = true;
      }
      changed_.notify_all();
    }
    bool Resume(TCwTCPConnection& connection, bool) override {
      connection.WriteText("x");
      if (++sent_ == resumes) return false;
      {
        std::scoped_lock guard(lock_);
        due_ = true;
      }
      changed_.notify_all();
      return true;
    }
    std::chrono::milliseconds Interval() const override { return std::chrono::milliseconds(-1); }

   private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool due_ = false;
    bool ending_ = false;
    int sent_ = 0;
    // Last: it ends, and is joined, before the state it uses goes.
    std::jthread waker_;
  };
  live.server.OnCommandGet = [](TCwPeerThread& peer, TCwHTTPRequestInfo&, TCwHTTPResponseInfo&) {
    peer.HoldStream(std::make_shared<Ticker>());
  };
  live.Start();
  test::LoopbackClient client(live.Port());
  client.Send("GET /tick HTTP/1.1\r\n\r\n");
  const std::optional<std::string> got = client.ReadUntilClosed();
  ASSERT_TRUE(got.has_value()) << "the ticks stopped";
  const std::size_t body = got->find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(got->substr(body + 4), std::string(resumes, 'x'));
}

// A kept connection stays in the set between turns. A request that comes
// while a handler still works on the one before reports itself then, to
// whichever worker is free, and must still be served once the turn ends:
// an event taken during a turn and forgotten would leave it unanswered.
TEST_F(ParkedLiveTest, ARequestThatComesDuringATurnIsServed) {
  live.Start();
  std::mutex lock;
  std::condition_variable changed;
  bool sent = false;
  OnRequest = [&](TCwHTTPRequestInfo& request, TCwHTTPResponseInfo&) {
    if (request.RequestPath() != "/hold") return;
    std::unique_lock guard(lock);
    // The next request is sent while this turn is out; a free worker sees it.
    changed.wait_for(guard, test::WaitLimit, [&] { return sent; });
  };
  test::LoopbackClient client(live.Port());
  for (int round = 0; round < 20; ++round) {
    {
      std::scoped_lock guard(lock);
      sent = false;
    }
    ASSERT_TRUE(client.Send("GET /hold HTTP/1.1\r\n\r\n"));
    SpinUntil([&] { return live.server.ParkedCount() == 0; }, "a worker taking the request");
    ASSERT_TRUE(client.Send("GET /next HTTP/1.1\r\n\r\n"));
    {
      std::scoped_lock guard(lock);
      sent = true;
    }
    changed.notify_all();
    ASSERT_EQ(client.ReadAnswer(), test::TextAnswer("/hold")) << "round " << round;
    ASSERT_EQ(client.ReadAnswer(), test::TextAnswer("/next")) << "round " << round;
  }
  OnRequest = nullptr;
}

// Requests sent ahead that fill a turn's receive exactly, up to a request's
// end, leave the rest in the socket. The set reports only what comes later,
// and this client sends nothing more until it has every answer.
TEST_F(ParkedLiveTest, RequestsBeyondOneReceiveAreServed) {
  live.Start();
  const std::string request = "GET /" + std::string(37, 'p') + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(TCwTCPConnection::DefaultBufferSize % request.size(), 0u);
  const std::size_t count = TCwTCPConnection::DefaultBufferSize / request.size() + 88;
  std::string ahead;
  for (std::size_t i = 0; i < count; ++i) ahead += request;
  test::LoopbackClient client(live.Port());
  // Parked in the set once first, as a kept connection is.
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(client.ReadAnswer(), test::TextAnswer("/a"));
  SpinUntil([&] { return live.server.ParkedCount() == 1; }, "the kept connection parked");
  ASSERT_TRUE(client.Send(ahead));
  const std::string expected = test::TextAnswer("/" + std::string(37, 'p'));
  for (std::size_t i = 0; i < count; ++i)
    ASSERT_EQ(client.ReadAnswer(), expected) << "answer " << i;
}

// A stop in each phase of a connection's life returns, ends the connection
// for its client and raises OnDisconnect exactly for a connection that had
// its OnConnect.
TEST_F(ParkedLiveTest, StopInEachPhase) {
  enum class Phase { Fresh, Parked, Reading, Answering };
  struct Case {
    const char* name;
    Phase phase;
    int connects;
  };
  const Case cases[] = {
      {"before the first byte", Phase::Fresh, 0},
      {"parked between requests", Phase::Parked, 1},
      {"reading a request", Phase::Reading, 1},
      {"answering", Phase::Answering, 1},
  };
  for (const Case& c : cases) {
    connects = 0;
    const int disconnectsBefore = live.Disconnects();
    test::Latch answering(1);
    OnRequest = [&](TCwHTTPRequestInfo& request, TCwHTTPResponseInfo& response) {
      if (request.RequestPath() != "/big") return;
      answering.CountDown();
      // Far more than the socket buffers hold, to a client that reads none.
      response.SetBodyText(std::string(std::size_t{64} << 20, 'x'));
    };
    live.Start();
    test::LoopbackClient client(live.Port());
    SpinUntil([&] { return live.server.ParkedCount() == 1; }, "the new connection parked");
    switch (c.phase) {
      case Phase::Fresh:
        break;
      case Phase::Parked:
        client.Send("GET /a HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.ReadAnswer(), test::TextAnswer("/a")) << c.name;
        SpinUntil([&] { return live.server.ParkedCount() == 1; }, "the kept connection parked");
        break;
      case Phase::Reading:
        client.Send("GET /a HT");
        SpinUntil([&] { return live.server.ParkedCount() == 0; }, "a worker taking it");
        break;
      case Phase::Answering:
        client.Send("GET /big HTTP/1.1\r\n\r\n");
        answering.Wait("the handler");
        break;
    }
    live.server.SetActive(false);
    EXPECT_EQ(live.server.PeerThreadCount(), 0u) << c.name;
    EXPECT_EQ(live.server.ParkedCount(), 0u) << c.name;
    EXPECT_EQ(connects.load(), c.connects) << c.name;
    EXPECT_EQ(live.Disconnects() - disconnectsBefore, c.connects) << c.name;
    EXPECT_TRUE(client.ReadUntilClosed().has_value()) << c.name;
    OnRequest = nullptr;
  }
}

// Workers accept: a stop that finds a listening socket ready (clients keep
// connecting, and closing the socket wakes its waiters too) must not count
// an accept that never began, or it waits out its whole deadline.
TEST_F(ParkedLiveTest, StopsWhileClientsConnectEndAtOnce) {
  live.server.SetTerminateWaitTime(30000);
  for (int round = 0; round < 12; ++round) {
    live.Start();
    const int port = live.Port();
    std::atomic<bool> connecting{true};
    std::jthread crowd([port, &connecting] {
      // A connect refused once the server stopped is as good as one taken.
      while (connecting) test::LoopbackClient().Connect(port);
    });
    test::LoopbackClient idle(port);
    SpinUntil([&] { return live.server.ParkedCount() >= 1; }, "a parked connection");
    const auto started = std::chrono::steady_clock::now();
    live.server.SetActive(false);
    const auto took = std::chrono::steady_clock::now() - started;
    connecting = false;
    // Far below the deadline: a stop that waits it out fails here.
    EXPECT_LT(took, std::chrono::seconds(15)) << "round " << round;
    EXPECT_EQ(live.server.PeerThreadCount(), 0u) << "round " << round;
  }
}

// first, its requests on the same peer object (the one that names its
// client), and OnDisconnect last, each event once. A worker that raised an
// event twice, for the wrong connection or out of order fails here.
TEST_F(ParkedLiveTest, EventsPerConnectionUnderLoad) {
  struct Event {
    char kind;
    std::int32_t port;
  };
  std::mutex lock;
  std::map<const TCwPeerThread*, std::vector<Event>> open;
  std::vector<std::vector<Event>> ended;
  const auto portOf = [](TCwPeerThread& peer) {
    return peer.PeerConnection()->SocketBinding().RemotePort();
  };
  live.server.OnConnect = [&](TCwPeerThread& peer) {
    std::scoped_lock guard(lock);
    open[&peer].push_back({'c', portOf(peer)});
  };
  OnRequest = [&](TCwHTTPRequestInfo& request, TCwHTTPResponseInfo&) {
    std::scoped_lock guard(lock);
    for (auto& [peer, events] : open)
      if (events.front().port == request.ClientPort())
        events.push_back({'r', request.ClientPort()});
  };
  live.AlsoOnDisconnect = [&](TCwPeerThread& peer) {
    std::scoped_lock guard(lock);
    auto found = open.find(&peer);
    ASSERT_NE(found, open.end());
    // The connection is closed by now: its port is gone with it.
    found->second.push_back({'d', 0});
    ended.push_back(std::move(found->second));
    open.erase(found);
  };
  live.Start();
  constexpr int threads = 8;
  constexpr int connectionsEach = 20;
  std::atomic<int> answered{0};
  {
    std::vector<std::unique_ptr<test::Thread>> clients;
    for (int t = 0; t < threads; ++t) {
      clients.push_back(std::make_unique<test::Thread>([&, t] {
        for (int i = 0; i < connectionsEach; ++i) {
          test::LoopbackClient client(live.Port());
          // 1 to 4 requests; every other connection asks to close with its
          // last one, the others just go.
          const int count = 1 + (t + i) % 4;
          for (int r = 0; r < count; ++r) {
            const bool last = r + 1 == count;
            client.Send(std::string("GET /e HTTP/1.1\r\n") +
                        (last && i % 2 == 0 ? "Connection: close\r\n" : "") + "\r\n");
            if (client.ReadAnswer().find("\r\n\r\n/e") != std::string::npos) ++answered;
          }
        }
      }));
    }
  }
  int expectedRequests = 0;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < connectionsEach; ++i) expectedRequests += 1 + (t + i) % 4;
  EXPECT_EQ(answered.load(), expectedRequests);
  ASSERT_TRUE(live.WaitForDisconnects(threads * connectionsEach));
  std::scoped_lock guard(lock);
  EXPECT_TRUE(open.empty());
  ASSERT_EQ(ended.size(), static_cast<std::size_t>(threads * connectionsEach));
  int seenRequests = 0;
  for (const std::vector<Event>& events : ended) {
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, 'c');
    EXPECT_EQ(events.back().kind, 'd');
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, 'r');
      EXPECT_EQ(events[i].port, events.front().port);
      ++seenRequests;
    }
  }
  EXPECT_EQ(seenRequests, expectedRequests);
}

}  // namespace
}  // namespace cw
