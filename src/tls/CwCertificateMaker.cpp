#include "tls/CwCertificateMaker.h"

#include <arpa/inet.h>
#include <string.h>

#include <cstdio>
#include <memory>

#include "support/CwException.h"
#include "tls/CwSSLOpenSSLHeaders.h"
#include "tls/CwTlsFunctions.h"

namespace cw {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { Tls().EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const noexcept { Tls().X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { Tls().BIO_free(bio); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const noexcept {
    Tls().X509_EXTENSION_free(extension);
  }
};
using KeyHandle = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificateHandle = std::unique_ptr<X509, CertificateFree>;
using BioHandle = std::unique_ptr<BIO, BioFree>;
using ExtensionHandle = std::unique_ptr<X509_EXTENSION, ExtensionFree>;

const TCwTlsFunctions& Crypto() {
  if (!LoadTlsLibraries()) throw ECwOSSLCouldNotLoadSSLLibrary();
  return Tls();
}

// Raises with the first reason in OpenSSL's error queue.
[[noreturn]] void Fail(const std::string& what) {
  const TCwTlsFunctions& tls = Tls();
  std::string why;
  for (unsigned long code = tls.ERR_get_error(); code != 0; code = tls.ERR_get_error())
    if (const char* reason = tls.ERR_reason_error_string(code); why.empty() && reason != nullptr)
      why = reason;
  tls.ERR_clear_error();
  throw ECwCertificateError(why.empty() ? what : what + ": " + why);
}

void Check(int result, const char* what) {
  if (result <= 0) Fail(what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = Tls().BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  return size > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(size))
                                     : std::string();
}

BioHandle ReadingBio(const std::string& text) {
  BioHandle bio(Tls().BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) Fail("cannot read PEM text");
  return bio;
}

CertificateHandle ParseCertificate(const std::string& pem) {
  const TCwTlsFunctions& tls = Crypto();
  BioHandle bio = ReadingBio(pem);
  CertificateHandle certificate(tls.PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) Fail("not a PEM certificate");
  return certificate;
}

KeyHandle ParseKey(const TCwKeyPem& pem) {
  const TCwTlsFunctions& tls = Crypto();
  BioHandle bio = ReadingBio(pem.Text());
  // No pass phrase: the kept keys are not encrypted, and an encrypted one
  // fails here instead of prompting on the terminal.
  KeyHandle key(tls.PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) Fail("not a PEM private key");
  return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  const TCwTlsFunctions& tls = Tls();
  X509V3_CTX context{};
  tls.X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtensionHandle extension(tls.X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension) Fail("cannot make the extension " + value);
  Check(tls.X509_add_ext(certificate, extension.get(), -1), "cannot add an extension");
}

std::string Joined(const std::vector<std::string>& items, const std::string& prefix) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + prefix + item;
  return text;
}

// IPv6 literals in the subjectAltName form OpenSSL reads.
bool IsIpAddress(const std::string& text) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

TCwKeyPem::TCwKeyPem(TCwKeyPem&& other) noexcept : text_(std::move(other.text_)) {
  other.text_.clear();
}

TCwKeyPem& TCwKeyPem::operator=(TCwKeyPem&& other) noexcept {
  if (this != &other) {
    ::explicit_bzero(text_.data(), text_.size());
    text_ = std::move(other.text_);
    other.text_.clear();
  }
  return *this;
}

TCwKeyPem::~TCwKeyPem() {
  ::explicit_bzero(text_.data(), text_.size());
}

TCwMadeCertificate MakeCertificate(const TCwCertificateTemplate& wanted,
                                   const std::string& issuerCertificatePem,
                                   const TCwKeyPem& issuerKey) {
  const TCwTlsFunctions& tls = Crypto();
  tls.ERR_clear_error();
  CertificateHandle issuer;
  KeyHandle signingKey;
  if (!issuerCertificatePem.empty()) {
    issuer = ParseCertificate(issuerCertificatePem);
    signingKey = ParseKey(issuerKey);
  }

  KeyHandle key(tls.EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) Fail("cannot make a P-256 key");
  CertificateHandle certificate(tls.X509_new());
  if (!certificate) Fail("cannot make a certificate");
  X509* made = certificate.get();
  Check(tls.X509_set_version(made, X509_VERSION_3), "cannot set the version");
  // A random serial of 63 bits: positive, and never the same twice for one
  // authority (browsers refuse a repeated issuer and serial).
  std::uint64_t serial = 0;
  Check(tls.RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial),
        "cannot draw a serial number");
  serial = (serial >> 1) | 1;
  Check(tls.ASN1_INTEGER_set_uint64(tls.X509_get_serialNumber(made), serial),
        "cannot set the serial number");
  if (tls.X509_gmtime_adj(tls.X509_getm_notBefore(made), -3600) == nullptr ||
      tls.X509_gmtime_adj(tls.X509_getm_notAfter(made), static_cast<long>(wanted.Days) * 86400) ==
          nullptr)
    Fail("cannot set the validity");
  Check(tls.X509_set_pubkey(made, key.get()), "cannot set the public key");

  X509_NAME* subject = tls.X509_get_subject_name(made);
  auto addEntry = [&](const char* field, const std::string& value) {
    if (value.empty()) return;
    Check(tls.X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                         -1, 0),
          "cannot set the subject");
  };
  addEntry("O", wanted.Organization);
  addEntry("CN", wanted.CommonName);
  Check(tls.X509_set_issuer_name(made, issuer ? tls.X509_get_subject_name(issuer.get()) : subject),
        "cannot set the issuer");

  X509* issuerOrSelf = issuer ? issuer.get() : made;
  AddExtension(made, issuerOrSelf, NID_subject_key_identifier, "hash");
  if (issuer) AddExtension(made, issuerOrSelf, NID_authority_key_identifier, "keyid:always");
  if (wanted.Authority) {
    AddExtension(made, issuerOrSelf, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(made, issuerOrSelf, NID_key_usage, "critical,keyCertSign,cRLSign");
    std::string permitted = Joined(wanted.PermittedDns, "permitted;DNS:");
    const std::string ranges = Joined(wanted.PermittedIpRanges, "permitted;IP:");
    if (!ranges.empty()) permitted += (permitted.empty() ? "" : ",") + ranges;
    if (!permitted.empty())
      AddExtension(made, issuerOrSelf, NID_name_constraints, "critical," + permitted);
  } else {
    AddExtension(made, issuerOrSelf, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(made, issuerOrSelf, NID_key_usage, "critical,digitalSignature");
    AddExtension(made, issuerOrSelf, NID_ext_key_usage, "serverAuth");
    std::vector<std::string> addresses;
    for (const auto& address : wanted.IpAddresses)
      if (IsIpAddress(address)) addresses.push_back(address);
    std::string names = Joined(wanted.DnsNames, "DNS:");
    const std::string ips = Joined(addresses, "IP:");
    if (!ips.empty()) names += (names.empty() ? "" : ",") + ips;
    if (!names.empty()) AddExtension(made, issuerOrSelf, NID_subject_alt_name, names);
  }

  Check(tls.X509_sign(made, signingKey ? signingKey.get() : key.get(), tls.EVP_sha256()),
        "cannot sign the certificate");

  TCwMadeCertificate result;
  BioHandle certificateText(tls.BIO_new(tls.BIO_s_mem()));
  BioHandle keyText(tls.BIO_new(tls.BIO_s_mem()));
  if (!certificateText || !keyText) Fail("cannot write PEM text");
  Check(tls.PEM_write_bio_X509(certificateText.get(), made), "cannot write the certificate");
  Check(
      tls.PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
      "cannot write the key");
  result.CertificatePem = BioText(certificateText.get());
  std::string keyPem = BioText(keyText.get());
  result.KeyPem = TCwKeyPem(std::move(keyPem));
  return result;
}

TCwCertificateFacts ReadCertificateFacts(const std::string& certificatePem) {
  const TCwTlsFunctions& tls = Crypto();
  tls.ERR_clear_error();
  CertificateHandle certificate = ParseCertificate(certificatePem);
  X509* read = certificate.get();
  TCwCertificateFacts facts;
  char line[512];
  if (tls.X509_NAME_oneline(tls.X509_get_subject_name(read), line, sizeof line) != nullptr)
    facts.Subject = line;
  if (tls.X509_NAME_get_text_by_NID(tls.X509_get_subject_name(read), NID_commonName, line,
                                    sizeof line) > 0)
    facts.CommonName = line;
  if (tls.X509_NAME_oneline(tls.X509_get_issuer_name(read), line, sizeof line) != nullptr)
    facts.Issuer = line;
  std::tm until{};
  Check(tls.ASN1_TIME_to_tm(tls.X509_get0_notAfter(read), &until), "cannot read the end date");
  facts.NotAfter = ::timegm(&until);
  const int at = tls.X509_get_ext_by_NID(read, NID_subject_alt_name, -1);
  if (at >= 0) {
    BioHandle text(tls.BIO_new(tls.BIO_s_mem()));
    if (text && tls.X509V3_EXT_print(text.get(), tls.X509_get_ext(read, at), 0, 0) > 0)
      facts.Names = BioText(text.get());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Check(tls.X509_digest(read, tls.EVP_sha256(), digest, &length), "cannot take the fingerprint");
  for (unsigned int i = 0; i < length; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    facts.Fingerprint += pair;
  }
  tls.ERR_clear_error();
  return facts;
}

bool CertificateCovers(const std::string& certificatePem, const std::string& nameOrAddress) {
  CertificateHandle certificate = ParseCertificate(certificatePem);
  const TCwTlsFunctions& tls = Tls();
  const bool covers = IsIpAddress(nameOrAddress)
                          ? tls.X509_check_ip_asc(certificate.get(), nameOrAddress.c_str(), 0) == 1
                          : tls.X509_check_host(certificate.get(), nameOrAddress.c_str(),
                                                nameOrAddress.size(), 0, nullptr) == 1;
  tls.ERR_clear_error();
  return covers;
}

std::string CertificateDer(const std::string& certificatePem) {
  const TCwTlsFunctions& tls = Crypto();
  tls.ERR_clear_error();
  CertificateHandle certificate = ParseCertificate(certificatePem);
  const int length = tls.i2d_X509(certificate.get(), nullptr);
  if (length <= 0) Fail("cannot write the certificate as DER");
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (tls.i2d_X509(certificate.get(), &out) != length) Fail("cannot write the certificate as DER");
  return der;
}

bool CertificateIssuedBy(const std::string& certificatePem, const std::string& issuerPem) {
  try {
    CertificateHandle certificate = ParseCertificate(certificatePem);
    CertificateHandle issuer = ParseCertificate(issuerPem);
    const bool issued =
        Tls().X509_check_issued(issuer.get(), certificate.get()) == X509_V_OK &&
        Tls().X509_verify(certificate.get(), Tls().X509_get0_pubkey(issuer.get())) == 1;
    Tls().ERR_clear_error();
    return issued;
  } catch (const ECwCertificateError&) {
    return false;
  }
}

bool KeyMatchesCertificate(const std::string& certificatePem, const TCwKeyPem& key) {
  CertificateHandle certificate = ParseCertificate(certificatePem);
  KeyHandle parsed = ParseKey(key);
  const bool matches = Tls().X509_check_private_key(certificate.get(), parsed.get()) == 1;
  Tls().ERR_clear_error();
  return matches;
}

}  // namespace cw
