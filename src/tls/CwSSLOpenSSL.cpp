#include "tls/CwSSLOpenSSL.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "socket/CwStack.h"
#include "socket/CwWinsock.h"
#include "support/CwException.h"
#include "tls/CwApplicationProtocols.h"
#include "tls/CwPlainHttpRefusal.h"
#include "tls/CwTlsFunctions.h"

namespace cw {

namespace {

// How long a plain-HTTP client may take to send its request's head.
constexpr auto PlainHeadTime = std::chrono::seconds(5);
// After the answer, what of the client's input is read and dropped, and for
// how long, while waiting for its close.
constexpr auto PlainLingerTime = std::chrono::seconds(2);
constexpr std::size_t PlainLingerLimit = 256 * 1024;

// The names a Host header may use for this server.
std::vector<std::string> OurNames(const TCwSocketHandle& handle) {
  std::vector<std::string> names{"localhost", "127.0.0.1", handle.IP()};
  try {
    if (const std::shared_ptr<TCwStack> stack = SocketStack()) {
      const std::string host = stack->LocalHostName();
      if (!host.empty()) {
        names.push_back(host);
        names.push_back(host + ".local");
      }
      for (const auto& address : stack->LocalAddressList()) names.push_back(address);
    }
  } catch (const std::exception&) {
    // Without the machine's names the link names the address reached.
  }
  return names;
}

// True when the client opened with a TLS handshake, or sent nothing (the
// handshake then meets the close). A plain-HTTP client gets the install page
// when it asks for it and there is an offer, else the refusal page, once its
// request's head is in (at most PlainHttpHeadLimit bytes and PlainHeadTime),
// and false.
bool OpensWithTls(TCwSocketHandle& handle, const TCwTrustOffer* offer) {
  unsigned char first = 0;
  if (handle.ReceiveBytes(&first, 1, winsock::MsgPeek) != 1 || first == TlsHandshakeRecordType)
    return true;
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + PlainHeadTime;
  char block[1024];
  while (head.size() < PlainHttpHeadLimit && head.find("\r\n\r\n") == std::string::npos &&
         head.find("\n\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !handle.WaitReadable(static_cast<std::int32_t>(left.count()))) break;
    const std::int32_t wanted =
        static_cast<std::int32_t>(std::min(sizeof block, PlainHttpHeadLimit - head.size()));
    const std::int32_t got = handle.ReceiveBytes(block, wanted);
    if (got <= 0) return false;
    head.append(block, static_cast<std::size_t>(got));
  }
  const std::vector<std::string> ourNames = OurNames(handle);
  std::optional<std::string> trustAnswer;
  if (offer != nullptr) trustAnswer = TrustPageAnswer(head, *offer, ourNames, handle.Port());
  const std::string answer =
      trustAnswer
          ? std::move(*trustAnswer)
          : PlainHttpRefusal(PlainHttpRefusalHost(head, handle.IP(), ourNames), handle.Port());
  for (std::size_t sent = 0; sent < answer.size();) {
    const std::int32_t put =
        handle.SendBytes(answer.data() + sent, static_cast<std::int32_t>(answer.size() - sent));
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  // A close with unread input sends a reset, which may make the client drop
  // the answer before reading it. So: end our side, then read (a bounded
  // amount, for a bounded time) until the client closes too.
  const TCwSocketPin pin = handle.Pin();
  const std::shared_ptr<TCwStack> stack = SocketStack();
  if (!pin || !stack) return false;
  stack->ShutdownSocket(pin.Socket(), winsock::SdSend);
  const auto lingerEnd = std::chrono::steady_clock::now() + PlainLingerTime;
  for (std::size_t drained = 0; drained < PlainLingerLimit;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        lingerEnd - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !handle.WaitReadable(static_cast<std::int32_t>(left.count()))) break;
    const std::int32_t got = handle.ReceiveBytes(block, sizeof block);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
  return false;
}

}  // namespace

// ---- Server intercept ----

void TCwServerInterceptOpenSSL::Initialise() {
  std::scoped_lock guard(initLock_);
  InitialiseLocked();
}

void TCwServerInterceptOpenSSL::InitialiseLocked() {
  isInitialised_.store(false);
  tlsContext_.reset();
  setupFailure_.clear();
  std::shared_ptr<TCwSSLContext> context;
  try {
    context = std::make_shared<TCwSSLContext>(*this);
  } catch (const ECwOSSLCouldNotLoadSSLLibrary&) {
    setupFailure_ = "cannot load OpenSSL (libssl.so.3 and libcrypto.so.3; Debian package libssl3)";
    throw;
  }
  context->RootCertFile = options_.RootCertFile;
  context->CertFile = options_.CertFile;
  context->KeyFile = options_.KeyFile;
  context->WantStatusInfo = static_cast<bool>(OnStatusInfo);
  context->ApplyVerifyMode(options_.VerifyMode);
  context->WantVerify = static_cast<bool>(OnVerifyPeer);
  context->Method = options_.Method;
  context->ApplicationProtocols = ApplicationProtocolWire(options_.ApplicationProtocols);
  try {
    context->SetUpForMode(TCwSSLMode::sslmServer);
  } catch (const std::exception& error) {
    setupFailure_ = context->FailureReason().empty() ? error.what() : context->FailureReason();
    throw;
  }
  tlsContext_ = std::move(context);
  isInitialised_.store(true);
}

std::string TCwServerInterceptOpenSSL::SetupFailure() const {
  std::scoped_lock guard(initLock_);
  return setupFailure_;
}

void TCwServerInterceptOpenSSL::SetTrustOffer(std::shared_ptr<const TCwTrustOffer> offer) {
  std::scoped_lock guard(initLock_);
  trustOffer_ = std::move(offer);
}

std::shared_ptr<const TCwTrustOffer> TCwServerInterceptOpenSSL::TrustOffer() const {
  std::scoped_lock guard(initLock_);
  return trustOffer_;
}

std::shared_ptr<TCwConnectionIntercept> TCwServerInterceptOpenSSL::AcceptConnection(
    TCwSocketHandle& handle) {
  std::shared_ptr<TCwSSLContext> context;
  std::shared_ptr<const TCwTrustOffer> offer;
  {
    // A context that cannot be built (no library, a missing file, a wrong
    // pass phrase) is tried again, files and all, by the next connection.
    std::scoped_lock guard(initLock_);
    offer = trustOffer_;
    if (!isInitialised_.load()) InitialiseLocked();
    context = tlsContext_;
  }
  // A plain-HTTP client has had its answer; the connection closes like
  // one whose handshake failed.
  if (!OpensWithTls(handle, offer.get())) throw ECwOSSLAcceptError();
  auto intercept = std::make_shared<TCwConnectionInterceptOpenSSL>(shared_from_this());
  auto socket = std::make_unique<TCwSSLSocket>(*this);
  socket->AcceptSession(handle, *context);
  intercept->tlsSocket_ = std::move(socket);
  return intercept;
}

void TCwServerInterceptOpenSSL::NotifyStatusInfo(const std::string& text) {
  if (OnStatusInfo) OnStatusInfo(text);
}

void TCwServerInterceptOpenSSL::AskPassword(std::string& password) {
  if (OnGetPassword) OnGetPassword(password);
}

bool TCwServerInterceptOpenSSL::AskVerifyPeer(TCwX509& certificate) {
  return OnVerifyPeer ? OnVerifyPeer(certificate) : true;
}

// ---- Per-connection intercept ----

TCwConnectionInterceptOpenSSL::TCwConnectionInterceptOpenSSL(
    std::shared_ptr<TCwServerInterceptOpenSSL> server)
    : server_(std::move(server)) {}

TCwConnectionInterceptOpenSSL::~TCwConnectionInterceptOpenSSL() {
  std::scoped_lock guard(lock_);
  tlsSocket_.reset();
  tlsContext_.reset();
}

void TCwConnectionInterceptOpenSSL::AttachSocket(TCwSocketHandle* handle) {
  TCwSSLConnectionIntercept::AttachSocket(handle);
  auto context = std::make_unique<TCwSSLContext>(*this);
  const TCwSSLOptions& options = SSLOptions();
  context->RootCertFile = options.RootCertFile;
  context->CertFile = options.CertFile;
  context->KeyFile = options.KeyFile;
  context->WantStatusInfo = static_cast<bool>(OnStatusInfo);
  context->ApplyVerifyMode(options.VerifyMode);
  context->WantVerify = static_cast<bool>(OnVerifyPeer);
  context->SystemAuthorities = options.SystemAuthorities;
  context->Method = options.Method;
  context->ApplicationProtocols = ApplicationProtocolWire(options.ApplicationProtocols);
  context->SetUpForMode(TCwSSLMode::sslmClient);
  auto socket = std::make_unique<TCwSSLSocket>(*this);
  if (handle == nullptr) throw ECwOSSLConnectError();
  socket->ConnectSession(*handle, *context, options.PeerName);
  std::scoped_lock guard(lock_);
  tlsContext_ = std::move(context);
  tlsSocket_ = std::move(socket);
}

void TCwConnectionInterceptOpenSSL::Detach() {
  {
    std::scoped_lock guard(lock_);
    tlsSocket_.reset();
    tlsContext_.reset();
  }
  TCwSSLConnectionIntercept::Detach();
}

std::int32_t TCwConnectionInterceptOpenSSL::FailureResult(SSL* session, int result, int osError) {
  const TCwTlsFunctions& tls = Tls();
  const int kind = tls.SSL_get_error(session, result);
  tls.ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && osError == 0)) return 0;
  // A failed system call keeps its own number (a socket shut down by a stop
  // reads as such); a broken TLS stream is an aborted connection.
  const std::int32_t number =
      kind == SSL_ERROR_SYSCALL ? WinsockErrorFromErrno(osError) : winsock::WsaEConnAborted;
  if (const std::shared_ptr<TCwStack> stack = SocketStack()) stack->SetLastSocketError(number);
  return -1;
}

std::int32_t TCwConnectionInterceptOpenSSL::ReceiveThrough(void* buffer, std::int32_t capacity) {
  return Transfer(capacity, TCwTlsResultKind::WantRead, [&](SSL* session, std::int32_t count) {
    return Tls().SSL_read(session, buffer, count);
  });
}

std::int32_t TCwConnectionInterceptOpenSSL::SendThrough(const void* buffer, std::int32_t count) {
  return Transfer(count, TCwTlsResultKind::WantWrite, [&](SSL* session, std::int32_t size) {
    return Tls().SSL_write(session, buffer, size);
  });
}

template <typename Call>
std::int32_t TCwConnectionInterceptOpenSSL::Transfer(std::int32_t count, TCwTlsResultKind retryOn,
                                                     Call call) {
  std::scoped_lock guard(lock_);
  if (!tlsSocket_ || count <= 0) return 0;
  SSL* session = tlsSocket_->TlsSession();
  int result;
  int osError;
  do {
    // A stale entry in the error queue would make the classification lie.
    Tls().ERR_clear_error();
    errno = 0;
    result = call(session, count);
    osError = errno;
  } while (result <= 0 && ClassifyTlsResult(session, result) == retryOn);
  return result > 0 ? result : FailureResult(session, result, osError);
}

std::string TCwConnectionInterceptOpenSSL::NegotiatedProtocol() {
  std::scoped_lock guard(lock_);
  return tlsSocket_ ? tlsSocket_->NegotiatedProtocol() : std::string();
}

bool TCwConnectionInterceptOpenSSL::HasPendingInput() {
  std::scoped_lock guard(lock_);
  // Raw bytes read ahead count too: they left the socket, so its wait would
  // not see them.
  return tlsSocket_ && Tls().SSL_has_pending(tlsSocket_->TlsSession()) == 1;
}

void TCwConnectionInterceptOpenSSL::NotifyStatusInfo(const std::string& text) {
  if (OnStatusInfo) OnStatusInfo(text);
}

void TCwConnectionInterceptOpenSSL::AskPassword(std::string& password) {
  if (OnGetPassword) OnGetPassword(password);
}

bool TCwConnectionInterceptOpenSSL::AskVerifyPeer(TCwX509& certificate) {
  return OnVerifyPeer ? OnVerifyPeer(certificate) : true;
}

}  // namespace cw
