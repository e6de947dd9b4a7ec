// Request targets come straight from the network: splitting one must never
// crash, and the path handed to the handlers must always be rooted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/CwURI.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const cw::TCwUriParts parts = cw::TCwURI::ParseUriParts(target);
  if (parts.UriPath.empty() || parts.UriPath.front() != '/') std::abort();
  if (parts.UriDocument.find('/') != std::string_view::npos) std::abort();
  return 0;
}
