#pragma once

// TLS over OpenSSL as an intercept. The server intercept builds one OpenSSL
// context (on the first connection, not at start) and makes, for each
// accepted connection, a per-connection intercept holding that connection's
// session; the connection then receives and sends plain bytes through it.
//
// Lifetimes and threads
// ---------------------
// AcceptConnection runs on each connection's own thread, so handshakes run
// side by side and a client that stalls its handshake holds only its own
// thread; the context is built under a lock by whichever connection comes
// first. The per-connection intercept belongs to its connection (the server
// intercept keeps no list of them) and keeps the server intercept alive,
// since every callback of its session goes there.
//
// A server's stop detaches a connection's intercept from the stopping thread
// while the connection's own thread may be inside SSL_read or SSL_write. The
// connection shuts its socket down first, which makes the blocked call
// return; the intercept's lock, held around every read and write and around
// the release of the session, then lets the release follow it. After the
// release every read and write answers 0.
//
// The events are assigned while the intercept is attached to no active
// server; they are called on whichever thread is inside OpenSSL.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "tls/CwSSLContext.h"
#include "tls/CwSSLIntercept.h"
#include "tls/CwTrustPage.h"

namespace cw {

class TCwServerInterceptOpenSSL : public TCwSSLServerIntercept,
                                  public TCwSSLCallbacks,
                                  public std::enable_shared_from_this<TCwServerInterceptOpenSSL> {
 public:
  // Made with std::make_shared: each connection's intercept shares it.
  TCwServerInterceptOpenSSL() = default;

  TCwSSLOptions& SSLOptions() noexcept { return options_; }
  const TCwSSLOptions& SSLOptions() const noexcept { return options_; }
  bool IsInitialised() const noexcept { return isInitialised_.load(); }

  TCallbackEvent OnStatusInfo;
  TPasswordEvent OnGetPassword;
  TVerifyPeerEvent OnVerifyPeer;

  // Builds the context in server mode from the options as they are now;
  // raising leaves the intercept uninitialised, and the next connection
  // tries again with a new context.
  void Initialise() override;
  // Initialises if needed, then runs the handshake on the accepted socket.
  // Raises when either fails; the connection is then closed without an
  // event.
  std::shared_ptr<TCwConnectionIntercept> AcceptConnection(TCwSocketHandle& handle) override;

  void NotifyStatusInfo(const std::string& text) override;
  void AskPassword(std::string& password) override;
  bool AskVerifyPeer(TCwX509& certificate) override;

  // Why the last Initialise failed, in words for the operator (the file and
  // the reason, or the library that could not be loaded); empty after one
  // that succeeded.
  std::string SetupFailure() const;

  // What the install page offers to a plain-HTTP client; without an offer
  // (the default) every plain request gets the refusal page. Any thread.
  void SetTrustOffer(std::shared_ptr<const TCwTrustOffer> offer);
  std::shared_ptr<const TCwTrustOffer> TrustOffer() const;

 private:
  void InitialiseLocked();

  TCwSSLOptions options_;
  mutable std::mutex initLock_;
  std::string setupFailure_;
  std::shared_ptr<TCwSSLContext> tlsContext_;
  std::shared_ptr<const TCwTrustOffer> trustOffer_;
  std::atomic<bool> isInitialised_{false};
};

class TCwConnectionInterceptOpenSSL : public TCwSSLConnectionIntercept, public TCwSSLCallbacks {
 public:
  // A client-side intercept with options of its own: AttachSocket makes its
  // context and runs the client's handshake.
  TCwConnectionInterceptOpenSSL() = default;
  // A server-side intercept: the server intercept's options and context,
  // and every callback goes to it.
  explicit TCwConnectionInterceptOpenSSL(std::shared_ptr<TCwServerInterceptOpenSSL> server);
  ~TCwConnectionInterceptOpenSSL() override;

  TCwSSLOptions& SSLOptions() noexcept { return server_ ? server_->SSLOptions() : ownOptions_; }
  bool SharesServerState() const noexcept { return server_ != nullptr; }

  TCallbackEvent OnStatusInfo;
  TPasswordEvent OnGetPassword;
  TVerifyPeerEvent OnVerifyPeer;

  // Client side only: raises ECwOSSLConnectError when the handshake fails.
  void AttachSocket(TCwSocketHandle* handle) override;
  // Releases the session (and a client's own context); a second call finds
  // nothing left.
  void Detach() override;
  // Plain bytes read: 1..capacity; 0 when the peer has closed or the session
  // is released; -1 with the stack's last socket error set on failure.
  std::int32_t ReceiveThrough(void* buffer, std::int32_t capacity) override;
  // Bytes taken: 1..count; 0 or -1 as for ReceiveThrough.
  std::int32_t SendThrough(const void* buffer, std::int32_t count) override;
  bool HasPendingInput() override;
  std::string NegotiatedProtocol() override;

  void NotifyStatusInfo(const std::string& text) override;
  void AskPassword(std::string& password) override;
  bool AskVerifyPeer(TCwX509& certificate) override;

 private:
  friend class TCwServerInterceptOpenSSL;
  // The result of a read or write that failed, as the connection expects it;
  // osError is errno as the call left it.
  std::int32_t FailureResult(SSL* session, int result, int osError);
  // One read or write under the session lock, repeated while OpenSSL asks
  // for the same direction again.
  template <typename Call>
  std::int32_t Transfer(std::int32_t count, TCwTlsResultKind retryOn, Call call);

  std::shared_ptr<TCwServerInterceptOpenSSL> server_;
  TCwSSLOptions ownOptions_;
  std::mutex lock_;
  std::unique_ptr<TCwSSLContext> tlsContext_;
  std::unique_ptr<TCwSSLSocket> tlsSocket_;
};

}  // namespace cw
