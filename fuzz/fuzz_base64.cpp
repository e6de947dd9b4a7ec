// Basic credentials are decoded from whatever a client sends: a bad text may
// only raise the coder's own error, and a good one never decodes to more
// bytes than its characters can carry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/CwCoder3To4.h"
#include "support/CwException.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string decoded = cw::DecodeBase64Text(text);
    if (decoded.size() > (size / 4 + 1) * 3) std::abort();
  } catch (const cw::ECwTableNotFound&) {
    // The expected outcome for a text outside the alphabet.
  }
  return 0;
}
