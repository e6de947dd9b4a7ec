/*
 * Runs TCwSocketHandle against real loopback sockets, covering binding and the address it then
 * reports, accepting and connecting, readiness waits with time-outs, the two kinds of release,
 * pins that keep a descriptor number reserved, datagrams and the TCwSocketHandles collection.
 * Handles are set up through the fixture's Listen, Connect and MakePair, and failures show either
 * as cw exceptions or as a -1 return with Stack().LastSocketError(). Several checks go to the
 * kernel directly, through fcntl or /proc, so that a result does not rest on the handle's own
 * account of itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SocketTestSupport.h"
#include "common/Deadline.h"
#include "socket/CwSocketHandle.h"
#include "support/CwException.h"

namespace cw {
namespace {

using namespace std::chrono_literals;

// Empty subclass so that TEST_F reaches the shared fixture's helpers, such as Listen, MakePair,
// SendText and Stack.
class CwSocketHandleTest : public test::SocketTest {};

// Waits until the thread sleeps in the kernel, i.e. is blocked in its call.
// Only a guard against a hang bounds the wait.
void WaitUntilBlocked(pid_t tid) {
  // The wait is bounded only so that a thread that never blocks fails the test instead of hanging
  // it.
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (std::chrono::steady_clock::now() < giveUp) {
    std::ifstream file(path);
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The state letter is the field after the closing parenthesis of the thread name; rfind is
    // used because the name itself may contain a ')'.
    std::size_t close = stat.rfind(')');
    // 'S' is an interruptible sleep, which is how a thread blocked in a socket wait appears.
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return;
    std::this_thread::yield();
  }
  FAIL() << "thread " << tid << " never blocked";
}

// Port 0 lets the kernel choose, so Port() must read the chosen number back after the bind.
TEST_F(CwSocketHandleTest, BindToPortZeroShowsChosenPort) {
  TCwSocketHandle handle;
  handle.SetIP("127.0.0.1");
  handle.OpenSocket(winsock::SockStream, 0);
  handle.BindToAddress();
  EXPECT_EQ(handle.IP(), "127.0.0.1");
  EXPECT_GT(handle.Port(), 0);
  EXPECT_LE(handle.Port(), 65535);
}

// Not listened on: only the shown address is under test.
TEST_F(CwSocketHandleTest, EmptyIPBindsEveryAddressAndShowsZeros) {
  TCwSocketHandle handle;
  handle.OpenSocket(winsock::SockStream, 0);
  handle.BindToAddress();
  // An empty IP binds the wildcard address, which reads back as 0.0.0.0.
  EXPECT_EQ(handle.IP(), "0.0.0.0");
  EXPECT_GT(handle.Port(), 0);
}

TEST_F(CwSocketHandleTest, BusyPortGivesCouldNotBind) {
  TCwSocketHandle first;
  Listen(first);
  TCwSocketHandle second;
  second.SetIP("127.0.0.1");
  second.SetPort(first.Port());
  second.OpenSocket(winsock::SockStream, 0);
  std::int32_t on = 1;
  // Even with SO_REUSEADDR set, the second bind is refused because the first socket is still
  // listening, so the error comes from a live conflict.
  second.SetOption(winsock::SolSocket, winsock::SoReuseAddr, &on, sizeof(on));
  try {
    second.BindToAddress();
    FAIL() << "no exception";
  } catch (const ECwCouldNotBindSocket& e) {
    EXPECT_STREQ(e.ClassName(), "ECwCouldNotBindSocket");
    EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
  } catch (const ECwException& e) {
    FAIL() << e.ClassName() << ": " << e.Message();
  }
  // A failed bind leaves the socket open; only the bind failed.
  EXPECT_TRUE(second.IsAllocated());
}

TEST_F(CwSocketHandleTest, OtherBindFailureIsSocketError) {
  TCwSocketHandle handle;
  handle.SetIP("127.0.0.1");
  handle.OpenSocket(winsock::SockStream, 0);
  handle.BindToAddress();
  try {
    handle.BindToAddress();  // a socket binds once
    FAIL() << "no exception";
  } catch (const ECwSocketError& e) {
    // The kernel's EINVAL for a repeated bind comes back as WsaEInval.
    EXPECT_EQ(e.ErrorNumber(), winsock::WsaEInval);
  }
}

TEST_F(CwSocketHandleTest, PortAboveRangeBindsLowSixteenBits) {
  TCwSocketHandle probe;
  probe.SetIP("127.0.0.1");
  probe.OpenSocket(winsock::SockStream, 0);
  probe.BindToAddress();
  const std::int32_t freePort = probe.Port();
  // The probe only finds a port the kernel considers free; closing it leaves that port available
  // for the bind below.
  probe.ReleaseSocket(true);

  TCwSocketHandle handle;
  handle.SetIP("127.0.0.1");
  // Only the low 16 bits reach the socket address, e.g. a free port of 40000 becomes 105536 here
  // and still binds 40000.
  handle.SetPort(freePort + 65536);
  handle.OpenSocket(winsock::SockStream, 0);
  handle.BindToAddress();
  EXPECT_EQ(handle.Port(), freePort);
}

TEST_F(CwSocketHandleTest, TakeConnectionFillsBothEndpoints) {
  TCwSocketHandle listener;
  Listen(listener);
  TCwSocketHandle client;
  Connect(client, listener);
  TCwSocketHandle server;
  // Accepts from the listener's descriptor number; the local side of the accepted socket is the
  // listener's address and port.
  server.TakeConnection(listener.SocketId());

  EXPECT_TRUE(server.IsAllocated());
  EXPECT_EQ(server.IP(), "127.0.0.1");
  EXPECT_EQ(server.Port(), listener.Port());
  EXPECT_EQ(server.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(server.RemotePort(), client.Port());
  EXPECT_EQ(client.RemotePort(), listener.Port());
  // A listening socket has no peer, so its remote IP stays empty.
  EXPECT_EQ(listener.RemoteIP(), "");
}

// A program the server starts must not inherit its sockets.
TEST_F(CwSocketHandleTest, SocketsAreCloseOnExec) {
  TCwSocketHandle client, server;
  MakePair(client, server);
  for (const TCwSocketHandle* handle : {&client, &server}) {
    // FD_CLOEXEC is read from the kernel, not from the handle.
    int flags = ::fcntl(static_cast<int>(handle->SocketId()), F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "socket " << handle->SocketId();
  }
}

TEST_F(CwSocketHandleTest, SendAndReceive) {
  TCwSocketHandle client, server;
  MakePair(client, server);
  SendText(client, "hello");
  char buffer[16] = {};
  ASSERT_TRUE(server.WaitReadable(InfiniteTimeout));
  EXPECT_EQ(server.ReceiveBytes(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  client.ReleaseSocket(true);
  EXPECT_TRUE(server.WaitReadable(InfiniteTimeout));  // the peer's close is readable
  // After the peer's close, a receive of 0 bytes means end of stream.
  EXPECT_EQ(server.ReceiveBytes(buffer, sizeof(buffer)), 0);
}

TEST_F(CwSocketHandleTest, WaitReadableTimeouts) {
  TCwSocketHandle client, server;
  MakePair(client, server);
  // Timeout 0 only polls; 20 waits 20 ms and still finds nothing.
  EXPECT_FALSE(server.WaitReadable(0));
  EXPECT_FALSE(server.WaitReadable(20));

  // The data arrives from another thread while this one waits without a limit; Join then ensures
  // the byte has been sent before the polling checks.
  test::Thread sender([&client] { SendText(client, "x"); }, "the sender to send");
  EXPECT_TRUE(server.WaitReadable(InfiniteTimeout));
  sender.Join();
  EXPECT_TRUE(server.WaitReadable(0));
  EXPECT_TRUE(server.WaitReadable(20));
}

TEST_F(CwSocketHandleTest, WaitReadableOnEmptyHandleRaises) {
  TCwSocketHandle never;
  // Both a handle never opened and one already released raise the graceful-close exception instead
  // of waiting.
  EXPECT_THROW(never.WaitReadable(InfiniteTimeout), ECwConnClosedGracefully);
  TCwSocketHandle client, server;
  MakePair(client, server);
  server.ReleaseSocket(true);
  EXPECT_THROW(server.WaitReadable(InfiniteTimeout), ECwConnClosedGracefully);
}

// Calls on a released handle touch no descriptor and report the closed
// socket the way the connection layer expects.
TEST_F(CwSocketHandleTest, CallsOnReleasedHandleFailWithShutdownError) {
  TCwSocketHandle client, server;
  MakePair(client, server);
  server.ReleaseSocket(true);
  char buffer[4];
  EXPECT_EQ(server.ReceiveBytes(buffer, sizeof(buffer)), -1);
  EXPECT_EQ(Stack().LastSocketError(), winsock::WsaEShutdown);
  // Cleared so that the next check sees only the error left by SendBytes.
  Stack().SetLastSocketError(0);
  EXPECT_EQ(server.SendBytes("x", 1), -1);
  EXPECT_EQ(Stack().LastSocketError(), winsock::WsaEShutdown);
  try {
    server.StartListening(5);
    FAIL() << "no exception";
  } catch (const ECwSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), winsock::WsaEShutdown);
  }
}

TEST_F(CwSocketHandleTest, ReleaseKeepsOrForgetsAddresses) {
  struct Case {
    bool resetLocal;
    std::string ip;
    bool keepsPort;
  };
  // Releasing without resetLocal keeps the local IP and port; with it, both are cleared. The
  // remote side is cleared either way.
  const Case cases[] = {{false, "127.0.0.1", true}, {true, "", false}};
  for (const auto& c : cases) {
    TCwSocketHandle listener;
    Listen(listener);
    TCwSocketHandle client;
    Connect(client, listener);
    const std::int32_t port = client.Port();
    client.ReleaseSocket(c.resetLocal);
    EXPECT_FALSE(client.IsAllocated()) << c.resetLocal;
    EXPECT_EQ(client.SocketId(), InvalidSocketId) << c.resetLocal;
    EXPECT_EQ(client.IP(), c.ip) << c.resetLocal;
    EXPECT_EQ(client.Port(), c.keepsPort ? port : 0) << c.resetLocal;
    EXPECT_EQ(client.RemoteIP(), "") << c.resetLocal;
    EXPECT_EQ(client.RemotePort(), 0) << c.resetLocal;

    // A second release has nothing to release and forgets nothing more.
    client.SetRemoteIP("127.0.0.2");
    client.ReleaseSocket(true);
    EXPECT_EQ(client.IP(), c.ip) << c.resetLocal;
    EXPECT_EQ(client.RemoteIP(), "127.0.0.2") << c.resetLocal;
  }
}

TEST_F(CwSocketHandleTest, ReleaseClosesTheSocket) {
  TCwSocketHandle client, server;
  MakePair(client, server);
  // Taken before the release, because the handle then reports InvalidSocketId.
  const int fd = static_cast<int>(server.SocketId());
  server.ReleaseSocket(true);
  // fcntl failing on the old number shows the descriptor is really closed.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  char buffer[4];
  EXPECT_EQ(client.ReceiveBytes(buffer, sizeof(buffer)), 0);  // the peer saw the close
}

// The number must stay reserved while pinned: were it closed, the next file
// opened anywhere in the process could take it over.
TEST_F(CwSocketHandleTest, PinnedSocketNumberIsNotReused) {
  TCwSocketHandle handle;
  handle.OpenSocket(winsock::SockStream, 0);
  const TSocket number = handle.SocketId();
  // The pin holds the descriptor number past the handle's release.
  TCwSocketPin pin = handle.Pin();
  handle.ReleaseSocket(true);
  EXPECT_FALSE(handle.IsAllocated());
  EXPECT_EQ(pin.Socket(), number);

  // open returns the lowest free number, so a socket number closed too early could be handed
  // straight back here.
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(other, -1);
  EXPECT_NE(static_cast<TSocket>(other), number);
  EXPECT_NE(::fcntl(static_cast<int>(number), F_GETFD), -1);
  ::close(other);

  // Replacing the pin with an empty one gives up the reserved number, which is only then closed.
  pin = TCwSocketPin();
  EXPECT_EQ(::fcntl(static_cast<int>(number), F_GETFD), -1);
  // A handle with no socket yields an empty pin.
  EXPECT_TRUE(TCwSocketHandle().Pin().IsEmpty());
}

// Deactivation releases sockets from the main thread while the listener or
// a peer thread is blocked on them: the blocked call must return at once
// (close(2) alone would leave it blocked for good).
TEST_F(CwSocketHandleTest, ReleaseFromAnotherThreadWakesBlockedCall) {
  struct Case {
    const char* name;
    bool listening;
    std::function<void(TCwSocketHandle&)> blockingCall;
  };
  const Case cases[] = {
      {"WaitReadable on a connection", false,
       [](TCwSocketHandle& h) { EXPECT_TRUE(h.WaitReadable(InfiniteTimeout)); }},
      {"ReceiveBytes", false,
       [](TCwSocketHandle& h) {
         char buffer[8];
         // Either end of stream (0) or a failure (-1) counts as woken.
         EXPECT_LE(h.ReceiveBytes(buffer, sizeof(buffer)), 0);
       }},
      {"WaitReadable on a listener", true,
       [](TCwSocketHandle& h) { EXPECT_TRUE(h.WaitReadable(InfiniteTimeout)); }},
      {"TakeConnection", true,
       [](TCwSocketHandle& h) {
         TCwSocketHandle accepted;
         // The release makes the blocked accept fail with a socket error, not return a connection.
         EXPECT_THROW(accepted.TakeConnection(h), ECwSocketError);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCwSocketHandle listener, client, server;
    Listen(listener);
    if (!c.listening) {
      Connect(client, listener);
      server.TakeConnection(listener);
    }
    TCwSocketHandle& target = c.listening ? listener : server;

    // The thread sends its kernel thread id so that WaitUntilBlocked can watch its /proc state
    // before the release.
    std::promise<pid_t> tid;
    auto done = std::async(std::launch::async, [&] {
      tid.set_value(::gettid());
      c.blockingCall(target);
    });
    std::future<pid_t> blocked = tid.get_future();
    WaitUntilBlocked(test::GetWithin(blocked, "the blocking call's thread to start"));
    // Released from the main thread only once the call is known to sleep in the kernel, so the
    // wake-up is really tested.
    target.ReleaseSocket(false);
    // The future's end would wait for the call: a call that never returns
    // must end the test here, not hang it.
    test::WaitFor(done, "the blocked call to return after the release");
    // get rethrows any exception the blocking call let escape.
    done.get();
    EXPECT_FALSE(target.IsAllocated());
  }
}

// Deactivation and the listener's clean-up release the same bindings at
// once; both must come through, and the socket is gone once.
TEST_F(CwSocketHandleTest, ReleaseFromTwoThreadsAtOnce) {
  // Repeated because one round rarely makes the two releases overlap.
  for (int round = 0; round < 20; ++round) {
    TCwSocketHandle listener;
    Listen(listener);
    const std::int32_t port = listener.Port();
    // Both threads pass the latch together, so their releases start as close in time as possible.
    test::Latch start(2);
    auto release = [&](bool resetLocal) {
      start.ArriveAndWait("both releasing threads to start");
      listener.ReleaseSocket(resetLocal);
    };
    test::Thread a([&] { release(false); }, "a release to return");
    test::Thread b([&] { release(true); }, "a release to return");
    a.Join();
    b.Join();
    EXPECT_FALSE(listener.IsAllocated());
    // Whichever came first decided whether the port is remembered.
    EXPECT_TRUE(listener.Port() == port || listener.Port() == 0) << listener.Port();
  }
}

TEST_F(CwSocketHandleTest, DescriptorsAboveTenTwentyThree) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit is raised toward 1200 within the hard limit; if that is not enough the test is
  // skipped, not failed.
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = std::min<rlim_t>(1200, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1200) GTEST_SKIP() << "open-file limit below 1200";

  // Placeholders are closed on every exit, including an ASSERT that returns early.
  struct Placeholders {
    std::vector<int> fds;
    ~Placeholders() {
      for (int fd : fds) ::close(fd);
    }
  } placeholders;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    placeholders.fds.push_back(fd);
    // Filling the low numbers pushes the pair's sockets above 1023, beyond what a standard fd_set
    // of 1024 bits can hold, so every readiness check below must cope with high numbers.
    if (fd > 1100) break;
  }

  TCwSocketHandle client, server;
  MakePair(client, server);
  ASSERT_GT(server.SocketId(), 1023u);
  ASSERT_GT(client.SocketId(), 1023u);
  EXPECT_FALSE(server.WaitReadable(0));
  SendText(client, "ping");
  ASSERT_TRUE(server.WaitReadable(InfiniteTimeout));
  TCwSocketList list{server.SocketId(), client.SocketId()};
  // With timeout 0, SelectSockets trims the list to the readable sockets; only the server has
  // data, so one remains.
  EXPECT_EQ(Stack().SelectSockets(&list, nullptr, nullptr, 0), 1);
  EXPECT_EQ(list, TCwSocketList{server.SocketId()});
  char buffer[8];
  EXPECT_EQ(server.ReceiveBytes(buffer, sizeof(buffer)), 4);
}

// A refused connect is a raw -1 with the refused number, and no exception,
// and cleaning up after it leaves that number in place.
TEST_F(CwSocketHandleTest, ConnectToClosedPortIsRefused) {
  TCwSocketHandle probe;
  probe.SetIP("127.0.0.1");
  probe.OpenSocket(winsock::SockStream, 0);
  probe.BindToAddress();
  const std::int32_t closedPort = probe.Port();
  // The probe's port is now closed, so a connect to it is refused.
  probe.ReleaseSocket(true);

  TCwSocketHandle client;
  client.OpenSocket(winsock::SockStream, 0);
  client.SetRemoteIP("127.0.0.1");
  client.SetRemotePort(closedPort);
  // A refused connect reports through its return value and the last error, not through an
  // exception.
  EXPECT_EQ(client.ConnectToPeer(winsock::AfInet), -1);
  EXPECT_EQ(Stack().LastSocketError(), winsock::WsaEConnRefused);
  // Releasing shuts the unconnected socket down (which fails) and closes
  // it; the caller still reads the error of its own call.
  client.ReleaseSocket(true);
  EXPECT_EQ(Stack().LastSocketError(), winsock::WsaEConnRefused);
}

TEST_F(CwSocketHandleTest, DatagramReportsItsSender) {
  TCwSocketHandle receiver, sender;
  for (TCwSocketHandle* handle : {&receiver, &sender}) {
    handle->SetIP("127.0.0.1");
    handle->OpenSocket(winsock::SockDgram, 0);
    handle->BindToAddress();
  }
  // Sent through the stack directly so that only ReceiveDatagram of the receiver is under test.
  ASSERT_EQ(Stack().SendToOnSocket(sender.SocketId(), "hi", 2, 0, "127.0.0.1", receiver.Port()), 2);
  char buffer[8] = {};
  std::string peerIP;
  std::int32_t peerPort = 0;
  EXPECT_EQ(receiver.ReceiveDatagram(buffer, sizeof(buffer), 0, peerIP, peerPort), 2);
  EXPECT_EQ(std::string(buffer, 2), "hi");
  EXPECT_EQ(peerIP, "127.0.0.1");
  // The sender is reported by its bound port, which the datagram carried.
  EXPECT_EQ(peerPort, sender.Port());
}

TEST_F(CwSocketHandleTest, AssignCopiesAddressesOnly) {
  TCwSocketHandle client, server;
  MakePair(client, server);
  TCwSocketHandle target;
  target.OpenSocket(winsock::SockStream, 0);
  const TSocket own = target.SocketId();
  target.Assign(server);
  EXPECT_EQ(target.IP(), server.IP());
  EXPECT_EQ(target.Port(), server.Port());
  EXPECT_EQ(target.RemoteIP(), server.RemoteIP());
  EXPECT_EQ(target.RemotePort(), server.RemotePort());
  // Assign copies addresses only; the target keeps its own socket, and a handle without one stays
  // without.
  EXPECT_EQ(target.SocketId(), own);
  TCwSocketHandle empty;
  empty.Assign(server);
  EXPECT_FALSE(empty.IsAllocated());
}

TEST_F(CwSocketHandleTest, CollectionDefaultPortAndCopy) {
  EXPECT_EQ(TCwSocketHandle().Port(), 0);
  TCwSocketHandles bindings;
  bindings.SetDefaultPort(8080);
  TCwSocketHandle& first = bindings.AddBinding();
  // A new binding takes the collection's default port at the moment it is added; later changes to
  // the default leave it as it is, as its copy below still shows 8080.
  EXPECT_EQ(first.Port(), 8080);
  EXPECT_EQ(first.IP(), "");
  EXPECT_EQ(first.Collection(), &bindings);
  first.SetIP("127.0.0.1");
  bindings.SetDefaultPort(81);
  EXPECT_EQ(bindings.AddBinding().Port(), 81);
  EXPECT_EQ(&bindings.BindingAt(0), &first);
  // Only indices 0 and 1 exist, so index 2 throws instead of reaching past the end.
  EXPECT_THROW(bindings.BindingAt(2), std::out_of_range);

  TCwSocketHandles copy;
  copy.Assign(bindings);
  ASSERT_EQ(copy.Count(), 2u);
  EXPECT_EQ(copy.BindingAt(0).IP(), "127.0.0.1");
  EXPECT_EQ(copy.BindingAt(0).Port(), 8080);
  EXPECT_EQ(copy.BindingAt(1).Port(), 81);
  bindings.Clear();
  EXPECT_EQ(bindings.Count(), 0u);
}

class CountingPacer : public TCwWaitPacer {
 public:
  std::int32_t WaitSliceMs() override { return 10; }
  // Records after each slice whether the wait found nothing (true) or found the socket ready
  // (false).
  void AfterWaitSlice(bool idle) override { slices.push_back(idle); }
  std::vector<bool> slices;
};

// A registered pacer cuts a long wait into slices: the excess first, then
// one more slice, each followed by a chance to run pending work.
TEST_F(CwSocketHandleTest, WaitPacerSlicesTheWait) {
  auto pacer = std::make_shared<CountingPacer>();
  SetWaitPacer(pacer);
  // Unregisters on every exit, so a failing check does not leave the pacer in place for later
  // tests.
  struct Unregister {
    ~Unregister() { SetWaitPacer(nullptr); }
  } unregister;
  TCwSocketHandle client, server;
  MakePair(client, server);

  EXPECT_FALSE(server.WaitReadable(25));
  EXPECT_EQ(pacer->slices, (std::vector<bool>{true, true, true}));  // 10 + 5, then 10
  pacer->slices.clear();
  // A wait shorter than one slice still takes exactly one slice and one pacer call.
  EXPECT_FALSE(server.WaitReadable(5));
  EXPECT_EQ(pacer->slices, std::vector<bool>{true});

  SendText(client, "x");
  pacer->slices.clear();
  EXPECT_TRUE(server.WaitReadable(InfiniteTimeout));
  // With data already waiting, even an unlimited wait ends after its first slice, which is
  // reported as not idle.
  EXPECT_EQ(pacer->slices, std::vector<bool>{false});
}

}  // namespace
}  // namespace cw
