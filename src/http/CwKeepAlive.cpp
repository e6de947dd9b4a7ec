#include "http/CwKeepAlive.h"

#include <string>
#include <string_view>

#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"

namespace cw {

bool AsksToClose(const TCwHeaderList& headers) {
  return ReadConnectionTokens(headers).Close;
}

TCwConnectionTokens ReadConnectionTokens(const TCwHeaderList& headers) {
  TCwConnectionTokens tokens;
  headers.ForEachValue("Connection", [&](std::string_view rest) {
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view token = TrimText(rest.substr(0, comma));
      if (EqualsAsciiNoCase(token, "close")) tokens.Close = true;
      if (EqualsAsciiNoCase(token, "keep-alive")) tokens.KeepAlive = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  });
  return tokens;
}

bool SaysLastRequest(const TCwConnectionTokens& tokens, bool speaksHttp11) noexcept {
  return tokens.Close || (!speaksHttp11 && !tokens.KeepAlive);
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
