#pragma once

// The TLS flavours of the intercept contract: a connection with a TLS
// intercept always receives and sends through it.

#include "tcp/CwIntercept.h"

namespace cw {

class TCwSSLConnectionIntercept : public TCwConnectionIntercept {
 protected:
  TCwSSLConnectionIntercept() {
    SetTakesOverReceive(true);
    SetTakesOverSend(true);
  }
};

class TCwSSLServerIntercept : public TCwServerIntercept {};

}  // namespace cw
