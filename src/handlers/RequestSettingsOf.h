#pragma once

// The settings one request is answered by: read from the host once, by the
// first stage that asks, and kept with the request for the stages after it,
// so that every stage of a request sees the same copy.

#include "handlers/HandlerHost.h"
#include "http/CwHTTPRequestInfo.h"

namespace cw {

const RequestSettings& RequestSettingsOf(const HandlerHost& host, TCwHTTPRequestInfo& request);

}  // namespace cw
