#include "http/CwHTTPRequestInfo.h"

#include "support/CwGlobal.h"

namespace cw {

void TCwHTTPRequestInfo::DecodeParams(std::string_view text) {
  paramList_.Clear();
  if (text.empty()) return;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = text.find('&', start);
    const std::size_t end = amp == std::string_view::npos ? text.size() : amp;
    paramList_.Add(UrlDecodeText(text.substr(start, end - start)));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

}  // namespace cw
