#pragma once

// The pieces under the TLS intercepts: the options, one OpenSSL context
// (`TCwSSLContext`) and one OpenSSL session (`TCwSSLSocket`), the wrapper a
// peer-verification handler sees (`TCwX509`), and the callbacks OpenSSL calls
// back through.
//
// The handshake runs on the connection's own thread, so several sessions may
// be made, and several callbacks run, at once; a context is built by one
// thread and only read afterwards.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "socket/CwSocketHandle.h"
#include "tls/CwSSLOpenSSLHeaders.h"

namespace cw {

enum class TCwSSLVersion : std::uint8_t { sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1 };
enum class TCwSSLMode : std::uint8_t { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum class TCwSSLVerifyMode : std::uint8_t { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };

// A set of verify modes, bit n for mode n: bit for bit OpenSSL's
// SSL_VERIFY_PEER, SSL_VERIFY_FAIL_IF_NO_PEER_CERT and SSL_VERIFY_CLIENT_ONCE.
class TCwSSLVerifyModeSet {
 public:
  constexpr TCwSSLVerifyModeSet() = default;
  constexpr TCwSSLVerifyModeSet(std::initializer_list<TCwSSLVerifyMode> modes) {
    for (const TCwSSLVerifyMode mode : modes) Include(mode);
  }
  constexpr void Include(TCwSSLVerifyMode mode) {
    bits_ = static_cast<std::uint8_t>(bits_ | (1u << static_cast<unsigned>(mode)));
  }
  constexpr bool Contains(TCwSSLVerifyMode mode) const {
    return (bits_ & (1u << static_cast<unsigned>(mode))) != 0;
  }
  constexpr bool IsEmpty() const { return bits_ == 0; }
  constexpr std::uint8_t Bits() const { return bits_; }
  friend constexpr bool operator==(TCwSSLVerifyModeSet, TCwSSLVerifyModeSet) = default;

 private:
  std::uint8_t bits_ = 0;
};

struct TCwSSLOptions {
  // PEM files; an empty name loads nothing.
  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  TCwSSLVersion Method = TCwSSLVersion::sslvSSLv2;
  // The server intercept always works in server mode and does not read it.
  TCwSSLMode Mode = TCwSSLMode::sslmUnassigned;
  // Kept with the options; nothing applies it.
  std::int32_t VerifyDepth = 0;
  // Applied only when a peer-verification handler is assigned.
  TCwSSLVerifyModeSet VerifyMode;
  // A client's: the system's authorities are trusted besides RootCertFile.
  bool SystemAuthorities = false;
  // A client's name for its server: sent in the handshake (unless it is an
  // address) and, when the peer is verified, checked against the
  // certificate's names.
  std::string PeerName;
  // Application protocols (ALPN): a server agrees to the first of these the
  // client offers, a client offers these. Empty: none are negotiated.
  std::vector<std::string> ApplicationProtocols;
};

// The certificate being verified; lives for one verification call and does
// not own the certificate.
class TCwX509 {
 public:
  explicit TCwX509(X509* certificate) : certificateHandle_(certificate) {}
  TCwX509(const TCwX509&) = delete;
  TCwX509& operator=(const TCwX509&) = delete;

  X509* CertificateHandle() const noexcept { return certificateHandle_; }
  // The names in OpenSSL's one-line form ("/CN=localhost").
  std::string SubjectName() const;
  std::string IssuerName() const;

 private:
  X509* certificateHandle_;
};

using TCallbackEvent = std::function<void(const std::string& Msg)>;
using TPasswordEvent = std::function<void(std::string& Password)>;
using TVerifyPeerEvent = std::function<bool(TCwX509& Certificate)>;

// What both intercepts answer when OpenSSL calls back; called on whichever
// thread is inside OpenSSL.
class TCwSSLCallbacks {
 public:
  virtual ~TCwSSLCallbacks() = default;
  virtual void NotifyStatusInfo(const std::string& text) = 0;
  // Leaves the text as it was (empty) when nobody supplies one.
  virtual void AskPassword(std::string& password) = 0;
  // True when no handler is assigned.
  virtual bool AskVerifyPeer(TCwX509& certificate) = 0;
};

// TLS 1.2 offers only forward-secret key exchange with authenticated
// encryption (AES-GCM, ChaCha20-Poly1305), in the server's order: CBC suites
// are open to padding-oracle and Lucky13-style attacks, and "ECDHE" alone
// would also take the anonymous AECDH suites. TLS 1.3 suites are all AEAD
// and stay as OpenSSL has them; protocols before TLS 1.2 are refused.
inline constexpr const char* TlsCipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";

class TCwSSLContext {
 public:
  // Starts the library if no context has been made yet (see ContextsMade);
  // raises ECwOSSLCouldNotLoadSSLLibrary when that fails.
  explicit TCwSSLContext(TCwSSLCallbacks& ownerIntercept);
  TCwSSLContext(const TCwSSLContext&) = delete;
  TCwSSLContext& operator=(const TCwSSLContext&) = delete;
  ~TCwSSLContext();

  TCwSSLVersion Method = TCwSSLVersion::sslvSSLv2;
  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  // In wire form (ApplicationProtocolWire); empty: no ALPN.
  std::string ApplicationProtocols;
  // Whether the owner had a status handler, or a peer-verification handler,
  // when the context was made: only then are the callbacks installed.
  bool WantStatusInfo = false;
  bool WantVerify = false;
  bool SystemAuthorities = false;

  TCwSSLMode Mode() const noexcept { return mode_; }
  TCwSSLVerifyModeSet VerifyMode() const noexcept { return verifyMode_; }
  SSL_CTX* LibraryContext() const noexcept { return libraryContext_.get(); }
  TCwSSLCallbacks& OwnerIntercept() const noexcept { return ownerIntercept_; }
  // After SetUpForMode raised a load error: which file, and why, in words
  // for the operator ("cannot load the key /f/WSSkey.pem: wrong or missing
  // pass phrase"). Never holds the pass phrase. Empty otherwise.
  const std::string& FailureReason() const noexcept { return failureReason_; }

  // Builds the OpenSSL context for the mode: certificate files, key (asking
  // for its pass phrase), callbacks, cipher list and protocol floor. Raises
  // the load and set-up errors; what was built so far is freed with this
  // object.
  void SetUpForMode(TCwSSLMode mode);
  void ApplyVerifyMode(TCwSSLVerifyModeSet mode);

 private:
  TCwSSLCallbacks& ownerIntercept_;
  TCwSSLMode mode_ = TCwSSLMode::sslmUnassigned;
  TCwSSLVerifyModeSet verifyMode_;
  TCwSslContextHandle libraryContext_;
  std::string failureReason_;
};

// The OpenSSL method for a protocol family and a role. SSLv2 and SSLv3 no
// longer exist and raise ECwOSSLGetMethodError; SSLv23 and TLSv1 both mean
// "TLS, the newest both sides speak" (the protocol floor applies to both).
// sslmUnassigned raises ECwOSSLModeNotSet.
const SSL_METHOD* ChooseMethod(TCwSSLVersion method, TCwSSLMode mode);

enum class TCwTlsResultKind { Done, WantRead, WantWrite };
TCwTlsResultKind ClassifyTlsResult(SSL* session, int result);

// One OpenSSL session over one socket. It pins the socket's number for as
// long as the session exists, so that OpenSSL never reads or writes a number
// the system has handed to another file meanwhile; shutting the socket down
// (TCwSocketHandle::ReleaseSocket) still wakes a blocked read or write.
class TCwSSLSocket {
 public:
  explicit TCwSSLSocket(TCwSSLCallbacks& ownerIntercept) : ownerIntercept_(ownerIntercept) {}
  TCwSSLSocket(const TCwSSLSocket&) = delete;
  TCwSSLSocket& operator=(const TCwSSLSocket&) = delete;
  ~TCwSSLSocket() { Release(); }

  TCwSSLCallbacks& OwnerIntercept() const noexcept { return ownerIntercept_; }
  SSL* TlsSession() const noexcept { return tlsSession_.get(); }
  // The application protocol the handshake agreed on; empty when none.
  std::string NegotiatedProtocol() const;

  // Makes the session on the handle's socket and runs the server's (or the
  // client's) handshake to its end: ECwOSSLAcceptError (ECwOSSLConnectError,
  // saying why a verified certificate was refused) when it fails,
  // ECwOSSLDataBindingError when the session cannot carry this object. A
  // client names its server with peerName (see TCwSSLOptions::PeerName).
  void AcceptSession(const TCwSocketHandle& handle, const TCwSSLContext& context);
  void ConnectSession(const TCwSocketHandle& handle, const TCwSSLContext& context,
                      const std::string& peerName = {});
  // Frees the session without sending a close alert, then lets the socket's
  // number go. Nothing to release: does nothing.
  void Release() noexcept;

 private:
  void MakeSession(const TCwSocketHandle& handle, const TCwSSLContext& context);

  TCwSSLCallbacks& ownerIntercept_;
  TCwSocketPin pin_;
  TCwSslSessionHandle tlsSession_;
};

}  // namespace cw
