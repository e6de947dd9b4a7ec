#pragma once

// The text-level steps of reading a request, apart from the connection: the
// request line's split and the filling of a request record from its target,
// header lines and body. The server's request cycle runs them on what it
// read; the fuzz target runs them on raw bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/CwHTTPRequestInfo.h"
#include "support/CwException.h"

namespace cw {

// A request refused for its size or form before any handler ran; the cycle
// answers it with StatusCode and closes the connection.
class ECwHTTPRequestRefused : public ECwHTTPServerError {
 public:
  ECwHTTPRequestRefused(std::int32_t statusCode, std::string_view message)
      : ECwHTTPServerError(std::string(message)), statusCode_(statusCode) {}
  const char* ClassName() const noexcept override { return "ECwHTTPRequestRefused"; }
  std::int32_t StatusCode() const noexcept { return statusCode_; }

 private:
  std::int32_t statusCode_;
};

struct TCwRequestLine {
  std::string Command;  // upper-cased
  std::string Target;   // between the first and the last blank; may hold blanks
  std::string Version;  // after the last blank, as sent
};

// Raises ECwHTTPErrorParsingCommand for a line without any blank. With only
// one blank the second part is the version and the target is empty.
TCwRequestLine SplitRequestLine(std::string line);

// The Content-Length of the request's header lines: -1 when it is missing or
// not a number. A negative number raises ECwHTTPRequestRefused with 400, a
// number beyond maxBody (however long) with 413.
std::int64_t ContentLengthOf(const TCwHTTPRequestInfo& request, std::int64_t maxBody);

// Fills the request from its target, its header lines (already in
// HeaderLines) and its body: RawParams with the query, ParamList when
// decodeParams, cookies, host, version, path and Basic credentials (an
// Authorization of another scheme is no credentials); Basic credentials
// that are not Base64 raise ECwTableNotFound. More than maxParams parameters to decode (when it
// is not negative) raise ECwHTTPRequestRefused with 413.
void FillRequest(TCwHTTPRequestInfo& request, const TCwRequestLine& line, std::string body,
                 bool decodeParams, std::int32_t maxParams = -1);

}  // namespace cw
