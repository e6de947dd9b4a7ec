#pragma once

// What lets a client ask "has this file changed?" and get a cheap 304: the
// validators of a file answer (a strong entity tag and the modification
// time) and the request's conditions judged against them. The tag is made
// from the file's device, inode, size and modification time in
// nanoseconds, so an edit within the same second, or a file replaced by
// another of the same size and time, still changes it.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/CwHeaderList.h"

namespace cw {

struct TCwFileValidators {
  // With its double quotes, as the ETag line carries it.
  std::string ETag;
  // Seconds since the epoch, as the Last-Modified line carries it.
  std::int64_t LastModified = 0;
};

// The validators of a file as fstat reports it, at the moment `now`
// (seconds since the epoch). A modification time in the future is given as
// `now`: a date a client echoes back must not claim a time still to come.
TCwFileValidators FileValidatorsOf(const struct stat& info, std::int64_t now);
// The same now.
TCwFileValidators FileValidatorsOf(const struct stat& info);
// The same for an open file, now; raises std::system_error when fstat fails.
TCwFileValidators FileValidatorsOf(int descriptor);

// Last-Modified, ETag and "Cache-Control: no-cache" (keep the file, but ask
// every time), which every file answer and its 304 carry.
void PutValidatorLines(TCwHeaderList& headers, const TCwFileValidators& validators);
// The names PutValidatorLines writes.
inline constexpr std::string_view ValidatorHeaderNames[] = {"Last-Modified", "ETag",
                                                            "Cache-Control"};

// An If-None-Match value ("*" or a comma list of entity tags) names the
// tag. Weak tags match by their text too: this only decides whether a copy
// the client holds may be reused. A malformed list matches nothing.
bool NoneMatchNames(std::string_view field, std::string_view etag);
// An If-Modified-Since value is a valid date no earlier than lastModified.
bool UnmodifiedSince(std::string_view field, std::int64_t lastModified);
// An If-Range value still names this version of the file: the same strong
// tag, or exactly its Last-Modified date.
bool RangeStillValid(std::string_view field, const TCwFileValidators& validators);

// A GET or HEAD with these request header lines may be answered 304:
// If-None-Match decides when present; else a single If-Modified-Since does.
bool IsNotModified(const TCwHeaderList& request, const TCwFileValidators& validators);
// The Range value a GET with these header lines is served by: the Range
// line, unless an If-Range line no longer names the file (empty then, which
// asks for the whole file).
std::string RangeInForce(const TCwHeaderList& request, const TCwFileValidators& validators);

}  // namespace cw
