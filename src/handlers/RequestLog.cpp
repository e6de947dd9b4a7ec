/*
 * Writes one line per request with its method, path and client address and port, then returns
 * false so a later stage answers it.
 */
#include "handlers/RequestLog.h"

#include "http/CwHTTPRequestInfo.h"
#include "support/CwFormat.h"

namespace cw {

bool RequestLog::HandleRequest(TCwPeerThread& /*AThread*/, TCwHTTPRequestInfo& RequestInfo,
                               TCwHTTPResponseInfo& /*ResponseInfo*/) {
  if (!host_.LogEnabled()) return false;
  host_.LogLine(FormatText("Command %s %s received from %s:%d",
                           {RequestInfo.RequestMethod(), RequestInfo.RequestPath(),
                            RequestInfo.ClientAddress(), RequestInfo.ClientPort()}));
  return false;
}

}  // namespace cw
