#include "handlers/RequestSettingsOf.h"

#include <any>
#include <memory>

namespace cw {

const RequestSettings& RequestSettingsOf(const HandlerHost& host, TCwHTTPRequestInfo& request) {
  std::any& state = request.HandlerState();
  using Shared = std::shared_ptr<const RequestSettings>;
  if (const auto* settings = std::any_cast<Shared>(&state)) return **settings;
  return *state.emplace<Shared>(host.SharedRequestSettings());
}

}  // namespace cw
