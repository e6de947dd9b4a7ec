#pragma once

// The rules that decide whether a connection stays open after an answer,
// kept apart from the request cycle so that each can be read and tested on
// its own.

#include <cstdint>

#include "http/CwHeaderList.h"

namespace cw {

// A "close" among the comma-separated tokens of any Connection header, in
// any letter case.
bool AsksToClose(const TCwHeaderList& headers);

// What the Connection headers say, read in one pass.
struct TCwConnectionTokens {
  bool Close = false;
  bool KeepAlive = false;
};
TCwConnectionTokens ReadConnectionTokens(const TCwHeaderList& headers);

// The client sends nothing after this request: it asked to close, or it
// speaks HTTP/1.0 (or older) and did not ask to keep the connection.
bool SaysLastRequest(const TCwConnectionTokens& tokens, bool speaksHttp11) noexcept;

// Answers after which the connection ends: a request that was malformed or
// too large may not have been read to its end (400, 411, 413, 414), and
// after a 500 nothing about the connection is certain.
bool StatusClosesConnection(std::int32_t code) noexcept;

}  // namespace cw
