#include "http/CwConnectionByteSource.h"

#include <chrono>
#include <cstdint>
#include <utility>

namespace cw {

TCwConnectionByteSource::TCwConnectionByteSource(TCwTCPConnection& connection)
    : connection_(connection) {
  auto [ip, port] = connection.SocketBinding().RemoteAddress();
  SetPeer({std::move(ip), port, connection.InterceptEnabled()});
}

void TCwConnectionByteSource::BeginBody(std::int64_t expected) {
  connection_.StartWork(TWorkMode::WorkReading, expected);
}

void TCwConnectionByteSource::EndBody() {
  connection_.FinishWork(TWorkMode::WorkReading);
}

std::string_view TCwConnectionByteSource::Buffered() const {
  return connection_.InputBuffer().View();
}

void TCwConnectionByteSource::Consume(std::size_t count) {
  connection_.DiscardFromBuffer(static_cast<std::int64_t>(count));
}

bool TCwConnectionByteSource::Receive() {
  // A paced wait whose select failed ends without input while the
  // connection is still up; only a close ends the input.
  while (connection_.IsConnected()) {
    if (connection_.ReceiveOnce(false, InfiniteTimeout, true) > 0) return true;
  }
  return false;
}

bool TCwConnectionByteSource::AwaitInput(std::int32_t timeoutMs) {
  if (connection_.InputCount() > 0) return true;
  if (timeoutMs == InfiniteTimeout) return Receive();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // A receive may end with nothing while the connection is up (a TLS record
  // that carried no data): wait again for what is left of the time.
  while (connection_.IsConnected()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (connection_.ReceiveOnce(false, static_cast<std::int32_t>(left), true) > 0) return true;
  }
  return false;
}

}  // namespace cw
