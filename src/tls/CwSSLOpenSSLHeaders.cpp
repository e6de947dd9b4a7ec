#include "tls/CwSSLOpenSSLHeaders.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "support/CwException.h"
#include "tls/CwTlsFunctions.h"

namespace cw {

namespace {

struct TlsLibraryState {
  std::mutex lock;
  std::vector<std::string> sslNames{"libssl.so.3", "libssl.so"};
  std::vector<std::string> cryptoNames{"libcrypto.so.3", "libcrypto.so"};
  void* ssl = nullptr;
  void* crypto = nullptr;
  TCwTlsFunctions functions;
  // Set once every entry point is there; threads read the table through it.
  std::atomic<const TCwTlsFunctions*> published{nullptr};
  std::atomic<std::int32_t> contextsMade{0};
};

// Never destroyed: a connection thread may still free a session while the
// process ends.
TlsLibraryState& State() {
  static TlsLibraryState* state = new TlsLibraryState;
  return *state;
}

void* OpenFirst(const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
  return nullptr;
}

template <typename Pointer>
bool LookUp(void* library, const char* name, Pointer& target) {
  target = reinterpret_cast<Pointer>(::dlsym(library, name));
  return target != nullptr;
}

void UnloadLocked(TlsLibraryState& state) {
  state.published.store(nullptr);
  state.functions = {};
  if (state.ssl != nullptr) ::dlclose(state.ssl);
  if (state.crypto != nullptr) ::dlclose(state.crypto);
  state.ssl = nullptr;
  state.crypto = nullptr;
}

bool LoadLocked(TlsLibraryState& state) {
  if (state.published.load() != nullptr) return true;
  state.ssl = OpenFirst(state.sslNames);
  state.crypto = OpenFirst(state.cryptoNames);
  bool found = state.ssl != nullptr && state.crypto != nullptr;
  if (found) {
    TCwTlsFunctions& f = state.functions;
#define CW_LOOK_UP_SSL(name) found = LookUp(state.ssl, #name, f.name) && found;
#define CW_LOOK_UP_CRYPTO(name) found = LookUp(state.crypto, #name, f.name) && found;
    CW_TLS_SSL_FUNCTIONS(CW_LOOK_UP_SSL)
    CW_TLS_CRYPTO_FUNCTIONS(CW_LOOK_UP_CRYPTO)
#undef CW_LOOK_UP_SSL
#undef CW_LOOK_UP_CRYPTO
  }
  if (!found) {
    UnloadLocked(state);
    return false;
  }
  state.published.store(&state.functions);
  return true;
}

bool StartLocked(TlsLibraryState& state) {
  if (!LoadLocked(state)) return false;
  // No clean-up at exit: a connection's thread may still be inside OpenSSL
  // (or just ending, with its per-thread state to free) when the process
  // exits, and a library torn down under it would leak that state or be
  // used after it was freed. The process's end frees everything anyway.
  return state.functions.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS |
                                              OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                              OPENSSL_INIT_NO_ATEXIT,
                                          nullptr) > 0;
}

}  // namespace

bool LoadTlsLibraries() {
  TlsLibraryState& state = State();
  std::scoped_lock guard(state.lock);
  return LoadLocked(state);
}

bool StartTlsLibrary() {
  TlsLibraryState& state = State();
  std::scoped_lock guard(state.lock);
  return StartLocked(state);
}

void UnloadTlsLibraries() {
  TlsLibraryState& state = State();
  std::scoped_lock guard(state.lock);
  UnloadLocked(state);
}

bool TlsLibrariesLoaded() {
  return State().published.load() != nullptr;
}

std::int32_t ContextsMade() {
  return State().contextsMade.load();
}

void SetTlsLibraryNames(std::vector<std::string> sslNames, std::vector<std::string> cryptoNames) {
  TlsLibraryState& state = State();
  std::scoped_lock guard(state.lock);
  state.sslNames = std::move(sslNames);
  state.cryptoNames = std::move(cryptoNames);
}

const TCwTlsFunctions& Tls() {
  const TCwTlsFunctions* functions = State().published.load();
  if (functions == nullptr) throw ECwOSSLCouldNotLoadSSLLibrary();
  return *functions;
}

namespace detail {

void CountContextMade() {
  TlsLibraryState& state = State();
  std::scoped_lock guard(state.lock);
  // A library that failed to load or start is tried again by the next
  // context; one that started is never started again.
  if (state.contextsMade.load() == 0 && !StartLocked(state)) throw ECwOSSLCouldNotLoadSSLLibrary();
  if (state.published.load() == nullptr) throw ECwOSSLCouldNotLoadSSLLibrary();
  state.contextsMade.fetch_add(1);
}

}  // namespace detail

void TCwSslContextFree::operator()(SSL_CTX* context) const noexcept {
  Tls().SSL_CTX_free(context);
}

void TCwSslSessionFree::operator()(SSL* session) const noexcept {
  Tls().SSL_free(session);
}

}  // namespace cw
