#pragma once

// The application protocols a TLS handshake agrees on (ALPN): the wire form
// of a list, and the server's choice from a client's list. Kept apart from
// OpenSSL so the choice, which reads bytes a client sent, is tested alone.

#include <string>
#include <string_view>
#include <vector>

namespace cw {

inline constexpr std::string_view Http2Protocol = "h2";
inline constexpr std::string_view Http11Protocol = "http/1.1";

// Each name as one length byte and its bytes; names that are empty or longer
// than 255 bytes cannot be said on the wire and are left out.
std::string ApplicationProtocolWire(const std::vector<std::string>& names);

// The first of the server's names (wire form, in its order of preference)
// that the client's list (wire form, as received) holds, as a view into the
// client's list; empty when they share none or the client's list is
// malformed (a length running past its end, an empty name).
std::string_view ChooseApplicationProtocol(std::string_view serverWire,
                                           std::string_view clientWire);

}  // namespace cw
