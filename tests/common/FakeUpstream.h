#pragma once

// A back-end a proxy test talks to: a loopback listener (C library sockets,
// independent of the code under test) whose accepting thread hands each
// connection to the test's answer function, one after another. The
// function reads the request it wants and writes what the test scripts:
// well-formed answers, broken ones, silence or a close. Requests are
// recorded. Stopped by its destructor, also when a test fails; every read
// gives up after a time-out so that a fault fails a test instead of
// hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cw::test {

class UpstreamPeer {
 public:
  explicit UpstreamPeer(int fd) : fd_(fd) {}
  // The connection, for a test that keeps a copy past its answer function.
  int Descriptor() const { return fd_; }

  // The head up to its blank line, without the body.
  std::optional<std::string> ReadHead() {
    while (buffer_.find("\r\n\r\n") == std::string::npos)
      if (!More()) return std::nullopt;
    const std::size_t end = buffer_.find("\r\n\r\n") + 4;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return head;
  }
  // The head up to its blank line, and a counted body after it.
  std::optional<std::string> ReadRequest() {
    std::optional<std::string> head = ReadHead();
    if (!head) return std::nullopt;
    std::string request = std::move(*head);
    const std::string key = "\r\nContent-Length: ";
    if (const std::size_t at = request.find(key); at != std::string::npos) {
      std::size_t length = std::stoul(request.substr(at + key.size()));
      while (buffer_.size() < length)
        if (!More()) return std::nullopt;
      request += buffer_.substr(0, length);
      buffer_.erase(0, length);
    }
    return request;
  }
  // Counts the body bytes of a counted request without keeping them.
  std::optional<std::int64_t> CountBody(std::int64_t length) {
    std::int64_t counted = static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
    char block[65536];
    while (counted < length) {
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n <= 0) return std::nullopt;
      counted += n;
    }
    return counted;
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // True when the peer closed (or reset) within the time.
  bool SeesClose(int timeoutMs) {
    pollfd entry{fd_, POLLIN, 0};
    char c;
    while (::poll(&entry, 1, timeoutMs) == 1) {
      if (::recv(fd_, &c, 1, 0) <= 0) return true;
    }
    return false;
  }
  // Reads whatever comes next (for a relay's echo).
  std::optional<std::string> ReadSome() {
    if (!buffer_.empty()) return std::exchange(buffer_, {});
    if (!More()) return std::nullopt;
    return std::exchange(buffer_, {});
  }

 private:
  bool More() {
    char block[65536];
    const ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n <= 0) return false;
    buffer_.append(block, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

class FakeUpstream {
 public:
  using Answer = std::function<void(UpstreamPeer&)>;

  // On 127.0.0.1, or with ipv6 on ::1 alone (as some development servers
  // listen).
  explicit FakeUpstream(Answer answer, bool ipv6 = false) : answer_(std::move(answer)) {
    listen_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin6_port);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
    ::listen(listen_, 64);
    thread_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~FakeUpstream() {
    thread_.request_stop();
    {
      // A connection the proxy keeps open would hold the answer function
      // in its read until the read's time-out.
      std::scoped_lock guard(currentLock_);
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listen_);
  }
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::int32_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }

 private:
  void Accept(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd entry{listen_, POLLIN, 0};
      if (::poll(&entry, 1, 50) != 1) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      timeval limit{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      {
        std::scoped_lock guard(currentLock_);
        if (stop.stop_requested()) {
          ::close(fd);
          return;
        }
        current_ = fd;
      }
      {
        UpstreamPeer peer(fd);
        answer_(peer);
      }
      std::scoped_lock guard(currentLock_);
      current_ = -1;
      ::close(fd);
    }
  }

  Answer answer_;
  int listen_ = -1;
  std::int32_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex currentLock_;
  // The connection the answer function has, or -1.
  int current_ = -1;
  std::jthread thread_;
};

}  // namespace cw::test
