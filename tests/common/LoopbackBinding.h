#pragma once

#include "tcp/CwTCPServer.h"

namespace cw::test {

// Makes 127.0.0.1 the server's only binding, with a port the system chooses
// at activation; the binding returned reads that port back once active.
inline TCwSocketHandle& BindToLoopback(TCwTCPServer& server) {
  server.Bindings().Clear();
  TCwSocketHandle& binding = server.Bindings().AddBinding();
  binding.SetIP("127.0.0.1");
  binding.SetPort(0);
  return binding;
}

}  // namespace cw::test
