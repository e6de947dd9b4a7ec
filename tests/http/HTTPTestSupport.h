#pragma once

// Shared pieces of the HTTP tests: two connections joined over loopback.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tcp/CwTCPConnection.h"

namespace cw::test {

// `server` is the connection under test, `client` plays the peer.
class LoopbackPair {
 public:
  LoopbackPair() {
    TCwSocketHandle listening;
    listening.SetIP("127.0.0.1");
    listening.SetPort(0);
    listening.OpenSocket(1, 0);
    listening.BindToAddress();
    listening.StartListening(5);
    TCwSocketHandle& peer = client.SocketBinding();
    peer.OpenSocket(1, 0);
    peer.SetRemoteIP("127.0.0.1");
    peer.SetRemotePort(listening.Port());
    if (peer.ConnectToPeer(2) != 0) throw std::runtime_error("connect failed");
    server.SocketBinding().TakeConnection(listening);
  }

  // Everything the server side wrote, once it has closed.
  std::string ServerOutput() {
    server.DropConnection();
    return client.ReadUntilClosed();
  }

  TCwTCPConnection server;
  TCwTCPConnection client;
};

}  // namespace cw::test
