// An upstream's answer is as hostile as a client's request: random status
// lines, headers and chunk framing go through the proxy's answer reader
// into a response bound for a recording sink, as the proxy passes them on.
// The oracle: the client gets one well-formed answer whose framing holds
// exactly the body sent, or, when the upstream broke the framing, either a
// 502 (nothing sent yet) or an answer whose own framing shows it was cut
// short. Never a crash, never a second answer inside the first.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/ProxyHandler.h"
#include "http/CwByteSink.h"
#include "http/CwByteSource.h"
#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPResponseInfo.h"
#include "http/CwUpstreamReader.h"
#include "support/CwException.h"

namespace {

class InputSource final : public cw::TCwByteSource {
 public:
  explicit InputSource(std::string_view input) : input_(input) {}
  std::string_view Buffered() const override { return input_.substr(0, shown_); }
  void Consume(std::size_t count) override {
    if (count > shown_) std::abort();
    input_.remove_prefix(count);
    shown_ -= count;
  }
  // A few bytes at a time, so that framing split anywhere is exercised.
  bool Receive() override {
    if (shown_ == input_.size()) return false;
    shown_ = std::min(input_.size(), shown_ + 7);
    return true;
  }
  bool AwaitInput(std::int32_t) override { return shown_ > 0 || Receive(); }

 private:
  std::string_view input_;
  std::size_t shown_ = 0;
};

class StringSink final : public cw::TCwByteSink {
 public:
  std::size_t Write(std::string_view bytes) override {
    text.append(bytes);
    return bytes.size();
  }
  std::int64_t SendFile(cw::TCwFileStream&, std::int64_t, std::int64_t) override { std::abort(); }
  void Flush() override {}
  std::string text;
};

// The body after the head as the client would read it: Content-Length,
// chunks, or none. Returns false when the framing does not hold it exactly;
// complete tells whether the framing's end was reached.
bool ReadsAsOneAnswer(const std::string& out, bool& complete) {
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || !out.starts_with("HTTP/1.1 ")) return false;
  const std::string head = out.substr(0, end + 2);
  const std::string_view body = std::string_view(out).substr(end + 4);
  // One line per header: nothing the upstream sent may split a line.
  if (head.find('\n') != head.find("\r\n") + 1) return false;
  for (std::size_t at = 0; (at = head.find('\n', at + 1)) != std::string::npos;)
    if (head[at - 1] != '\r') return false;
  const bool chunked = head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
  const std::size_t lengthAt = head.find("\r\nContent-Length: ");
  if (chunked && lengthAt != std::string::npos) return false;
  if (lengthAt != std::string::npos) {
    const std::uint64_t length = std::strtoull(head.c_str() + lengthAt + 18, nullptr, 10);
    if (body.size() > length) return false;
    complete = body.size() == length;
    return true;
  }
  if (chunked) {
    std::string_view rest = body;
    for (;;) {
      const std::size_t lineEnd = rest.find("\r\n");
      // Cut inside a size line or before it: the terminator never came.
      if (lineEnd == std::string_view::npos) {
        complete = false;
        return true;
      }
      const std::uint64_t size =
          std::strtoull(std::string(rest.substr(0, lineEnd)).c_str(), nullptr, 16);
      rest.remove_prefix(lineEnd + 2);
      if (size == 0) {
        complete = rest == "\r\n";
        return complete || rest.empty();
      }
      if (rest.size() < size + 2) {
        complete = false;
        return true;
      }
      if (rest.substr(size, 2) != "\r\n") return false;
      rest.remove_prefix(size + 2);
    }
  }
  complete = true;
  return body.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  InputSource source(input);
  cw::TCwUpstreamLimits limits;
  limits.MaxLineLength = 256;
  limits.MaxHeaderLines = 20;
  limits.MaxHeaderBlockSize = 2048;
  cw::TCwUpstreamReader reader(source, limits);
  cw::TCwHTTPRequestInfo request;
  request.SetRequestMethod("GET");
  request.SetProtocolVersion("HTTP/1.1");
  StringSink sink;
  cw::TCwHTTPResponseInfo response(sink);
  response.SetFilters({}, request);
  bool failed = false;
  std::int64_t bytes = 0;
  try {
    cw::TCwUpstreamHead head = reader.ReadHead();
    if (head.StatusCode < 100 || head.StatusCode > 999) std::abort();
    cw::SendAnswerHead(reader, head, "GET", response);
    cw::PassAnswerBody(reader, response, bytes);
    response.FinishBody();
  } catch (const cw::ECwUpstreamFailure&) {
    failed = true;
  } catch (const cw::ECwConnClosedGracefully&) {
    failed = true;
  }
  if (failed && !response.HeaderSent()) {
    // The proxy answers 502 itself; nothing of the upstream's went out.
    if (!sink.text.empty()) std::abort();
    return 0;
  }
  bool complete = false;
  if (!ReadsAsOneAnswer(sink.text, complete)) std::abort();
  // A cut answer must look cut; a whole one must be whole. An answer that
  // runs to the close has no framing to show it: it goes in chunks.
  if (failed == complete) std::abort();
  if (response.BodyBytesSent() != bytes) std::abort();
  return 0;
}
