// Requests are attacker-controlled: the bytes go through the request cycle's
// own parsing steps (request line, header lines, Content-Length, target,
// query, cookies, credentials). Only the engine's own exceptions may come
// out, and what the handlers would see keeps its shape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPRequestParser.h"
#include "support/CwException.h"

namespace {

// The next line ending at LF, without a CR before it; the whole rest when
// there is no LF.
std::string_view NextLine(std::string_view& input) {
  const std::size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsBlankLine(std::string_view line) {
  for (char c : line)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t maxBody = 1 << 20;
  constexpr std::int32_t maxParams = 100;
  try {
    const cw::TCwRequestLine line = cw::SplitRequestLine(std::string(NextLine(input)));
    if (line.Command.find(' ') != std::string::npos) std::abort();
    if (line.Version.find(' ') != std::string::npos) std::abort();
    for (char c : line.Command)
      if (c >= 'a' && c <= 'z') std::abort();

    cw::TCwHTTPRequestInfo request;
    request.SetRequestMethod(line.Command);
    for (int count = 0; !input.empty() && count <= 100; ++count) {
      const std::string_view header = NextLine(input);
      request.HeaderLines().Add(std::string(header));
      if (IsBlankLine(header)) break;
    }
    const std::int64_t length = cw::ContentLengthOf(request, maxBody);
    if (length < -1 || length > maxBody) std::abort();
    std::string body(length >= 0 ? input.substr(0, static_cast<std::size_t>(length)) : input);
    cw::FillRequest(request, line, std::move(body), true, maxParams);
    if (request.ParamList().Count() > maxParams) std::abort();

    const std::string& path = request.RequestPath();
    if (path != "*" && (path.empty() || path.front() != '/')) std::abort();
    if (request.AuthUser().find(':') != std::string::npos) std::abort();
    if (!request.HasCredentials() && !(request.AuthUser().empty() && request.AuthPass().empty()))
      std::abort();
    if (request.RawParams().empty() != request.ParamList().Empty()) std::abort();
  } catch (const cw::ECwException&) {
    // Refused or unparsable requests end their connection; that is all.
  }
  return 0;
}
