#include "tls/CwTrustPage.h"

#include <cctype>

#include "support/CwCoder3To4.h"
#include "support/CwGlobal.h"
#include "support/CwHtmlText.h"
#include "tls/CwCertificateMaker.h"
#include "tls/CwPlainHttpRefusal.h"

namespace cw {

namespace {

struct RequestLine {
  std::string_view Method;
  std::string_view Path;
};

// "GET /path?query HTTP/1.1" as method and path; empty parts when the line
// is not of that shape.
RequestLine ReadRequestLine(std::string_view head) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
    return {};
  std::string_view target = line.substr(first + 1, second - first - 1);
  target = target.substr(0, target.find('?'));
  return {line.substr(0, first), target};
}

std::string Answer(std::string_view status, std::string_view type, const std::string& body,
                   bool withBody, std::string_view moreHeaders = {}) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status);
  answer += "\r\nContent-Type: ";
  answer.append(type);
  answer += "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  answer.append(moreHeaders);
  answer += "Connection: close\r\n\r\n";
  if (withBody) answer += body;
  return answer;
}

std::string Download(std::string_view name) {
  return "Content-Disposition: attachment; filename=\"" + std::string(name) + "\"\r\n";
}

std::string StepList(const auto& steps) {
  std::string list = "<ol>\n";
  for (const char* step : steps) list += "<li>" + HtmlEscape(step) + "</li>\n";
  return list + "</ol>\n";
}

std::string PageBody(const TCwTrustOffer& offer, const std::string& host, std::int32_t port) {
  const std::string https = HtmlEscape("https://" + host + ":" + std::to_string(port) + "/");
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Trust this server on a phone</title>\n"
      "<style>body{font-family:sans-serif;margin:1em;max-width:40em}"
      "code{word-break:break-all}a.get{display:inline-block;padding:.5em 1em;margin:.3em 0;"
      "border:1px solid #888;border-radius:.3em}</style></head>\n<body>\n"
      "<h1>Trust this server on a phone</h1>\n";
  if (offer.AuthorityDer.empty()) {
    return page +
           "<p>The certificate in use was not made by this machine's local authority (it is "
           "one of your own), so nothing is offered here. Install the authority that issued it "
           "on the phone yourself, then open <a href=\"" +
           https + "\">" + https + "</a>.</p>\n</body></html>\n";
  }
  page += "<p>Authority: <b>" + HtmlEscape(offer.AuthorityName) +
          "</b><br>SHA-256 fingerprint: <code>" + HtmlEscape(offer.Fingerprint) +
          "</code></p>\n<p>Compare the fingerprint with what the phone shows before you trust "
          "it. This authority may vouch only for local names and private addresses.</p>\n";
  page += "<h2>Android</h2>\n<p><a class=\"get\" href=\"" + std::string(TrustCertificatePath) +
          "\">Download the certificate</a></p>\n" + StepList(AndroidTrustSteps);
  page += "<h2>iPhone and iPad</h2>\n<p><a class=\"get\" href=\"" + std::string(TrustProfilePath) +
          "\">Download the profile</a></p>\n" + StepList(IosTrustSteps);
  return page + "<p>Then open <a href=\"" + https + "\">" + https + "</a>.</p>\n</body></html>\n";
}

// The fingerprint's hex digits, half of them as a UUID: 128 bits with the
// version nibble set to 8 (made by our own rule) and the RFC 4122 variant.
std::string UuidFromFingerprint(const std::string& fingerprint, std::size_t half) {
  std::string hex;
  for (const char c : fingerprint)
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0)
      hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  hex.resize(64, '0');
  std::string digits = hex.substr(half * 32, 32);
  digits[12] = '8';
  const int variant = std::stoi(digits.substr(16, 1), nullptr, 16);
  digits[16] = "89AB"[variant & 3];
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20, 12);
}

}  // namespace

TCwTrustOffer TrustOfferFor(const std::string& authorityPem) {
  const TCwCertificateFacts facts = ReadCertificateFacts(authorityPem);
  TCwTrustOffer offer;
  offer.AuthorityDer = CertificateDer(authorityPem);
  offer.AuthorityName = facts.CommonName.empty() ? facts.Subject : facts.CommonName;
  offer.Fingerprint = facts.Fingerprint;
  return offer;
}

std::optional<std::string> TrustPageAnswer(std::string_view requestHead, const TCwTrustOffer& offer,
                                           const std::vector<std::string>& ourNames,
                                           std::int32_t port) {
  const RequestLine request = ReadRequestLine(requestHead);
  const bool withBody = request.Method == "GET";
  if (!withBody && request.Method != "HEAD") return std::nullopt;
  const bool page =
      request.Path == TrustPagePath || request.Path == std::string(TrustPagePath) + "/";
  const bool certificate = request.Path == TrustCertificatePath;
  const bool profile = request.Path == TrustProfilePath;
  if (!page && !certificate && !profile) return std::nullopt;
  // Pages of other sites may reach this port through a name of theirs
  // (DNS rebinding); the authority's name carries the user's and the host's.
  const std::string_view asked = PlainHttpHostName(requestHead);
  std::string host;
  for (const auto& name : ourNames)
    if (!asked.empty() && SameTextNoCase(asked, name)) host = name;
  if (host.empty()) return std::nullopt;

  if (page)
    return Answer("200 OK", "text/html; charset=utf-8", PageBody(offer, host, port), withBody,
                  "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n");
  if (offer.AuthorityDer.empty()) {
    const std::string body =
        "Not offered: the certificate in use is not from the local "
        "authority.\n";
    return Answer("404 Not Found", "text/plain; charset=utf-8", body, withBody);
  }
  if (certificate)
    return Answer("200 OK", "application/x-x509-ca-cert", offer.AuthorityDer, withBody,
                  Download("corvane-ca.crt"));
  return Answer("200 OK", "application/x-apple-aspen-config", TrustProfile(offer), withBody,
                Download("corvane-ca.mobileconfig"));
}

std::string TrustProfile(const TCwTrustOffer& offer) {
  const std::string name = HtmlEscape(offer.AuthorityName);
  const std::string outer = UuidFromFingerprint(offer.Fingerprint, 0);
  const std::string inner = UuidFromFingerprint(offer.Fingerprint, 1);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>PayloadContent</key>\n  <array>\n    <dict>\n"
         "      <key>PayloadCertificateFileName</key>\n      <string>corvane-ca.crt</string>\n"
         "      <key>PayloadContent</key>\n      <data>" +
         EncodeBase64Text(offer.AuthorityDer) +
         "</data>\n"
         "      <key>PayloadDescription</key>\n"
         "      <string>The local authority of a development web server</string>\n"
         "      <key>PayloadDisplayName</key>\n      <string>" +
         name +
         "</string>\n"
         "      <key>PayloadIdentifier</key>\n      <string>local.corvane.trust.root." +
         inner +
         "</string>\n"
         "      <key>PayloadType</key>\n      <string>com.apple.security.root</string>\n"
         "      <key>PayloadUUID</key>\n      <string>" +
         inner +
         "</string>\n"
         "      <key>PayloadVersion</key>\n      <integer>1</integer>\n"
         "    </dict>\n  </array>\n"
         "  <key>PayloadDisplayName</key>\n  <string>" +
         name +
         "</string>\n"
         "  <key>PayloadIdentifier</key>\n  <string>local.corvane.trust." +
         outer +
         "</string>\n"
         "  <key>PayloadRemovalDisallowed</key>\n  <false/>\n"
         "  <key>PayloadType</key>\n  <string>Configuration</string>\n"
         "  <key>PayloadUUID</key>\n  <string>" +
         outer +
         "</string>\n"
         "  <key>PayloadVersion</key>\n  <integer>1</integer>\n"
         "</dict>\n</plist>\n";
}

}  // namespace cw
