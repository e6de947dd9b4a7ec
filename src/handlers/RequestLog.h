#pragma once

// The request's log line, written before any stage answers it.

#include "handlers/HandlerHost.h"
#include "http/CwRequestHandler.h"

namespace cw {

class RequestLog final : public TCwRequestHandler {
 public:
  // Not owned; must outlive every request.
  explicit RequestLog(HandlerHost& host) noexcept : host_(host) {}

  // Logs and passes every request on.
  bool HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                     TCwHTTPResponseInfo& ResponseInfo) override;
  // A line to the log sink, which never waits.
  bool AnswersQuickly(const TCwQuickQuestion& /*question*/) const override { return true; }

 private:
  HandlerHost& host_;
};

}  // namespace cw
