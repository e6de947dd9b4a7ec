#pragma once

// A browser stand-in for tests: one request over a fresh loopback
// connection, made with the C library so that it is independent of the code
// under test. Reads give up after a long time-out only so that a server
// fault fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cw::test {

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
    const std::string head = Head();
    const std::string key = "\r\n" + std::string(name) + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

inline Exchanged ExchangeOnce(std::int32_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  Exchanged result;
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  result.LocalPort = ntohs(local.sin_port);
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  char block[65536];
  for (ssize_t n; (n = ::recv(fd, block, sizeof block, 0)) > 0;)
    result.Answer.append(block, static_cast<std::size_t>(n));
  ::close(fd);
  return result;
}

// "GET /path HTTP/1.0" with the extra header lines given (each ending in
// CR LF) and, when there is one, a form body.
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
