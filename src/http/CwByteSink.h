#pragma once

// Where a response's bytes go: the counterpart of the byte source. A sink
// may take fewer bytes than it is offered, as a socket does; WriteAll and
// SendFileAll keep offering the rest. A response written to a sink can be
// recorded in a test, framed or held back before it reaches a connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tcp/CwStream.h"

namespace cw {

class TCwHeldBody;

class TCwByteSink {
 public:
  TCwByteSink() = default;
  TCwByteSink(const TCwByteSink&) = delete;
  TCwByteSink& operator=(const TCwByteSink&) = delete;
  virtual ~TCwByteSink() = default;

  // Takes some of the bytes (at least one of a non-empty text) and returns
  // how many. A failure of the transport raises.
  virtual std::size_t Write(std::string_view bytes) = 0;
  // Sends some of count bytes of an open file from offset on (at least one
  // while the file still has bytes there) and returns how many; 0 when the
  // file ends at or before offset.
  virtual std::int64_t SendFile(TCwFileStream& file, std::int64_t offset, std::int64_t count) = 0;
  // Sends whatever the sink still holds back.
  virtual void Flush() = 0;
  // The head of an answer whose body follows through this sink. A sink may
  // hold it back and send it with the body's first bytes, so that a small
  // answer leaves in one packet; the next Write, SendFile or Flush sends it.
  virtual void WriteHead(std::string_view head) { WriteAll(head); }
  // After the head: a sink that can carry a body without a thread takes it
  // and returns true; the caller's answer then ends without ending the
  // body. False: the caller serves the body itself.
  virtual bool HoldBody(std::shared_ptr<TCwHeldBody> /*body*/) { return false; }
  // The answer failed after its head went out, so its body is short. A
  // sink whose answer would otherwise end as if whole (a stream of a
  // connection that stays open) tells the client it failed; a connection's
  // own sink needs nothing, since the caller closes the connection.
  virtual void CutShort() {}

  // Every byte, in as few writes as the sink allows: a block the sink takes
  // whole leaves in one send.
  void WriteAll(std::string_view bytes);
  // Exactly count bytes of the file from offset on; a file that has become
  // shorter raises ECwNoDataToRead. Returns count.
  std::int64_t SendFileAll(TCwFileStream& file, std::int64_t offset, std::int64_t count);
};

}  // namespace cw
