#pragma once

// A live HTTP server on 127.0.0.1 with a port the system chose. Every
// connection ends with OnDisconnect, which Exchange waits for, so a test
// looks at what its handlers saw only once the cycle is over. Stopped by its
// destructor, also when a test fails. It starts with one request per
// connection, so that an exchange ends with the server's close whatever
// version the request names; tests of kept connections turn KeepAlive on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/LoopbackBinding.h"
#include "common/LoopbackClient.h"
#include "http/CwHTTPServer.h"

namespace cw::test {

class LiveServer {
 public:
  LiveServer() { server.SetKeepAlive(false); }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  void Start() {
    binding_ = &BindToLoopback(server);
    server.OnDisconnect = [this](TCwPeerThread& peer) {
      if (AlsoOnDisconnect) AlsoOnDisconnect(peer);
      std::scoped_lock guard(lock_);
      ++disconnects_;
      changed_.notify_all();
    };
    server.SetActive(true);
  }
  // The port the server listens on, read back from its binding, so that it
  // is right after a test stops and starts the server again too.
  std::int32_t Port() const { return binding_ == nullptr ? 0 : binding_->Port(); }

  // A test's own OnDisconnect, raised before the count changes; set it
  // before Start.
  std::function<void(TCwPeerThread&)> AlsoOnDisconnect;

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
      LoopbackClient client(Port());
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
  // The same for a browser's request, sent from the loopback address `from`
  // when one is given, with the pieces of the answer and the client's own
  // port.
  Exchanged ExchangeOnce(std::string_view request, std::string_view from = {}) {
    const int before = Disconnects();
    Exchanged result = test::ExchangeOnce(Port(), request, from);
    EXPECT_TRUE(WaitForDisconnects(before + 1));
    return result;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int disconnects_ = 0;
  TCwSocketHandle* binding_ = nullptr;

 public:
  // Last, so that it stops before the members its events use go away.
  TCwHTTPServer server;
};

}  // namespace cw::test
