#include "tls/CwSSLContext.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

#include "socket/CwLocalAddresses.h"
#include "support/CwException.h"
#include "support/CwFormat.h"
#include "tls/CwApplicationProtocols.h"
#include "tls/CwTlsFunctions.h"

namespace cw {

namespace {

constexpr int AppDataSlot = 0;

TCwSSLSocket* SocketOf(const SSL* session) {
  return static_cast<TCwSSLSocket*>(Tls().SSL_get_ex_data(session, AppDataSlot));
}

std::string OneLine(X509_NAME* name) {
  if (name == nullptr) return {};
  char text[512];
  if (Tls().X509_NAME_oneline(name, text, sizeof text) == nullptr) return {};
  return text;
}

// Why OpenSSL could not use a file: a file that cannot be opened says so in
// the system's words; otherwise the first reason in OpenSSL's error queue
// (the later ones only say which call gave up, "PEM lib" and the like).
std::string WhyNotLoaded(const std::string& file) {
  const TCwTlsFunctions& tls = Tls();
  std::string why;
  std::ifstream probe(file, std::ios::binary);
  if (!probe) {
    why = std::strerror(errno);
  } else {
    for (unsigned long code = tls.ERR_get_error(); code != 0; code = tls.ERR_get_error()) {
      const char* reason = tls.ERR_reason_error_string(code);
      if (why.empty() && reason != nullptr) why = reason;
    }
    if (why.empty()) why = "not a PEM file OpenSSL can use";
  }
  tls.ERR_clear_error();
  return why;
}

bool IsEncryptedPem(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find("ENCRYPTED") != std::string::npos;
}

// The callbacks are called from inside OpenSSL, which cannot carry an
// exception: a handler that raises counts as one that did not answer.

int PasswordCallback(char* buffer, int size, int, void* userData) noexcept {
  if (buffer == nullptr || size <= 0 || userData == nullptr) return 0;
  std::string password;
  try {
    static_cast<TCwSSLContext*>(userData)->OwnerIntercept().AskPassword(password);
  } catch (...) {
    password.clear();
  }
  const auto length = std::min(password.size(), static_cast<std::size_t>(size));
  std::copy_n(password.data(), length, buffer);
  if (length < static_cast<std::size_t>(size)) buffer[length] = '\0';
  // The pass phrase is kept nowhere but in the settings.
  ::explicit_bzero(password.data(), password.size());
  return static_cast<int>(length);
}

void InfoCallback(const SSL* session, int, int) noexcept {
  try {
    TCwSSLSocket* socket = SocketOf(session);
    if (socket == nullptr) return;
    socket->OwnerIntercept().NotifyStatusInfo(
        FormatText("SSL status: \"%s\"", {std::string(Tls().SSL_state_string_long(session))}));
  } catch (...) {
  }
}

int VerifyCallback(int verdict, X509_STORE_CTX* store) noexcept {
  try {
    const TCwTlsFunctions& tls = Tls();
    TCwX509 certificate(tls.X509_STORE_CTX_get_current_cert(store));
    const auto* session = static_cast<const SSL*>(
        tls.X509_STORE_CTX_get_ex_data(store, tls.SSL_get_ex_data_X509_STORE_CTX_idx()));
    TCwSSLSocket* socket = session != nullptr ? SocketOf(session) : nullptr;
    if (socket == nullptr) return 0;
    const bool accepted = socket->OwnerIntercept().AskVerifyPeer(certificate);
    return accepted && verdict > 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// A client that offers none of our protocols is served without one (as
// HTTP/1.1) rather than refused: older clients offer nothing we know.
int SelectApplicationProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                              const unsigned char* offered, unsigned int offeredLength,
                              void* userData) noexcept {
  if (userData == nullptr || offered == nullptr) return SSL_TLSEXT_ERR_NOACK;
  const std::string& ours = static_cast<TCwSSLContext*>(userData)->ApplicationProtocols;
  const std::string_view chosen = ChooseApplicationProtocol(
      ours, std::string_view(reinterpret_cast<const char*>(offered), offeredLength));
  if (chosen.empty()) return SSL_TLSEXT_ERR_NOACK;
  // Points into the client's list, which OpenSSL keeps for the handshake.
  *out = reinterpret_cast<const unsigned char*>(chosen.data());
  *outLength = static_cast<unsigned char>(chosen.size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string TCwX509::SubjectName() const {
  return OneLine(Tls().X509_get_subject_name(certificateHandle_));
}

std::string TCwX509::IssuerName() const {
  return OneLine(Tls().X509_get_issuer_name(certificateHandle_));
}

TCwSSLContext::TCwSSLContext(TCwSSLCallbacks& ownerIntercept) : ownerIntercept_(ownerIntercept) {
  detail::CountContextMade();
}

TCwSSLContext::~TCwSSLContext() = default;

void TCwSSLContext::SetUpForMode(TCwSSLMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  libraryContext_.reset();
  if (mode == TCwSSLMode::sslmUnassigned) return;

  const TCwTlsFunctions& tls = Tls();
  libraryContext_.reset(tls.SSL_CTX_new(ChooseMethod(Method, mode)));
  SSL_CTX* context = libraryContext_.get();
  if (context == nullptr) throw ECwOSSLCreatingContextError();
  tls.SSL_CTX_set_default_passwd_cb(context, &PasswordCallback);
  tls.SSL_CTX_set_default_passwd_cb_userdata(context, this);

  failureReason_.clear();
  // Without the system's store (an unusual system) only RootCertFile is
  // trusted, and verification says which certificate it could not place.
  if (SystemAuthorities && tls.SSL_CTX_set_default_verify_paths(context) <= 0)
    tls.ERR_clear_error();
  if (!RootCertFile.empty() &&
      tls.SSL_CTX_load_verify_locations(context, RootCertFile.c_str(), nullptr) <= 0) {
    failureReason_ =
        "cannot load the root certificate " + RootCertFile + ": " + WhyNotLoaded(RootCertFile);
    throw ECwOSSLLoadingRootCertError();
  }
  if (!CertFile.empty() &&
      tls.SSL_CTX_use_certificate_file(context, CertFile.c_str(), SSL_FILETYPE_PEM) <= 0) {
    failureReason_ = "cannot load the certificate " + CertFile + ": " + WhyNotLoaded(CertFile);
    throw ECwOSSLLoadingCertError();
  }
  // Reading an encrypted key asks PasswordCallback here.
  if (!KeyFile.empty()) {
    if (tls.SSL_CTX_use_PrivateKey_file(context, KeyFile.c_str(), SSL_FILETYPE_PEM) <= 0) {
      std::string why = WhyNotLoaded(KeyFile);
      // OpenSSL says "bad decrypt" for a wrong phrase and something else
      // again for a missing one; both mean the same to the operator.
      if (IsEncryptedPem(KeyFile)) why = "wrong or missing pass phrase (" + why + ")";
      failureReason_ =
          why == "key values mismatch"
              ? "the key " + KeyFile + " does not belong to the certificate " + CertFile
              : "cannot load the key " + KeyFile + ": " + why;
      throw ECwOSSLLoadingKeyError();
    }
    if (tls.SSL_CTX_check_private_key(context) <= 0) {
      tls.ERR_clear_error();
      failureReason_ = "the key " + KeyFile + " does not belong to the certificate " + CertFile;
      throw ECwOSSLLoadingKeyError();
    }
  }
  // The chain sent with the certificate, put together once here: left
  // empty, the library puts it together again on every handshake, a search
  // of the trusted store that costs a third of a full handshake. A chain
  // that cannot be completed is left as it was. The self-signed root is not
  // sent: a client that trusts it has it already, one that does not gains
  // nothing from it, and every client would parse it on every handshake.
  if (!CertFile.empty())
    tls.SSL_CTX_ctrl(context, SSL_CTRL_BUILD_CERT_CHAIN,
                     SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR |
                         SSL_BUILD_CHAIN_FLAG_NO_ROOT,
                     nullptr);
  // Only after the files: a set-up that failed reports no status lines.
  if (WantStatusInfo) tls.SSL_CTX_set_info_callback(context, &InfoCallback);

  if (tls.SSL_CTX_set_cipher_list(context, TlsCipherList) <= 0 ||
      tls.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) <= 0)
    throw ECwOSSLSettingCipherError();
  // A client may close without a close alert (most do after the response):
  // that is the end of its stream, not an error. Renegotiation is refused,
  // since a client could make the server redo the costly handshake at will.
  tls.SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION |
                                       SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Each read takes what the socket holds, not a record's header and then
  // its body: a handshake reads the socket three times instead of nine.
  tls.SSL_CTX_ctrl(context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);

  if (!ApplicationProtocols.empty()) {
    if (mode == TCwSSLMode::sslmClient) {
      // Unlike most of OpenSSL, 0 here means success.
      if (tls.SSL_CTX_set_alpn_protos(
              context, reinterpret_cast<const unsigned char*>(ApplicationProtocols.data()),
              static_cast<unsigned int>(ApplicationProtocols.size())) != 0)
        throw ECwOSSLCreatingContextError();
    } else {
      tls.SSL_CTX_set_alpn_select_cb(context, &SelectApplicationProtocol, this);
    }
  }

  if (WantVerify) ApplyVerifyMode(verifyMode_);
}

void TCwSSLContext::ApplyVerifyMode(TCwSSLVerifyModeSet mode) {
  verifyMode_ = mode;
  if (libraryContext_)
    Tls().SSL_CTX_set_verify(libraryContext_.get(), mode.Bits(), &VerifyCallback);
}

const SSL_METHOD* ChooseMethod(TCwSSLVersion method, TCwSSLMode mode) {
  if (mode == TCwSSLMode::sslmUnassigned) throw ECwOSSLModeNotSet();
  if (method != TCwSSLVersion::sslvSSLv23 && method != TCwSSLVersion::sslvTLSv1)
    throw ECwOSSLGetMethodError();
  const TCwTlsFunctions& tls = Tls();
  switch (mode) {
    case TCwSSLMode::sslmClient:
      return tls.TLS_client_method();
    case TCwSSLMode::sslmServer:
      return tls.TLS_server_method();
    default:
      return tls.TLS_method();
  }
}

TCwTlsResultKind ClassifyTlsResult(SSL* session, int result) {
  switch (Tls().SSL_get_error(session, result)) {
    case SSL_ERROR_WANT_READ:
      return TCwTlsResultKind::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TCwTlsResultKind::WantWrite;
    default:
      return TCwTlsResultKind::Done;
  }
}

void TCwSSLSocket::MakeSession(const TCwSocketHandle& handle, const TCwSSLContext& context) {
  Release();
  const TCwTlsFunctions& tls = Tls();
  pin_ = handle.Pin();
  if (!pin_) throw ECwConnClosedGracefully();
  tlsSession_.reset(tls.SSL_new(context.LibraryContext()));
  if (!tlsSession_) throw ECwOSSLAcceptError();
  if (tls.SSL_set_ex_data(tlsSession_.get(), AppDataSlot, this) < 1)
    throw ECwOSSLDataBindingError();
  tls.SSL_set_fd(tlsSession_.get(), static_cast<int>(pin_.Socket()));
  // SSL_get_error reads this thread's error queue: stale entries from an
  // earlier failure would be taken for this call's.
  tls.ERR_clear_error();
}

void TCwSSLSocket::AcceptSession(const TCwSocketHandle& handle, const TCwSSLContext& context) {
  MakeSession(handle, context);
  if (Tls().SSL_accept(tlsSession_.get()) < 1) {
    Tls().ERR_clear_error();
    throw ECwOSSLAcceptError();
  }
}

void TCwSSLSocket::ConnectSession(const TCwSocketHandle& handle, const TCwSSLContext& context,
                                  const std::string& peerName) {
  MakeSession(handle, context);
  const TCwTlsFunctions& tls = Tls();
  SSL* session = tlsSession_.get();
  const bool verifies =
      context.WantVerify && context.VerifyMode().Contains(TCwSSLVerifyMode::sslvrfPeer);
  if (!peerName.empty()) {
    // Server Name Indication carries host names only, never an address.
    if (CanonicalAddressText(peerName).empty())
      tls.SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(peerName.c_str()));
    // A chain that leads to a trusted authority proves nothing about the
    // name: any site's certificate does that. The name is checked as part
    // of the verification (an address against the certificate's addresses).
    if (verifies && tls.SSL_set1_host(session, peerName.c_str()) != 1) {
      tls.ERR_clear_error();
      throw ECwOSSLConnectError("cannot check the name " + peerName);
    }
  }
  if (tls.SSL_connect(session) < 1) {
    tls.ERR_clear_error();
    const long verdict = tls.SSL_get_verify_result(session);
    if (verifies && verdict != X509_V_OK) {
      const char* why = tls.X509_verify_cert_error_string(verdict);
      throw ECwOSSLConnectError(std::string("the certificate was refused: ") +
                                (why != nullptr ? why : "unknown reason"));
    }
    throw ECwOSSLConnectError();
  }
}

std::string TCwSSLSocket::NegotiatedProtocol() const {
  if (!tlsSession_) return {};
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  Tls().SSL_get0_alpn_selected(tlsSession_.get(), &name, &length);
  return name == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(name), length);
}

void TCwSSLSocket::Release() noexcept {
  if (tlsSession_) {
    const TCwTlsFunctions& tls = Tls();
    // Marked as closed both ways, SSL_shutdown neither sends a close alert
    // nor waits for the peer's: no close alert is ever sent, and a socket
    // still open cannot block the release.
    tls.SSL_set_shutdown(tlsSession_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    tls.SSL_shutdown(tlsSession_.get());
    tlsSession_.reset();
    tls.ERR_clear_error();
  }
  pin_ = TCwSocketPin();
}

}  // namespace cw
