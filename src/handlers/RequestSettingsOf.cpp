#include "handlers/RequestSettingsOf.h"

#include <any>

namespace cw {

const RequestSettings& RequestSettingsOf(const HandlerHost& host, TCwHTTPRequestInfo& request) {
  std::any& state = request.HandlerState();
  if (const auto* settings = std::any_cast<RequestSettings>(&state)) return *settings;
  return state.emplace<RequestSettings>(host.ReadRequestSettings());
}

}  // namespace cw
