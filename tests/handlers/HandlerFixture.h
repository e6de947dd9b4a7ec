#pragma once

// A real HTTP server wired to the document handler, with a host that
// records what the handler logs and reads the settings a test gives it.
// Exchange runs the server's request cycle over a scripted source (a client
// on 127.0.0.1 with a port of its own) into a recording sink, on the test's
// thread, so every line the handler posts is in when it returns. The server
// also listens on loopback, for the tests that need a socket.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/LiveServer.h"
#include "common/LoopbackClient.h"
#include "common/RecordingByteSink.h"
#include "common/ScriptedByteSource.h"
#include "common/TempFolder.h"
#include "handlers/DocumentHandler.h"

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

// The console's wiring: the handler's stages in order, then the handler
// itself for what none of them took; OPTIONS is a preflight only when
// asked for, as the console chooses at each start.
inline void WireDocumentHandler(TCwHTTPServer& server, DocumentHandler& handler,
                                bool answersPreflight = false,
                                TCwRequestHandler* reservedPaths = nullptr) {
  server.SetRequestHandlers(handler.RequestHandlers(reservedPaths));
  handler.SetAnswersPreflight(answersPreflight);
  server.OnCommandGet = [&handler](TCwPeerThread& thread, TCwHTTPRequestInfo& request,
                                   TCwHTTPResponseInfo& response) {
    handler.HTTPServerCommandGet(thread, request, response);
  };
  server.OnCommandGetQuick = [&handler](const TCwQuickQuestion& question) {
    return handler.AnswersQuickly(question);
  };
}

class HandlerServerTest : public ::testing::Test {
 protected:
  void StartServer() {
    WireDocumentHandler(server, handler);
    live.Start();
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
    TCwPeerThread thread;
    const std::int32_t port = nextClientPort_++;
    ScriptedByteSource source(request);
    source.FromPeer("127.0.0.1", port);
    RecordingByteSink sink;
    try {
      server.ServeRequests(thread, source, sink);
    } catch (const ECwException&) {
      // A request cut short ends without an answer, as on a socket.
    }
    return {sink.Bytes(), port};
  }

  std::int32_t Port() const { return live.Port(); }

  TempFolder tree;
  RecordingHost host;

 private:
  LiveServer live;
  std::int32_t nextClientPort_ = 40000;

 protected:
  // TearDown stops the server, so no request is running when the handler
  // and the host go away.
  TCwHTTPServer& server = live.server;
  DocumentHandler handler{host, server};

  void TearDown() override { server.SetActive(false); }
};

}  // namespace cw::test
