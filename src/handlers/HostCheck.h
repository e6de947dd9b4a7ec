#pragma once

// The first stage of every request: a Host that names neither this machine
// nor a name the user allowed may be a website's own name, re-pointed at
// this machine to read its files as its own. Such a request gets 403 and
// goes no further; the refusal is logged with the host and the client.

#include <string>
#include <utility>
#include <vector>

#include "handlers/HandlerHost.h"
#include "http/CwRequestHandler.h"

namespace cw {

class HostCheck final : public TCwRequestHandler {
 public:
  // Not owned; must outlive every request.
  explicit HostCheck(HandlerHost& host) noexcept : host_(host) {}

  // The names of the server's certificate, allowed too. Set while the
  // server is inactive.
  void SetCertificateNames(std::vector<std::string> names) { certificateNames_ = std::move(names); }

  bool HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                     TCwHTTPResponseInfo& ResponseInfo) override;
  // Looks at names and addresses only.
  bool AnswersQuickly(const TCwQuickQuestion& /*question*/) const override { return true; }

 private:
  HandlerHost& host_;
  std::vector<std::string> certificateNames_;
};

}  // namespace cw
