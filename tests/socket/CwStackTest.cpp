#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SocketTestSupport.h"
#include "common/Deadline.h"
#include "common/StackFactoryScope.h"
#include "socket/CwStack.h"
#include "socket/CwStackWinsock.h"
#include "support/CwException.h"

namespace cw {
namespace {

using test::SocketTest;
using test::StackUserScope;

// Catches a drifted text, a lost trailing blank (10035), an added full stop
// (10066), or a number outside the table that borrows a neighbour's text.
TEST(CwStack, DescribeSocketErrorTable) {
  struct Case {
    std::int32_t number;
    std::string text;
  };
  const Case cases[] = {
      {10004, "Interrupted system call."},
      {10013, "Access denied."},
      {10024, "Too many open files."},
      {10035, "Operation would block. "},
      {10047, "Address family not supported by protocol family."},
      {10048, "Address already in use."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10058, "Cannot send or receive after socket is closed."},
      {10061, "Connection refused."},
      {10066, "Directory not empty"},
      {10005, ""},
      {10034, ""},
      {10067, ""},
      {0, ""},
      {-1, ""},
  };
  TCwStackWinsock stack;
  for (const auto& c : cases) {
    EXPECT_EQ(stack.DescribeSocketError(c.number),
              "Socket Error # " + std::to_string(c.number) + "\r\n" + c.text)
        << "error " << c.number;
  }
}

TEST(CwStack, LibraryThatCannotBeLoaded) {
  try {
    TCwStackWinsock stack("libcw-no-such-library.so.9");
    FAIL() << "no exception";
  } catch (const ECwStackCanNotLoadWinsock& e) {
    EXPECT_EQ(e.Message(), "libcw-no-such-library.so.9 could not be loaded.");
  }
}

// A library that loads but lacks the socket calls must not give a stack that
// jumps through empty entries later.
TEST(CwStack, LibraryWithoutSocketCallsFailsToStart) {
  EXPECT_THROW(TCwStackWinsock stack("libm.so.6"), ECwStackInitializationFailed);
}

TEST(CwStack, StartupRaisesOpenFileLimitAndIgnoresSigpipe) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower";
  limit.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &byDefault, nullptr), 0);

  TCwStackWinsock stack;

  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_EQ(stack.StartupInfo()->Name(), "Winsock stack");
  EXPECT_EQ(stack.StartupInfo()->LowVersion(), 0x0101);
}

TEST(CwStack, CheckResultOnlyFailsOnMinusOne) {
  TCwStackWinsock stack;
  stack.SetLastSocketError(winsock::WsaEConnReset);
  EXPECT_FALSE(stack.CheckResult(0));
  EXPECT_FALSE(stack.CheckResult(5));
  EXPECT_FALSE(stack.CheckResultIgnoring(0, {winsock::WsaEShutdown}));
  try {
    stack.CheckResult(-1);
    FAIL() << "no exception";
  } catch (const ECwSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), winsock::WsaEConnReset);
    EXPECT_EQ(e.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
  }
}

TEST(CwStack, CheckResultIgnoringListedNumbers) {
  TCwStackWinsock stack;
  stack.SetLastSocketError(winsock::WsaEShutdown);
  EXPECT_TRUE(stack.CheckResultIgnoring(-1, {winsock::WsaEShutdown}));
  stack.SetLastSocketError(winsock::WsaEConnReset);
  try {
    stack.CheckResultIgnoring(-1, {winsock::WsaEShutdown});
    FAIL() << "no exception";
  } catch (const ECwSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), winsock::WsaEConnReset);
  }
}

// The last error is per thread: another thread's failure must not change
// what this thread reads after its own call.
TEST(CwStack, LastErrorIsPerThread) {
  TCwStackWinsock stack;
  stack.SetLastSocketError(winsock::WsaEConnRefused);
  test::Thread([&stack] { stack.SetLastSocketError(winsock::WsaEConnReset); }).Join();
  EXPECT_EQ(stack.LastSocketError(), winsock::WsaEConnRefused);
}

TEST(CwStack, TextToAddressAndBack) {
  struct Case {
    std::string text;
    TCwIPv4Bytes bytes;
    std::string back;
  };
  const Case cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}, "127.0.0.1"},
      {"1.2.3.256", {1, 2, 3, 0}, "1.2.3.0"},
      {"192.168.0.10", {192, 168, 0, 10}, "192.168.0.10"},
      {"010.0.0.255", {10, 0, 0, 255}, "10.0.0.255"},
      {"1.2.3.4.5", {1, 2, 3, 4}, "1.2.3.4"},
  };
  TCwStackWinsock stack;
  for (const auto& c : cases) {
    EXPECT_EQ(stack.TextToAddress(c.text), c.bytes) << c.text;
    EXPECT_EQ(stack.AddressToText(c.bytes), c.back) << c.text;
  }
  for (const char* bad : {"localhost", "1.2.3", "", "1..2.3", "1.2.3.x"}) {
    EXPECT_THROW(stack.TextToAddress(bad), std::invalid_argument) << bad;
  }
}

TEST(CwStack, ServiceToPort) {
  TCwStackWinsock stack;
  EXPECT_EQ(stack.ServiceToPort("8080"), 8080);
  try {
    stack.ServiceToPort("no-such-service-here");
    FAIL() << "no exception";
  } catch (const ECwInvalidServiceName& e) {
    EXPECT_EQ(e.Message(), "no-such-service-here is not a valid service.");
  }
}

TEST(CwStack, NameLookupsOfLoopback) {
  TCwStackWinsock stack;
  EXPECT_EQ(stack.HostToAddress("localhost"), "127.0.0.1");
  EXPECT_FALSE(stack.AddressToHost("127.0.0.1").empty());
  EXPECT_FALSE(stack.LocalHostName().empty());
  EXPECT_THROW(stack.HostToAddress("no-such-host.invalid"), ECwSocketError);
}

// Every address of a name, either family, without duplicates (the
// resolver lists one per socket type unless asked for one type).
TEST(CwStack, HostToAddressesListsBothFamilies) {
  TCwStackWinsock stack;
  const std::vector<std::string> local = stack.HostToAddresses("localhost");
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
  EXPECT_EQ(std::set<std::string>(local.begin(), local.end()).size(), local.size());
  EXPECT_EQ(stack.HostToAddresses("::1"), std::vector<std::string>{"::1"});
  EXPECT_EQ(stack.HostToAddresses("0:0::1"), std::vector<std::string>{"::1"});
  EXPECT_THROW(stack.HostToAddresses("no-such-host.invalid"), ECwSocketError);
}

// An IPv6 socket connects to an IPv6 listener; text of the wrong family
// is refused, not read as something else.
TEST(CwStack, ConnectsOverIPv6) {
  TCwStackWinsock stack;
  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::int32_t port = ntohs(address.sin6_port);
  struct Case {
    const char* ip;
    std::int32_t family;
    bool connects;
  } cases[] = {
      {"::1", winsock::AfInet6, true},
      {"127.0.0.1", winsock::AfInet6, false},
      {"localhost", winsock::AfInet6, false},
  };
  for (const Case& c : cases) {
    const TSocket s = stack.NewSocketOrFail(winsock::SockStream, 0, c.family);
    EXPECT_EQ(stack.ConnectSocket(s, c.family, c.ip, port) == 0, c.connects) << c.ip;
    stack.DisposeSocket(s);
  }
  ::close(listener);
}

// The stack lives exactly while it has users; a failed start leaves the
// count alone so that a later start can still make it.
TEST(CwStack, StackUsersMakeAndReleaseTheStack) {
  ASSERT_EQ(StackUsers(), 0);
  ASSERT_EQ(SocketStack(), nullptr);
  {
    StackUserScope first;
    std::shared_ptr<TCwStack> made = SocketStack();
    ASSERT_NE(made, nullptr);
    {
      StackUserScope second;
      EXPECT_EQ(StackUsers(), 2);
      EXPECT_EQ(SocketStack(), made);
    }
    EXPECT_EQ(SocketStack(), made);
  }
  EXPECT_EQ(StackUsers(), 0);
  EXPECT_EQ(SocketStack(), nullptr);
  EXPECT_THROW(RequireSocketStack(), ECwStackInitializationFailed);

  {
    const test::StackFactoryScope factory(
        [] { return std::make_shared<TCwStackWinsock>("libcw-no-such-library.so.9"); });
    EXPECT_THROW(AcquireStackUser(), ECwStackCanNotLoadWinsock);
  }
  EXPECT_EQ(StackUsers(), 0);
  EXPECT_EQ(SocketStack(), nullptr);
}

// Users come and go on several threads (connections are made on the
// listener and released on their own threads).
TEST(CwStack, StackUsersFromManyThreads) {
  StackUserScope keeper;
  std::vector<std::unique_ptr<test::Thread>> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_unique<test::Thread>([] {
      for (int k = 0; k < 200; ++k) {
        StackUserScope user;
        ASSERT_NE(SocketStack(), nullptr);
      }
    }));
  }
  for (auto& thread : threads) thread->Join();
  EXPECT_EQ(StackUsers(), 1);
}

class CwStackSelect : public SocketTest {};

// More than 64 sockets in any one list raises before waiting; 64 is fine.
TEST_F(CwStackSelect, SetSizeLimit) {
  std::vector<std::unique_ptr<TCwSocketHandle>> handles;
  TCwSocketList sockets;
  for (int i = 0; i < 65; ++i) {
    handles.push_back(std::make_unique<TCwSocketHandle>());
    handles.back()->OpenSocket(winsock::SockStream, 0);
    sockets.push_back(handles.back()->SocketId());
  }
  TCwSocketList sixtyFour(sockets.begin(), sockets.begin() + 64);
  for (int which = 0; which < 3; ++which) {
    TCwSocketList list = sixtyFour;
    TCwSocketList* lists[3] = {nullptr, nullptr, nullptr};
    lists[which] = &list;
    EXPECT_GE(Stack().SelectSockets(lists[0], lists[1], lists[2], 0), 0) << "list " << which;

    TCwSocketList tooMany = sockets;
    lists[which] = &tooMany;
    try {
      Stack().SelectSockets(lists[0], lists[1], lists[2], InfiniteTimeout);
      ADD_FAILURE() << "no exception for list " << which;
    } catch (const ECwStackSetSizeExceeded& e) {
      EXPECT_EQ(e.Message(), "Set Size Exceeded.");
    }
    EXPECT_EQ(tooMany.size(), 65u);
  }
}

// The read list comes back holding only the ready sockets, in order.
TEST_F(CwStackSelect, ListKeepsOnlyReadySockets) {
  TCwSocketHandle client1, server1, client2, server2, client3, server3;
  MakePair(client1, server1);
  MakePair(client2, server2);
  MakePair(client3, server3);
  SendText(client3, "c");
  SendText(client1, "a");
  TCwSocketList list{server1.SocketId(), server2.SocketId(), server3.SocketId()};
  EXPECT_EQ(Stack().SelectSockets(&list, nullptr, nullptr, InfiniteTimeout), 2);
  EXPECT_EQ(list, (TCwSocketList{server1.SocketId(), server3.SocketId()}));

  TCwSocketList idle{server2.SocketId()};
  EXPECT_EQ(Stack().SelectSockets(&idle, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(idle.empty());
  TCwSocketList writable{server2.SocketId()};
  EXPECT_EQ(Stack().SelectSockets(nullptr, &writable, nullptr, 0), 1);
}

TEST_F(CwStackSelect, ClosedSocketNumberIsAnError) {
  TCwSocketHandle handle;
  handle.OpenSocket(winsock::SockStream, 0);
  TSocket number = handle.SocketId();
  handle.ReleaseSocket(true);
  TCwSocketList list{number};
  EXPECT_EQ(Stack().SelectSockets(&list, nullptr, nullptr, 0), -1);
  EXPECT_EQ(Stack().LastSocketError(), winsock::WsaENotSock);
}

// A peer that has gone must give error 10058 on send, never a SIGPIPE that
// ends the process.
TEST_F(CwStackSelect, SendToClosedPeerGivesShutdownError) {
  struct sigaction byDefault {};
  struct sigaction previous {};
  byDefault.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &byDefault, &previous), 0);  // only MSG_NOSIGNAL protects us now
  struct Restore {
    struct sigaction action;
    ~Restore() { sigaction(SIGPIPE, &action, nullptr); }
  } restore{previous};
  TCwSocketHandle client, server;
  MakePair(client, server);
  client.ReleaseSocket(true);
  std::string block(65536, 'x');
  std::int32_t result = 0;
  for (int i = 0; i < 100 && result != -1; ++i) {
    result = server.SendBytes(block.data(), static_cast<std::int32_t>(block.size()));
  }
  ASSERT_EQ(result, -1);
  // The peer's close turns into a reset once data reaches it.
  EXPECT_TRUE(Stack().LastSocketError() == winsock::WsaEShutdown ||
              Stack().LastSocketError() == winsock::WsaEConnReset)
      << Stack().LastSocketError();
}

TEST_F(CwStackSelect, TransmitFileSendsWholeFile) {
  std::string path = ::testing::TempDir() + "cw_transmit_" + std::to_string(::getpid());
  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
  {
    std::ofstream file(path, std::ios::binary);
    file << content;
  }
  TCwSocketHandle client, server;
  MakePair(client, server);
  EXPECT_EQ(Stack().TransmitFile(server.SocketId(), path),
            static_cast<std::int64_t>(content.size()));
  server.ReleaseSocket(true);
  std::string received;
  char buffer[4096];
  std::int32_t n;
  while ((n = client.ReceiveBytes(buffer, sizeof(buffer))) > 0) received.append(buffer, n);
  EXPECT_EQ(received, content);
  std::remove(path.c_str());
  EXPECT_EQ(Stack().TransmitFile(client.SocketId(), path), 0);
}

}  // namespace
}  // namespace cw
