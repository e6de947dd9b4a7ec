#include "tcp/CwTCPConnection.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "support/CwException.h"
#include "support/CwGlobal.h"
#include "tcp/CwAntiFreezeBase.h"

namespace cw {

namespace {

// The calling thread's receive block, at least size bytes.
char* ReceiveBlock(std::int32_t size) {
  thread_local std::vector<char> block;
  if (block.size() < static_cast<std::size_t>(size)) block.resize(static_cast<std::size_t>(size));
  return block.data();
}

}  // namespace

TCwTCPConnection::TCwTCPConnection() = default;

TCwTCPConnection::~TCwTCPConnection() = default;

std::shared_ptr<TCwConnectionIntercept> TCwTCPConnection::Intercept() const {
  std::scoped_lock guard(interceptLock_);
  return intercept_;
}

void TCwTCPConnection::SetIntercept(std::shared_ptr<TCwConnectionIntercept> intercept) {
  std::scoped_lock guard(interceptLock_);
  intercept_ = std::move(intercept);
  if (!intercept_) interceptEnabled_.store(false, std::memory_order_release);
}

bool TCwTCPConnection::InterceptEnabled() const {
  return interceptEnabled_.load(std::memory_order_acquire);
}

void TCwTCPConnection::SetInterceptEnabled(bool value) {
  std::scoped_lock guard(interceptLock_);
  if (value && !intercept_) throw ECwInterceptPropIsNil();
  interceptEnabled_.store(value, std::memory_order_release);
}

TCwTCPConnection::InterceptLink TCwTCPConnection::CurrentIntercept() const {
  if (!InterceptEnabled()) return {};
  std::scoped_lock guard(interceptLock_);
  if (!interceptEnabled_.load(std::memory_order_relaxed)) return {};
  return {intercept_, true};
}

void TCwTCPConnection::SetRecvBufferSize(std::int32_t size) {
  recvBufferSize_ = std::max<std::int32_t>(size, 1);
}

// ---- Reading ----

std::int32_t TCwTCPConnection::ReceiveOnce(bool raiseIfClosed, std::int32_t timeoutMs, bool append,
                                           TCwBuffer* destination) {
  return Receive(raiseIfClosed, timeoutMs, append, destination, false);
}

std::int32_t TCwTCPConnection::ReceiveReady() {
  return Receive(false, 0, true, nullptr, true);
}

std::int32_t TCwTCPConnection::Receive(bool raiseIfClosed, std::int32_t timeoutMs, bool append,
                                       TCwBuffer* destination, bool ready) {
  DetectClose(raiseIfClosed, false);
  if (!IsConnected()) return 0;
  const InterceptLink link = CurrentIntercept();
  const bool takenOver = link.enabled && link.intercept->TakesOverReceive();
  // Input the intercept already holds (decrypted bytes of a record read
  // earlier) needs no wait: the socket may stay silent while it is there.
  const bool pending = link.enabled && link.intercept->HasPendingInput();
  // A plain receive after a readiness report asks the system not to wait
  // instead of asking first whether it would: one call instead of two. An
  // intercept reads whole records, which one look cannot promise.
  const bool dontWait = ready && !takenOver;
  // Without a time limit or a pacer's slices, the receive itself waits (a
  // release from another thread wakes it as it would wake the wait): one
  // call into the system instead of two for every read.
  if (!pending && !dontWait && (timeoutMs != InfiniteTimeout || WaitsArePaced()) &&
      !socketBinding_.WaitReadable(timeoutMs))
    return 0;
  char* memory;
  std::int32_t capacity;
  if (destination != nullptr) {
    memory = destination->Memory();
    capacity = static_cast<std::int32_t>(std::min<std::int64_t>(destination->Size(), INT32_MAX));
  } else {
    memory = ReceiveBlock(recvBufferSize_);
    capacity = recvBufferSize_;
  }

  std::int32_t n;
  if (takenOver)
    n = link.intercept->ReceiveThrough(memory, capacity);
  else
    n = socketBinding_.ReceiveBytes(memory, capacity, dontWait ? winsock::MsgDontWait : 0);
  // Nothing there after all (another reader was first): the connection is
  // as it was.
  if (dontWait && n == -1 && Stack().LastSocketError() == winsock::WsaEWouldBlock) {
    lastReceiveEmptied_ = !link.enabled;
    return 0;
  }
  peerClosed_.store(n == 0);
  // An intercept may leave bytes of a record in the socket whatever it
  // returned.
  lastReceiveEmptied_ = !link.enabled && n >= 0 && n < capacity;

  if (n == -1 && Stack().CheckResultIgnoring(n, {winsock::WsaEShutdown})) {
    n = 0;
    if (socketBinding_.IsAllocated()) DropConnection();
    if (inputBuffer_.Size() == 0) Stack().FailWithSocketError(winsock::WsaEShutdown);
  }
  if (asciiFilter_ && n > 0) {
    for (std::int32_t i = 0; i < n; ++i) memory[i] = static_cast<char>(memory[i] & 0x7F);
  }
  if (append) {
    inputBuffer_.SetPosition(inputBuffer_.Size());
    inputBuffer_.Write(memory, n);
  } else {
    ReportWork(TWorkMode::WorkReading, n);
  }
  if (link.enabled) link.intercept->DataReceived(memory, n);
  DetectClose(raiseIfClosed, false);
  return n;
}

std::string TCwTCPConnection::ReadTextLine(std::string_view terminator, std::int32_t timeoutMs) {
  const bool defaulted = terminator.empty();
  if (defaulted) terminator = "\n";
  lineTimedOut_ = false;
  std::size_t found = std::string_view::npos;
  for (;;) {
    if (inputBuffer_.Size() > 0) found = inputBuffer_.View().find(terminator);
    if (found != std::string_view::npos) break;
    DetectClose(true, true);
    if (ReceiveOnce(true, timeoutMs, true) == 0) {
      lineTimedOut_ = true;
      return {};
    }
  }
  std::string line = TakeFromBuffer(static_cast<std::int64_t>(found + terminator.size()));
  line.resize(found);
  if (defaulted && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string TCwTCPConnection::ReadNonBlankLine() {
  for (;;) {
    std::string line(TrimText(ReadTextLine()));
    if (!line.empty()) return line;
  }
}

void TCwTCPConnection::ReadBytes(void* destination, std::int32_t count) {
  if (count <= 0 || destination == nullptr) return;
  while (InputCount() < count) {
    // A close part-way through leaves ReceiveOnce returning 0 without raising
    // (some data is buffered); the bytes will never come.
    if (ReceiveOnce(true, InfiniteTimeout, true) == 0 && !IsConnected())
      throw ECwConnClosedGracefully();
  }
  std::memcpy(destination, inputBuffer_.Memory(), static_cast<std::size_t>(count));
  DiscardFromBuffer(count);
}

std::int32_t TCwTCPConnection::ReadInt32(bool convert) {
  std::uint32_t value = 0;
  ReadBytes(&value, sizeof value);
  if (convert) value = Stack().NetToHostLong(value);
  return static_cast<std::int32_t>(value);
}

void TCwTCPConnection::ReadIntoStream(TCwStream& stream, std::int64_t byteCount, bool untilClosed) {
  std::int64_t count = byteCount;
  if (count == -1 && !untilClosed) count = ReadInt32(true);
  if (count >= 0) {
    const std::int64_t position = stream.Position();
    stream.SetSize(position + count);
    stream.SetPosition(position);
  }
  if (untilClosed) count = INT32_MAX;
  {
    const TCwWorkScope work(*this, TWorkMode::WorkReading, untilClosed ? 0 : count);
    const std::int64_t buffered = std::min(InputCount(), count);
    if (buffered > 0) {
      stream.Write(inputBuffer_.Memory(), buffered);
      inputBuffer_.RemoveFront(buffered);
      count -= buffered;
    }
    TCwBuffer chunk;
    while (IsConnected() && count > 0) {
      chunk.SetSize(std::min<std::int64_t>(count, RecvBufferSize()));
      const std::int32_t n = ReceiveOnce(!untilClosed, InfiniteTimeout, false, &chunk);
      stream.Write(chunk.Memory(), n);
      count -= n;
    }
    // Closed from this side (the server's stop) part-way: the loop above
    // ends without the peer's close being seen, and the rest never comes.
    if (!untilClosed && count > 0) throw ECwConnClosedGracefully();
  }
  if (stream.Size() > stream.Position()) stream.SetSize(stream.Position());
}

std::string TCwTCPConnection::TakeAllBuffered() {
  if (!IsConnected()) return {};
  ReceiveOnce(false, InfiniteTimeout, true);
  return TakeFromBuffer(InputCount());
}

std::string TCwTCPConnection::ReadUntilClosed() {
  std::string text;
  const TCwWorkScope work(*this, TWorkMode::WorkReading, 0);
  while (IsConnected()) text += TakeAllBuffered();
  return text;
}

std::string TCwTCPConnection::TakeFromBuffer(std::int64_t count) {
  if (count > InputCount()) throw ECwNotEnoughDataInBuffer();
  if (count <= 0) return {};
  std::string text(inputBuffer_.View().substr(0, static_cast<std::size_t>(count)));
  DiscardFromBuffer(count);
  return text;
}

void TCwTCPConnection::DiscardFromBuffer(std::int64_t count) {
  inputBuffer_.RemoveFront(count);
  ReportWork(TWorkMode::WorkReading, count);
}

std::int32_t TCwTCPConnection::PollForClose(bool raiseIfClosed) {
  return ReceiveOnce(raiseIfClosed, 1, true);
}

// ---- Writing ----

void TCwTCPConnection::WriteRaw(const void* source, std::int64_t count, bool writeNow) {
  if (count <= 0 || source == nullptr) return;
  DetectClose(true, true);
  const auto* bytes = static_cast<const char*>(source);
  if (writeBuffering_ && !writeNow) {
    writeBuffering_->SetPosition(writeBuffering_->Size());
    writeBuffering_->Write(bytes, count);
    if (writeThreshold_ > 0 && writeBuffering_->Size() >= writeThreshold_)
      FlushWriteBuffering(writeThreshold_);
    return;
  }
  SendDirect(bytes, count);
}

void TCwTCPConnection::SendDirect(const char* bytes, std::int64_t count) {
  std::int64_t sent = 0;
  while (sent < count) {
    const InterceptLink link = CurrentIntercept();
    const auto step = static_cast<std::int32_t>(std::min<std::int64_t>(count - sent, INT32_MAX));
    std::int32_t k;
    if (link.enabled && link.intercept->TakesOverSend()) {
      k = link.intercept->SendThrough(bytes + sent, step);
    } else {
      k = socketBinding_.SendBytes(bytes + sent, step, 0);
      TCwAntiFreezeBase::GiveAntiFreezeChance(false, false);
    }
    peerClosed_.store(k == 0);
    DetectClose(true, false);
    // With input still buffered the check above does not raise, but no byte
    // can go out any more: without this the loop would never end.
    if (k == 0) throw ECwConnClosedGracefully();
    if (k == -1 && Stack().CheckResultIgnoring(k, {winsock::WsaEShutdown})) {
      DropConnection();
      Stack().FailWithSocketError(winsock::WsaEShutdown);
    }
    ReportWork(TWorkMode::WorkWriting, k);
    if (link.enabled) link.intercept->DataSent(bytes + sent, step);
    sent += k;
  }
}

void TCwTCPConnection::WriteText(std::string_view text) {
  if (text.empty()) return;
  WriteRaw(text.data(), static_cast<std::int64_t>(text.size()), false);
}

void TCwTCPConnection::WriteTextLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  WriteText(line);
}

void TCwTCPConnection::WriteInt32(std::int32_t value, bool convert) {
  std::uint32_t bytes = static_cast<std::uint32_t>(value);
  if (convert) bytes = Stack().HostToNetLong(bytes);
  WriteRaw(&bytes, sizeof bytes, false);
}

void TCwTCPConnection::WriteFromStream(TCwStream& stream, bool fromStart, bool countPrefix) {
  if (fromStart) stream.SetPosition(0);
  const std::int64_t size = stream.Size() - stream.Position();
  if (countPrefix) WriteInt32(static_cast<std::int32_t>(size), true);
  WriteStreamBytes(stream, size);
}

void TCwTCPConnection::WriteStreamBytes(TCwStream& stream, std::int64_t count) {
  const TCwWorkScope work(*this, TWorkMode::WorkWriting, count);
  std::string block(static_cast<std::size_t>(std::max(sendBufferSize_, 1)), '\0');
  for (std::int64_t left = count;;) {
    const std::int64_t k = std::min<std::int64_t>(std::min(left, stream.Size() - stream.Position()),
                                                  static_cast<std::int64_t>(block.size()));
    if (k <= 0) break;
    const std::int64_t delivered = stream.Read(block.data(), k);
    if (delivered <= 0) throw ECwNoDataToRead();
    left -= delivered;
    WriteRaw(block.data(), delivered, false);
  }
}

std::int64_t TCwTCPConnection::WriteFileContents(const std::string& fileName, bool allowTransmit) {
  TCwFileStream file(fileName);
  return WriteFileStream(file, allowTransmit);
}

std::int64_t TCwTCPConnection::WriteFileStream(TCwFileStream& file, bool allowTransmit,
                                               std::int64_t count) {
  const std::int64_t start = file.Position();
  const std::int64_t rest = std::max<std::int64_t>(file.Size() - start, 0);
  const std::int64_t wanted = count < 0 ? rest : std::min(count, rest);
  if (allowTransmit && !writeBuffering_ && !InterceptEnabled())
    TransmitFile(file, wanted);
  else
    WriteStreamBytes(file, wanted);
  return file.Position() - start;
}

void TCwTCPConnection::TransmitFile(TCwFileStream& file, std::int64_t count) {
  std::int64_t left = count;
  if (left <= 0) return;
  DetectClose(true, true);
  const TCwWorkScope work(*this, TWorkMode::WorkWriting, left);
  while (left > 0) {
    // A release from another thread (the server's stop) shuts the socket
    // down, which ends a send blocked on a client that does not read.
    const std::int64_t k = socketBinding_.SendFileBytes(file.Descriptor(), file.Position(), left);
    if (k == 0) throw ECwNoDataToRead();  // the file is shorter than it was
    if (k < 0) {
      if (Stack().LastSocketError() != winsock::WsaEWouldBlock) FailSend();
      // Only a socket someone made non-blocking gets here: wait until
      // there is room again.
      const TCwSocketPin pin = socketBinding_.Pin();
      if (!pin) throw ECwConnClosedGracefully();
      TCwSocketList writable{pin.Socket()};
      Stack().SelectSockets(nullptr, &writable, nullptr, InfiniteTimeout);
      continue;
    }
    file.SetPosition(file.Position() + k);
    left -= k;
    ReportWork(TWorkMode::WorkWriting, k);
  }
}

void TCwTCPConnection::FailSend() {
  const std::int32_t error = Stack().LastSocketError();
  if (error == winsock::WsaEShutdown) DropConnection();
  Stack().FailWithSocketError(error);
}

void TCwTCPConnection::BeginWriteBuffering(std::int32_t threshold) {
  writeBuffering_ = std::make_unique<TCwBuffer>();
  writeThreshold_ = threshold;
}

void TCwTCPConnection::FlushWriteBuffering(std::int64_t count) {
  if (!writeBuffering_ || writeBuffering_->Size() == 0) return;
  if (count == -1 || count > writeBuffering_->Size()) {
    WriteRaw(writeBuffering_->Memory(), writeBuffering_->Size(), true);
    writeBuffering_->Clear();
    return;
  }
  WriteRaw(writeBuffering_->Memory(), count, true);
  writeBuffering_->RemoveFront(count);
}

void TCwTCPConnection::EndWriteBuffering() {
  FlushWriteBuffering(-1);
  writeBuffering_.reset();
}

void TCwTCPConnection::DiscardWriteBuffering() {
  if (writeBuffering_) writeBuffering_->Clear();
}

// ---- State and closing ----

bool TCwTCPConnection::IsConnected() {
  DetectClose(false, false);
  return socketBinding_.IsAllocated();
}

void TCwTCPConnection::DetectClose(bool raiseIfClosed, bool ignoreBuffered) {
  if (!peerClosed_.load() && socketBinding_.IsAllocated()) return;
  if (socketBinding_.IsAllocated()) DropConnection();
  if (raiseIfClosed && (inputBuffer_.Size() == 0 || ignoreBuffered))
    throw ECwConnClosedGracefully();
}

void TCwTCPConnection::CloseConnection() {
  ShutdownSendingAndDrain();
  DropConnection();
}

void TCwTCPConnection::CloseAfterRequest(bool clientSaidLast) {
  try {
    // Readable now means input (or the peer's close) is waiting.
    if (inputBuffer_.Size() == 0 && !peerClosed_.load() &&
        ((clientSaidLast && lastReceiveEmptied_) || !socketBinding_.WaitReadable(0))) {
      DropConnection();
      return;
    }
  } catch (const ECwConnClosedGracefully&) {
    return;  // already closed
  }
  CloseConnection();
}

void TCwTCPConnection::ShutdownSendingAndDrain() {
  if (peerClosed_.load()) return;
  {
    // The pin keeps the number from being closed and reused under the call.
    const TCwSocketPin pin = socketBinding_.Pin();
    if (!pin) return;
    Stack().ShutdownSocket(pin.Socket(), winsock::SdSend);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CloseDrainMs);
  char discard[4096];
  try {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return;
      if (!socketBinding_.WaitReadable(static_cast<std::int32_t>(left))) return;
      if (socketBinding_.ReceiveBytes(discard, sizeof discard, 0) <= 0) return;
    }
  } catch (const ECwConnClosedGracefully&) {
    // Dropped from another thread while draining: nothing left to wait for.
  }
}

void TCwTCPConnection::DropConnection() {
  {
    std::scoped_lock guard(dropLock_);
    if (socketBinding_.IsAllocated()) {
      ReportStatus(TCwStatus::StatusDisconnecting, {socketBinding_.RemoteIP()});
      socketBinding_.ReleaseSocket(true);
      peerClosed_.store(true);
      ReportStatus(TCwStatus::StatusDisconnected, {socketBinding_.RemoteIP()});
      NotifyDisconnected();
    }
  }
  const InterceptLink link = CurrentIntercept();
  if (link.enabled) link.intercept->Detach();
}

void TCwTCPConnection::NotifyDisconnected() {
  if (OnDisconnected) OnDisconnected(*this);
}

void TCwTCPConnection::ResetState() {
  socketBinding_.ClearBinding(true);
  inputBuffer_.Clear();
  peerClosed_.store(false);
}

}  // namespace cw
