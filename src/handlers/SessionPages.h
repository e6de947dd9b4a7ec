#pragma once

// The console's use of HTTP sessions: per-request accounting, the virtual
// session page answered for every path beginning with "/session", and the
// handlers of the server's session start and end events.

#include <chrono>
#include <functional>
#include <string_view>

#include "handlers/HandlerHost.h"
#include "http/CwHTTPServer.h"
#include "http/CwRequestHandler.h"

namespace cw {

class SessionPages final : public TCwRequestHandler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Neither is owned; both must outlive every request and session event.
  SessionPages(HandlerHost& host, TCwHTTPServer& server);
  SessionPages(const SessionPages&) = delete;
  SessionPages& operator=(const SessionPages&) = delete;

  // True for every path whose ASCII-lower-cased form begins with "/session".
  static bool IsSessionPath(std::string_view requestPath);

  // Counts the request in its session's "NumViews" and records the user name
  // it brought; starts a session when the request has none and sessions are
  // on.
  void CountSessionRequest(TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo);
  // Fills MediaType and BodyText with the session page; the engine sends it.
  void WriteSessionPage(TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo);
  // As a stage: counts every request it sees while sessions are managed,
  // and takes the session paths.
  bool HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                     TCwHTTPResponseInfo& ResponseInfo) override;
  // The session page is made in memory.
  bool AnswersQuickly(const TCwQuickQuestion& /*question*/) const override { return true; }

  void HTTPServerSessionStart(TCwHTTPSession& Sender);
  void HTTPServerSessionEnd(TCwHTTPSession& Sender);

  // The wall clock of start times and durations; set before the server
  // starts.
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  HandlerHost& host_;
  TCwHTTPServer& server_;
  Clock clock_;
};

}  // namespace cw
