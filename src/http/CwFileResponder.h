#pragma once

// Answers a request with a file: its media type, its validators, the
// client's conditions (304), a byte range (206, 416) and the bytes, from
// one open file, so that the length, the validators and the bytes sent all
// describe the same file even if it changes on disk meanwhile. The head
// passes the response filters before the conditions are judged, so a 304
// answers for exactly what a 200 would have carried.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/CwFileValidators.h"
#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPResponseInfo.h"
#include "http/CwMimeTable.h"
#include "http/CwOpenFileCache.h"
#include "tcp/CwStream.h"

namespace cw {

class TCwFileResponder {
 public:
  // The table is not owned and must outlive the responder.
  explicit TCwFileResponder(TCwMimeTable& mimeTable) noexcept : mimeTable_(mimeTable) {}

  // The whole file, or the one satisfiable range a Range value asks for
  // (206 with Accept-Ranges and Content-Range). A range that starts past
  // the end (or any range of an empty file) sends nothing, leaves the
  // response at 416 with its Content-Range for the caller to give a body,
  // and returns -1. Any other value (empty, malformed, another unit,
  // several ranges) serves the whole file. Returns the body bytes sent.
  std::int64_t SendFile(TCwHTTPResponseInfo& ResponseInfo, const std::string& fileName,
                        std::string_view rangeHeader);
  // A GET or HEAD with the request's conditions applied: 304 for a copy
  // the client holds; HEAD the head of the whole answer; GET its Range
  // unless an If-Range no longer names this version of the file. Any other
  // method gets the whole file. Returns the body bytes sent (0 for HEAD and
  // 304), or -1 with the response at 416.
  // looked: what a stat of the name told just before, when the caller made
  // one.
  std::int64_t SendConditional(const TCwHTTPRequestInfo& RequestInfo,
                               TCwHTTPResponseInfo& ResponseInfo, const std::string& fileName,
                               const struct stat* looked = nullptr);

 private:
  // The media type, looked up when it is still empty.
  void ResolveMediaType(TCwHTTPResponseInfo& response, const std::string& fileName) const;
  static std::int64_t SendOpenFile(TCwHTTPResponseInfo& response, TCwFileStream& file,
                                   const std::string& fileName, const TCwFileValidators& validators,
                                   std::string_view rangeHeader);

  TCwMimeTable& mimeTable_;
  TCwOpenFileCache openFiles_;
};

}  // namespace cw
