#pragma once

// Header lines the operator adds to every file answer ("--header 'Name:
// value'"). A line is refused when it could break the answer or contradict
// what the server itself says: a name that is not an HTTP token, a value
// holding CR, LF or another control character, or a header the server
// writes on its own (each writer publishes the names it writes: framing,
// validators, ranges, cookies, the CORS and isolation headers of their
// options).

#include <string>
#include <string_view>
#include <vector>

namespace cw {

class TCwHTTPResponseInfo;

struct ExtraHeader {
  std::string Name;
  std::string Value;
  bool operator==(const ExtraHeader&) const = default;
};

// Reads "Name: value" (blanks around the value trimmed). Returns empty text
// and fills header when the line can be used, else why it cannot.
std::string ReadExtraHeader(std::string_view line, ExtraHeader& header);

// The lines as "Name: value", one per header.
std::string ExtraHeaderLine(const ExtraHeader& header);

// Appends every header to the answer's header lines, repeated names kept.
void AddExtraHeaders(const std::vector<ExtraHeader>& headers, TCwHTTPResponseInfo& ResponseInfo);

}  // namespace cw
