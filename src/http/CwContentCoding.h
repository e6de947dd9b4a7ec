#pragma once

// The content codings the server can send, and which of them a request's
// Accept-Encoding lets it use. The header comes from the network: it is read
// without allocating, a piece that does not parse is skipped on its own, and
// a value too long for any real client counts as absent.

#include <cstddef>
#include <span>
#include <string_view>

namespace cw {

enum class TCwContentCoding { Identity, Brotli, Zstd, Gzip };

// The name in Content-Encoding and Accept-Encoding: "identity", "br",
// "zstd", "gzip".
std::string_view ContentCodingToken(TCwContentCoding coding);
// The file name suffix of a precompressed sibling: "", ".br", ".zst", ".gz".
std::string_view ContentCodingSuffix(TCwContentCoding coding);

// Our order of preference: the best ratio first.
inline constexpr TCwContentCoding PreferredCodings[] = {
    TCwContentCoding::Brotli, TCwContentCoding::Zstd, TCwContentCoding::Gzip};

// Longer Accept-Encoding values are taken as absent (identity only): a
// browser sends a few dozen bytes.
inline constexpr std::size_t MaxAcceptEncodingLength = 4096;

// Whether an Accept-Encoding value accepts the coding: by an entry of its
// own with q > 0 ("x-gzip" is gzip), else by "*" with q > 0. A coding named
// more than once takes its lowest q, so a refusal is never outvoted. Identity
// is acceptable unless refused by "identity;q=0", or by "*;q=0" without an
// identity entry. An empty value (the header absent) accepts identity only.
// An entry whose coding is not a token, or with a parameter other than one
// valid q-value, is ignored.
bool AcceptsCoding(std::string_view acceptEncoding, TCwContentCoding coding);

// The first coding of `offered` that the value accepts; Identity when none
// is (the caller decides whether identity itself is acceptable). Our order
// wins over the client's q-values: any q > 0 counts as accepting, because
// browsers weigh their codings alike and the server knows which is smaller.
TCwContentCoding ChooseContentCoding(std::string_view acceptEncoding,
                                     std::span<const TCwContentCoding> offered);

}  // namespace cw
