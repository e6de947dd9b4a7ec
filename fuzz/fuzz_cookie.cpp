// Cookie headers are attacker-controlled: parsing never fails, and every
// cookie it yields can be looked up by its own name and rendered again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/CwCookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  cw::TCwCookieCollection cookies;
  cookies.ParseCookieHeader(header);
  for (std::int32_t i = 0; i < cookies.Count(); ++i) {
    const cw::TCwCookie& cookie = cookies.CookieAt(i);
    const std::int32_t found = cookies.FindCookieIndex(0, cookie.Name());
    if (found < 0 || found > i) std::abort();
    if (cookie.CookieText().find(cookie.Name()) != 0) std::abort();
  }
  return 0;
}
