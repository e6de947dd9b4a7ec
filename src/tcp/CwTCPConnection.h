#pragma once

// A blocking, buffered byte-stream connection over one socket handle: line,
// exact-length and stream reads over an input buffer; direct or buffered
// writes; close detection; an optional intercept (TLS) through which every
// receive and send passes; progress through the work events.
//
// One thread uses a connection at a time. The exception is the server's
// deactivation, which calls DropConnection from its own thread while the
// connection's thread may be waiting, receiving or sending: the socket
// handle's release is atomic, the status reports and OnDisconnected happen
// once under dropLock_, and the intercept link is guarded by interceptLock_
// (the peer thread sets it while deactivation may read it).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "socket/CwSocketHandle.h"
#include "tcp/CwComponent.h"
#include "tcp/CwIntercept.h"
#include "tcp/CwStream.h"

namespace cw {

class TCwTCPConnection : public TCwComponent {
 public:
  static constexpr std::int32_t DefaultBufferSize = 32768;
  // How long a normal close waits for the peer to finish sending.
  static constexpr std::int32_t CloseDrainMs = 2000;

  TCwTCPConnection();
  ~TCwTCPConnection() override;

  std::function<void(TCwTCPConnection& Sender)> OnDisconnected;

  bool ASCIIFilter() const noexcept { return asciiFilter_; }
  void SetASCIIFilter(bool value) noexcept { asciiFilter_ = value; }
  std::shared_ptr<TCwConnectionIntercept> Intercept() const;
  // None also switches InterceptEnabled off.
  void SetIntercept(std::shared_ptr<TCwConnectionIntercept> intercept);
  bool InterceptEnabled() const;
  // True without an intercept raises ECwInterceptPropIsNil.
  void SetInterceptEnabled(bool value);
  std::int32_t RecvBufferSize() const noexcept { return recvBufferSize_; }
  void SetRecvBufferSize(std::int32_t size);
  std::int32_t SendBufferSize() const noexcept { return sendBufferSize_; }
  void SetSendBufferSize(std::int32_t size) noexcept { sendBufferSize_ = size; }

  TCwSocketHandle& SocketBinding() noexcept { return socketBinding_; }
  const TCwSocketHandle& SocketBinding() const noexcept { return socketBinding_; }
  // Received bytes not yet consumed, oldest first.
  const TCwBuffer& InputBuffer() const noexcept { return inputBuffer_; }
  bool PeerClosed() const noexcept { return peerClosed_.load(); }
  // The last plain receive left nothing in the socket (at that moment).
  bool LastReceiveEmptied() const noexcept { return lastReceiveEmptied_; }
  bool LineTimedOut() const noexcept { return lineTimedOut_; }
  const std::vector<std::string>& ReplyLines() const noexcept { return replyLines_; }
  std::int16_t ReplyCode() const noexcept { return replyCode_; }

  // Reading.
  // Waits for the socket, then makes one receive: appended to InputBuffer,
  // or into destination (ReceiveScratch when none). Returns the count.
  std::int32_t ReceiveOnce(bool raiseIfClosed, std::int32_t timeoutMs, bool append,
                           TCwBuffer* destination = nullptr);
  // One receive of what is there now, appended to InputBuffer, after the
  // socket was reported readable: no wait first. Returns the count; 0 when
  // nothing was there or the peer closed (IsConnected tells which).
  std::int32_t ReceiveReady();
  // One line without its terminator (LF when none is given, a CR before it
  // dropped too); empty with LineTimedOut set when no data came in time.
  std::string ReadTextLine(std::string_view terminator = {},
                           std::int32_t timeoutMs = InfiniteTimeout);
  std::string ReadNonBlankLine();
  // Exactly count bytes; ECwConnClosedGracefully when the peer closes first.
  void ReadBytes(void* destination, std::int32_t count);
  std::int32_t ReadInt32(bool convert = true);
  // A counted (byteCount >= 0), count-prefixed (-1) or until-close body,
  // written into the stream at its position. A counted body cut short by a
  // close, from either side, raises ECwConnClosedGracefully.
  void ReadIntoStream(TCwStream& stream, std::int64_t byteCount = -1, bool untilClosed = false);
  std::string TakeAllBuffered();
  std::string ReadUntilClosed();
  // The first count bytes of InputBuffer, removed; ECwNotEnoughDataInBuffer
  // when fewer are buffered.
  std::string TakeFromBuffer(std::int64_t count);
  void DiscardFromBuffer(std::int64_t count);
  std::int64_t InputCount() const noexcept { return inputBuffer_.Size(); }
  std::int32_t PollForClose(bool raiseIfClosed);

  // Writing.
  void WriteRaw(const void* source, std::int64_t count, bool writeNow = false);
  void WriteText(std::string_view text);
  void WriteTextLine(std::string_view text);
  void WriteInt32(std::int32_t value, bool convert = true);
  void WriteFromStream(TCwStream& stream, bool fromStart = false, bool countPrefix = false);
  // The whole file; returns its size. A file that cannot be opened raises
  // std::system_error and sends nothing.
  std::int64_t WriteFileContents(const std::string& fileName, bool allowTransmit = false);
  // An open file from its position on, count bytes (-1: up to the size it
  // had when opened); returns the bytes sent. With allowTransmit, no intercept enabled and no write
  // buffering open, the system moves the bytes from the file to the socket
  // (sendfile) without copying them through this process; otherwise they go
  // the ordinary write path, in SendBufferSize pieces. A file that shrinks
  // meanwhile raises ECwNoDataToRead.
  std::int64_t WriteFileStream(TCwFileStream& file, bool allowTransmit, std::int64_t count = -1);
  // Threshold 0 or less: nothing leaves before a flush.
  void BeginWriteBuffering(std::int32_t threshold = -1);
  // -1 sends everything buffered.
  void FlushWriteBuffering(std::int64_t count = -1);
  void EndWriteBuffering();
  void DiscardWriteBuffering();
  bool WriteBufferingActive() const noexcept { return writeBuffering_ != nullptr; }

  // State and closing.
  bool IsConnected();
  void DetectClose(bool raiseIfClosed, bool ignoreBuffered);
  // The close after a response: stops sending, lets the peer finish sending
  // (discarding it, for at most CloseDrainMs) so that closing with unread
  // input does not reset the connection under a response the peer has not
  // read yet, then drops the connection.
  void CloseConnection();
  // The close after a request that was read to its end: when nothing more
  // has come from the peer, a plain close cannot reset the connection under
  // the response, so it closes at once instead of waiting for the peer's
  // close; otherwise it closes as CloseConnection does. A client that said
  // the request was its last sends nothing after it: when the last receive
  // emptied the socket, the close needs no look at it.
  void CloseAfterRequest(bool clientSaidLast = false);
  // Closes at once, with status reports and OnDisconnected the first time,
  // and detaches the intercept every time.
  void DropConnection();
  void NotifyDisconnected();
  // Forgets the socket without closing it; not used by the server.
  void ResetState();

  // Numbered replies of command-and-reply protocols (the server never uses
  // them). An empty list of allowed numbers accepts every reply.
  std::int16_t SendCommand(std::string_view text, const std::vector<std::int16_t>& allowed = {});
  std::int16_t ReadReply(const std::vector<std::int16_t>& allowed = {});
  std::int16_t CheckReplyCode(std::int16_t reply, const std::vector<std::int16_t>& allowed);
  [[noreturn]] void RaiseReplyError();
  template <typename E>
  [[noreturn]] void RaiseReplyErrorAs() {
    throw E(LastReplyLine());
  }
  std::string LastReplyLine() const;

 private:
  struct InterceptLink {
    std::shared_ptr<TCwConnectionIntercept> intercept;
    bool enabled = false;
  };
  InterceptLink CurrentIntercept() const;
  std::int32_t Receive(bool raiseIfClosed, std::int32_t timeoutMs, bool append,
                       TCwBuffer* destination, bool ready);
  void ShutdownSendingAndDrain();
  void SendDirect(const char* bytes, std::int64_t count);
  void TransmitFile(TCwFileStream& file, std::int64_t count);
  void WriteStreamBytes(TCwStream& stream, std::int64_t count);
  // After a send returned -1: drops the connection on 10058 and raises.
  [[noreturn]] void FailSend();

  TCwSocketHandle socketBinding_;
  TCwBuffer inputBuffer_;
  // The most one receive asks for. The block a receive lands in belongs to
  // the thread, not the connection: a connection costs no block until it
  // reads, and a reused thread reuses its block.
  std::int32_t recvBufferSize_ = DefaultBufferSize;
  std::unique_ptr<TCwBuffer> writeBuffering_;
  std::int32_t writeThreshold_ = 0;
  std::int32_t sendBufferSize_ = DefaultBufferSize;
  bool asciiFilter_ = false;
  bool lineTimedOut_ = false;
  std::atomic<bool> peerClosed_{false};
  // The last plain receive took fewer bytes than it asked for: the socket
  // held no more input at that moment. Read and written on the turn that
  // owns the connection.
  bool lastReceiveEmptied_ = false;
  std::vector<std::string> replyLines_;
  std::int16_t replyCode_ = 0;

  mutable std::mutex interceptLock_;
  std::shared_ptr<TCwConnectionIntercept> intercept_;
  // Written under interceptLock_, read without it: a plain connection asks
  // on every receive and send, and is never handed an intercept.
  std::atomic<bool> interceptEnabled_{false};
  std::recursive_mutex dropLock_;
};

}  // namespace cw
