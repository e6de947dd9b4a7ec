#include "handlers/CrossOriginHandler.h"

#include "handlers/CrossOrigin.h"
#include "handlers/RequestSettingsOf.h"
#include "http/CwAllowedHosts.h"
#include "http/CwAllowedOrigins.h"
#include "http/CwHTTPRequestInfo.h"

namespace cw {

bool CrossOriginHandler::HandleRequest(TCwPeerThread& /*AThread*/, TCwHTTPRequestInfo& RequestInfo,
                                       TCwHTTPResponseInfo& ResponseInfo) {
  const RequestSettings& settings = RequestSettingsOf(host_, RequestInfo);
  const bool preflight = AnswersCommand(RequestInfo.RequestMethod(), RequestInfo.RequestTarget());
  TCwOriginRules rules;
  if (settings.CrossOrigin || preflight)
    rules = {settings.CorsOrigins, TCwMachineIdentity::Current()};
  if (settings.CrossOrigin) PutCrossOriginHeaders(rules, RequestInfo, ResponseInfo);
  if (settings.CrossOriginIsolation) PutIsolationHeaders(ResponseInfo);
  if (!preflight) return false;
  if (!IsPreflightAllowed(rules, RequestInfo)) {
    host_.LogLine(RefuseOrigin(RequestInfo.HeaderLines().HeaderValue("Origin"),
                               RequestInfo.ClientAddress(), RequestInfo.ClientPort(),
                               ResponseInfo));
    return true;
  }
  AnswerPreflight(RequestInfo, ResponseInfo);
  return true;
}

bool CrossOriginHandler::AnswersCommand(std::string_view command,
                                        std::string_view /*target*/) const {
  return answersPreflight_ && command == "OPTIONS";
}

}  // namespace cw
