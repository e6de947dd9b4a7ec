#pragma once

// What goes back for one request: status, banner, media type, cookies, header
// lines and a body taken from a text or a stream, with the writers that put
// them into a byte sink (on a live response, the connection's). SendHeader
// fixes the exact bytes of every response header: status line, Set-Cookie
// lines, header lines, blank line.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/CwByteSink.h"
#include "http/CwCookie.h"
#include "http/CwHeaderList.h"
#include "tcp/CwStream.h"

namespace cw {

class TCwHTTPSession;
class TCwTCPConnection;

class TCwHTTPResponseInfo {
 public:
  static constexpr std::string_view DefaultServerBanner = "CorvaneWebServer/1.0";
  static constexpr std::string_view DefaultMediaType = "text/html";

  // Written to the connection, which is not owned and must outlive the
  // response.
  explicit TCwHTTPResponseInfo(TCwTCPConnection& connection);
  // Written to the sink, on behalf of the connection when there is one; both
  // must outlive the response.
  explicit TCwHTTPResponseInfo(TCwByteSink& sink, TCwTCPConnection* connection = nullptr);
  TCwHTTPResponseInfo(const TCwHTTPResponseInfo&) = delete;
  TCwHTTPResponseInfo& operator=(const TCwHTTPResponseInfo&) = delete;

  // The reason phrase of a status code; "Unknown Response Code" for a code
  // the table does not list.
  static std::string_view ReasonPhraseOf(std::int32_t code);

  const std::shared_ptr<TCwHTTPSession>& LinkedSession() const { return linkedSession_; }
  void SetLinkedSession(std::shared_ptr<TCwHTTPSession> session) {
    linkedSession_ = std::move(session);
  }
  const std::string& ServerBanner() const { return serverBanner_; }
  void SetServerBanner(const std::string& value) { serverBanner_ = value; }
  // Non-empty turns the response into a 401 Basic challenge for this realm.
  const std::string& ChallengeRealm() const { return challengeRealm_; }
  void SetChallengeRealm(const std::string& value) { challengeRealm_ = value; }
  const std::string& StatusText() const { return statusText_; }
  void SetStatusText(const std::string& value) { statusText_ = value; }
  const std::string& MediaType() const { return mediaType_; }
  void SetMediaType(const std::string& value) { mediaType_ = value; }
  // None for a response written to a sink of its own.
  TCwTCPConnection* OwnerConnection() const { return ownerConnection_; }
  // Where SendHeader, SendBody and the server's file responses write.
  TCwByteSink& OutputSink() const { return *outputSink_; }
  bool HeaderSent() const { return headerSent_; }
  std::int32_t StatusCode() const { return statusCode_; }
  // The Content-Length; -1 means not set (taken from the body when the
  // header goes out), any other negative value means none is written.
  // 64-bit so that files of 2 GiB and more carry their real length.
  std::int64_t BodyLength() const { return bodyLength_; }
  void SetBodyLength(std::int64_t value) { bodyLength_ = value; }
  TCwCookieCollection& ResponseCookies() { return responseCookies_; }
  const TCwCookieCollection& ResponseCookies() const { return responseCookies_; }
  TCwHeaderList& HeaderLines() { return headerLines_; }
  const TCwHeaderList& HeaderLines() const { return headerLines_; }
  TCwStream* BodyStream() const { return bodyStream_.get(); }
  // The response owns the stream until it is freed.
  void SetBodyStream(std::unique_ptr<TCwStream> stream) { bodyStream_ = std::move(stream); }
  const std::string& BodyText() const { return bodyText_; }
  void SetBodyText(std::string value) { bodyText_ = std::move(value); }

  // Sets StatusCode and its reason phrase as StatusText.
  void SetStatus(std::int32_t code);
  // For a page made for this one request (an error, a refusal, the session
  // page): no cache may keep it, or a browser would show it again after the
  // cause is gone.
  void ForbidStoring() { headerLines_.PutHeader("Cache-Control", "no-store"); }
  // The header names SendHeader writes (Set-Cookie from the cookies), with
  // the framing and connection headers that the server alone decides:
  // Connection is its keep-alive answer, and a Transfer-Encoding or a
  // Keep-Alive from anywhere else would make a client read the body or the
  // connection otherwise than it is sent.
  static constexpr std::string_view WrittenHeaderNames[] = {
      "Server",     "Content-Type", "Content-Length",    "WWW-Authenticate",
      "Set-Cookie", "Connection",   "Transfer-Encoding", "Keep-Alive"};
  // Writes the header block in one send; a second call raises
  // ECwHTTPHeaderAlreadyWritten and writes nothing.
  void SendHeader();
  // Writes BodyText (then clears it), else BodyStream from its start, else
  // the default page for the status. Never writes the header.
  void SendBody();

  // The page sent for a status when there is no other body.
  std::string DefaultPage() const;

 private:
  static constexpr std::int64_t BodyBlockSize = 32768;

  void SendBodyStream();

  std::shared_ptr<TCwHTTPSession> linkedSession_;
  std::string serverBanner_;
  std::string challengeRealm_;
  std::string statusText_;
  std::string mediaType_;
  TCwTCPConnection* ownerConnection_;
  // The connection's own sink, for a response made on a connection alone.
  std::unique_ptr<TCwByteSink> ownSink_;
  TCwByteSink* outputSink_;
  bool headerSent_ = false;
  std::int32_t statusCode_ = 0;
  std::int64_t bodyLength_ = -1;
  TCwCookieCollection responseCookies_;
  TCwHeaderList headerLines_;
  std::unique_ptr<TCwStream> bodyStream_;
  std::string bodyText_;
};

}  // namespace cw
