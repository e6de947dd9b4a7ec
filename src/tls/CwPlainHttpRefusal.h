#pragma once

// What a TLS port says to a client that speaks plain HTTP to it. Every TLS
// connection opens with a handshake record (first byte 0x16); anything else
// is most likely a browser sent to http:// by habit. Rather than close the
// connection at once (the browser then shows "connection closed" and the
// operator is none the wiser), the server answers with a 400 page that links
// to the https:// address.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cw {

inline constexpr unsigned char TlsHandshakeRecordType = 0x16;
// The most of a plain request's head read before answering; the rest is
// left unread.
inline constexpr std::size_t PlainHttpHeadLimit = 8192;

// The name part of the request's first Host header ("name" of "name:port",
// "[v6]" of "[v6]:port"); empty when there is none.
std::string_view PlainHttpHostName(std::string_view requestHead);

// The host to put in the link: the name part of the request's Host header
// when it is one of ourNames (compared without regard to case; the entry of
// ourNames is returned, never the client's text), else the address the
// client reached.
std::string PlainHttpRefusalHost(std::string_view requestHead, const std::string& reachedAddress,
                                 const std::vector<std::string>& ourNames);

// The whole answer: status line, headers (Connection: close) and the page,
// with the host escaped.
std::string PlainHttpRefusal(const std::string& host, std::int32_t port);

}  // namespace cw
