#pragma once

// Keys and certificates made through libcrypto, loaded at run time like the
// rest of the TLS layer: no openssl program is needed. Texts in and out are
// PEM; nothing of OpenSSL shows in this header.
//
// Keys are EC P-256, signatures SHA-256. A key's PEM text is wiped when the
// object holding it goes.

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace cw {

// A certificate or key that cannot be made or read; says why in OpenSSL's
// words.
class ECwCertificateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TCwCertificateTemplate {
  std::string CommonName;
  std::string Organization;
  // Valid from an hour ago (clocks differ) to this many days from now.
  std::int32_t Days = 0;
  // A certificate authority (basic constraints CA:TRUE, path length 0, key
  // usage certificate and CRL signing), else a TLS server's certificate
  // (serverAuth, digital signature).
  bool Authority = false;
  // Server: the subject alternative names.
  std::vector<std::string> DnsNames;
  std::vector<std::string> IpAddresses;
  // Authority: critical name constraints, the only names and address ranges
  // it may vouch for. Ranges are written "address/mask" ("10.0.0.0/255.0.0.0",
  // "fc00::/fe00::").
  std::vector<std::string> PermittedDns;
  std::vector<std::string> PermittedIpRanges;
};

class TCwKeyPem {
 public:
  TCwKeyPem() = default;
  explicit TCwKeyPem(std::string text) : text_(std::move(text)) {}
  TCwKeyPem(TCwKeyPem&& other) noexcept;
  TCwKeyPem& operator=(TCwKeyPem&& other) noexcept;
  TCwKeyPem(const TCwKeyPem&) = delete;
  TCwKeyPem& operator=(const TCwKeyPem&) = delete;
  ~TCwKeyPem();
  const std::string& Text() const noexcept { return text_; }

 private:
  std::string text_;
};

struct TCwMadeCertificate {
  std::string CertificatePem;
  TCwKeyPem KeyPem;
};

// A new key and its certificate: self-signed when issuerCertificatePem is
// empty, else signed by the issuer's key. Raises ECwCertificateError, or
// ECwOSSLCouldNotLoadSSLLibrary when libcrypto cannot be loaded.
TCwMadeCertificate MakeCertificate(const TCwCertificateTemplate& wanted,
                                   const std::string& issuerCertificatePem = {},
                                   const TCwKeyPem& issuerKey = TCwKeyPem());

struct TCwCertificateFacts {
  std::string Subject;  // one-line form, "/O=.../CN=..."
  std::string CommonName;
  std::string Issuer;
  // The subject alternative names as OpenSSL prints them
  // ("DNS:localhost, IP Address:127.0.0.1"); empty when there are none.
  std::string Names;
  std::time_t NotAfter = 0;
  // SHA-256 of the certificate, upper-case hex pairs joined by ":".
  std::string Fingerprint;
};

// The first certificate of a PEM text; raises ECwCertificateError.
TCwCertificateFacts ReadCertificateFacts(const std::string& certificatePem);
// Whether the certificate is valid for the host name or the IP address.
bool CertificateCovers(const std::string& certificatePem, const std::string& nameOrAddress);
// The first certificate of a PEM text in DER; raises ECwCertificateError.
std::string CertificateDer(const std::string& certificatePem);
// Whether the issuer's certificate signed the certificate (names, key
// identifiers and signature); false when either cannot be read.
bool CertificateIssuedBy(const std::string& certificatePem, const std::string& issuerPem);
// Whether the key belongs to the certificate.
bool KeyMatchesCertificate(const std::string& certificatePem, const TCwKeyPem& key);

}  // namespace cw
