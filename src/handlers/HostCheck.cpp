#include "handlers/HostCheck.h"

#include <string>

#include "handlers/RequestSettingsOf.h"
#include "http/CwAllowedHosts.h"
#include "http/CwHTTPRequestInfo.h"

namespace cw {

bool HostCheck::HandleRequest(TCwPeerThread& /*AThread*/, TCwHTTPRequestInfo& RequestInfo,
                              TCwHTTPResponseInfo& ResponseInfo) {
  const RequestSettings& settings = RequestSettingsOf(host_, RequestInfo);
  const std::string requested = RequestedHost(RequestInfo);
  TCwHostRules rules;
  rules.AllowedHosts = settings.AllowedHosts;
  // The machine's names and addresses, and the certificate's, are looked up
  // only when the usual names fail.
  if (IsAllowedHost(requested, rules)) return false;
  rules.CertificateNames = certificateNames_;
  rules.Machine = TCwMachineIdentity::Current();
  if (IsAllowedHost(requested, rules)) return false;
  host_.LogLine(
      RefuseHost(requested, RequestInfo.ClientAddress(), RequestInfo.ClientPort(), ResponseInfo));
  return true;
}

}  // namespace cw
