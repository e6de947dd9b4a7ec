#include "handlers/RequestSettingsOf.h"

#include <memory>

namespace cw {

const RequestSettings& RequestSettingsOf(const HandlerHost& host, TCwHTTPRequestInfo& request) {
  // The one thing the stages keep there, so the pointer is of this type.
  std::shared_ptr<const void>& state = request.HandlerState();
  if (!state) state = host.SharedRequestSettings();
  return *static_cast<const RequestSettings*>(state.get());
}

}  // namespace cw
