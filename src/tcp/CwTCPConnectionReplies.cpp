// The connection's reading of numbered replies ("250 OK", "250-first" ...
// "250 last", "+OK", "-ERR") for line protocols spoken through it.

#include <algorithm>
#include <string>

#include "support/CwException.h"
#include "support/CwGlobal.h"
#include "tcp/CwTCPConnection.h"

namespace cw {

// A text of exactly one NUL byte sends nothing, so the call only reads a reply.
std::int16_t TCwTCPConnection::SendCommand(std::string_view text,
                                           const std::vector<std::int16_t>& allowed) {
  if (text != std::string_view("\0", 1)) WriteTextLine(text);
  return ReadReply(allowed);
}

std::int16_t TCwTCPConnection::ReadReply(const std::vector<std::int16_t>& allowed) {
  replyLines_.clear();
  std::string line = ReadNonBlankLine();
  replyLines_.push_back(line);
  // A fourth character of '-' (as in "250-first") opens a multi-line reply. Reading goes on until
  // a line whose first four characters match the code plus a space, case-insensitively (for
  // example "250 last"), or a line shorter than four characters.
  if (line.size() > 3 && line[3] == '-') {
    const std::string ending = line.substr(0, 3) + " ";
    for (;;) {
      line = ReadNonBlankLine();
      replyLines_.push_back(line);
      if (line.size() < 4 || SameTextNoCase(std::string_view(line).substr(0, 4), ending)) break;
    }
  }
  const std::string& last = replyLines_.back();
  // The code comes from the last line only: "+OK" (any case) gives 1, and "-ERR" (exact case, at
  // the start) gives 0.
  if (last.size() >= 3 && SameTextNoCase(std::string_view(last).substr(0, 3), "+OK")) {
    replyCode_ = 1;
  } else if (last.rfind("-ERR", 0) == 0) {
    replyCode_ = 0;
  } else {
    // "250 OK" gives "250" and so 250. A short line "25" gives 25. A line with any non-digit among
    // its first three characters, such as "2x0 ...", gives 0.
    const std::string digits = last.substr(0, 3);
    const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    replyCode_ = numeric ? static_cast<std::int16_t>(std::stoi(digits)) : 0;
  }
  return CheckReplyCode(replyCode_, allowed);
}

std::int16_t TCwTCPConnection::CheckReplyCode(std::int16_t reply,
                                              const std::vector<std::int16_t>& allowed) {
  // An empty list accepts every code; otherwise a code not in it throws with the code and the last
  // reply line.
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), reply) == allowed.end())
    RaiseReplyError();
  return reply;
}

void TCwTCPConnection::RaiseReplyError() {
  throw ECwProtocolReplyError(replyCode_, LastReplyLine());
}

std::string TCwTCPConnection::LastReplyLine() const {
  return replyLines_.empty() ? std::string() : replyLines_.back();
}

}  // namespace cw
