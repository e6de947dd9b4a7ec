#pragma once

// The first stage of every request: a Host that names neither this machine
// nor a name the user allowed may be a website's own name, re-pointed at
// this machine to read its files as its own. Such a request gets 403 and
// goes no further; the refusal is logged with the host and the client.

#include "handlers/HandlerHost.h"
#include "http/CwRequestHandler.h"

namespace cw {

class HostCheck final : public TCwRequestHandler {
 public:
  // Not owned; must outlive every request.
  explicit HostCheck(HandlerHost& host) noexcept : host_(host) {}

  bool HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                     TCwHTTPResponseInfo& ResponseInfo) override;

 private:
  HandlerHost& host_;
};

}  // namespace cw
