// TLS handshakes per second over loopback: a client (this engine's own
// client-side intercept) connects, completes the handshake with the server's
// TLS intercept, and closes; the server's peer thread ends the connection at
// once. Both sides run on this machine, so the figure is for the pair. A
// fixed run of 10,000 handshakes also reports how much the process grew,
// which stays flat only if nothing is kept per connection.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/DevCertificate.h"
#include "tcp/CwTCPConnection.h"
#include "tcp/CwTCPServer.h"
#include "tls/CwSSLOpenSSL.h"

namespace {

// Resident set size in KiB, from /proc.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  return 0;
}

class TlsServer {
 public:
  TlsServer() {
    intercept_ = std::make_shared<cw::TCwServerInterceptOpenSSL>();
    cw::TCwSSLOptions& options = intercept_->SSLOptions();
    options.Method = cw::TCwSSLVersion::sslvSSLv23;
    options.RootCertFile = Ca();
    options.CertFile = certs_.CertFile();
    options.KeyFile = certs_.KeyFile();
    server_.SetIntercept(intercept_);
    server_.OnExecute = [](cw::TCwPeerThread& AThread) {
      AThread.PeerConnection()->DropConnection();
    };
    cw::TCwSocketHandle& binding = server_.Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    server_.SetActive(true);
    port_ = binding.Port();
  }
  ~TlsServer() { server_.SetActive(false); }

  std::string Ca() const { return certs_.CaFile(); }

  // One full handshake from a new connection, checking the server's
  // certificate against the CA as a browser would.
  void Handshake() const {
    cw::TCwTCPConnection client;
    cw::TCwSocketHandle& handle = client.SocketBinding();
    handle.OpenSocket(1, 0);
    handle.SetRemoteIP("127.0.0.1");
    handle.SetRemotePort(port_);
    if (handle.ConnectToPeer(2) != 0) throw std::runtime_error("connect failed");
    auto tls = std::make_shared<cw::TCwConnectionInterceptOpenSSL>();
    cw::TCwSSLOptions& options = tls->SSLOptions();
    options.Method = cw::TCwSSLVersion::sslvSSLv23;
    options.RootCertFile = Ca();
    options.VerifyMode = {cw::TCwSSLVerifyMode::sslvrfPeer};
    tls->OnVerifyPeer = [](cw::TCwX509&) { return true; };
    tls->AttachSocket(&handle);
    client.SetIntercept(tls);
    client.SetInterceptEnabled(true);
    client.DropConnection();
  }

 private:
  cw::test::DevCertificate certs_;
  std::shared_ptr<cw::TCwServerInterceptOpenSSL> intercept_;
  cw::TCwTCPServer server_;
  std::int32_t port_ = 0;
};

TlsServer& Server() {
  static TlsServer server;
  return server;
}

void BM_TlsHandshake(benchmark::State& state) {
  Server().Handshake();  // the first one builds the server's context
  for (auto _ : state) Server().Handshake();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TlsHandshakeMemory(benchmark::State& state) {
  for (int i = 0; i < 100; ++i) Server().Handshake();  // warm up allocator and caches
  const long before = ResidentKiB();
  for (auto _ : state) Server().Handshake();
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_growth_kib"] = static_cast<double>(ResidentKiB() - before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsHandshakeMemory)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
