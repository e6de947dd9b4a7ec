// What the TLS port answers a plain-HTTP client, from the head it sent (at
// most PlainHttpHeadLimit bytes, as the port reads): the install page and
// its downloads only for GET or HEAD of their paths from a Host of ours,
// else the refusal page. Whatever the bytes, an answer is whole (its length
// says its body), HEAD is GET without the body, the client's own text never
// reaches the page unescaped, and without the authority nothing downloads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tls/CwPlainHttpRefusal.h"
#include "tls/CwTrustPage.h"

namespace {

const std::vector<std::string> Ours{"localhost", "devbox.local", "192.168.1.20"};

std::string_view BodyOf(std::string_view answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) std::abort();
  return answer.substr(end + 4);
}

// Content-Length is the body's size for GET, and the body is empty for HEAD.
void CheckWhole(std::string_view answer, bool head, std::size_t getBodySize) {
  if (!answer.starts_with("HTTP/1.1 ")) std::abort();
  const std::string length = "\r\nContent-Length: " + std::to_string(getBodySize) + "\r\n";
  if (answer.find(length) == std::string_view::npos) std::abort();
  if (BodyOf(answer).size() != (head ? 0 : getBodySize)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data),
                              std::min(size, cw::PlainHttpHeadLimit));
  cw::TCwTrustOffer offer;
  offer.AuthorityDer = std::string("\x30\x82\x01\x00 not a real certificate", 27);
  offer.AuthorityName = "Dev <x-name>authority";
  offer.Fingerprint = "AB:CD";
  const cw::TCwTrustOffer none;

  const std::optional<std::string> answer = cw::TrustPageAnswer(head, offer, Ours, 8443);
  const std::optional<std::string> without = cw::TrustPageAnswer(head, none, Ours, 8443);
  // Answered or not is a matter of the request, not of the offer.
  if (answer.has_value() != without.has_value()) std::abort();
  if (answer) {
    const bool isHead = head.starts_with("HEAD ");
    if (!isHead && !head.starts_with("GET ")) std::abort();
    // The same request by the other method: the same head, with or
    // without the body.
    const std::string other = (isHead ? "GET" : "HEAD") + std::string(head.substr(head.find(' ')));
    const std::optional<std::string> twin = cw::TrustPageAnswer(other, offer, Ours, 8443);
    if (!twin) std::abort();
    const std::string& get = isHead ? *twin : *answer;
    CheckWhole(*answer, isHead, BodyOf(get).size());
    if (answer->substr(0, answer->find("\r\n\r\n")) != twin->substr(0, twin->find("\r\n\r\n")))
      std::abort();
    if (answer->find("<x-") != std::string::npos) std::abort();
    const std::string_view noneBody = BodyOf(*without);
    if (without->starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/")) std::abort();
    if (noneBody.find("corvane-ca.") != std::string_view::npos) std::abort();
  }

  // The refusal names one of our names or the address reached, escaped.
  const std::string host = cw::PlainHttpRefusalHost(head, "10.0.0.5", Ours);
  if (host != "10.0.0.5" && host != Ours[0] && host != Ours[1] && host != Ours[2]) std::abort();
  const std::string refusal = cw::PlainHttpRefusal(host, 8443);
  CheckWhole(refusal, false, BodyOf(refusal).size());
  return 0;
}
