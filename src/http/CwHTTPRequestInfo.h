#pragma once

// What a client sent, in parsed form: built by the server's request cycle for
// one request and handed to the request handlers together with the response.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/CwCookie.h"
#include "http/CwHeaderList.h"
#include "support/CwStringList.h"

namespace cw {

class TCwByteSource;
class TCwHTTPSession;
class TCwRequestBody;
class TCwRequestReader;

class TCwHTTPRequestInfo {
 public:
  TCwHTTPRequestInfo() = default;
  TCwHTTPRequestInfo(const TCwHTTPRequestInfo&) = delete;
  TCwHTTPRequestInfo& operator=(const TCwHTTPRequestInfo&) = delete;

  // Shared with the session list: a session ended elsewhere stays a valid
  // object for as long as this request holds it.
  const std::shared_ptr<TCwHTTPSession>& LinkedSession() const { return linkedSession_; }
  void SetLinkedSession(std::shared_ptr<TCwHTTPSession> session) {
    linkedSession_ = std::move(session);
  }
  const std::string& ClientAddress() const { return clientAddress_; }
  void SetClientAddress(const std::string& value) { clientAddress_ = value; }
  std::int32_t ClientPort() const { return clientPort_; }
  void SetClientPort(std::int32_t value) { clientPort_ = value; }
  // The request came through TLS.
  bool Secure() const { return secure_; }
  void SetSecure(bool value) { secure_ = value; }
  const std::string& RequestHost() const { return requestHost_; }
  void SetRequestHost(const std::string& value) { requestHost_ = value; }
  // The request line's target as sent: path and query, nothing decoded.
  const std::string& RequestTarget() const { return requestTarget_; }
  void SetRequestTarget(const std::string& value) { requestTarget_ = value; }
  // When the record was made: a cycle makes it as soon as the request line
  // is in, so this is within a packet of the request's first byte.
  std::chrono::steady_clock::time_point ReceivedAt() const { return receivedAt_; }
  const std::string& RequestPath() const { return requestPath_; }
  void SetRequestPath(const std::string& value) { requestPath_ = value; }
  const std::string& RequestMethod() const { return requestMethod_; }
  void SetRequestMethod(const std::string& value) { requestMethod_ = value; }
  const std::string& ProtocolVersion() const { return protocolVersion_; }
  void SetProtocolVersion(const std::string& value) { protocolVersion_ = value; }
  const std::string& AuthUser() const { return authUser_; }
  void SetAuthUser(const std::string& value) { authUser_ = value; }
  const std::string& AuthPass() const { return authPass_; }
  void SetAuthPass(const std::string& value) { authPass_ = value; }
  const std::string& RawParams() const { return rawParams_; }
  void SetRawParams(std::string value) { rawParams_ = std::move(value); }
  bool HasCredentials() const { return hasCredentials_; }
  void SetHasCredentials(bool value) { hasCredentials_ = value; }
  // The reader the request's bytes come from, set by the request cycle so
  // that every step of one request reads through the same reader; none
  // outside a cycle. Not owned.
  TCwRequestReader* RequestReader() const { return requestReader_; }
  void SetRequestReader(TCwRequestReader* reader) { requestReader_ = reader; }
  // The body, when a request handler said it takes it (TakesBody): still
  // unread, to be read in pieces. None otherwise: the body is then in
  // RawParams. Not owned.
  TCwRequestBody* StreamedBody() const { return streamedBody_; }
  void SetStreamedBody(TCwRequestBody* body) { streamedBody_ = body; }
  // The request came as a tunnel (TunnelDescriptor): after its head, the
  // client's bytes are read from here, and the answer's body is the other
  // way. None for an ordinary request. Not owned.
  TCwByteSource* Tunnel() const { return tunnel_; }
  void SetTunnel(TCwByteSource* source) { tunnel_ = source; }

  // What the request handlers of one request share among themselves (the
  // settings they all answer by, read once); empty when the cycle starts.
  // Untyped but owned, as std::any would hold it, without the allocation
  // std::any makes for anything larger than a pointer on every request.
  std::shared_ptr<const void>& HandlerState() { return handlerState_; }

  TCwHeaderList& HeaderLines() { return headerLines_; }
  const TCwHeaderList& HeaderLines() const { return headerLines_; }
  TCwStringList& ParamList() { return paramList_; }
  const TCwStringList& ParamList() const { return paramList_; }
  TCwCookieCollection& RequestCookies() { return requestCookies_; }
  const TCwCookieCollection& RequestCookies() const { return requestCookies_; }

  // Rebuilds ParamList: one URL-decoded line per "&"-separated piece, empty
  // pieces included; an empty text leaves the list empty.
  void DecodeParams(std::string_view text);

 private:
  std::shared_ptr<TCwHTTPSession> linkedSession_;
  std::string clientAddress_;
  std::int32_t clientPort_ = 0;
  bool secure_ = false;
  std::string requestHost_;
  std::string requestTarget_;
  std::chrono::steady_clock::time_point receivedAt_ = std::chrono::steady_clock::now();
  std::string requestPath_;
  std::string requestMethod_;
  std::string protocolVersion_;
  std::string authUser_;
  std::string authPass_;
  std::string rawParams_;
  bool hasCredentials_ = false;
  TCwRequestReader* requestReader_ = nullptr;
  TCwRequestBody* streamedBody_ = nullptr;
  TCwByteSource* tunnel_ = nullptr;
  std::shared_ptr<const void> handlerState_;
  TCwHeaderList headerLines_;
  TCwStringList paramList_;
  TCwCookieCollection requestCookies_;
};

}  // namespace cw
