#pragma once

// A stage every response passes on its way to the byte sink. Just before a
// response's head goes out (and before a file answer's conditions are
// judged, so that a 304 compares against what a 200 would carry) each
// filter in order may change the head and may take over the body: then it
// returns a transform that every body byte passes through, and says what
// that does to the length. A HEAD answer runs the same filters as the GET it
// mirrors, and sends no body.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "http/CwByteSink.h"

namespace cw {

class TCwHTTPRequestInfo;
class TCwHTTPResponseInfo;

// What a transform does to the body's length.
enum class TCwLengthChange {
  // The same number of bytes comes out.
  Kept,
  // LengthAfter tells the new length before any byte is seen.
  Known,
  // Only the end of the body tells: an HTTP/1.1 answer goes in chunks, an
  // older one ends with the connection.
  Unknown,
};

// A body transform: bytes in, bytes out into the next stage's sink.
class TCwBodyTransform {
 public:
  TCwBodyTransform() = default;
  TCwBodyTransform(const TCwBodyTransform&) = delete;
  TCwBodyTransform& operator=(const TCwBodyTransform&) = delete;
  virtual ~TCwBodyTransform() = default;

  virtual TCwLengthChange LengthChange() const = 0;
  // For Known: the length that comes out of `length` bytes going in.
  virtual std::int64_t LengthAfter(std::int64_t length) const { return length; }
  // False for a transform that puts other bytes in the body's place: the
  // body is then not read at all.
  virtual bool ReadsBody() const { return true; }
  // Takes the next piece of the body; may hold bytes back.
  virtual void Write(std::string_view bytes, TCwByteSink& next) = 0;
  // The body has ended: whatever was held back goes out.
  virtual void Finish(TCwByteSink& next) = 0;
};

class TCwResponseFilter {
 public:
  TCwResponseFilter() = default;
  TCwResponseFilter(const TCwResponseFilter&) = delete;
  TCwResponseFilter& operator=(const TCwResponseFilter&) = delete;
  virtual ~TCwResponseFilter() = default;

  // Sees the response with its status, headers and length decided; may
  // change the headers. Returns the body's transform, or none to leave the
  // body as it is. Runs on connection threads, any number at once.
  virtual std::unique_ptr<TCwBodyTransform> FilterResponse(const TCwHTTPRequestInfo& RequestInfo,
                                                           TCwHTTPResponseInfo& ResponseInfo) = 0;

  // The cycle is over: the last byte went out, or the answer was cut short
  // (a failure, a client gone). Called for every response the filter was
  // given, whether or not its head went out; must not raise.
  virtual void ResponseDone(const TCwHTTPRequestInfo& /*RequestInfo*/,
                            const TCwHTTPResponseInfo& /*ResponseInfo*/) noexcept {}
};

// Held by a request cycle for its response: when the cycle leaves, by any
// road, each filter hears that the response is done. Declared after the
// response, so that it still exists then.
class TCwResponseDoneNotice {
 public:
  TCwResponseDoneNotice(std::span<TCwResponseFilter* const> filters,
                        const TCwHTTPRequestInfo& request, const TCwHTTPResponseInfo& response)
      : filters_(filters), request_(request), response_(response) {}
  TCwResponseDoneNotice(const TCwResponseDoneNotice&) = delete;
  TCwResponseDoneNotice& operator=(const TCwResponseDoneNotice&) = delete;
  ~TCwResponseDoneNotice() {
    for (TCwResponseFilter* filter : filters_) filter->ResponseDone(request_, response_);
  }

 private:
  std::span<TCwResponseFilter* const> filters_;
  const TCwHTTPRequestInfo& request_;
  const TCwHTTPResponseInfo& response_;
};

}  // namespace cw
