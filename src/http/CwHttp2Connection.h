#pragma once

// An HTTP/2 connection as the engine holds it: between its turns it waits
// in the engine's set without a thread, and each resume reads what the
// client sent, hands it to the session, writes what the socket takes now
// and parks again. Nothing in a resume waits for the client.
//
// Each stream's request runs the server's request cycle (handlers,
// OnCommandGet, response filters, sessions, log lines), read from its
// request as text and answered into a sink that frames the answer: the
// head the cycle writes becomes the stream's HEADERS, its body the DATA
// that the session pulls as flow control lets it go. A cycle may block (a
// handler waits on an upstream, a client reads slowly), so it runs on a
// pool thread: the other streams and the connection's control frames never
// wait for it. A stream's sink holds at most StreamBuffer bytes; beyond
// that its cycle waits until the client took some, so a slow reader costs
// one waiting cycle, not memory. A body that waits for news (the
// live-reload event stream) is held by its sink and pulled when it wakes
// the connection: it holds no thread.
//
// A WebSocket tunnel (CONNECT with ":protocol" websocket, offered only
// when the server's stages relay tunnels) runs the cycle too, as the
// HTTP/1.1 upgrade it stands for: its source gives that request's text and
// then the client's DATA as it comes (the stream's window opens as the
// cycle reads), and its sink's 101 becomes the stream's 200, what follows
// its DATA. It starts at once rather than behind CyclesAtOnce, and holds
// its pool thread while it lasts: TunnelsAtOnce bounds them.
//
// A request that IsQuick says is answered quickly, with a body of at most
// InlineAnswer bytes, runs on the driving thread instead, inside the
// resume: handing a small file's answer to another thread and back costs
// more than making it. Its sink never waits: the whole answer is held for
// the session to pull, and one that outgrows the bound after all (a file
// that grew meanwhile) resets its stream rather than block the driver.
//
// Threads: the engine resumes the connection on one worker at a time, and
// only a resume touches the session. Cycles reach the driver through the
// shared part below (under its lock) and the engine's wake. The connection
// ends (destructor) only after every cycle it started has returned: a
// cycle's sink raises once the connection ends, and the cycle refers to
// the server's connection record, which outlives this object.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http/CwByteSink.h"
#include "http/CwByteSource.h"
#include "http/CwHttp2Session.h"
#include "http/CwRequestHandler.h"
#include "tcp/CwHeldStream.h"

namespace cw {

class TCwTaskPool;

struct TCwHttp2Settings {
  TCwHttp2Limits Limits;
  // No stream open and nothing received for this long: GOAWAY, then the
  // close.
  std::chrono::milliseconds IdleTimeout{15000};
  // Bytes waiting that the socket took none of for this long: the client
  // stopped reading, and the connection ends.
  std::chrono::milliseconds StallTimeout{15000};
  // The most of one stream's answer held for the client.
  std::size_t StreamBuffer = 256 * 1024;
  // Cycles of one connection running at once; a client's further streams
  // wait for one of them to end, so one connection cannot take every pool
  // thread.
  std::size_t CyclesAtOnce = 16;
  // Tunnels of one connection open at once (each holds a pool thread while
  // it lasts); one more is answered 503.
  std::size_t TunnelsAtOnce = 32;
  // The largest body a quick request's answer may have to run on the
  // driving thread (at most half of StreamBuffer is used).
  std::size_t InlineAnswer = 64 * 1024;
};

// One stream's request cycle: the request as HTTP/1.1-style text from
// source, the answer into sink.
using TCwHttp2Cycle = std::function<void(TCwByteSource& source, TCwByteSink& sink)>;

class TCwHttp2Connection final : public TCwHeldStream {
 public:
  TCwHttp2Connection(TCwHttp2Settings settings, TCwPeerIdentity peer, TCwHttp2Cycle cycle,
                     std::shared_ptr<TCwTaskPool> pool);
  ~TCwHttp2Connection() override;

  void Held(std::function<void()> wake) override;
  bool Resume(TCwTCPConnection& connection, bool readable) override;
  std::chrono::milliseconds Interval() const override;

  // Runs as the connection has ended (every cycle returned).
  std::function<void(const TCwHttp2Connection* ended)> OnEnded;
  // Whether a request without a body is answered quickly (the server's
  // stages say so), on the driving thread; unset, every cycle runs on the
  // pool. Set before Held.
  std::function<bool(const TCwQuickQuestion& question)> IsQuick;
  // Whether a WebSocket tunnel (CONNECT with ":protocol" websocket) to this
  // target has a stage to take it; unset or false, the stream gets 404.
  // Set before Held.
  std::function<bool(std::string_view target)> TakesTunnel;

  // Any thread: the server stops. The next resume sends GOAWAY and ends the
  // connection.
  void Stop();

  // The request as the cycle reads it: the request line with the version
  // "HTTP/2", Host from ":authority", the fields (cookies joined into one
  // line) and a Content-Length for a body. None for a request without
  // ":method" or ":path" (CONNECT). A WebSocket tunnel reads as the
  // HTTP/1.1 upgrade it stands for (GET, Upgrade, a fresh key).
  static std::optional<std::string> RequestText(const TCwHttp2Request& request);

 private:
  struct Stream;
  struct Shared;
  class StreamSink;
  class StreamBody;
  class TunnelSource;

  void StartCycles();
  // One request's cycle on the pool (a tunnel's with its source).
  void StartCycle(const TCwHttp2Request& request);
  // The request's cycle on this thread, when it is quick; false leaves it
  // to the pool.
  bool RunInline(const TCwHttp2Request& request);
  // One stream's cycle to its end, on whichever thread; true when the
  // driver must be woken for what it left.
  static bool RunCycle(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Stream>& stream,
                       const TCwHttp2Cycle& cycle, TCwPeerIdentity peer, std::string text);
  // A tunnel's stream with nothing to run it: answered at once.
  bool RefuseTunnel(const TCwHttp2Request& request);
  // What the cycles did since the last resume, passed on to the session.
  void TakeNews();
  // Writes what the socket takes now; false when it took nothing of what
  // waits.
  bool WriteOutput(TCwTCPConnection& connection);

  const TCwHttp2Settings settings_;
  const TCwPeerIdentity peer_;
  const TCwHttp2Cycle cycle_;
  const std::shared_ptr<TCwTaskPool> pool_;
  std::shared_ptr<Shared> shared_;
  // Requests waiting for a cycle.
  std::deque<TCwHttp2Request> waiting_;
  // What the client sent on tunnels whose cycle has not started yet; the
  // stream's window bounds each.
  struct EarlyTunnel {
    std::string Bytes;
    bool Ended = false;
  };
  std::map<std::int32_t, EarlyTunnel> early_;
  bool timeoutsSet_ = false;
  bool goingAway_ = false;
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastActivity_ = Clock::now();
  Clock::time_point lastWrite_ = Clock::now();
  // Last: its streams hold bodies that refer to the shared part.
  TCwHttp2Session session_;
};

}  // namespace cw
