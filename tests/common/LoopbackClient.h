#pragma once

// A client socket made with the C library, independent of the code under
// test, that plays a browser or a plain peer against a real loopback server.
// Reads give up after a long time-out only so that a server fault fails the
// test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cw::test {

class LoopbackClient {
 public:
  // Not connected yet: Connect reports a failure instead of raising it.
  LoopbackClient() = default;
  // Connected to 127.0.0.1:port, or raises.
  explicit LoopbackClient(std::int32_t port) {
    if (!Connect(port)) throw std::runtime_error("connect failed");
  }
  ~LoopbackClient() { Close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Connects to 127.0.0.1:port, from the loopback address `from` when one is
  // given (the server tells clients apart by address); false on failure.
  bool Connect(std::int32_t port, std::string_view from = {}) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!from.empty()) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      if (::inet_pton(AF_INET, std::string(from).c_str(), &source.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
        return false;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  }

  // The client's own port, as the server sees it.
  std::int32_t LocalPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
  }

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
  // Bytes until the server closes, by an orderly end or a reset; nothing
  // when the time-out came first, so a server that never closes fails the
  // check instead of passing as one that sent nothing.
  std::optional<std::string> ReadUntilClosed() {
    std::string text;
    char block[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return text;
      if (n < 0) return std::nullopt;
      text.append(block, static_cast<std::size_t>(n));
    }
  }
  // One line without its LF (and the CR before it); nothing when the server
  // closed or the time-out came before the line ended.
  std::optional<std::string> ReadLine() {
    std::string line;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    return std::nullopt;
  }
  // Reads up to and including the blank line after the header.
  std::string ReadHeader() {
    std::string text;
    char c;
    while (text.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) text += c;
    return text;
  }
  // One answer on a kept connection: the head and as many body bytes as its
  // Content-Length says (none without one); empty when the server closed
  // before a head came.
  std::string ReadAnswer() {
    std::string answer = ReadHeader();
    if (answer.find("\r\n\r\n") == std::string::npos) return "";
    const std::string key = "\r\nContent-Length: ";
    const std::size_t at = answer.find(key);
    if (at == std::string::npos) return answer;
    std::size_t left = std::stoul(answer.substr(at + key.size()));
    char block[65536];
    while (left > 0) {
      const ssize_t n = ::recv(fd_, block, std::min(left, sizeof block), 0);
      if (n <= 0) break;
      answer.append(block, static_cast<std::size_t>(n));
      left -= static_cast<std::size_t>(n);
    }
    return answer;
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

// What came back for one request, with the pieces tests look at.
struct Exchanged {
  std::string Answer;
  // The client's own port, as the server logs it.
  std::int32_t LocalPort = 0;

  std::string Head() const { return Answer.substr(0, Answer.find("\r\n\r\n")); }
  std::string Body() const {
    const std::size_t at = Answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : Answer.substr(at + 4);
  }
  std::string StatusLine() const { return Answer.substr(0, Answer.find("\r\n")); }
  // The value of the first header line with that name (exact case), or "".
  std::string Header(std::string_view name) const {
    const std::vector<std::string> values = Headers(name);
    return values.empty() ? "" : values.front();
  }
  // The values of every header line with that name (exact case), in order.
  std::vector<std::string> Headers(std::string_view name) const {
    std::vector<std::string> values;
    const std::string head = Head();
    const std::string key = "\r\n" + std::string(name) + ": ";
    for (std::size_t at = 0; (at = head.find(key, at)) != std::string::npos;) {
      const std::size_t from = at + key.size();
      at = head.find("\r\n", from);
      values.push_back(head.substr(from, at - from));
    }
    return values;
  }
};

// One request over a fresh connection, from the loopback address `from`
// when one is given; what came back once the server closed.
inline Exchanged ExchangeOnce(std::int32_t port, std::string_view request,
                              std::string_view from = {}) {
  LoopbackClient client;
  if (!client.Connect(port, from)) throw std::runtime_error("connect failed");
  Exchanged result;
  result.LocalPort = client.LocalPort();
  client.Send(request);
  result.Answer = client.ReadAll();
  return result;
}

// "GET /path HTTP/1.0" with the extra header lines given (each ending in
// CR LF) and, when there is one, a form body.
// The exact answer a handler gives with a text/plain body, as the server
// writes it; `connection` is a whole header line, when there is one.
inline std::string TextAnswer(const std::string& body, const std::string& connection = "") {
  return "HTTP/1.1 200 OK\r\n" + connection +
         "Server: CorvaneWebServer/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string MakeRequest(std::string_view method, std::string_view path,
                               std::string_view headerLines = "", std::string_view formBody = "") {
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.0\r\n";
  request += headerLines;
  if (!formBody.empty()) {
    request += "Content-Type: application/x-www-form-urlencoded\r\n";
    request += "Content-Length: " + std::to_string(formBody.size()) + "\r\n";
  }
  request += "\r\n";
  request += formBody;
  return request;
}

}  // namespace cw::test
