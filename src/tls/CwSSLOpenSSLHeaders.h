#pragma once

// The OpenSSL libraries, loaded at run time. Nothing in the program links
// libssl or libcrypto: a machine without them still starts and serves plain
// HTTP, and only the first TLS context made loads them (libssl.so.3 and
// libcrypto.so.3, or the unversioned names of a development install).
//
// OpenSSL's own headers give the prototypes; every entry point is a pointer
// looked up by name, so a call through a macro that names a function directly
// fails at link time instead of tying the program to the libraries. OpenSSL
// handles the TLS layer keeps are unique_ptrs whose deleters call the loaded
// free functions.

#include <openssl/types.h>

// As <openssl/ssl.h> names it, for the headers that do not include that.
typedef struct ssl_method_st SSL_METHOD;

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cw {

// Loads both libraries and looks up every entry point the TLS layer calls;
// true when all are there. Already loaded: true at once. A failure unloads
// what was loaded, so that the next call starts afresh.
bool LoadTlsLibraries();
// LoadTlsLibraries, then OpenSSL's own start-up (error strings and the TLS
// library; OpenSSL 3 seeds its random generator itself).
bool StartTlsLibrary();
// Forgets both libraries. Only while no OpenSSL object made through them is
// alive.
void UnloadTlsLibraries();
// Whether the entry points are there (after a successful load).
bool TlsLibrariesLoaded();
// Contexts made since the process started; the library is started while it
// is 0 and never again after.
std::int32_t ContextsMade();
// The names tried, in order, for each library. For a system whose libraries
// live under other names; tests use it to play a machine without them.
void SetTlsLibraryNames(std::vector<std::string> sslNames, std::vector<std::string> cryptoNames);

namespace detail {
// Starts the library when no context has been made yet and counts one more
// context; raises ECwOSSLCouldNotLoadSSLLibrary when the start fails.
void CountContextMade();
}  // namespace detail

struct TCwSslContextFree {
  void operator()(SSL_CTX* context) const noexcept;
};
struct TCwSslSessionFree {
  void operator()(SSL* session) const noexcept;
};
using TCwSslContextHandle = std::unique_ptr<SSL_CTX, TCwSslContextFree>;
using TCwSslSessionHandle = std::unique_ptr<SSL, TCwSslSessionFree>;

}  // namespace cw
