#pragma once

// A byte source that plays a script: the given bytes, delivered one byte
// per receive or in two pieces split at an offset, with the peer's close
// after the last byte or earlier, and optionally a connection reset on one
// receive. Reading a message at every split shows a reader that assumes a
// line or a body comes whole; the failing receive shows one that leaves
// things half done when its source fails.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/CwByteSource.h"
#include "socket/CwStack.h"
#include "socket/CwWinsock.h"
#include "support/CwException.h"

namespace cw::test {

class ScriptedByteSource final : public TCwByteSource {
 public:
  explicit ScriptedByteSource(std::string bytes) : bytes_(std::move(bytes)), end_(bytes_.size()) {}

  // Every receive delivers one byte.
  ScriptedByteSource& OneBytePerReceive() {
    oneByte_ = true;
    return *this;
  }
  // The first receive delivers the bytes before offset, the next the rest;
  // offset 0 and the full length deliver everything at once.
  ScriptedByteSource& SplitAt(std::size_t offset) {
    split_ = offset;
    return *this;
  }
  // The peer closes after count bytes; the rest never comes.
  ScriptedByteSource& EndAfter(std::size_t count) {
    end_ = std::min(count, bytes_.size());
    return *this;
  }
  // The client the bytes come from, as a connection would name it.
  ScriptedByteSource& FromPeer(std::string address, std::int32_t port, bool secure = false) {
    SetPeer({std::move(address), port, secure});
    return *this;
  }
  // Receive call number n (from 0) fails as a reset connection does.
  ScriptedByteSource& FailOnReceive(int n) {
    failOn_ = n;
    return *this;
  }

  std::string_view Buffered() const override {
    return std::string_view(bytes_).substr(consumed_, delivered_ - consumed_);
  }
  void Consume(std::size_t count) override {
    // A reader that consumes what it never looked at is wrong, not unlucky.
    if (count > delivered_ - consumed_) throw ECwNotEnoughDataInBuffer();
    consumed_ += count;
  }
  bool Receive() override {
    if (receives_++ == failOn_)
      throw ECwSocketError(winsock::WsaEConnReset, SocketErrorText(winsock::WsaEConnReset));
    if (delivered_ == end_) return false;
    std::size_t next = end_;
    if (oneByte_)
      next = delivered_ + 1;
    else if (delivered_ < split_)
      next = std::min(split_, end_);
    delivered_ = next;
    return true;
  }

  // No time passes in a script: what is buffered, else the next receive.
  bool AwaitInput(std::int32_t) override { return !Buffered().empty() || Receive(); }

  // Everything not consumed: buffered or still to come.
  std::string_view Unconsumed() const { return std::string_view(bytes_).substr(consumed_); }
  std::size_t Delivered() const { return delivered_; }
  int Receives() const { return receives_; }

 private:
  std::string bytes_;
  std::size_t end_;
  std::size_t split_ = 0;
  bool oneByte_ = false;
  std::optional<int> failOn_;
  std::size_t delivered_ = 0;
  std::size_t consumed_ = 0;
  int receives_ = 0;
};

}  // namespace cw::test
