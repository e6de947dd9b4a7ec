#pragma once

// The install page on the plain-HTTP side of the TLS port. A phone cannot
// open the https:// page before it trusts the local authority, so the
// authority is offered where the phone can reach it: plain HTTP to the same
// port, at TrustPagePath. The page names the authority and its SHA-256
// fingerprint (to compare with what the phone shows), gives the steps, and
// links the certificate (DER) and a configuration profile holding it. Only
// the authority's certificate is ever in an answer: the offer holds nothing
// else.
//
// Every other path, a foreign Host header and any method but GET and HEAD
// keep the 400 refusal page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cw {

inline constexpr std::string_view TrustPagePath = "/.corvane/trust";
inline constexpr std::string_view TrustCertificatePath = "/.corvane/trust/corvane-ca.crt";
inline constexpr std::string_view TrustProfilePath = "/.corvane/trust/corvane-ca.mobileconfig";

// The steps on each phone, shared by the page and the window.
inline constexpr const char* AndroidTrustSteps[] = {
    "Download the certificate (corvane-ca.crt).",
    "In Settings, open Security, Encryption & credentials, Install a certificate, CA "
    "certificate (the names vary by maker: search Settings for \"CA certificate\") and pick "
    "the downloaded file.",
    "Open the https:// address in Chrome.",
};
inline constexpr const char* IosTrustSteps[] = {
    "In Safari, download the profile (corvane-ca.mobileconfig) and allow it.",
    "In Settings, open General, VPN & Device Management, the downloaded profile, and "
    "install it.",
    "In Settings, open General, About, Certificate Trust Settings, and switch on full trust "
    "for the authority.",
    "Open the https:// address in Safari.",
};

struct TCwTrustOffer {
  // The authority's certificate in DER; empty when the certificate in use
  // was not made by the kept authority (the operator's own), and then the
  // page says so and nothing is downloaded.
  std::string AuthorityDer;
  std::string AuthorityName;
  // SHA-256 of the certificate, upper-case hex pairs joined by ":".
  std::string Fingerprint;
};

// The offer of the authority in a PEM text; raises ECwCertificateError.
TCwTrustOffer TrustOfferFor(const std::string& authorityPem);

// The whole answer to a plain-HTTP request head when it asks, by GET or
// HEAD, for one of the trust paths from a Host of ourNames; else nothing,
// and the caller answers with the refusal page. port is the TLS port, for
// the https:// address the page names.
std::optional<std::string> TrustPageAnswer(std::string_view requestHead, const TCwTrustOffer& offer,
                                           const std::vector<std::string>& ourNames,
                                           std::int32_t port);

// The configuration profile holding the authority as a root certificate
// payload. Its UUIDs come from the fingerprint, so the same authority gives
// the same profile and a phone replaces it rather than adding a second.
std::string TrustProfile(const TCwTrustOffer& offer);

}  // namespace cw
