#pragma once

// A real HTTP server on 127.0.0.1 wired to the document handler, with a host
// that records what the handler logs and reads the settings a test gives it.
// Requests are exchanged over loopback; Exchange returns only after the
// server's cycle for that connection has ended, so every line the handler
// posts for it is in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/LoopbackClient.h"
#include "handlers/DocumentHandler.h"
#include "handlers/TempTree.h"

namespace cw::test {

class RecordingHost : public HandlerHost {
 public:
  RequestSettings ReadRequestSettings() const override {
    std::scoped_lock guard(lock_);
    return settings_;
  }
  void LogLine(std::string text) override {
    std::scoped_lock guard(lock_);
    lines_.push_back(std::move(text));
  }
  void ToggleSessionEntry(std::string id) override {
    std::scoped_lock guard(lock_);
    toggles_.push_back(std::move(id));
  }

  void SetSettings(RequestSettings settings) {
    std::scoped_lock guard(lock_);
    settings_ = std::move(settings);
  }
  std::vector<std::string> TakeLines() {
    std::scoped_lock guard(lock_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> TakeToggles() {
    std::scoped_lock guard(lock_);
    return std::exchange(toggles_, {});
  }

 private:
  mutable std::mutex lock_;
  RequestSettings settings_;
  std::vector<std::string> lines_;
  std::vector<std::string> toggles_;
};

class HandlerServerTest : public ::testing::Test {
 protected:
  void StartServer() {
    server.OnCommandGet = [this](TCwPeerThread& thread, TCwHTTPRequestInfo& request,
                                 TCwHTTPResponseInfo& response) {
      handler.HTTPServerCommandGet(thread, request, response);
    };
    server.OnDisconnect = [this](TCwPeerThread&) {
      std::scoped_lock guard(lock_);
      ++disconnects_;
      changed_.notify_all();
    };
    server.Bindings().Clear();
    TCwSocketHandle& binding = server.Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    server.SetActive(true);
    port_ = binding.Port();
  }

  void TurnSessionsOn() {
    server.SetSessionState(true);
    server.SetAutoStartSession(true);
    server.SetSessionTimeOut(1200000);
    server.OnSessionStart = [this](TCwHTTPSession& session) {
      handler.Sessions().HTTPServerSessionStart(session);
    };
    server.OnSessionEnd = [this](TCwHTTPSession& session) {
      handler.Sessions().HTTPServerSessionEnd(session);
    };
  }

  Exchanged Exchange(const std::string& request) {
    int before;
    {
      std::scoped_lock guard(lock_);
      before = disconnects_;
    }
    Exchanged result = ExchangeOnce(port_, request);
    std::unique_lock guard(lock_);
    EXPECT_TRUE(
        changed_.wait_for(guard, std::chrono::seconds(30), [&] { return disconnects_ > before; }));
    return result;
  }

  std::int32_t Port() const { return port_; }

  TempTree tree;
  RecordingHost host;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int disconnects_ = 0;
  std::int32_t port_ = 0;

 protected:
  // TearDown stops the server, so no request is running when the handler
  // and the host go away.
  TCwHTTPServer server;
  DocumentHandler handler{host, server};

  void TearDown() override { server.SetActive(false); }
};

}  // namespace cw::test
