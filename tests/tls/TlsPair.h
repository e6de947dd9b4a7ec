#pragma once

// One TLS connection over a loopback pair of connections: the server side
// made by a server intercept's AcceptConnection, the client side by a client
// intercept that checks the server's certificate against the test CA.

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ConnectedPair.h"
#include "common/DevCertificate.h"
#include "tls/CwSSLOpenSSL.h"

namespace cw::test {

// A server intercept set up as the console sets it, with these files.
inline std::shared_ptr<TCwServerInterceptOpenSSL> MakeServerIntercept(const DevCertificate& certs) {
  auto intercept = std::make_shared<TCwServerInterceptOpenSSL>();
  TCwSSLOptions& options = intercept->SSLOptions();
  options.Method = TCwSSLVersion::sslvSSLv23;
  options.RootCertFile = certs.CaFile();
  options.CertFile = certs.CertFile();
  options.KeyFile = certs.KeyFile();
  return intercept;
}

// Status lines of an intercept, collected from whichever thread reports them.
class StatusLines {
 public:
  TCallbackEvent Handler() {
    return [this](const std::string& Msg) {
      std::scoped_lock guard(lock_);
      lines_.push_back(Msg);
    };
  }
  std::vector<std::string> Lines() {
    std::scoped_lock guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class TlsPair {
 public:
  TlsPair(std::shared_ptr<TCwServerInterceptOpenSSL> server, const DevCertificate& certs)
      : serverIntercept_(std::move(server)),
        client(std::make_shared<TCwConnectionInterceptOpenSSL>()) {
    TCwSSLOptions& options = client->SSLOptions();
    options.Method = TCwSSLVersion::sslvSSLv23;
    options.RootCertFile = certs.CaFile();
    options.VerifyMode = {TCwSSLVerifyMode::sslvrfPeer};
    client->OnVerifyPeer = [this](TCwX509& Certificate) {
      verified.push_back(Certificate.SubjectName());
      return acceptServer;
    };
  }

  // Runs both sides' handshakes at once and joins each connection to its
  // intercept; rethrows the server side's failure. A side that fails closes
  // its socket, which ends the other side's handshake too.
  void Handshake() {
    std::exception_ptr serverFailure;
    {
      std::jthread accept([&] {
        try {
          serverSide = serverIntercept_->AcceptConnection(pair.server.SocketBinding());
        } catch (...) {
          serverFailure = std::current_exception();
          pair.server.DropConnection();
        }
      });
      try {
        client->AttachSocket(&pair.client.SocketBinding());
      } catch (...) {
        clientFailure = std::current_exception();
        pair.client.DropConnection();
      }
    }
    if (serverFailure) std::rethrow_exception(serverFailure);
    if (clientFailure) return;
    pair.server.SetIntercept(serverSide);
    pair.server.SetInterceptEnabled(true);
    pair.client.SetIntercept(client);
    pair.client.SetInterceptEnabled(true);
  }

 private:
  std::shared_ptr<TCwServerInterceptOpenSSL> serverIntercept_;

 public:
  ConnectedPair pair;
  std::shared_ptr<TCwConnectionInterceptOpenSSL> client;
  std::shared_ptr<TCwConnectionIntercept> serverSide;
  std::exception_ptr clientFailure;
  // Subjects the client's verify handler saw, and its answer.
  std::vector<std::string> verified;
  bool acceptServer = true;
};

}  // namespace cw::test
