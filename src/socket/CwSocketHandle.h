#pragma once

// Socket handles: one IPv4 endpoint each, holding at most one open socket,
// and the collection of them that a server listens on.
//
// Closing a socket while another thread is blocked on it
// ------------------------------------------------------
// On Linux, close(2) does not wake a thread blocked in poll, accept or recv
// on the same descriptor, and the number is handed out again at once to the
// next file or socket opened anywhere in the process, while the other thread
// may still be about to use the old number. So a handle never closes a
// descriptor that someone may still use:
//  - the descriptor lives in a shared cell; every call made through the
//    handle holds a reference to the cell for the duration of the call, and a
//    `TCwSocketPin` holds one for code that needs the bare number (a wait over
//    several sockets, an accept from a listening socket);
//  - `ReleaseSocket` first shuts both directions down, which wakes every call
//    blocked on the socket (a receive sees the end of the stream, a wait
//    reports it readable, an accept fails), then drops the handle's own
//    reference; the last reference to go, possibly on the thread that was
//    blocked, closes the descriptor;
//  - a call through a released handle does not touch any descriptor: it
//    fails with 10058 ("Cannot send or receive after socket is closed.").
// `ReleaseSocket` may run on one handle from two threads at once; exactly one
// of them shuts down and releases the socket.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "socket/CwStack.h"

namespace cw {

class TCwSocketHandles;
class TCwSocketHandle;

namespace detail {
struct TCwSocketCell;
}

// Keeps a socket number from being closed and reused while held. Empty when
// the handle held no socket at the time it was pinned.
class TCwSocketPin {
 public:
  TCwSocketPin() = default;
  bool IsEmpty() const { return cell_ == nullptr; }
  explicit operator bool() const { return cell_ != nullptr; }
  TSocket Socket() const;
  // Names this socket and no other, also after it closed and its number
  // went to another socket.
  std::weak_ptr<const void> Identity() const { return cell_; }

 private:
  friend class TCwSocketHandle;
  explicit TCwSocketPin(std::shared_ptr<detail::TCwSocketCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<detail::TCwSocketCell> cell_;
};

// A host that wants to stay responsive while a thread waits for input cuts
// the wait into slices (the engine's anti-freeze registers one of these).
class TCwWaitPacer {
 public:
  virtual ~TCwWaitPacer() = default;
  // Longest single wait in milliseconds; 0 or less waits in one piece.
  virtual std::int32_t WaitSliceMs() = 0;
  // Called after each slice; idle is true when the socket did not become
  // readable in it.
  virtual void AfterWaitSlice(bool idle) = 0;
};
void SetWaitPacer(std::shared_ptr<TCwWaitPacer> pacer);
// Whether a pacer is registered, so that waits are cut into slices.
bool WaitsArePaced();

class TCwSocketHandle {
 public:
  // Starts empty; with a collection, `Port` is its default port.
  explicit TCwSocketHandle(TCwSocketHandles* collection = nullptr);
  virtual ~TCwSocketHandle();
  TCwSocketHandle(const TCwSocketHandle&) = delete;
  TCwSocketHandle& operator=(const TCwSocketHandle&) = delete;

  // Copies `IP`, `Port`, `RemoteIP` and `RemotePort`; never the socket.
  void Assign(const TCwSocketHandle& source);

  TCwSocketHandles* Collection() const { return collection_; }

  // All bits set while the handle holds no socket.
  TSocket SocketId() const;
  bool IsAllocated() const;
  std::string IP() const;
  void SetIP(const std::string& ip);
  std::int32_t Port() const;
  void SetPort(std::int32_t port);
  std::string RemoteIP() const;
  void SetRemoteIP(const std::string& ip);
  std::int32_t RemotePort() const;
  void SetRemotePort(std::int32_t port);

  // Releases any socket held (forgetting `IP` and `Port`), then makes a
  // socket of the family (IPv4 unless told); `ECwInvalidSocket` when that
  // fails.
  void OpenSocket(std::int32_t socketType, std::int32_t protocol,
                  std::int32_t family = winsock::AfInet);
  void SetOption(std::int32_t level, std::int32_t optName, const void* value,
                 std::int32_t valueLen);
  // Binds to `IP` (empty: every local address) and the low 16 bits of
  // `Port`, then shows what was bound. A busy address raises
  // `ECwCouldNotBindSocket`, any other failure `ECwSocketError`.
  void BindToAddress();
  void StartListening(std::int32_t backlog);
  // A non-blocking socket makes calls that would wait fail with 10035
  // instead; a listening socket so set lets a listener take every pending
  // connection and stop when there is none left.
  void SetNonBlocking(bool nonBlocking);
  // Accepts one pending connection into this (empty) handle.
  void TakeConnection(TSocket listening);
  // The same, keeping the listening socket's number from being reused while
  // the accept runs. A listening socket bound to one address lends its
  // local address, which saves asking the system for it.
  void TakeConnection(const TCwSocketHandle& listening);
  // The same for a non-blocking listening socket: false, raising nothing,
  // when no connection is pending (a listener that takes connections until
  // none is left meets that every time it wakes).
  bool TryTakeConnection(const TCwSocketHandle& listening);
  // The same through a pin of the listening socket, with the local address
  // it listens on, read from its handle beforehand.
  bool TryTakeConnection(const TCwSocketPin& listening, const std::string& localIP,
                         std::int32_t localPort);
  // The address this handle holds, read at once (under its lock).
  std::pair<std::string, std::int32_t> Address() const;
  // The peer's address, the same way.
  std::pair<std::string, std::int32_t> RemoteAddress() const;
  // Raw result; raises nothing.
  virtual std::int32_t ConnectToPeer(std::int32_t family);
  // True exactly when the socket became readable (data, the peer's close, or
  // a pending connection) within the time-out; false on time-out or a failed
  // wait. Raises `ECwConnClosedGracefully` on an empty handle.
  bool WaitReadable(std::int32_t timeoutMs);
  // True when a send would take bytes now or within the time-out (no
  // pacing: a writer that asks does not wait long).
  bool WaitWritable(std::int32_t timeoutMs);
  // Raw results: a count, 0 when the peer has closed, -1 on error with the
  // number in the stack's `LastSocketError`.
  std::int32_t ReceiveBytes(void* buffer, std::int32_t length, std::int32_t flags = 0);
  std::int32_t SendBytes(const void* buffer, std::int32_t length, std::int32_t flags = 0);
  // Up to count bytes of an open file from offset on, without copying them
  // through the process: the number sent, 0 at the file's end, -1 on error
  // (10058 on an empty handle, as for SendBytes).
  std::int64_t SendFileBytes(int fileDescriptor, std::int64_t offset, std::int64_t count);
  virtual std::int32_t ReceiveDatagram(void* buffer, std::int32_t length, std::int32_t flags,
                                       std::string& peerIP, std::int32_t& peerPort);
  // Does nothing on an empty handle. Otherwise shuts the socket down, lets
  // it close (see the note at the top), and clears the binding; resetLocal
  // also forgets `IP` and `Port`.
  virtual void ReleaseSocket(bool resetLocal);
  // Forgets the socket without closing it.
  void ClearBinding(bool resetLocal);
  void RefreshLocal();
  void RefreshRemote();

  TCwSocketPin Pin() const;

 private:
  struct Use;
  // The cell and its stack for one call, or an empty use (with the last
  // error set to 10058) when the handle holds no socket.
  Use BeginUse() const;
  void ClearBindingLocked(bool resetLocal);
  // False for 10035 (nothing pending) when allowed, else raises.
  bool TakeAccepted(TSocket listening, std::string localIP, std::int32_t localPort,
                    bool noneIsFailure);

  TCwSocketHandles* collection_ = nullptr;
  mutable std::mutex lock_;
  std::shared_ptr<detail::TCwSocketCell> cell_;
  // Whether cell_ holds a socket, written with it under lock_: connections
  // ask several times per request, and a snapshot is all a lock gave too.
  std::atomic<bool> allocated_{false};
  std::string ip_;
  std::int32_t port_ = 0;
  std::string remoteIP_;
  std::int32_t remotePort_ = 0;
};

class TCwSocketHandles {
 public:
  TCwSocketHandles() = default;
  TCwSocketHandles(const TCwSocketHandles&) = delete;
  TCwSocketHandles& operator=(const TCwSocketHandles&) = delete;

  // A new handle at the end, carrying the default port.
  TCwSocketHandle& AddBinding();
  // std::out_of_range for an index outside the collection.
  TCwSocketHandle& BindingAt(std::size_t index) const;
  std::size_t Count() const { return items_.size(); }
  void Clear() { items_.clear(); }
  // Makes this collection a copy of the source's bindings (addresses only).
  void Assign(const TCwSocketHandles& source);

  std::int32_t DefaultPort() const { return defaultPort_; }
  void SetDefaultPort(std::int32_t port) { defaultPort_ = port; }

 private:
  std::vector<std::unique_ptr<TCwSocketHandle>> items_;
  std::int32_t defaultPort_ = 0;
};

}  // namespace cw
