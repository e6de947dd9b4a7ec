#pragma once

// The proxy stage: a request whose path matches a proxy rule goes to the
// rule's upstream and the upstream's answer comes back through the
// response filters (live reload's script, compression). Head and body are
// streamed both ways in pieces; hop-by-hop headers stay on their own hop;
// the upstream learns who asked through X-Forwarded-* and Forwarded. An
// upstream that cannot be reached or answers wrongly gives 502, one that
// does not answer in time 504, each with a short page naming it. An
// Upgrade answered with 101 becomes a relay of bytes both ways until either
// side closes or the server stops.
//
// The stage comes after the host check and the authentication gate, so
// both apply before anything is forwarded; the server's own Basic
// credentials stay here unless the rule passes them on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "handlers/HandlerHost.h"
#include "http/CwRequestHandler.h"
#include "http/CwUpstreamPool.h"
#include "http/CwUpstreamReader.h"

namespace cw {

class TCwByteSink;
class TCwByteSource;
class TCwHTTPResponseInfo;

// The upstream's answer head (read by the reader) into the response, with
// the body's framing chosen from it, and sent through the filters; the
// head's header lines move into the response (answer.Headers is left empty).
void SendAnswerHead(TCwUpstreamReader& reader, TCwUpstreamHead& answer, std::string_view method,
                    TCwHTTPResponseInfo& response);
// The body after that head, piece by piece into the response's body sink;
// adds the bytes passed to bytes as it goes.
void PassAnswerBody(TCwUpstreamReader& reader, TCwHTTPResponseInfo& response, std::int64_t& bytes);

class ProxyHandler final : public TCwRequestHandler {
 public:
  // Slices of a relay's wait, so that a stop is seen within one.
  static constexpr std::int32_t RelaySliceMs = 250;
  // A relay that waits without a thread looks at its sockets this often
  // when both stay silent.
  static constexpr std::int32_t RelayIdleMs = 60000;

  explicit ProxyHandler(HandlerHost& host) : host_(host) {}

  bool HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                     TCwHTTPResponseInfo& ResponseInfo) override;
  // Every method may be proxied (PUT, DELETE, PATCH, OPTIONS...) on a
  // path a rule covers; elsewhere other commands stay the server's as
  // without rules.
  bool AnswersCommand(std::string_view command, std::string_view target) const override;
  bool TakesBody(const TCwHTTPRequestInfo& RequestInfo) const override;
  // A forwarded request waits on its upstream; others pass at once.
  bool AnswersQuickly(const TCwQuickQuestion& question) const override {
    return !Covers(question.Target);
  }
  bool WaitsOnOtherServers() const override { return hasRules_.load(); }
  // WebSockets over HTTP/2 streams, to a path a rule covers.
  bool RelaysTunnels() const override { return hasRules_.load(); }
  bool TakesTunnel(std::string_view target) const override { return Covers(target); }
  void ServerStarting() override;
  void ServerStopping() override;

  // Chosen at each start: whether any rule is set, and whether live reload
  // is on (the upstream is then asked for unencoded answers, so that a
  // page can take the script).
  void SetHasRules(bool value) noexcept { hasRules_.store(value); }
  void SetLiveReload(bool value) noexcept { liveReload_.store(value); }
  TCwUpstreamPool& Pool() noexcept { return pool_; }
  TCwUpstreamLimits& Limits() noexcept { return limits_; }

 private:
  struct Exchange;
  // Some rule takes the request target's path.
  bool Covers(std::string_view target) const;
  void Forward(TCwPeerThread& AThread, TCwHTTPRequestInfo& request, TCwHTTPResponseInfo& response,
               Exchange& exchange);
  // The head and a body streamed from the client (a small one is sent
  // whole with the head by the caller).
  void SendRequest(TCwHTTPRequestInfo& request, TCwUpstreamConnection& upstream,
                   const std::string& head);
  void Relay(TCwPeerThread& AThread, TCwUpstreamConnection& upstream, Exchange& exchange);
  // The same over a tunnel: the client's bytes from its source, the
  // upstream's into the answer's sink.
  void RelayTunnel(TCwByteSource& client, TCwByteSink& sink, TCwUpstreamConnection& upstream,
                   Exchange& exchange);
  void AnswerFailure(TCwHTTPResponseInfo& response, Exchange& exchange, std::int32_t status,
                     const std::string& why);

  HandlerHost& host_;
  TCwUpstreamPool pool_;
  TCwUpstreamLimits limits_;
  std::atomic<bool> hasRules_{false};
  std::atomic<bool> liveReload_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace cw
