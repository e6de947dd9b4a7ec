#include "handlers/AuthenticationGate.h"

#include <string>

#include "handlers/RequestSettingsOf.h"
#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPResponseInfo.h"

namespace cw {

namespace {

constexpr std::string_view AuthenticationFailedPage =
    "<html><head><title>Error</title></head><body><h1>Authentication failed</h1>\r"
    "Check the server program to discover the password.<br><ul><li>Search for "
    "<b>AuthUsername</b> in <b>Readme.txt</b>!</ul></body></html>";

bool PassesGate(const RequestSettings& settings, const TCwHTTPRequestInfo& request) {
  return !settings.AuthUserName.empty() && request.AuthUser() == settings.AuthUserName &&
         request.AuthPass() == settings.AuthPassword;
}

}  // namespace

void AuthenticationGate::RefuseCredentials(TCwHTTPResponseInfo& ResponseInfo) {
  ResponseInfo.SetBodyText(std::string(AuthenticationFailedPage));
  ResponseInfo.SetChallengeRealm(std::string(Realm));
  ResponseInfo.ForbidStoring();
}

bool AuthenticationGate::HandleRequest(TCwPeerThread& /*AThread*/, TCwHTTPRequestInfo& RequestInfo,
                                       TCwHTTPResponseInfo& ResponseInfo) {
  const RequestSettings& settings = RequestSettingsOf(host_, RequestInfo);
  if (!settings.RequireAuthentication || PassesGate(settings, RequestInfo)) return false;
  RefuseCredentials(ResponseInfo);
  return true;
}

}  // namespace cw
