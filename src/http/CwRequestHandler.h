#pragma once

// One stage of answering a request. The server offers every request it reads
// in full to its handlers in order, and the first that takes it answers; the
// others never see it. A stage that only looks (a log line, headers every
// answer carries) passes every request on. What no stage takes goes to the
// server's OnCommandGet. A feature that answers requests of its own (live
// reload's endpoints, a preflight, a gate) is one more stage here, not a
// branch in the request cycle.

#include <cstdint>
#include <string_view>

namespace cw {

class TCwHTTPRequestInfo;
class TCwHTTPResponseInfo;
class TCwPeerThread;

// A request as it is known before its cycle runs: a GET or HEAD without a
// body, for the stages to say whether they answer it quickly.
struct TCwQuickQuestion {
  std::string_view Command;
  // As sent, query included.
  std::string_view Target;
  // The most body bytes a quick answer may carry: a larger one is made
  // where it may wait for the client.
  std::int64_t MaxBody = 0;
  // The target without its query.
  std::string_view Path() const noexcept { return Target.substr(0, Target.find('?')); }
};

class TCwRequestHandler {
 public:
  TCwRequestHandler() = default;
  TCwRequestHandler(const TCwRequestHandler&) = delete;
  TCwRequestHandler& operator=(const TCwRequestHandler&) = delete;
  virtual ~TCwRequestHandler() = default;

  // True when this stage answered: the cycle then sends what the response
  // holds. False passes the request on; a stage may still have added to the
  // response what every answer carries. Runs on connection threads, any
  // number at once.
  virtual bool HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                             TCwHTTPResponseInfo& ResponseInfo) = 0;

  // A command besides GET, POST and HEAD that this stage answers for this
  // request target (as sent, query included), so that the cycle reads such
  // requests in full instead of passing them to OnCommandOther.
  virtual bool AnswersCommand(std::string_view /*command*/, std::string_view /*target*/) const {
    return false;
  }

  // Whether this stage reads the request's body itself, piece by piece
  // (StreamedBody), instead of the cycle reading it whole first. Asked
  // with the head read and the request filled, before any stage runs; the
  // stages before it must then not need the body.
  virtual bool TakesBody(const TCwHTTPRequestInfo& /*RequestInfo*/) const { return false; }

  // Whether this stage answers the request, or passes it on, without
  // waiting on anything (an upstream, a stream that stays open, a client
  // reading slowly) and within the question's body bound. Asked cheaply,
  // before any stage runs: a request every stage answers quickly may be
  // answered on the thread that drives its connection instead of a thread
  // of its own. A stage that cannot tell says no.
  virtual bool AnswersQuickly(const TCwQuickQuestion& /*question*/) const { return false; }
  // Whether this stage may wait on another server while it answers (an
  // upstream): the server then runs its turns where such a wait can leave
  // the thread. Asked as the server starts.
  virtual bool WaitsOnOtherServers() const { return false; }
  // Whether this stage relays WebSockets that come as tunnels (an HTTP/2
  // stream opened with CONNECT): HTTP/2 clients are offered those only
  // while some stage does. Asked as a connection begins.
  virtual bool RelaysTunnels() const { return false; }
  // Whether it takes a tunnel to this target (as sent, query included);
  // the request then reads as the upgrade it stands for, with the tunnel
  // in TCwHTTPRequestInfo::Tunnel.
  virtual bool TakesTunnel(std::string_view /*target*/) const { return false; }

  // The server goes live, or begins to stop: a stage that holds requests
  // open (a stream) lets them go here, so that the stop does not wait on
  // them.
  virtual void ServerStarting() {}
  virtual void ServerStopping() {}
};

}  // namespace cw
