#pragma once

// What goes back for one request: status, banner, media type, cookies, header
// lines and a body taken from a text or a stream, with the writers that put
// them into a byte sink (on a live response, the connection's). SendHeader
// fixes the exact bytes of every response header: status line, Set-Cookie
// lines, header lines, blank line.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/CwByteSink.h"
#include "http/CwCookie.h"
#include "http/CwHeaderList.h"
#include "http/CwResponseFilter.h"
#include "tcp/CwStream.h"

namespace cw {

class TCwHTTPRequestInfo;
class TCwHTTPSession;

class TCwHTTPResponseInfo {
 public:
  static constexpr std::string_view DefaultServerBanner = "CorvaneWebServer/1.0";
  static constexpr std::string_view DefaultMediaType = "text/html";

  // Written to the sink, which must outlive the response.
  explicit TCwHTTPResponseInfo(TCwByteSink& sink);
  TCwHTTPResponseInfo(const TCwHTTPResponseInfo&) = delete;
  TCwHTTPResponseInfo& operator=(const TCwHTTPResponseInfo&) = delete;

  // The reason phrase of a status code; "Unknown Response Code" for a code
  // the table does not list.
  static std::string_view ReasonPhraseOf(std::int32_t code);

  const std::shared_ptr<TCwHTTPSession>& LinkedSession() const { return linkedSession_; }
  void SetLinkedSession(std::shared_ptr<TCwHTTPSession> session) {
    linkedSession_ = std::move(session);
  }
  std::string_view ServerBanner() const {
    return serverBanner_ ? std::string_view(*serverBanner_) : DefaultServerBanner;
  }
  void SetServerBanner(const std::string& value) { serverBanner_ = value; }
  // Non-empty turns the response into a 401 Basic challenge for this realm.
  const std::string& ChallengeRealm() const { return challengeRealm_; }
  void SetChallengeRealm(const std::string& value) { challengeRealm_ = value; }
  const std::string& StatusText() const { return statusText_; }
  void SetStatusText(const std::string& value) { statusText_ = value; }
  const std::string& MediaType() const { return mediaType_; }
  // By value: the type a lookup returned moves in instead of being copied.
  void SetMediaType(std::string value) { mediaType_ = std::move(value); }
  // Where the response's bytes go, after the filters.
  TCwByteSink& OutputSink() const { return *outputSink_; }
  // Where a body is written once the header is out: through the filters'
  // transforms, then into OutputSink.
  TCwByteSink& BodySink();
  bool HeaderSent() const { return headerSent_; }
  std::int32_t StatusCode() const { return statusCode_; }
  // The Content-Length. LengthFromBody (the default) takes it from the body
  // when the header goes out; none means no length is written (the answer
  // has no body, or ends with the connection). 64-bit so that files of
  // 2 GiB and more carry their real length.
  static constexpr std::int64_t LengthFromBody = -1;
  std::optional<std::int64_t> BodyLength() const { return bodyLength_; }
  void SetBodyLength(std::optional<std::int64_t> value) { bodyLength_ = value; }
  // The body's length is known only at its end, and the body is written
  // piece by piece into BodySink: an HTTP/1.1 client then gets it in
  // chunks, an older one until the close.
  void SetLengthUnknown() {
    bodyLength_ = std::nullopt;
    lengthUnknown_ = true;
  }
  // The body is another server's answer passed on (the proxy's): the
  // filters treat it as they treat a file's, without the file.
  bool Relayed() const { return relayed_; }
  void SetRelayed(bool value) { relayed_ = value; }
  // The file whose bytes the body is, when it is one (full path).
  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string value) { fileName_ = std::move(value); }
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
  // The response filters it passes and the request it answers; neither is
  // owned, both must outlive the response. None by default.
  void SetFilters(std::span<TCwResponseFilter* const> filters, const TCwHTTPRequestInfo& request);
  std::span<TCwResponseFilter* const> Filters() const { return filters_; }
  // Runs the filters once (SendHeader does, if no one did before): the
  // head as it then stands is what goes out.
  void ApplyFilters();
  // While the filters run: whether one before took over the body.
  bool BodyTransformed() const { return bodyTransformed_; }
  // The body goes in chunks: a filter made its length unknown and the
  // client reads HTTP/1.1. Decided by ApplyFilters.
  bool Chunked() const { return chunked_; }
  // Writes the header block in one send; a second call raises
  // ECwHTTPHeaderAlreadyWritten and writes nothing.
  void SendHeader();
  // Writes BodyText (then clears it), else BodyStream from its start, else
  // the default page for the status. Never writes the header.
  void SendBody();
  // The body is complete: the transforms send what they held back. Once.
  void FinishBody();
  // Body bytes that reached OutputSink so far.
  std::int64_t BodyBytesSent() const { return counter_.Counted(); }

  // The page sent for a status when there is no other body.
  std::string DefaultPage() const;

 private:
  static constexpr std::int64_t BodyBlockSize = 32768;

  // Frames each write as one chunk, and the end as the last chunk.
  class ChunkingSink final : public TCwByteSink {
   public:
    explicit ChunkingSink(TCwByteSink& next) : next_(&next) {}
    std::size_t Write(std::string_view bytes) override;
    std::int64_t SendFile(TCwFileStream& file, std::int64_t offset, std::int64_t count) override;
    void Flush() override { next_->Flush(); }
    void Finish() { next_->WriteAll("0\r\n\r\n"); }

   private:
    TCwByteSink* next_;
  };
  // Counts the body bytes that reach the output (before any chunk framing).
  class CountingSink final : public TCwByteSink {
   public:
    explicit CountingSink(TCwByteSink& next) : next_(&next) {}
    void SetNext(TCwByteSink& next) { next_ = &next; }
    std::size_t Write(std::string_view bytes) override;
    std::int64_t SendFile(TCwFileStream& file, std::int64_t offset, std::int64_t count) override;
    void Flush() override { next_->Flush(); }
    std::int64_t Counted() const { return counted_; }

   private:
    TCwByteSink* next_;
    std::int64_t counted_ = 0;
  };
  // One transform in the body's path, in front of the next stage.
  class TransformSink final : public TCwByteSink {
   public:
    TransformSink(std::unique_ptr<TCwBodyTransform> transform, TCwByteSink& next)
        : transform_(std::move(transform)), next_(next) {}
    std::size_t Write(std::string_view bytes) override;
    std::int64_t SendFile(TCwFileStream& file, std::int64_t offset, std::int64_t count) override;
    void Flush() override { next_.Flush(); }
    void Finish() { transform_->Finish(next_); }
    bool ReadsBody() const { return transform_->ReadsBody(); }

   private:
    std::unique_ptr<TCwBodyTransform> transform_;
    TCwByteSink& next_;
  };

  void ResolveBodyLength();
  void SendBodyStream();

  std::shared_ptr<TCwHTTPSession> linkedSession_;
  // None: DefaultServerBanner, without a string of its own in every answer.
  std::optional<std::string> serverBanner_;
  std::string challengeRealm_;
  std::string statusText_;
  std::string mediaType_;
  TCwByteSink* outputSink_;
  CountingSink counter_;
  std::unique_ptr<ChunkingSink> chunker_;
  std::span<TCwResponseFilter* const> filters_;
  const TCwHTTPRequestInfo* request_ = nullptr;
  bool filtersApplied_ = false;
  bool bodyTransformed_ = false;
  bool chunked_ = false;
  bool bodyFinished_ = false;
  bool lengthUnknown_ = false;
  bool relayed_ = false;
  // The body's path, first transform first.
  std::vector<std::unique_ptr<TransformSink>> transforms_;
  bool headerSent_ = false;
  std::int32_t statusCode_ = 0;
  std::optional<std::int64_t> bodyLength_ = LengthFromBody;
  std::string fileName_;
  TCwCookieCollection responseCookies_;
  TCwHeaderList headerLines_;
  std::unique_ptr<TCwStream> bodyStream_;
  std::string bodyText_;
};

}  // namespace cw
