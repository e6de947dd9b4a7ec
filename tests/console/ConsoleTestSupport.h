#pragma once

// Shared pieces of the console tests: a watcher that drains the log sink as
// the main thread would, woken by the sink itself, and a port held busy.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/ConsoleLog.h"

namespace cw::test {

class LogWatcher {
 public:
  // The sink calls its wake-up outside its lock, so a call that started on
  // a server thread may still run after the detach below: it holds what it
  // touches itself.
  explicit LogWatcher(ConsoleLog& log) : log_(log), state_(std::make_shared<State>()) {
    log_.SetWakeUp([state = state_] {
      std::scoped_lock guard(state->lock);
      ++state->wakeUps;
      state->woken.notify_all();
    });
  }
  ~LogWatcher() { log_.SetWakeUp(nullptr); }
  LogWatcher(const LogWatcher&) = delete;
  LogWatcher& operator=(const LogWatcher&) = delete;

  // What is queued now.
  std::vector<std::string> Drain() { return log_.Drain().NewLines; }

  // Drains until the line has come (or a long safety limit has passed);
  // returns every line drained on the way, the awaited one last.
  std::vector<std::string> DrainUntil(const std::string& awaited) {
    std::vector<std::string> seen;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      int before;
      {
        std::scoped_lock guard(state_->lock);
        before = state_->wakeUps;
      }
      for (auto& line : Drain()) {
        seen.push_back(std::move(line));
        if (seen.back() == awaited) return seen;
      }
      std::unique_lock guard(state_->lock);
      if (!state_->woken.wait_until(guard, limit, [&] { return state_->wakeUps != before; })) {
        ADD_FAILURE() << "no line \"" << awaited << "\"";
        return seen;
      }
    }
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable woken;
    int wakeUps = 0;
  };
  ConsoleLog& log_;
  std::shared_ptr<State> state_;
};

// A listening socket on 127.0.0.1 that keeps its port busy while it lives.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot hold a port");
    port_ = ntohs(address.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  std::int32_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::int32_t port_ = 0;
};

// The port of the line "Listening for HTTP connections on 127.0.0.1:<port>.",
// or 0 when the line is another one.
inline std::int32_t ListeningPortOf(const std::string& line) {
  static const std::string prefix = "Listening for HTTP connections on 127.0.0.1:";
  if (!line.starts_with(prefix) || !line.ends_with(".")) return 0;
  const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoi(digits);
}

}  // namespace cw::test
