#include "tcp/CwIntercept.h"

namespace cw {

void TCwConnectionIntercept::AttachSocket(TCwSocketHandle* handle) {
  attachedSocket_.store(handle);
  if (OnConnect) OnConnect(*this);
}

void TCwConnectionIntercept::DataReceived(const void*, std::int32_t) {}

void TCwConnectionIntercept::DataSent(const void*, std::int32_t) {}

void TCwConnectionIntercept::Detach() {
  attachedSocket_.store(nullptr);
}

std::int32_t TCwConnectionIntercept::ReceiveThrough(void*, std::int32_t) {
  return 0;
}

std::int32_t TCwConnectionIntercept::SendThrough(const void*, std::int32_t) {
  return 0;
}

}  // namespace cw
