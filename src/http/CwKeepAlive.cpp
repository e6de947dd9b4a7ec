#include "http/CwKeepAlive.h"

#include <string>
#include <string_view>

#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"
#include "support/CwStringList.h"

namespace cw {

bool AsksToClose(const TCwHeaderList& headers) {
  TCwStringList values;
  headers.CollectValues("Connection", &values);
  for (std::int32_t i = 0; i < values.Count(); ++i) {
    std::string_view rest = values[i];
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (EqualsAsciiNoCase(TrimText(rest.substr(0, comma)), "close")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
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
