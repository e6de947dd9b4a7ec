#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/LoopbackBinding.h"
#include "common/LoopbackClient.h"
#include "common/StackFactoryScope.h"
#include "socket/CwStackWinsock.h"
#include "support/CwException.h"
#include "tcp/CwTCPServer.h"
#include "tcp/CwThreadMgrDefault.h"
#include "tcp/CwThreadMgrPool.h"

namespace cw {
namespace {

// A thread-safe list of what happened, which tests can wait on.
class EventLog {
 public:
  void Add(const std::string& event) {
    {
      std::scoped_lock guard(lock_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  // Waits until an event with this text has happened count times.
  void WaitFor(const std::string& event, std::size_t count = 1) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] {
      return std::count(events_.begin(), events_.end(), event) >=
             static_cast<std::ptrdiff_t>(count);
    });
  }
  std::vector<std::string> Events() const {
    std::scoped_lock guard(lock_);
    return events_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

std::int32_t PortOf(TCwTCPServer& server) {
  return server.Bindings().BindingAt(0).Port();
}

std::unique_ptr<TCwTCPConnection> Connect(std::int32_t port) {
  auto client = std::make_unique<TCwTCPConnection>();
  TCwSocketHandle& handle = client->SocketBinding();
  handle.OpenSocket(1, 0);
  handle.SetRemoteIP("127.0.0.1");
  handle.SetRemotePort(port);
  if (handle.ConnectToPeer(2) != 0) throw std::runtime_error("connect failed");
  return client;
}

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Echoes one line back, then closes: the routine of several tests.
void EchoOneLine(TCwPeerThread& AThread) {
  TCwTCPServerConnection& connection = *AThread.PeerConnection();
  connection.WriteTextLine("echo " + connection.ReadTextLine());
  connection.CloseConnection();
}

void ExpectEcho(std::int32_t port, const std::string& text) {
  auto client = Connect(port);
  client->WriteTextLine(text);
  EXPECT_EQ(client->ReadTextLine(), "echo " + text);
}

// With the base routine OnExecute runs again after each return until the
// connection is found closed; all events run on the peer thread, in order.
TEST(CwTCPServerTest, EventOrderOfAPlainServer) {
  TCwTCPServer server;
  test::BindToLoopback(server);
  EventLog log;
  std::mutex threadsLock;
  std::vector<std::thread::id> threads;
  auto note = [&](const std::string& event) {
    {
      std::scoped_lock guard(threadsLock);
      threads.push_back(std::this_thread::get_id());
    }
    log.Add(event);
  };
  server.OnConnect = [&](TCwPeerThread&) { note("connect"); };
  server.OnExecute = [&](TCwPeerThread& AThread) {
    note("execute");
    TCwTCPServerConnection& connection = *AThread.PeerConnection();
    EXPECT_EQ(connection.Server(), &server);
    connection.WriteTextLine(connection.ReadTextLine());
  };
  server.OnDisconnect = [&](TCwPeerThread&) { note("disconnect"); };
  server.SetActive(true);
  {
    auto client = Connect(PortOf(server));
    client->WriteTextLine("one");
    EXPECT_EQ(client->ReadTextLine(), "one");
    client->WriteTextLine("two");
    EXPECT_EQ(client->ReadTextLine(), "two");
  }
  log.WaitFor("disconnect");
  server.SetActive(false);
  EXPECT_EQ(log.Events(),
            (std::vector<std::string>{"connect", "execute", "execute", "execute", "disconnect"}));
  std::scoped_lock guard(threadsLock);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// Without OnExecute every connection still gets OnConnect and OnDisconnect
// and its socket is closed ("No execute handler found." ends the thread).
TEST(CwTCPServerTest, NoExecuteHandler) {
  TCwTCPServer server;
  test::BindToLoopback(server);
  EventLog log;
  server.OnConnect = [&](TCwPeerThread&) { log.Add("connect"); };
  server.OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  server.SetActive(true);
  auto client = Connect(PortOf(server));
  EXPECT_EQ(client->ReadUntilClosed(), "");
  log.WaitFor("disconnect");
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect", "disconnect"}));
  server.SetActive(false);
  EXPECT_EQ(server.PeerThreadCount(), 0u);
}

// A reset while the routine reads reaches it as socket error 10054; the
// peer thread treats it as an ordinary end and still fires OnDisconnect.
TEST(CwTCPServerTest, ClientResetMidRoutine) {
  TCwTCPServer server;
  test::BindToLoopback(server);
  EventLog log;
  std::latch reading{1};
  server.OnExecute = [&](TCwPeerThread& AThread) {
    reading.count_down();
    try {
      AThread.PeerConnection()->ReadTextLine();
    } catch (const ECwSocketError& e) {
      log.Add("error " + std::to_string(e.ErrorNumber()));
      throw;
    }
  };
  server.OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  server.SetActive(true);
  // A plain socket: the handle's own close shuts down first, which would
  // send an orderly end before the reset.
  test::LoopbackClient client(PortOf(server));
  reading.wait();
  client.Reset();
  log.WaitFor("disconnect");
  EXPECT_EQ(log.Events(), (std::vector<std::string>{
                              "error " + std::to_string(winsock::WsaEConnReset), "disconnect"}));
  server.SetActive(false);
}

class RaisingIntercept : public TCwServerIntercept {
 public:
  void Initialise() override {}
  std::shared_ptr<TCwConnectionIntercept> AcceptConnection(TCwSocketHandle&) override {
    throw ECwException("handshake failed");
  }
};

// A failed acceptance closes the client and fires no event at all.
TEST(CwTCPServerTest, InterceptWhoseAcceptRaises) {
  TCwTCPServer server;
  test::BindToLoopback(server);
  EventLog log;
  server.OnConnect = [&](TCwPeerThread&) { log.Add("connect"); };
  server.OnExecute = [&](TCwPeerThread&) { log.Add("execute"); };
  server.OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  server.SetIntercept(std::make_shared<RaisingIntercept>());
  server.SetActive(true);
  auto client = Connect(PortOf(server));
  EXPECT_EQ(client->ReadUntilClosed(), "");
  server.SetActive(false);
  EXPECT_TRUE(log.Events().empty());
  EXPECT_EQ(server.PeerThreadCount(), 0u);
}

// The first client stalls its handshake (it never sends anything). Others
// must still be accepted and served, and deactivation must end the stalled
// one like any connection.
class StallingIntercept : public TCwServerIntercept {
 public:
  void Initialise() override {}
  std::shared_ptr<TCwConnectionIntercept> AcceptConnection(TCwSocketHandle& handle) override {
    if (calls_++ == 0) {
      stalled.count_down();
      handle.WaitReadable(InfiniteTimeout);  // woken only by the server's stop
      throw ECwException("handshake failed");
    }
    return std::make_shared<TCwConnectionIntercept>();
  }
  std::latch stalled{1};

 private:
  std::atomic<int> calls_{0};
};

TEST(CwTCPServerTest, StalledAcceptanceHoldsOnlyItsOwnThread) {
  TCwTCPServer server;
  test::BindToLoopback(server);
  EventLog log;
  server.OnConnect = [&](TCwPeerThread&) { log.Add("connect"); };
  server.OnExecute = EchoOneLine;
  server.OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  auto intercept = std::make_shared<StallingIntercept>();
  server.SetIntercept(intercept);
  server.SetActive(true);
  auto staller = Connect(PortOf(server));
  intercept->stalled.wait();
  ExpectEcho(PortOf(server), "served");
  log.WaitFor("disconnect");
  server.SetActive(false);
  EXPECT_EQ(server.PeerThreadCount(), 0u);
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_EQ(staller->ReadUntilClosed(), "");
}

// Deactivation closes idle connections and waits for their threads, well
// within TerminateWaitTime.
TEST(CwTCPServerTest, DeactivationEndsIdlePeers) {
  TCwTCPServer server;
  test::BindToLoopback(server);
  EventLog log;
  server.OnExecute = [&](TCwPeerThread& AThread) {
    log.Add("idle");
    AThread.PeerConnection()->ReadTextLine();  // nothing ever comes
  };
  server.OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  server.SetActive(true);
  std::vector<std::unique_ptr<TCwTCPConnection>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(Connect(PortOf(server)));
  log.WaitFor("idle", 5);
  server.SetActive(false);
  EXPECT_EQ(server.PeerThreadCount(), 0u);
  const auto events = log.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect"), 5);
  for (auto& client : clients) EXPECT_EQ(client->ReadUntilClosed(), "");
}

// The stop closes each connection and so raises its events; a handler that
// asks the server how many peers it has must get an answer, not deadlock on
// the list the stop is walking. The peer is still listed while it is closed.
TEST(CwTCPServerTest, ConnectionEventsOfAStopMayAskForThePeerCount) {
  TCwTCPServer server;
  test::BindToLoopback(server);
  EventLog log;
  std::atomic<std::size_t> countSeen{0};
  server.OnConnect = [&](TCwPeerThread& AThread) {
    AThread.PeerConnection()->OnDisconnected = [&](TCwTCPConnection&) {
      countSeen = server.PeerThreadCount();
    };
  };
  server.OnExecute = [&](TCwPeerThread& AThread) {
    log.Add("idle");
    AThread.PeerConnection()->ReadTextLine();  // nothing ever comes
  };
  server.SetActive(true);
  auto client = Connect(PortOf(server));
  log.WaitFor("idle");
  server.SetActive(false);
  EXPECT_EQ(countSeen.load(), 1u);
  EXPECT_EQ(server.PeerThreadCount(), 0u);
}

// A stop waits for the last peer to leave rather than polling for it, so a
// server without peers stops at once, not after a pass of sleep (or, worse,
// after all of TerminateWaitTime).
TEST(CwTCPServerTest, StopWithoutPeersReturnsPromptly) {
  TCwTCPServer server;
  test::BindToLoopback(server);
  server.SetTerminateWaitTime(60000);
  server.SetActive(true);
  const auto start = Clock::now();
  server.SetActive(false);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_FALSE(server.Active());
}

// Setting Active to its current value must neither restart nor stop.
TEST(CwTCPServerTest, SettingActiveToItsValueDoesNothing) {
  TCwTCPServer server;
  test::BindToLoopback(server);
  server.OnExecute = EchoOneLine;
  const auto start = Clock::now();
  server.SetActive(false);
  EXPECT_LT(MsSince(start), 250) << "an inactive server ran a stop";
  server.SetActive(true);
  const std::int32_t port = PortOf(server);
  server.SetActive(true);
  EXPECT_EQ(PortOf(server), port);
  ExpectEcho(port, "still listening");
  server.SetActive(false);
  // Reactivation binds the endpoint that the deactivation kept.
  server.SetActive(true);
  EXPECT_EQ(PortOf(server), port);
  ExpectEcho(port, "again");
}

// A stack whose accept runs out of descriptors while told to, as accept(2)
// does with EMFILE: the pending connection stays queued. Real exhaustion
// cannot be used here: the sanitizers themselves need descriptors.
class OutOfDescriptorsStack : public TCwStackWinsock {
 public:
  TSocket AcceptSocket(TSocket listening, std::string& peerIP, std::int32_t& peerPort) override {
    if (exhausted.load()) {
      SetLastSocketError(winsock::WsaEMFile);
      return InvalidSocketId;
    }
    return TCwStackWinsock::AcceptSocket(listening, peerIP, peerPort);
  }
  std::atomic<bool> exhausted{true};
};

// Running out of descriptors must pause the listener, not end it: once
// descriptors are free again the waiting client is accepted and served.
TEST(CwTCPServerTest, ListenerSurvivesTooManyOpenFiles) {
  ASSERT_EQ(SocketStack(), nullptr) << "an earlier test left the stack alive";
  std::shared_ptr<OutOfDescriptorsStack> stack;
  const test::StackFactoryScope factory([&] {
    stack = std::make_shared<OutOfDescriptorsStack>();
    return stack;
  });
  TCwTCPServer server;
  ASSERT_NE(stack, nullptr);
  test::BindToLoopback(server);
  EventLog log;
  server.OnStatus = [&](TCwComponent&, TCwStatus status, const std::string& text) {
    if (status == TCwStatus::StatusTextOnly) log.Add(text);
  };
  server.OnExecute = EchoOneLine;
  server.SetActive(true);
  auto client = Connect(PortOf(server));
  log.WaitFor("Socket Error # 10024\r\nToo many open files.", 2);  // failed, paused, failed again
  stack->exhausted.store(false);
  client->WriteTextLine("after");
  EXPECT_EQ(client->ReadTextLine(), "echo after");
  server.SetActive(false);
  stack.reset();
}

// A stack whose first accept waits until the test lets it go, so that a
// client can give up before the listener takes its connection.
class HeldAcceptStack : public TCwStackWinsock {
 public:
  TSocket AcceptSocket(TSocket listening, std::string& peerIP, std::int32_t& peerPort) override {
    if (calls_++ == 0) {
      held.count_down();
      release.wait();
    }
    return TCwStackWinsock::AcceptSocket(listening, peerIP, peerPort);
  }
  std::latch held{1};
  std::latch release{1};

 private:
  std::atomic<int> calls_{0};
};

// A client that resets its connection before the listener takes it is
// simply gone; nothing failed. The listener must go on at once rather than
// pause as after a shortage: a client repeating this would otherwise hold
// up every other client.
TEST(CwTCPServerTest, ClientGoneBeforeTheAcceptIsNoFailure) {
  ASSERT_EQ(SocketStack(), nullptr) << "an earlier test left the stack alive";
  std::shared_ptr<HeldAcceptStack> stack;
  const test::StackFactoryScope factory([&] {
    stack = std::make_shared<HeldAcceptStack>();
    return stack;
  });
  EventLog log;
  TCwTCPServer server;
  ASSERT_NE(stack, nullptr);
  test::BindToLoopback(server);
  server.OnStatus = [&](TCwComponent&, TCwStatus status, const std::string& text) {
    if (status == TCwStatus::StatusTextOnly) log.Add(text);
  };
  server.OnExecute = EchoOneLine;
  server.SetActive(true);
  test::LoopbackClient client(PortOf(server));
  stack->held.wait();
  client.Reset();
  stack->release.count_down();
  ExpectEcho(PortOf(server), "next");
  server.SetActive(false);
  EXPECT_EQ(log.Events(), std::vector<std::string>{});
  stack.reset();
}

// A thread that cannot be made drops that one connection; the listener
// pauses and serves the next client.
class FailingOnceMgr : public TCwThreadMgrDefault {
 public:
  std::shared_ptr<TCwThread> AcquireThread() override {
    if (calls_++ == 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    return TCwThreadMgrDefault::AcquireThread();
  }

 private:
  std::atomic<int> calls_{0};
};

TEST(CwTCPServerTest, ListenerSurvivesFailedThreadCreation) {
  TCwTCPServer server;
  test::BindToLoopback(server);
  EventLog log;
  server.OnStatus = [&](TCwComponent&, TCwStatus, const std::string& text) { log.Add(text); };
  server.OnConnect = [&](TCwPeerThread&) { log.Add("connect"); };
  server.OnExecute = EchoOneLine;
  server.SetThreadMgr(std::make_shared<FailingOnceMgr>());
  server.SetActive(true);
  auto dropped = Connect(PortOf(server));
  EXPECT_EQ(dropped->ReadUntilClosed(), "");
  ExpectEcho(PortOf(server), "next");
  server.SetActive(false);
  const auto events = log.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("no thread"), std::string::npos);
  EXPECT_EQ(events[1], "connect");
}

// Holds the listener inside its second AcquireThread until released, so
// that a stop can begin while the listener is still taking a connection.
class HeldSecondAcquireMgr : public TCwThreadMgrDefault {
 public:
  std::shared_ptr<TCwThread> AcquireThread() override {
    if (calls_++ == 1) {
      held.count_down();
      release.wait();
    }
    return TCwThreadMgrDefault::AcquireThread();
  }
  std::latch held{1};
  std::latch release{1};

 private:
  std::atomic<int> calls_{0};
};

// The listener may start one more peer after the stop closed the live
// connections. That peer must be closed too: left open it outlives the
// stop, which only gives up on it after TerminateWaitTime.
TEST(CwTCPServerTest, StopClosesAConnectionAcceptedDuringIt) {
  // Declared before the server, which a failed assertion leaves to stop the
  // late peer at the end of the scope.
  EventLog log;
  std::atomic<int> served{0};
  auto mgr = std::make_shared<HeldSecondAcquireMgr>();
  TCwTCPServer server;
  test::BindToLoopback(server);
  server.SetTerminateWaitTime(2000);
  server.SetThreadMgr(mgr);
  server.OnExecute = [&](TCwPeerThread& AThread) {
    TCwTCPServerConnection& connection = *AThread.PeerConnection();
    // The stop's close of the first connection lets the listener go on
    // with the second, which it then starts after that close.
    if (served++ == 0)
      connection.OnDisconnected = [&](TCwTCPConnection&) { mgr->release.count_down(); };
    log.Add("idle");
    connection.ReadTextLine();  // nothing ever comes
  };
  server.OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  server.SetActive(true);
  auto first = Connect(PortOf(server));
  log.WaitFor("idle");
  auto second = Connect(PortOf(server));
  mgr->held.wait();
  server.SetActive(false);
  ASSERT_EQ(server.PeerThreadCount(), 0u);
  const auto events = log.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect"), 2);
  EXPECT_EQ(second->ReadUntilClosed(), "");
}

// Every connection of a crowd that arrives at once is accepted (the listen
// queue is long and the listener takes everything pending each time it
// wakes) and gets its own thread; the stop ends them all within
// TerminateWaitTime, with threads made afresh or taken from a pool.
TEST(CwTCPServerTest, CrowdsOfIdleConnections) {
  struct Case {
    const char* name;
    int clients;
    bool pooled;
  };
  const Case cases[] = {
      {"2000 clients, a thread made for each", 2000, false},
      {"1000 clients, pooled threads", 1000, true},
  };
  for (const Case& c : cases) {
    constexpr std::int32_t WaitMs = 60000;  // sanitizers make thousands of thread ends slow
    auto pool = std::make_shared<TCwThreadMgrPool>();
    TCwTCPServer server;
    test::BindToLoopback(server);
    server.SetTerminateWaitTime(WaitMs);
    if (c.pooled) server.SetThreadMgr(pool);
    EventLog log;
    std::atomic<int> disconnects{0};
    server.OnExecute = [&](TCwPeerThread& AThread) {
      log.Add("served");
      AThread.PeerConnection()->ReadTextLine();
    };
    server.OnDisconnect = [&](TCwPeerThread&) { ++disconnects; };
    server.SetActive(true);
    std::vector<std::unique_ptr<TCwTCPConnection>> clients;
    for (int i = 0; i < c.clients; ++i) clients.push_back(Connect(PortOf(server)));
    log.WaitFor("served", static_cast<std::size_t>(c.clients));
    EXPECT_EQ(server.PeerThreadCount(), static_cast<std::size_t>(c.clients)) << c.name;
    const auto start = Clock::now();
    server.SetActive(false);
    EXPECT_LT(MsSince(start), WaitMs) << c.name;
    EXPECT_EQ(server.PeerThreadCount(), 0u) << c.name;
    EXPECT_EQ(disconnects.load(), c.clients) << c.name;
    EXPECT_EQ(pool->IdleThreadCount(), 0u) << c.name << ": idle threads outlived the stop";
  }
}

// A peer that is still on its way out when the server is destroyed must find
// the peer list, its thread manager and the stack still there (ASan reports
// a use after free otherwise) and must not call the destroyed server.
class BlockingReturnMgr : public TCwThreadMgrDefault {
 public:
  void ReturnThread(TCwThread& thread) override {
    entered.count_down();
    proceed.wait();
    TCwThreadMgrDefault::ReturnThread(thread);
  }
  std::latch entered{1};
  std::latch proceed{1};
};

TEST(CwTCPServerTest, LatePeerOutlivesItsServer) {
  auto mgr = std::make_shared<BlockingReturnMgr>();
  std::shared_ptr<TCwThread> peer;
  std::latch connected{1};
  std::atomic<int> disconnects{0};
  {
    auto server = std::make_unique<TCwTCPServer>();
    test::BindToLoopback(*server);
    server->SetThreadMgr(mgr);
    server->SetTerminateWaitTime(0);
    server->OnConnect = [&](TCwPeerThread& AThread) {
      peer = AThread.shared_from_this();
      connected.count_down();
    };
    server->OnExecute = [](TCwPeerThread& AThread) { AThread.PeerConnection()->ReadTextLine(); };
    server->OnDisconnect = [&](TCwPeerThread&) { ++disconnects; };
    server->SetActive(true);
    auto client = Connect(PortOf(*server));
    connected.wait();
    client->DropConnection();
    mgr->entered.wait();
    server.reset();
  }
  mgr->proceed.count_down();
  peer->TerminateAndWait();
  EXPECT_EQ(mgr->LiveThreadCount(), 0u);
  EXPECT_EQ(disconnects.load(), 1);
  peer.reset();
}

}  // namespace
}  // namespace cw
