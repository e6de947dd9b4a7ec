#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/Command.h"
#include "common/TempFolder.h"
#include "support/CwCoder3To4.h"
#include "tls/CwCertificateMaker.h"
#include "tls/CwTrustPage.h"

namespace cw {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const std::vector<std::string> Ours{"localhost", "devbox.local", "192.168.1.20"};

std::string AuthorityPem(const std::string& name) {
  TCwCertificateTemplate wanted;
  wanted.CommonName = name;
  wanted.Days = 30;
  wanted.Authority = true;
  wanted.PermittedDns = {"local"};
  return MakeCertificate(wanted).CertificatePem;
}

const std::string& Authority() {
  static const std::string pem = AuthorityPem("Dev <CA> & \"co\"");
  return pem;
}

std::string Get(const std::string& path, const std::string& host = "192.168.1.20:8443",
                const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: phone\r\n\r\n";
}

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string HeadOf(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n\r\n") + 4);
}

std::string AsPem(const std::string& der) {
  return "-----BEGIN CERTIFICATE-----\n" + EncodeBase64Text(der) + "\n-----END CERTIFICATE-----\n";
}

// Only GET and HEAD of the three paths from a Host of ours are answered;
// everything else, near misses included, is left to the refusal page.
TEST(CwTrustPageTest, OnlyTheTrustPathsFromOurHostsAreAnswered) {
  const TCwTrustOffer offer = TrustOfferFor(Authority());
  struct Case {
    const char* name;
    std::string head;
    const char* status;  // nullptr: not answered
  } cases[] = {
      {"the page", Get("/.corvane/trust"), "200 OK"},
      {"the page with a slash", Get("/.corvane/trust/"), "200 OK"},
      {"the page with a query", Get("/.corvane/trust?x=1"), "200 OK"},
      {"HEAD", Get("/.corvane/trust", "localhost:8443", "HEAD"), "200 OK"},
      {"the certificate", Get("/.corvane/trust/corvane-ca.crt", "DEVBOX.local"), "200 OK"},
      {"the profile", Get("/.corvane/trust/corvane-ca.mobileconfig"), "200 OK"},
      {"bare LF lines", "GET /.corvane/trust HTTP/1.1\nHost: localhost\n\n", "200 OK"},
      {"another path", Get("/"), nullptr},
      {"a longer path", Get("/.corvane/trustx"), nullptr},
      {"below the page", Get("/.corvane/trust/CAkey.pem"), nullptr},
      {"a dot segment", Get("/.corvane/trust/../trust"), nullptr},
      {"another case", Get("/.Corvane/Trust"), nullptr},
      {"POST", Get("/.corvane/trust", "localhost", "POST"), nullptr},
      {"a foreign Host", Get("/.corvane/trust", "evil.example"), nullptr},
      {"no Host", "GET /.corvane/trust HTTP/1.0\r\n\r\n", nullptr},
      {"an extra space", "GET  /.corvane/trust HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr},
      {"no version", "GET /.corvane/trust\r\nHost: localhost\r\n\r\n", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    const auto answer = TrustPageAnswer(c.head, offer, Ours, 8443);
    if (c.status == nullptr) {
      EXPECT_FALSE(answer.has_value()) << c.name;
    } else {
      ASSERT_TRUE(answer.has_value()) << c.name;
      EXPECT_THAT(*answer, StartsWith(std::string("HTTP/1.1 ") + c.status + "\r\n")) << c.name;
      EXPECT_THAT(*answer, HasSubstr("\r\nConnection: close\r\n")) << c.name;
      EXPECT_THAT(*answer, HasSubstr("\r\nContent-Length: ")) << c.name;
    }
  }
}

// The page names the authority (escaped) and its fingerprint as the
// certificate's own SHA-256, links both downloads and the https:// address
// on the host the phone used.
TEST(CwTrustPageTest, ThePageShowsTheFingerprintTheStepsAndTheLinks) {
  const TCwTrustOffer offer = TrustOfferFor(Authority());
  const std::string fingerprint = ReadCertificateFacts(Authority()).Fingerprint;
  ASSERT_THAT(fingerprint, MatchesRegex("([0-9A-F]{2}:){31}[0-9A-F]{2}"));
  const std::string answer = TrustPageAnswer(Get("/.corvane/trust"), offer, Ours, 8443).value();
  EXPECT_THAT(answer, HasSubstr("\r\nContent-Type: text/html; charset=utf-8\r\n"));
  const std::string page = BodyOf(answer);
  EXPECT_THAT(answer, HasSubstr("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"));
  EXPECT_THAT(page, HasSubstr(fingerprint));
  EXPECT_THAT(page, HasSubstr("Dev &lt;CA&gt; &amp; &quot;co&quot;"));
  EXPECT_THAT(page, Not(HasSubstr("<CA>")));
  EXPECT_THAT(page, HasSubstr("href=\"/.corvane/trust/corvane-ca.crt\""));
  EXPECT_THAT(page, HasSubstr("href=\"/.corvane/trust/corvane-ca.mobileconfig\""));
  EXPECT_THAT(page, HasSubstr("href=\"https://192.168.1.20:8443/\""));
  EXPECT_THAT(page, HasSubstr("Android"));
  EXPECT_THAT(page, HasSubstr("Certificate Trust Settings"));
  // HEAD: the same head, no body.
  const std::string head =
      TrustPageAnswer(Get("/.corvane/trust", "192.168.1.20", "HEAD"), offer, Ours, 8443).value();
  EXPECT_EQ(head, HeadOf(answer));
}

// The download is the authority in DER: read back on its own, it is the
// same certificate (same fingerprint).
TEST(CwTrustPageTest, TheCertificateDownloadIsTheAuthorityInDer) {
  const TCwTrustOffer offer = TrustOfferFor(Authority());
  const std::string answer =
      TrustPageAnswer(Get("/.corvane/trust/corvane-ca.crt"), offer, Ours, 8443).value();
  EXPECT_THAT(answer, HasSubstr("\r\nContent-Type: application/x-x509-ca-cert\r\n"));
  EXPECT_THAT(answer, HasSubstr("filename=\"corvane-ca.crt\""));
  const std::string der = BodyOf(answer);
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(der.front(), '\x30');  // a DER SEQUENCE, not PEM text
  EXPECT_EQ(ReadCertificateFacts(AsPem(der)).Fingerprint,
            ReadCertificateFacts(Authority()).Fingerprint);
}

// The profile is a property list a real parser reads, with one root
// certificate payload holding the same DER; its UUIDs are well formed,
// distinct, the same for the same authority and new for another.
TEST(CwTrustPageTest, TheProfileIsAPropertyListHoldingTheAuthority) {
  const TCwTrustOffer offer = TrustOfferFor(Authority());
  const std::string answer =
      TrustPageAnswer(Get("/.corvane/trust/corvane-ca.mobileconfig"), offer, Ours, 8443).value();
  EXPECT_THAT(answer, HasSubstr("\r\nContent-Type: application/x-apple-aspen-config\r\n"));
  const test::TempFolder tree;
  const std::string profile = tree.Write("profile", BodyOf(answer));
  const std::string script = tree.Write("read.py", R"(import base64, plistlib, sys, uuid
with open(sys.argv[1], "rb") as f:
    p = plistlib.load(f)
[c] = p["PayloadContent"]
assert p["PayloadType"] == "Configuration" and c["PayloadType"] == "com.apple.security.root"
assert p["PayloadVersion"] == 1 and c["PayloadVersion"] == 1
print(base64.b64encode(c["PayloadContent"]).decode())
print(p["PayloadDisplayName"])
print(uuid.UUID(p["PayloadUUID"]), uuid.UUID(c["PayloadUUID"]))
)");
  const test::CommandResult read =
      test::RunCommand("python3 '" + script + "' '" + profile + "' 2>&1");
  ASSERT_EQ(read.ExitCode, 0) << read.Output;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < read.Output.size();) {
    const std::size_t end = read.Output.find('\n', at);
    lines.push_back(read.Output.substr(at, end - at));
    at = end == std::string::npos ? read.Output.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << read.Output;
  EXPECT_EQ(DecodeBase64Text(lines[0]), CertificateDer(Authority()));
  EXPECT_EQ(lines[1], "Dev <CA> & \"co\"");
  const std::string uuids = lines[2];
  EXPECT_NE(uuids.substr(0, 36), uuids.substr(37)) << uuids;

  EXPECT_EQ(TrustProfile(offer), TrustProfile(TrustOfferFor(Authority())));
  // The profile's own UUID is its last one.
  const auto uuidOf = [](const std::string& text) {
    const std::string key = "<key>PayloadUUID</key>\n  <string>";
    const std::size_t at = text.rfind(key);
    std::string uuid = at == std::string::npos ? std::string() : text.substr(at + key.size(), 36);
    for (char& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return uuid;
  };
  EXPECT_EQ(uuidOf(TrustProfile(offer)), uuids.substr(0, 36));
  const std::string other = TrustProfile(TrustOfferFor(AuthorityPem("Another")));
  EXPECT_NE(uuidOf(other), uuidOf(TrustProfile(offer)));
}

// A certificate the kept authority did not make: the page says so, and
// neither download answers with anything but a 404.
TEST(CwTrustPageTest, WithoutTheAuthorityThePageSaysSoAndOffersNoDownload) {
  const TCwTrustOffer none;
  const std::string page = TrustPageAnswer(Get("/.corvane/trust"), none, Ours, 8443).value();
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(page, HasSubstr("not made by this machine's local authority"));
  EXPECT_THAT(page, Not(HasSubstr("corvane-ca.")));
  for (const char* path :
       {"/.corvane/trust/corvane-ca.crt", "/.corvane/trust/corvane-ca.mobileconfig"})
    EXPECT_THAT(TrustPageAnswer(Get(path), none, Ours, 8443).value(),
                StartsWith("HTTP/1.1 404 Not Found\r\n"))
        << path;
}

}  // namespace
}  // namespace cw
