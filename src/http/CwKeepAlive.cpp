#include "http/CwKeepAlive.h"

#include <string>
#include <string_view>

#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"

namespace cw {

bool AsksToClose(const TCwHeaderList& headers) {
  bool closes = false;
  headers.ForEachValue("Connection", [&](std::string_view rest) {
    while (!closes && !rest.empty()) {
      const std::size_t comma = rest.find(',');
      closes = EqualsAsciiNoCase(TrimText(rest.substr(0, comma)), "close");
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  });
  return closes;
}

bool StatusClosesConnection(std::int32_t code) noexcept {
  switch (code) {
    case 400:
    case 411:
    case 413:
    case 414:
    case 500:
      return true;
    default:
      return false;
  }
}

}  // namespace cw
