// The HTTP/2 half of the HTTP server: handing a connection that agreed on
// it to its session, and the stop's GOAWAY.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/CwHTTPServer.h"
#include "http/CwHttp2Connection.h"
#include "support/CwTaskPool.h"

namespace cw {

// The live HTTP/2 connections, by address; each leaves as it ends.
struct TCwHTTPServer::Http2Connections {
  std::mutex Lock;
  std::condition_variable Gone;
  std::unordered_map<const TCwHttp2Connection*, std::weak_ptr<TCwHttp2Connection>> Live;
};

bool TCwHTTPServer::SpeaksHttp2(TCwTCPConnection& connection) {
  if (!connection.InterceptEnabled()) return false;
  const std::shared_ptr<TCwConnectionIntercept> intercept = connection.Intercept();
  return intercept && intercept->NegotiatedProtocol() == "h2";
}

void TCwHTTPServer::HoldHttp2(TCwPeerThread& AThread) {
  TCwTCPConnection& connection = *AThread.PeerConnection();
  TCwHttp2Settings settings;
  settings.Limits.MaxHeaderFields = static_cast<std::size_t>(std::max(maxHeaderLines_, 1));
  settings.Limits.MaxHeaderListSize = static_cast<std::size_t>(std::max(maxHeaderBlockSize_, 1));
  settings.Limits.MaxBodySize = maxBodySize_;
  settings.Limits.ConnectProtocol = HandlersRelayTunnels();
  // HTTP/2 has no connection per request to save: without keep-alive an
  // idle connection still waits the usual time.
  const std::int32_t idle = keepAliveTimeout_ > 0 ? keepAliveTimeout_ : DefaultKeepAliveTimeout;
  settings.IdleTimeout = std::chrono::milliseconds(idle);
  settings.StallTimeout = std::chrono::milliseconds(std::max(idle, DefaultKeepAliveTimeout));
  const TCwPeerIdentity peer{connection.SocketBinding().RemoteIP(),
                             connection.SocketBinding().RemotePort(), true};
  auto held = std::make_shared<TCwHttp2Connection>(
      settings, peer,
      [this, &AThread](TCwByteSource& source, TCwByteSink& sink) {
        ServeOneRequest(AThread, source, sink);
      },
      streamWorkers_);
  held->IsQuick = [this](const TCwQuickQuestion& question) { return AnswersQuickly(question); };
  held->TakesTunnel = [this](std::string_view target) { return HandlersTakeTunnel(target); };
  const std::shared_ptr<Http2Connections> live = http2Connections_;
  {
    std::scoped_lock guard(live->Lock);
    live->Live.emplace(held.get(), held);
  }
  held->OnEnded = [live](const TCwHttp2Connection* ended) {
    {
      std::scoped_lock guard(live->Lock);
      live->Live.erase(ended);
    }
    live->Gone.notify_all();
  };
  AThread.HoldStream(std::move(held));
}

void TCwHTTPServer::StartHttp2() {
  streamWorkers_ = std::make_shared<TCwTaskPool>(MaxStreamWorkers);
  http2Connections_ = std::make_shared<Http2Connections>();
}

void TCwHTTPServer::StopHttp2() {
  const std::shared_ptr<Http2Connections> live = http2Connections_;
  if (!live) return;
  std::vector<std::shared_ptr<TCwHttp2Connection>> connections;
  {
    std::scoped_lock guard(live->Lock);
    for (const auto& [key, connection] : live->Live)
      if (std::shared_ptr<TCwHttp2Connection> held = connection.lock())
        connections.push_back(std::move(held));
  }
  for (const std::shared_ptr<TCwHttp2Connection>& connection : connections) connection->Stop();
  connections.clear();
  // Each says GOAWAY on its next resume and ends; the sockets close after
  // this wait, which a connection that cannot write now does not hold up
  // for long.
  std::unique_lock guard(live->Lock);
  live->Gone.wait_for(guard, Http2StopWait, [&] { return live->Live.empty(); });
}

}  // namespace cw
