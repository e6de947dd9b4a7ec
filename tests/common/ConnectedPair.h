#pragma once

// Two connections joined over loopback: `server` is the one under test,
// `client` plays the peer.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tcp/CwTCPConnection.h"

namespace cw::test {

class ConnectedPair {
 public:
  ConnectedPair() {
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

  // Sends raw bytes from the peer in one send.
  void PeerSends(const std::string& bytes) {
    ASSERT_EQ(
        client.SocketBinding().SendBytes(bytes.data(), static_cast<std::int32_t>(bytes.size())),
        static_cast<std::int32_t>(bytes.size()));
  }
  void PeerCloses() { client.DropConnection(); }
  // Everything the server sent until it closed.
  std::string PeerReadsUntilClosed() { return client.ReadUntilClosed(); }
  std::string PeerReads(std::int32_t count) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    client.ReadBytes(bytes.data(), count);
    return bytes;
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
