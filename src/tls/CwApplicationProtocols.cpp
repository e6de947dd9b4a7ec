#include "tls/CwApplicationProtocols.h"

#include <cstddef>

namespace cw {

namespace {

// The names of a wire-form list in order; false when it is malformed.
template <typename Visit>
bool EachName(std::string_view wire, Visit visit) {
  std::size_t at = 0;
  while (at < wire.size()) {
    const auto length = static_cast<unsigned char>(wire[at]);
    if (length == 0 || wire.size() - at - 1 < length) return false;
    if (visit(wire.substr(at + 1, length))) return true;
    at += 1 + static_cast<std::size_t>(length);
  }
  return true;
}

}  // namespace

std::string ApplicationProtocolWire(const std::vector<std::string>& names) {
  std::string wire;
  for (const std::string& name : names) {
    if (name.empty() || name.size() > 255) continue;
    wire.push_back(static_cast<char>(name.size()));
    wire += name;
  }
  return wire;
}

std::string_view ChooseApplicationProtocol(std::string_view serverWire,
                                           std::string_view clientWire) {
  // A malformed client list is refused whole, not read up to the fault.
  if (!EachName(clientWire, [](std::string_view) { return false; })) return {};
  std::string_view chosen;
  EachName(serverWire, [&](std::string_view ours) {
    EachName(clientWire, [&](std::string_view theirs) {
      if (theirs == ours) chosen = theirs;
      return !chosen.empty();
    });
    return !chosen.empty();
  });
  return chosen;
}

}  // namespace cw
