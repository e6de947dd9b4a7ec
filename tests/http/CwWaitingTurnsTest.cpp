// Turns that wait on another server leave their worker: the server runs them
// on fibers, and a wait for an upstream's socket is made in the engine's own
// set, ended by the socket, by its time or by a stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Deadline.h"
#include "common/LiveServer.h"
#include "common/LoopbackClient.h"
#include "http/CwHTTPServer.h"
#include "http/CwUpstreamConnection.h"
#include "support/CwFileDescriptor.h"

namespace cw {
namespace {

class WaitingTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listening_ = TCwFileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening_.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listening_.Get(), 64), 0);
    ASSERT_EQ(::getsockname(listening_.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    upstreamPort_ = ntohs(address.sin_port);

    live.server.SetTurnsLeaveThreads(true);
    // "/wait/MS": waits up to MS for the upstream's first bytes, and tells
    // how the wait ended.
    live.server.OnCommandGet = [this](TCwPeerThread&, TCwHTTPRequestInfo& request,
                                      TCwHTTPResponseInfo& response) {
      if (request.RequestPath() == "/rounds") {
        response.SetMediaType("text/plain");
        response.SetBodyText(ReadRounds());
        std::scoped_lock guard(lock_);
        roundsDone_ = true;
        changed_.notify_all();
        return;
      }
      if (!request.RequestPath().starts_with("/wait/")) {
        response.SetMediaType("text/plain");
        response.SetBodyText("quick");
        return;
      }
      TCwUpstreamTimeouts timeouts;
      timeouts.IdleMs = std::stoi(request.RequestPath().substr(6));
      TCwUpstreamConnection upstream({"http", "127.0.0.1", upstreamPort_}, timeouts, {});
      std::string outcome;
      try {
        outcome = upstream.Receive() ? std::string(upstream.Buffered()) : "ended";
      } catch (const ECwUpstreamTimeout&) {
        outcome = "timed out";
      }
      {
        std::scoped_lock guard(lock_);
        outcomes_.push_back(outcome);
        changed_.notify_all();
      }
      response.SetMediaType("text/plain");
      response.SetBodyText(outcome);
    };
  }

  // Sends "/wait/MS" on count new connections and takes their upstream
  // connections.
  void StartWaits(int count, int ms) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<test::LoopbackClient>(live.Port()));
      clients_.back()->Send("GET /wait/" + std::to_string(ms) + " HTTP/1.1\r\nHost: h\r\n\r\n");
      const int accepted = ::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(accepted, 0);
      upstreams_.emplace_back(accepted);
    }
  }

  // One upstream connection, read in rounds: each round asks the test for
  // bytes, lets a moment pass in which nobody waits on the socket (the
  // bytes may come then), and only then receives them.
  std::string ReadRounds() {
    TCwUpstreamTimeouts timeouts;
    timeouts.IdleMs = 5000;
    TCwUpstreamConnection upstream({"http", "127.0.0.1", upstreamPort_}, timeouts, {});
    std::string read;
    for (int round = 0; round < Rounds; ++round) {
      {
        std::unique_lock guard(lock_);
        asked_ = round + 1;
        changed_.notify_all();
        test::WaitFor(
            changed_, guard, [&] { return sent_ > round; }, "the round's bytes");
      }
      try {
        if (!upstream.Receive()) return read + "|ended";
      } catch (const ECwUpstreamTimeout&) {
        return read + "|timed out";
      }
      read += upstream.Buffered();
      upstream.Consume(upstream.Buffered().size());
    }
    return read;
  }
  static constexpr int Rounds = 12;

  std::vector<std::string> WaitForOutcomes(std::size_t count) {
    std::unique_lock guard(lock_);
    test::WaitFor(
        changed_, guard, [&] { return outcomes_.size() >= count; }, "the outcomes");
    return outcomes_;
  }

  TCwFileDescriptor listening_;
  std::int32_t upstreamPort_ = 0;
  std::vector<std::unique_ptr<test::LoopbackClient>> clients_;
  std::vector<TCwFileDescriptor> upstreams_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> outcomes_;
  int asked_ = 0;
  int sent_ = 0;
  bool roundsDone_ = false;
  test::LiveServer live;
};

// Blocked on their threads, waits more than the workers would have grown the
// pool (or, at its ceiling, kept the quick request from being served).
TEST_F(WaitingTurnsTest, WaitsHoldNoWorker) {
  live.Start();
  const std::size_t base = live.server.WorkerCount();
  const int waits = static_cast<int>(base) * 3;
  StartWaits(waits, 30000);
  EXPECT_EQ(live.Exchange("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"), test::TextAnswer("quick"));
  EXPECT_EQ(live.server.WorkerCount(), base);
  for (const TCwFileDescriptor& upstream : upstreams_)
    ASSERT_EQ(::send(upstream.Get(), "ready", 5, MSG_NOSIGNAL), 5);
  for (const auto& client : clients_) EXPECT_EQ(client->ReadAll(), test::TextAnswer("ready"));
  EXPECT_EQ(WaitForOutcomes(static_cast<std::size_t>(waits)),
            std::vector<std::string>(static_cast<std::size_t>(waits), "ready"));
}

// A kept upstream connection stays in the set between waits, and the set
// reports what comes only once: bytes that come while no turn waits on the
// socket are kept for its next wait, which must not wait for them again.
TEST_F(WaitingTurnsTest, BytesThatComeBetweenWaitsEndTheNextWait) {
  live.Start();
  test::LoopbackClient client(live.Port());
  ASSERT_TRUE(client.Send("GET /rounds HTTP/1.1\r\nHost: h\r\n\r\n"));
  const TCwFileDescriptor upstream(::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(upstream);
  std::string expected;
  for (int round = 0; round < Rounds; ++round) {
    const std::string bytes = std::string(1, static_cast<char>('a' + round));
    expected += bytes;
    std::unique_lock guard(lock_);
    test::WaitFor(
        changed_, guard, [&] { return asked_ > round || roundsDone_; }, "the round's ask");
    // Ended early: a round's wait failed, and the answer says how.
    if (roundsDone_) break;
    ASSERT_EQ(::send(upstream.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), 1);
    sent_ = round + 1;
    changed_.notify_all();
  }
  EXPECT_EQ(client.ReadAnswer(), test::TextAnswer(expected));
}

// The clock ends a wait whose time ran out; the connection's next request is
// served as usual.
TEST_F(WaitingTurnsTest, AWaitEndsWhenItsTimeRunsOut) {
  live.Start();
  StartWaits(2, 50);
  for (const auto& client : clients_) EXPECT_EQ(client->ReadAll(), test::TextAnswer("timed out"));
  EXPECT_EQ(WaitForOutcomes(2), (std::vector<std::string>{"timed out", "timed out"}));
}

// A stop ends the waits at once (their upstreams say nothing and would hold
// them for a minute) and every connection's end is reported.
TEST_F(WaitingTurnsTest, AStopEndsTheWaits) {
  live.Start();
  StartWaits(3, 60000);
  const int before = live.Disconnects();
  live.server.SetActive(false);
  EXPECT_EQ(WaitForOutcomes(3), (std::vector<std::string>{"ended", "ended", "ended"}));
  EXPECT_EQ(live.Disconnects(), before + 3);
}

}  // namespace
}  // namespace cw
