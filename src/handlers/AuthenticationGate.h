#pragma once

// Basic authentication as a stage: while it is required, a request without
// the expected user name and password gets the 401 challenge and goes no
// further.

#include <string_view>

#include "handlers/HandlerHost.h"
#include "http/CwRequestHandler.h"

namespace cw {

class AuthenticationGate final : public TCwRequestHandler {
 public:
  static constexpr std::string_view Realm = "CorvaneWebServer";

  // Not owned; must outlive every request.
  explicit AuthenticationGate(HandlerHost& host) noexcept : host_(host) {}

  bool HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                     TCwHTTPResponseInfo& ResponseInfo) override;
  // A comparison of the credentials.
  bool AnswersQuickly(const TCwQuickQuestion& /*question*/) const override { return true; }

  // The 401 answer: the engine turns the realm into the Basic challenge.
  static void RefuseCredentials(TCwHTTPResponseInfo& ResponseInfo);

 private:
  HandlerHost& host_;
};

}  // namespace cw
