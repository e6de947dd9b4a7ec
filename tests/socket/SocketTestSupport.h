#pragma once

// Shared pieces of the socket tests: a stack user for the test's lifetime and
// loopback endpoints made through the handles under test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "socket/CwSocketHandle.h"
#include "socket/CwStack.h"

namespace cw::test {

// Holds the process-wide stack as an engine component would.
class StackUserScope {
 public:
  StackUserScope() { AcquireStackUser(); }
  ~StackUserScope() { ReleaseStackUser(); }
  StackUserScope(const StackUserScope&) = delete;
  StackUserScope& operator=(const StackUserScope&) = delete;
};

class SocketTest : public ::testing::Test {
 protected:
  TCwStack& Stack() { return *SocketStack(); }

  // A listening handle on 127.0.0.1 with a port the system chose.
  static void Listen(TCwSocketHandle& handle) {
    handle.SetIP("127.0.0.1");
    handle.SetPort(0);
    handle.OpenSocket(winsock::SockStream, 0);
    handle.BindToAddress();
    handle.StartListening(5);
  }

  static void Connect(TCwSocketHandle& client, const TCwSocketHandle& listener) {
    client.OpenSocket(winsock::SockStream, 0);
    client.SetRemoteIP("127.0.0.1");
    client.SetRemotePort(listener.Port());
    ASSERT_EQ(client.ConnectToPeer(winsock::AfInet), 0);
  }

  // A connected pair over loopback: `client` connects, `server` accepts.
  void MakePair(TCwSocketHandle& client, TCwSocketHandle& server) {
    TCwSocketHandle listener;
    Listen(listener);
    Connect(client, listener);
    server.TakeConnection(listener);
  }

  static void SendText(TCwSocketHandle& handle, const std::string& text) {
    ASSERT_EQ(handle.SendBytes(text.data(), static_cast<std::int32_t>(text.size())),
              static_cast<std::int32_t>(text.size()));
  }

 private:
  StackUserScope stackUser_;
};

}  // namespace cw::test
