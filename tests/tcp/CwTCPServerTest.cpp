#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond what any awaited event takes, even under a sanitizer on a busy
// machine: reached only when the event never comes, which then fails the
// test instead of hanging it.
constexpr std::chrono::seconds Deadline = 10s;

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
  // Until an event with this text has happened count times; a failure that
  // names it and lists what did happen once the deadline has passed.
  [[nodiscard]] ::testing::AssertionResult WaitFor(const std::string& event, std::size_t count = 1,
                                                   std::chrono::seconds deadline = Deadline) {
    std::unique_lock guard(lock_);
    if (changed_.wait_for(guard, deadline, [&] {
          return std::count(events_.begin(), events_.end(), event) >=
                 static_cast<std::ptrdiff_t>(count);
        }))
      return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << "waited " << deadline.count() << " s for \"" << event << "\" " << count
            << " time(s); happened:";
    for (const auto& e : events_) failure << " \"" << e << "\"";
    return failure;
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

// A one-way signal between threads whose wait gives up at the deadline, so
// that neither a test nor a fake held inside the server waits forever.
class Signal {
 public:
  explicit Signal(std::string what) : what_(std::move(what)) {}
  void Raise() {
    {
      std::scoped_lock guard(lock_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  [[nodiscard]] ::testing::AssertionResult Wait() {
    std::unique_lock guard(lock_);
    if (changed_.wait_for(guard, Deadline, [&] { return raised_; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "waited " << Deadline.count() << " s for " << what_ << " in vain";
  }

 private:
  const std::string what_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool raised_ = false;
};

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
  test::LoopbackClient client(port);
  ASSERT_TRUE(client.Send(text + "\r\n")) << text;
  EXPECT_EQ(client.ReadLine(), "echo " + text);
}

// Stops the server when the scope it is declared in ends, also when a test
// fails part-way: declared after what the server's events use, it stops
// the server before those go away.
class StopAtScopeEnd {
 public:
  explicit StopAtScopeEnd(std::unique_ptr<TCwTCPServer>& server) : server_(server) {}
  ~StopAtScopeEnd() {
    try {
      if (server_) server_->SetActive(false);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "stopping the server raised: " << e.what();
    }
  }
  StopAtScopeEnd(const StopAtScopeEnd&) = delete;
  StopAtScopeEnd& operator=(const StopAtScopeEnd&) = delete;

 private:
  std::unique_ptr<TCwTCPServer>& server_;
};

// A TCP server bound to 127.0.0.1 with a port the system chooses, and a log
// for its events. The server is made in SetUp, so that a fake stack can be
// put in place before it takes its stack, and is gone before the log.
class CwTCPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<TCwTCPServer>();
    test::BindToLoopback(*server);
  }
  void TearDown() override { server.reset(); }

  // Activates the server; keep the guard returned in scope while it serves.
  [[nodiscard]] StopAtScopeEnd Start() {
    server->SetActive(true);
    return StopAtScopeEnd(server);
  }
  // The port the server is listening on, read back from its binding.
  std::int32_t Port() const { return server->Bindings().BindingAt(0).Port(); }

  EventLog log;
  std::unique_ptr<TCwTCPServer> server;
};

// The same over a fake stack of type Stack, made by the server.
template <class Stack>
class CwTCPServerOnStackTest : public CwTCPServerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(SocketStack(), nullptr) << "an earlier test left the stack alive";
    CwTCPServerTest::SetUp();
    ASSERT_NE(stack, nullptr);
  }
  void TearDown() override {
    CwTCPServerTest::TearDown();
    stack.reset();
  }

  std::shared_ptr<Stack> stack;
  const test::StackFactoryScope factory{[this] {
    stack = std::make_shared<Stack>();
    return stack;
  }};
};

// With the base routine OnExecute runs again after each return until the
// connection is found closed; all events run on the peer thread, in order.
TEST_F(CwTCPServerTest, EventOrderOfAPlainServer) {
  std::mutex threadsLock;
  std::vector<std::thread::id> threads;
  auto note = [&](const std::string& event) {
    {
      std::scoped_lock guard(threadsLock);
      threads.push_back(std::this_thread::get_id());
    }
    log.Add(event);
  };
  server->OnConnect = [&](TCwPeerThread&) { note("connect"); };
  server->OnExecute = [&](TCwPeerThread& AThread) {
    note("execute");
    TCwTCPServerConnection& connection = *AThread.PeerConnection();
    EXPECT_EQ(connection.Server(), server.get());
    connection.WriteTextLine(connection.ReadTextLine());
  };
  server->OnDisconnect = [&](TCwPeerThread&) { note("disconnect"); };
  const auto running = Start();
  {
    test::LoopbackClient client(Port());
    for (const std::string line : {"one", "two"}) {
      ASSERT_TRUE(client.Send(line + "\r\n"));
      EXPECT_EQ(client.ReadLine(), line);
    }
  }
  ASSERT_TRUE(log.WaitFor("disconnect"));
  server->SetActive(false);
  EXPECT_EQ(log.Events(),
            (std::vector<std::string>{"connect", "execute", "execute", "execute", "disconnect"}));
  std::scoped_lock guard(threadsLock);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// Without OnExecute every connection still gets OnConnect and OnDisconnect
// and its socket is closed ("No execute handler found." ends the thread).
TEST_F(CwTCPServerTest, NoExecuteHandler) {
  server->OnConnect = [&](TCwPeerThread&) { log.Add("connect"); };
  server->OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  const auto running = Start();
  test::LoopbackClient client(Port());
  EXPECT_EQ(client.ReadUntilClosed(), "");
  ASSERT_TRUE(log.WaitFor("disconnect"));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect", "disconnect"}));
  server->SetActive(false);
  EXPECT_EQ(server->PeerThreadCount(), 0u);
}

// A reset while the routine reads reaches it as socket error 10054; the
// peer thread treats it as an ordinary end and still fires OnDisconnect.
TEST_F(CwTCPServerTest, ClientResetMidRoutine) {
  Signal reading{"the routine to read"};
  server->OnExecute = [&](TCwPeerThread& AThread) {
    reading.Raise();
    try {
      AThread.PeerConnection()->ReadTextLine();
    } catch (const ECwSocketError& e) {
      log.Add("error " + std::to_string(e.ErrorNumber()));
      throw;
    }
  };
  server->OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  const auto running = Start();
  test::LoopbackClient client(Port());
  ASSERT_TRUE(reading.Wait());
  client.Reset();
  ASSERT_TRUE(log.WaitFor("disconnect"));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{
                              "error " + std::to_string(winsock::WsaEConnReset), "disconnect"}));
}

class RaisingIntercept : public TCwServerIntercept {
 public:
  void Initialise() override {}
  std::shared_ptr<TCwConnectionIntercept> AcceptConnection(TCwSocketHandle&) override {
    throw ECwException("handshake failed");
  }
};

// A failed acceptance closes the client and fires no event at all.
TEST_F(CwTCPServerTest, InterceptWhoseAcceptRaises) {
  server->OnConnect = [&](TCwPeerThread&) { log.Add("connect"); };
  server->OnExecute = [&](TCwPeerThread&) { log.Add("execute"); };
  server->OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  server->SetIntercept(std::make_shared<RaisingIntercept>());
  const auto running = Start();
  test::LoopbackClient client(Port());
  EXPECT_EQ(client.ReadUntilClosed(), "");
  server->SetActive(false);
  EXPECT_TRUE(log.Events().empty());
  EXPECT_EQ(server->PeerThreadCount(), 0u);
}

// The first client stalls its handshake (it never sends anything). Others
// must still be accepted and served, and deactivation must end the stalled
// one like any connection.
class StallingIntercept : public TCwServerIntercept {
 public:
  void Initialise() override {}
  std::shared_ptr<TCwConnectionIntercept> AcceptConnection(TCwSocketHandle& handle) override {
    if (calls_++ == 0) {
      stalled.Raise();
      handle.WaitReadable(InfiniteTimeout);  // woken only by the server's stop
      throw ECwException("handshake failed");
    }
    return std::make_shared<TCwConnectionIntercept>();
  }
  Signal stalled{"the first handshake to stall"};

 private:
  std::atomic<int> calls_{0};
};

TEST_F(CwTCPServerTest, StalledAcceptanceHoldsOnlyItsOwnThread) {
  server->OnConnect = [&](TCwPeerThread&) { log.Add("connect"); };
  server->OnExecute = EchoOneLine;
  server->OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  auto intercept = std::make_shared<StallingIntercept>();
  server->SetIntercept(intercept);
  const auto running = Start();
  test::LoopbackClient staller(Port());
  ASSERT_TRUE(intercept->stalled.Wait());
  ExpectEcho(Port(), "served");
  ASSERT_TRUE(log.WaitFor("disconnect"));
  server->SetActive(false);
  EXPECT_EQ(server->PeerThreadCount(), 0u);
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_EQ(staller.ReadUntilClosed(), "");
}

// Deactivation closes idle connections and waits for their threads, well
// within TerminateWaitTime.
TEST_F(CwTCPServerTest, DeactivationEndsIdlePeers) {
  server->OnExecute = [&](TCwPeerThread& AThread) {
    log.Add("idle");
    AThread.PeerConnection()->ReadTextLine();  // nothing ever comes
  };
  server->OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  const auto running = Start();
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<test::LoopbackClient>(Port()));
  ASSERT_TRUE(log.WaitFor("idle", 5));
  server->SetActive(false);
  EXPECT_EQ(server->PeerThreadCount(), 0u);
  const auto events = log.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect"), 5);
  for (auto& client : clients) EXPECT_EQ(client->ReadUntilClosed(), "");
}

// The stop closes each connection and so raises its events; a handler that
// asks the server how many peers it has must get an answer, not deadlock on
// the list the stop is walking. The peer is still listed while it is closed.
TEST_F(CwTCPServerTest, ConnectionEventsOfAStopMayAskForThePeerCount) {
  std::atomic<std::size_t> countSeen{0};
  server->OnConnect = [&](TCwPeerThread& AThread) {
    AThread.PeerConnection()->OnDisconnected = [&](TCwTCPConnection&) {
      countSeen = server->PeerThreadCount();
    };
  };
  server->OnExecute = [&](TCwPeerThread& AThread) {
    log.Add("idle");
    AThread.PeerConnection()->ReadTextLine();  // nothing ever comes
  };
  const auto running = Start();
  test::LoopbackClient client(Port());
  ASSERT_TRUE(log.WaitFor("idle"));
  server->SetActive(false);
  EXPECT_EQ(countSeen.load(), 1u);
  EXPECT_EQ(server->PeerThreadCount(), 0u);
}

// A stop waits for the last peer to leave rather than polling for it, so a
// server without peers stops at once, not after a pass of sleep (or, worse,
// after all of TerminateWaitTime).
TEST_F(CwTCPServerTest, StopWithoutPeersReturnsPromptly) {
  server->SetTerminateWaitTime(60000);
  const auto running = Start();
  const auto start = Clock::now();
  server->SetActive(false);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_FALSE(server->Active());
}

// Setting Active to its current value must neither restart nor stop.
TEST_F(CwTCPServerTest, SettingActiveToItsValueDoesNothing) {
  server->OnExecute = EchoOneLine;
  const auto start = Clock::now();
  server->SetActive(false);
  EXPECT_LT(MsSince(start), 250) << "an inactive server ran a stop";
  const auto running = Start();
  const std::int32_t port = Port();
  server->SetActive(true);
  EXPECT_EQ(Port(), port);
  ExpectEcho(port, "still listening");
  server->SetActive(false);
  // Reactivation binds the endpoint that the deactivation kept.
  server->SetActive(true);
  EXPECT_EQ(Port(), port);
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

using CwTCPServerOutOfDescriptorsTest = CwTCPServerOnStackTest<OutOfDescriptorsStack>;

// Running out of descriptors must pause the listener, not end it: once
// descriptors are free again the waiting client is accepted and served.
TEST_F(CwTCPServerOutOfDescriptorsTest, ListenerSurvivesTooManyOpenFiles) {
  server->OnStatus = [&](TCwComponent&, TCwStatus status, const std::string& text) {
    if (status == TCwStatus::StatusTextOnly) log.Add(text);
  };
  server->OnExecute = EchoOneLine;
  const auto running = Start();
  test::LoopbackClient client(Port());
  // failed, paused, failed again
  ASSERT_TRUE(log.WaitFor("Socket Error # 10024\r\nToo many open files.", 2));
  stack->exhausted.store(false);
  ASSERT_TRUE(client.Send("after\r\n"));
  EXPECT_EQ(client.ReadLine(), "echo after");
}

// A stack whose first accept waits until the test lets it go, so that a
// client can give up before the listener takes its connection.
class HeldAcceptStack : public TCwStackWinsock {
 public:
  TSocket AcceptSocket(TSocket listening, std::string& peerIP, std::int32_t& peerPort) override {
    if (calls_++ == 0) {
      held.Raise();
      EXPECT_TRUE(release.Wait());
    }
    return TCwStackWinsock::AcceptSocket(listening, peerIP, peerPort);
  }
  Signal held{"the listener to enter its first accept"};
  Signal release{"the test to release the held accept"};

 private:
  std::atomic<int> calls_{0};
};

using CwTCPServerHeldAcceptTest = CwTCPServerOnStackTest<HeldAcceptStack>;

// A client that resets its connection before the listener takes it is
// simply gone; nothing failed. The listener must go on at once rather than
// pause as after a shortage: a client repeating this would otherwise hold
// up every other client.
TEST_F(CwTCPServerHeldAcceptTest, ClientGoneBeforeTheAcceptIsNoFailure) {
  server->OnStatus = [&](TCwComponent&, TCwStatus status, const std::string& text) {
    if (status == TCwStatus::StatusTextOnly) log.Add(text);
  };
  server->OnExecute = EchoOneLine;
  const auto running = Start();
  test::LoopbackClient client(Port());
  ASSERT_TRUE(stack->held.Wait());
  client.Reset();
  stack->release.Raise();
  ExpectEcho(Port(), "next");
  server->SetActive(false);
  EXPECT_EQ(log.Events(), std::vector<std::string>{});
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

TEST_F(CwTCPServerTest, ListenerSurvivesFailedThreadCreation) {
  server->OnStatus = [&](TCwComponent&, TCwStatus, const std::string& text) { log.Add(text); };
  server->OnConnect = [&](TCwPeerThread&) { log.Add("connect"); };
  server->OnExecute = EchoOneLine;
  server->SetThreadMgr(std::make_shared<FailingOnceMgr>());
  const auto running = Start();
  test::LoopbackClient dropped(Port());
  EXPECT_EQ(dropped.ReadUntilClosed(), "");
  ExpectEcho(Port(), "next");
  server->SetActive(false);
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
      held.Raise();
      EXPECT_TRUE(release.Wait());
    }
    return TCwThreadMgrDefault::AcquireThread();
  }
  Signal held{"the listener to take the second connection"};
  Signal release{"the stop to close the first connection"};

 private:
  std::atomic<int> calls_{0};
};

// The listener may start one more peer after the stop closed the live
// connections. That peer must be closed too: left open it outlives the
// stop, which only gives up on it after TerminateWaitTime.
TEST_F(CwTCPServerTest, StopClosesAConnectionAcceptedDuringIt) {
  std::atomic<int> served{0};
  auto mgr = std::make_shared<HeldSecondAcquireMgr>();
  server->SetTerminateWaitTime(2000);
  server->SetThreadMgr(mgr);
  server->OnExecute = [&](TCwPeerThread& AThread) {
    TCwTCPServerConnection& connection = *AThread.PeerConnection();
    // The stop's close of the first connection lets the listener go on
    // with the second, which it then starts after that close.
    if (served++ == 0) connection.OnDisconnected = [&](TCwTCPConnection&) { mgr->release.Raise(); };
    log.Add("idle");
    connection.ReadTextLine();  // nothing ever comes
  };
  server->OnDisconnect = [&](TCwPeerThread&) { log.Add("disconnect"); };
  const auto running = Start();
  test::LoopbackClient first(Port());
  ASSERT_TRUE(log.WaitFor("idle"));
  test::LoopbackClient second(Port());
  ASSERT_TRUE(mgr->held.Wait());
  server->SetActive(false);
  ASSERT_EQ(server->PeerThreadCount(), 0u);
  const auto events = log.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect"), 2);
  EXPECT_EQ(second.ReadUntilClosed(), "");
}

// Every connection of a crowd that arrives at once is accepted (the listen
// queue is long and the listener takes everything pending each time it
// wakes) and gets its own thread; the stop ends them all within
// TerminateWaitTime, with threads made afresh or taken from a pool.
struct Crowd {
  const char* name;
  int clients;
  bool pooled;
};

class CwTCPServerCrowdTest : public CwTCPServerTest, public ::testing::WithParamInterface<Crowd> {};

TEST_P(CwTCPServerCrowdTest, CrowdsOfIdleConnections) {
  const Crowd& c = GetParam();
  // Sanitizers make thousands of thread starts and ends slow, the more so
  // on a shared machine (ThreadSanitizer took over 60 s with other builds
  // running); the deadline only turns a hang into a failure.
  constexpr std::chrono::seconds Wait = 200s;
  constexpr auto WaitMs = static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Wait).count());
  auto pool = std::make_shared<TCwThreadMgrPool>();
  server->SetTerminateWaitTime(WaitMs);
  if (c.pooled) server->SetThreadMgr(pool);
  std::atomic<int> disconnects{0};
  server->OnExecute = [&](TCwPeerThread& AThread) {
    log.Add("served");
    AThread.PeerConnection()->ReadTextLine();
  };
  server->OnDisconnect = [&](TCwPeerThread&) { ++disconnects; };
  const auto running = Start();
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (int i = 0; i < c.clients; ++i)
    clients.push_back(std::make_unique<test::LoopbackClient>(Port()));
  ASSERT_TRUE(log.WaitFor("served", static_cast<std::size_t>(c.clients), Wait));
  EXPECT_EQ(server->PeerThreadCount(), static_cast<std::size_t>(c.clients));
  const auto start = Clock::now();
  server->SetActive(false);
  EXPECT_LT(MsSince(start), WaitMs);
  EXPECT_EQ(server->PeerThreadCount(), 0u);
  EXPECT_EQ(disconnects.load(), c.clients);
  EXPECT_EQ(pool->IdleThreadCount(), 0u) << "idle threads outlived the stop";
}

INSTANTIATE_TEST_SUITE_P(Crowds, CwTCPServerCrowdTest,
                         ::testing::Values(Crowd{"Of2000_AThreadMadeForEach", 2000, false},
                                           Crowd{"Of1000_PooledThreads", 1000, true}),
                         [](const ::testing::TestParamInfo<Crowd>& info) {
                           return std::string(info.param.name);
                         });

// A peer that is still on its way out when the server is destroyed must find
// the peer list, its thread manager and the stack still there (ASan reports
// a use after free otherwise) and must not call the destroyed server.
class BlockingReturnMgr : public TCwThreadMgrDefault {
 public:
  void ReturnThread(TCwThread& thread) override {
    entered.Raise();
    EXPECT_TRUE(proceed.Wait());
    TCwThreadMgrDefault::ReturnThread(thread);
  }
  Signal entered{"the peer to return its thread"};
  Signal proceed{"the test to destroy the server"};
};

TEST_F(CwTCPServerTest, LatePeerOutlivesItsServer) {
  auto mgr = std::make_shared<BlockingReturnMgr>();
  std::shared_ptr<TCwThread> peer;
  Signal connected{"the connection"};
  std::atomic<int> disconnects{0};
  server->SetThreadMgr(mgr);
  server->SetTerminateWaitTime(0);
  server->OnConnect = [&](TCwPeerThread& AThread) {
    peer = AThread.shared_from_this();
    connected.Raise();
  };
  server->OnExecute = [](TCwPeerThread& AThread) { AThread.PeerConnection()->ReadTextLine(); };
  server->OnDisconnect = [&](TCwPeerThread&) { ++disconnects; };
  {
    const auto running = Start();
    test::LoopbackClient client(Port());
    ASSERT_TRUE(connected.Wait());
    client.Close();
    ASSERT_TRUE(mgr->entered.Wait());
    server.reset();
  }
  mgr->proceed.Raise();
  ASSERT_NE(peer, nullptr);
  peer->TerminateAndWait();
  EXPECT_EQ(mgr->LiveThreadCount(), 0u);
  EXPECT_EQ(disconnects.load(), 1);
  peer.reset();
}

// A pooled thread whose connection has ended serves a connection that waits
// to be accepted itself. The listener is held inside the thread manager
// with another connection, so only that thread can answer the third client;
// without it the client would wait for the listener.
class HeldSecondAcquirePool : public TCwThreadMgrPool {
 public:
  std::shared_ptr<TCwThread> AcquireThread() override {
    if (++calls_ == 2) {
      held.Raise();
      EXPECT_TRUE(release.Wait());
    }
    return TCwThreadMgrPool::AcquireThread();
  }
  Signal held{"the listener to be held"};
  Signal release{"the test to release the listener"};

 private:
  std::atomic<int> calls_{0};
};

TEST_F(CwTCPServerTest, PooledPeerTakesTheNextPendingConnectionItself) {
  auto pool = std::make_shared<HeldSecondAcquirePool>();
  server->SetThreadMgr(pool);
  Signal firstMayAnswer{"the test to let the first connection answer"};
  std::atomic<int> served{0};
  server->OnExecute = [&](TCwPeerThread& AThread) {
    if (++served == 1) {
      EXPECT_TRUE(firstMayAnswer.Wait());
    }
    EchoOneLine(AThread);
  };
  const auto running = Start();
  // Whatever happens, the listener gets going again before the stop.
  struct Release {
    HeldSecondAcquirePool& pool;
    ~Release() { pool.release.Raise(); }
  } release{*pool};
  test::LoopbackClient first(Port());
  ASSERT_TRUE(first.Send("one\r\n"));
  test::LoopbackClient second(Port());
  ASSERT_TRUE(pool->held.Wait());
  test::LoopbackClient third(Port());
  ASSERT_TRUE(third.Send("three\r\n"));
  firstMayAnswer.Raise();
  EXPECT_EQ(first.ReadLine(), "echo one");
  EXPECT_EQ(third.ReadLine(), "echo three");
  pool->release.Raise();
  ASSERT_TRUE(second.Send("two\r\n"));
  EXPECT_EQ(second.ReadLine(), "echo two");
}

// Accepted sockets inherit TCP_NODELAY from the listening socket when the
// server asks for it, and only then.
TEST_F(CwTCPServerTest, AcceptWithoutDelayReachesAcceptedSockets) {
  for (const bool withoutDelay : {true, false}) {
    server = std::make_unique<TCwTCPServer>();
    test::BindToLoopback(*server);
    server->SetAcceptWithoutDelay(withoutDelay);
    std::atomic<int> option{-1};
    server->OnExecute = [&](TCwPeerThread& AThread) {
      TCwTCPServerConnection& connection = *AThread.PeerConnection();
      const TCwSocketPin pin = connection.SocketBinding().Pin();
      int value = -1;
      socklen_t length = sizeof value;
      if (pin && ::getsockopt(pin.Socket(), IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0)
        option = value != 0 ? 1 : 0;
      EchoOneLine(AThread);
    };
    const auto running = Start();
    EXPECT_EQ(server->AcceptsWithoutDelay(), withoutDelay);
    ExpectEcho(Port(), "x");
    EXPECT_EQ(option.load(), withoutDelay ? 1 : 0) << "asked for " << withoutDelay;
  }
}

}  // namespace
}  // namespace cw
