#pragma once

// TLS to the proxy's https:// upstreams. The upstream's certificate is
// checked against the system's authorities and the local authority this
// program keeps (so that a back-end serving a certificate from
// --make-cert is trusted like any other), and its names against the host
// the rule names; an insecure rule checks nothing. The host name goes in
// the handshake, so that a server with several names picks the right
// certificate.

#include <string>

#include "http/CwUpstreamConnection.h"

namespace cw {

// authorityFile: the local authority's certificate; skipped while it does
// not exist (no authority made yet).
TCwUpstreamTls MakeUpstreamTls(std::string authorityFile);

}  // namespace cw
