#pragma once

// One stage of answering a request. The server offers every request it reads
// in full to its handlers in order, and the first that takes it answers; the
// others never see it. A stage that only looks (a log line, headers every
// answer carries) passes every request on. What no stage takes goes to the
// server's OnCommandGet. A feature that answers requests of its own (live
// reload's endpoints, a preflight, a gate) is one more stage here, not a
// branch in the request cycle.

#include <string_view>

namespace cw {

class TCwHTTPRequestInfo;
class TCwHTTPResponseInfo;
class TCwPeerThread;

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

  // The server goes live, or begins to stop: a stage that holds requests
  // open (a stream) lets them go here, so that the stop does not wait on
  // them.
  virtual void ServerStarting() {}
  virtual void ServerStopping() {}
};

}  // namespace cw
