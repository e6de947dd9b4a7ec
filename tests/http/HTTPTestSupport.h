#pragma once

// Shared pieces of the HTTP tests: two connections joined over loopback,
// and a plain client socket that plays a browser against a real server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/CwHTTPServer.h"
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

// A client socket made with the C library, independent of the code under
// test. Reads give up after a long time-out only so that a server fault
// fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::int32_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server has stopped taking bytes.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void ShutdownSending() { ::shutdown(fd_, SHUT_WR); }
  // Bytes until the server closes (or the connection fails).
  std::string ReadAll() {
    std::string text;
    char block[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n <= 0) return text;
      text.append(block, static_cast<std::size_t>(n));
    }
  }
  // Reads up to and including the blank line after the header.
  std::string ReadHeader() {
    std::string text;
    char c;
    while (text.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) text += c;
    return text;
  }
  // Counts the bytes until the server closes, keeping none.
  std::int64_t CountUntilClosed() {
    std::int64_t count = 0;
    std::string block(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd_, block.data(), block.size(), 0);
      if (n <= 0) return count;
      count += n;
    }
  }
  // Closes with a reset rather than an orderly end.
  void Reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A live HTTP server on 127.0.0.1 with a port the system chose. Every
// connection ends with OnDisconnect, which Exchange waits for, so a test
// looks at what its handlers saw only once the cycle is over. Stopped by its
// destructor, also when a test fails.
class LiveServer {
 public:
  LiveServer() = default;
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  void Start() {
    server.Bindings().Clear();
    TCwSocketHandle& binding = server.Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    server.OnDisconnect = [this](TCwPeerThread&) {
      std::scoped_lock guard(lock_);
      ++disconnects_;
      changed_.notify_all();
    };
    server.SetActive(true);
    port_ = binding.Port();
  }
  std::int32_t Port() const { return port_; }

  int Disconnects() {
    std::scoped_lock guard(lock_);
    return disconnects_;
  }
  // Waits until n connections have ended in all.
  bool WaitForDisconnects(int n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return disconnects_ >= n; });
  }

  // One request over a fresh connection, sent whole or in pieces of `piece`
  // bytes (until the server stops taking them); returns what came back
  // once the server closed, after its cycle has ended.
  std::string Exchange(const std::string& request, bool shutdownSending = false,
                       std::size_t piece = 0) {
    const int before = Disconnects();
    std::string answer;
    {
      // Closed as soon as the answer is in, as a browser does; the server's
      // close waits for that.
      RawClient client(port_);
      if (piece == 0) {
        client.Send(request);
      } else {
        for (std::size_t at = 0; at < request.size(); at += piece)
          if (!client.Send(std::string_view(request).substr(at, piece))) break;
      }
      if (shutdownSending) client.ShutdownSending();
      answer = client.ReadAll();
    }
    EXPECT_TRUE(WaitForDisconnects(before + 1));
    return answer;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int disconnects_ = 0;
  std::int32_t port_ = 0;

 public:
  // Last, so that it stops before the members its events use go away.
  TCwHTTPServer server;
};

}  // namespace cw::test
