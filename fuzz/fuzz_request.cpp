// Requests are attacker-controlled: the bytes go through the server's own
// request reader (request line, header block, body, with their bounds) and
// the parsing steps after it (Content-Length, target, query, cookies,
// credentials). Only the engine's own exceptions may come out, and what the
// handlers would see keeps its shape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/CwByteSource.h"
#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPRequestParser.h"
#include "http/CwRequestReader.h"
#include "support/CwException.h"

namespace {

// The whole input arrives at once, then the peer closes.
class InputSource final : public cw::TCwByteSource {
 public:
  explicit InputSource(std::string_view input) : input_(input) {}
  std::string_view Buffered() const override { return input_; }
  void Consume(std::size_t count) override {
    if (count > input_.size()) std::abort();
    input_.remove_prefix(count);
  }
  bool Receive() override { return false; }
  bool AwaitInput(std::int32_t) override { return !input_.empty(); }

 private:
  std::string_view input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputSource source(std::string_view(reinterpret_cast<const char*>(data), size));
  // Small bounds, so that inputs of a few KiB reach every refusal.
  constexpr cw::TCwRequestLimits limits{1024, 1024, 100, 8192, 1 << 20};
  constexpr std::int32_t maxParams = 100;
  cw::TCwRequestReader reader(source, limits);
  try {
    const cw::TCwRequestLine line = cw::SplitRequestLine(reader.ReadRequestLine());
    if (line.Command.find(' ') != std::string::npos) std::abort();
    if (line.Version.find(' ') != std::string::npos) std::abort();
    for (char c : line.Command)
      if (c >= 'a' && c <= 'z') std::abort();

    cw::TCwHTTPRequestInfo request;
    request.SetRequestMethod(line.Command);
    request.SetProtocolVersion(line.Version);
    reader.ReadHeaders(request.HeaderLines());
    if (request.HeaderLines().Count() > limits.MaxHeaderLines + 1) std::abort();
    const cw::TCwBodyFraming framing = reader.FramingOf(request);
    if (framing.Length < 0 || framing.Length > limits.MaxBodySize) std::abort();
    std::string body = reader.ReadBody(framing);
    if (static_cast<std::int64_t>(body.size()) > limits.MaxBodySize) std::abort();
    cw::FillRequest(request, line, std::move(body), true, maxParams);
    if (request.ParamList().Count() > maxParams) std::abort();

    const std::string& path = request.RequestPath();
    if (path != "*" && (path.empty() || path.front() != '/')) std::abort();
    if (request.AuthUser().find(':') != std::string::npos) std::abort();
    if (!request.HasCredentials() && !(request.AuthUser().empty() && request.AuthPass().empty()))
      std::abort();
    if (request.RawParams().empty() != request.ParamList().Empty()) std::abort();
  } catch (const cw::ECwException&) {
    // Refused, cut short or unparsable requests end their connection; that
    // is all.
  }
  return 0;
}
