#pragma once

#include "tcp/CwTCPConnection.h"

namespace cw {

class TCwTCPServer;

// The server side of one accepted connection.
class TCwTCPServerConnection : public TCwTCPConnection {
 public:
  explicit TCwTCPServerConnection(TCwTCPServer* server) : server_(server) {}
  // The server the connection was made for; valid inside the server's
  // events and ServeConnection.
  TCwTCPServer* Server() const noexcept { return server_; }

 private:
  TCwTCPServer* server_;
};

}  // namespace cw
