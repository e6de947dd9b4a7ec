#pragma once

// A captured request in the forms a developer takes elsewhere: a curl
// command that repeats it against this server, and HAR 1.2, the archive
// browsers import. Credentials come masked unless the record is revealed.
// The window builds its HAR with its toolkit from the same parts (HarUrl,
// HarMs, HarTime and the header lists below), so both agree.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/CwRequestRecord.h"

namespace cw {

// The text as one word for a POSIX shell: single-quoted, each quote as
// '\''. Every other byte (newlines, $, backticks) stands for itself there.
std::string ShellQuoted(std::string_view text);

// `curl` with the request's method, target, headers and text body, sent to
// base ("http://127.0.0.1:8080", no trailing slash). The Host header goes
// along when it differs from base's, so that the same host rules apply. A
// body the record did not keep whole is left out.
std::string CurlCommand(const TCwRequestRecord& record, std::string_view base, bool reveal);

// The header list as shown: credentials masked unless revealed.
std::vector<TCwHeaderField> ShownHeaders(const std::vector<TCwHeaderField>& headers, bool reveal);
// Cookie pairs ("a=1; b=2") of a Cookie header, or the first pair of a
// Set-Cookie one, masked unless revealed.
std::vector<TCwHeaderField> CookiePairs(std::string_view headerName, std::string_view value,
                                        bool reveal);
// "name=value" pieces of a query, decoded.
std::vector<TCwHeaderField> QueryFields(std::string_view query);
// The absolute URL the request named: its scheme, its Host (else
// "localhost") and its target.
std::string HarUrl(const TCwRequestRecord& record);
// Milliseconds rounded to the microsecond, as HAR files carry them.
double HarMs(double ms);
// ISO 8601 in UTC with milliseconds ("2026-12-16T07:29:49.123Z").
std::string HarTime(const TCwRequestRecord& record);
// The size of the request's head (line, headers, blank line) and of the
// answer's, or -1 when none went out.
std::int64_t RequestHeadSize(const TCwRequestRecord& record);
std::int64_t ResponseHeadSize(const TCwRequestRecord& record);
// The media type of the request's body, or empty.
std::string RequestBodyType(const TCwRequestRecord& record);

using RevealedRecord = std::function<bool(const TCwRequestRecord& record)>;

// A HAR 1.2 document of the records, oldest first.
std::string HarText(const std::vector<std::shared_ptr<const TCwRequestRecord>>& records,
                    const RevealedRecord& revealed = {});

}  // namespace cw
