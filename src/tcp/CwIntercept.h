#pragma once

// The contracts through which a layer such as TLS takes over a connection's
// receiving and sending.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tcp/CwBaseComponent.h"

namespace cw {

class TCwSocketHandle;

class TCwConnectionIntercept : public TCwBaseComponent {
 public:
  std::function<void(TCwConnectionIntercept& Sender)> OnConnect;

  TCwSocketHandle* AttachedSocket() const noexcept { return attachedSocket_.load(); }
  bool TakesOverReceive() const noexcept { return takesOverReceive_; }
  bool TakesOverSend() const noexcept { return takesOverSend_; }

  virtual void AttachSocket(TCwSocketHandle* handle);
  virtual void DataReceived(const void* data, std::int32_t count);
  virtual void DataSent(const void* data, std::int32_t count);
  // May be called more than once, and from the deactivating thread while
  // the connection's thread is inside ReceiveThrough or SendThrough.
  virtual void Detach();
  // Plain bytes at the start of buffer: 1..capacity, 0 when the peer has
  // closed, -1 on failure with the stack's last socket error set.
  virtual std::int32_t ReceiveThrough(void* buffer, std::int32_t capacity);
  // How many of the bytes were taken: 1..count, 0 when the peer has closed,
  // -1 on failure as for ReceiveThrough.
  virtual std::int32_t SendThrough(const void* buffer, std::int32_t count);
  // Bytes already taken off the socket and waiting inside the intercept (a
  // TLS record read whole but delivered only in part): the connection reads
  // them without waiting for the socket, where they no longer are.
  virtual bool HasPendingInput() { return false; }
  // The application protocol the layer agreed on with the peer ("h2"), so
  // that the server above it speaks that; empty when none was agreed.
  virtual std::string NegotiatedProtocol() { return {}; }

 protected:
  void SetTakesOverReceive(bool value) noexcept { takesOverReceive_ = value; }
  void SetTakesOverSend(bool value) noexcept { takesOverSend_ = value; }

 private:
  std::atomic<TCwSocketHandle*> attachedSocket_{nullptr};
  bool takesOverReceive_ = false;
  bool takesOverSend_ = false;
};

class TCwServerIntercept : public TCwBaseComponent {
 public:
  // State shared by all connections; the intercept calls it itself before
  // its first AcceptConnection.
  virtual void Initialise() = 0;
  // Called on the new connection's own peer thread, before OnConnect, with
  // the handle holding the accepted socket; several peer threads may call it
  // at once. Returns the connection's intercept, ready to receive and send;
  // raising (or returning none) closes the connection without any event.
  virtual std::shared_ptr<TCwConnectionIntercept> AcceptConnection(TCwSocketHandle& handle) = 0;
};

}  // namespace cw
