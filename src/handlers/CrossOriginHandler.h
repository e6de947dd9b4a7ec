#pragma once

// The cross-origin options as a stage: the headers every answer carries
// (refusals and error pages too: a page on another origin can only read a
// 401 or a 404 that allows it), and the answer to a preflight.

#include <string_view>

#include "handlers/HandlerHost.h"
#include "http/CwRequestHandler.h"

namespace cw {

class CrossOriginHandler final : public TCwRequestHandler {
 public:
  // Not owned; must outlive every request.
  explicit CrossOriginHandler(HandlerHost& host) noexcept : host_(host) {}

  // OPTIONS is answered (204, without the authentication gate: browsers
  // never send credentials with a preflight) only while this is on; it is
  // chosen at each start. Off, OPTIONS stays another command.
  void SetAnswersPreflight(bool value) noexcept { answersPreflight_ = value; }

  bool HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                     TCwHTTPResponseInfo& ResponseInfo) override;
  bool AnswersCommand(std::string_view command, std::string_view target) const override;
  // Headers, and a preflight's answer made in memory.
  bool AnswersQuickly(const TCwQuickQuestion& /*question*/) const override { return true; }

 private:
  HandlerHost& host_;
  bool answersPreflight_ = false;
};

}  // namespace cw
