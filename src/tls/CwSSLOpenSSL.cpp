#include "tls/CwSSLOpenSSL.h"

#include <cerrno>

#include "socket/CwStack.h"
#include "socket/CwWinsock.h"
#include "support/CwException.h"
#include "tls/CwTlsFunctions.h"

namespace cw {

// ---- Server intercept ----

void TCwServerInterceptOpenSSL::Initialise() {
  std::scoped_lock guard(initLock_);
  InitialiseLocked();
}

void TCwServerInterceptOpenSSL::InitialiseLocked() {
  isInitialised_.store(false);
  tlsContext_.reset();
  auto context = std::make_shared<TCwSSLContext>(*this);
  context->RootCertFile = options_.RootCertFile;
  context->CertFile = options_.CertFile;
  context->KeyFile = options_.KeyFile;
  context->WantStatusInfo = static_cast<bool>(OnStatusInfo);
  context->ApplyVerifyMode(options_.VerifyMode);
  context->WantVerify = static_cast<bool>(OnVerifyPeer);
  context->Method = options_.Method;
  context->SetUpForMode(TCwSSLMode::sslmServer);
  tlsContext_ = std::move(context);
  isInitialised_.store(true);
}

std::shared_ptr<TCwConnectionIntercept> TCwServerInterceptOpenSSL::AcceptConnection(
    TCwSocketHandle& handle) {
  std::shared_ptr<TCwSSLContext> context;
  {
    // A context that cannot be built (no library, a missing file, a wrong
    // pass phrase) is tried again, files and all, by the next connection.
    std::scoped_lock guard(initLock_);
    if (!isInitialised_.load()) InitialiseLocked();
    context = tlsContext_;
  }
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
  context->Method = options.Method;
  context->SetUpForMode(TCwSSLMode::sslmClient);
  auto socket = std::make_unique<TCwSSLSocket>(*this);
  if (handle == nullptr) throw ECwOSSLConnectError();
  socket->ConnectSession(*handle, *context);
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

bool TCwConnectionInterceptOpenSSL::HasPendingInput() {
  std::scoped_lock guard(lock_);
  return tlsSocket_ && Tls().SSL_pending(tlsSocket_->TlsSession()) > 0;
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
