#include "handlers/ProxyHandler.h"

#include <cstdio>
#include <limits>
#include <optional>

#include "handlers/ProxyHeaders.h"
#include "handlers/ProxyRules.h"
#include "handlers/RequestSettingsOf.h"
#include "http/CwByteSink.h"
#include "http/CwByteSource.h"
#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPRequestParser.h"
#include "http/CwHTTPResponseInfo.h"
#include "http/CwKeepAlive.h"
#include "http/CwRequestBody.h"
#include "socket/CwStack.h"
#include "support/CwDecimal.h"
#include "support/CwFormat.h"
#include "support/CwGlobal.h"
#include "support/CwHtmlText.h"
#include "support/CwHttpGrammar.h"
#include "tcp/CwBlockingWait.h"
#include "tcp/CwPeerThread.h"
#include "tcp/CwTCPServerConnection.h"

namespace cw {

namespace {

// A body this small leaves with the head in one send.
constexpr std::int64_t SmallBody = 16 * 1024;

bool IsUsualCommand(std::string_view command) {
  return command == "GET" || command == "HEAD" || command == "POST";
}

// The path the rules look at: a request target in absolute form
// ("http://host/api") has its path after the authority.
std::string_view PathOfTarget(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) return target;
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  const std::size_t slash = target.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

std::string_view QueryOfTarget(std::string_view target) {
  const std::size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view() : target.substr(question);
}

std::int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// One proxied request, for its log line.
struct ProxyHandler::Exchange {
  const ProxyRule* Rule = nullptr;
  std::string Target;
  std::int32_t Status = 0;
  std::int64_t Bytes = 0;
};

bool ProxyHandler::Covers(std::string_view target) const {
  if (!hasRules_.load()) return false;
  // The rules are read again by the request's stages; a copy here costs
  // one lock for the requests that ask.
  const RequestSettings settings = host_.ReadRequestSettings();
  return MatchProxyRule(settings.ProxyRules, PathOfTarget(target)) != nullptr;
}

bool ProxyHandler::AnswersCommand(std::string_view command, std::string_view target) const {
  // CONNECT would make this a forward proxy; TRACE echoes credentials.
  return IsToken(command) && command != "CONNECT" && command != "TRACE" && Covers(target);
}

bool ProxyHandler::TakesBody(const TCwHTTPRequestInfo& RequestInfo) const {
  return Covers(RequestInfo.RequestTarget());
}

void ProxyHandler::ServerStarting() {
  stopping_.store(false);
}

void ProxyHandler::ServerStopping() {
  stopping_.store(true);
  // Ends the waits on upstreams, relays' too.
  pool_.Close();
}

bool ProxyHandler::HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                                 TCwHTTPResponseInfo& ResponseInfo) {
  if (!hasRules_.load()) return false;
  const RequestSettings& settings = RequestSettingsOf(host_, RequestInfo);
  const ProxyRule* rule = MatchProxyRule(settings.ProxyRules, RequestInfo.RequestPath());
  if (rule == nullptr) {
    if (IsUsualCommand(RequestInfo.RequestMethod())) return false;
    // Taken for a rule that a change of the rules since removed, or by
    // another stage: the document handler has no answer for it.
    ResponseInfo.SetStatus(405);
    ResponseInfo.HeaderLines().PutHeader("Allow", "GET, HEAD, POST");
    ResponseInfo.ForbidStoring();
    return true;
  }
  Exchange exchange;
  exchange.Rule = rule;
  exchange.Target =
      UpstreamTarget(*rule, RequestInfo.RequestPath(), QueryOfTarget(RequestInfo.RequestTarget()));
  try {
    Forward(AThread, RequestInfo, ResponseInfo, exchange);
  } catch (const ECwUpstreamTimeout& error) {
    AnswerFailure(ResponseInfo, exchange, 504, error.what());
    if (ResponseInfo.HeaderSent()) throw;
  } catch (const ECwUpstreamFailure& error) {
    AnswerFailure(ResponseInfo, exchange, 502, error.what());
    if (ResponseInfo.HeaderSent()) throw;
  } catch (const ECwHTTPRequestRefused&) {
    throw;
  } catch (const ECwException& error) {
    // The client's side failed once the answer had begun (a client gone):
    // the upstream's connection is closed with the lease, and the cycle
    // ends the client's.
    if (ResponseInfo.HeaderSent()) {
      if (host_.LogEnabled())
        host_.LogLine(FormatText(
            "Proxying %s %s to %s%s: %d, %d bytes in %d ms, cut short (%s)",
            {RequestInfo.RequestMethod(), RequestInfo.RequestPath(), rule->Upstream.Origin(),
             exchange.Target, static_cast<std::int64_t>(exchange.Status), exchange.Bytes,
             MillisecondsSince(RequestInfo.ReceivedAt()), std::string(error.what())}));
      throw;
    }
    AnswerFailure(ResponseInfo, exchange, 502, error.what());
  }
  if (host_.LogEnabled() && exchange.Status != 0)
    host_.LogLine(
        FormatText("Proxying %s %s to %s%s: %d, %d bytes in %d ms",
                   {RequestInfo.RequestMethod(), RequestInfo.RequestPath(), rule->Upstream.Origin(),
                    exchange.Target, static_cast<std::int64_t>(exchange.Status), exchange.Bytes,
                    MillisecondsSince(RequestInfo.ReceivedAt())}));
  return true;
}

void ProxyHandler::AnswerFailure(TCwHTTPResponseInfo& response, Exchange& exchange,
                                 std::int32_t status, const std::string& why) {
  if (host_.LogEnabled())
    host_.LogLine(FormatText("Proxy to %s failed: %s", {exchange.Rule->Upstream.Origin(), why}));
  if (response.HeaderSent()) return;
  exchange.Status = status;
  response.SetStatus(status);
  response.SetRelayed(false);
  response.SetMediaType("text/html");
  response.SetBodyLength(TCwHTTPResponseInfo::LengthFromBody);
  response.HeaderLines().Clear();
  response.ForbidStoring();
  const std::string origin = HtmlEscape(exchange.Rule->Upstream.Origin());
  response.SetBodyText(
      "<html><head><title>" + std::to_string(status) + " " + response.StatusText() +
      "</title></head><body><h1>" + response.StatusText() + "</h1><p>The upstream " + origin +
      (status == 504 ? " did not answer in time." : " could not be reached or answered wrongly.") +
      "</p></body></html>");
  exchange.Bytes = static_cast<std::int64_t>(response.BodyText().size());
}

void SendAnswerHead(TCwUpstreamReader& reader, TCwUpstreamHead& answer, std::string_view method,
                    TCwHTTPResponseInfo& response) {
  reader.BeginBody(answer, method);
  response.SetStatus(answer.StatusCode);
  if (!answer.Reason.empty()) response.SetStatusText(answer.Reason);
  response.SetRelayed(true);
  // A HEAD answer tells the length the GET would have.
  const auto headLength =
      reader.Kind() == TCwUpstreamReader::BodyKind::None && method == "HEAD"
          ? DecimalValue(TrimText(answer.Headers.HeaderValue("Content-Length")), 0,
                         std::numeric_limits<std::int64_t>::max(), DecimalSign::Forbidden)
          : std::nullopt;
  MoveAnswerHeaders(answer.Headers, answer.StatusCode, response);
  switch (reader.Kind()) {
    case TCwUpstreamReader::BodyKind::Counted:
      response.SetBodyLength(reader.Length());
      break;
    case TCwUpstreamReader::BodyKind::Chunked:
    case TCwUpstreamReader::BodyKind::UntilClose:
      response.SetLengthUnknown();
      break;
    case TCwUpstreamReader::BodyKind::None:
      response.SetBodyLength(headLength);
      break;
  }
  response.SendHeader();
}

void PassAnswerBody(TCwUpstreamReader& reader, TCwHTTPResponseInfo& response, std::int64_t& bytes) {
  std::string_view piece;
  TCwByteSink& sink = response.BodySink();
  // Written from the upstream's buffer: the piece is consumed once sent.
  while (reader.PeekPiece(piece)) {
    sink.WriteAll(piece);
    bytes += static_cast<std::int64_t>(piece.size());
    reader.TakePiece(piece.size());
  }
}

void ProxyHandler::Forward(TCwPeerThread& AThread, TCwHTTPRequestInfo& request,
                           TCwHTTPResponseInfo& response, Exchange& exchange) {
  const RequestSettings& settings = RequestSettingsOf(host_, request);
  const ProxyRule& rule = *exchange.Rule;
  ForwardingContext context;
  context.ClientAddress = request.ClientAddress();
  context.Secure = request.Secure();
  context.ClientHost = request.HeaderLines().HeaderValue("Host");
  context.KeepHost = rule.KeepHost;
  context.DropAuthorization = settings.RequireAuthentication && !settings.ProxyPassAuth;
  context.AskIdentity = liveReload_.load();
  context.Upgrade = AsksUpgrade(request.HeaderLines());
  const std::string& method = request.RequestMethod();

  std::string head;
  head.reserve(1024);
  head.append(method).append(" ").append(exchange.Target).append(" HTTP/1.1\r\n");
  AppendUpstreamRequestHeaders(head, request.HeaderLines(), rule, context);
  const TCwRequestBody* body = request.StreamedBody();
  if (body != nullptr && body->Length() >= 0)
    head += "Content-Length: " + std::to_string(body->Length()) + "\r\n";
  else if (body != nullptr)
    // A body that runs to the client's close goes on in chunks.
    head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  // A client that waits for leave to send its body gets it here.
  if (body != nullptr && !body->Ended() &&
      EqualsAsciiNoCase(TrimOptionalWhitespace(request.HeaderLines().HeaderValue("Expect")),
                        "100-continue"))
    response.OutputSink().WriteAll("HTTP/1.1 100 Continue\r\n\r\n");

  // A small counted body is read whole first: kept here, it can go again.
  std::string heldBody;
  const bool bodyHeld =
      body != nullptr && !body->Ended() && body->Length() >= 0 && body->Length() <= SmallBody;
  if (bodyHeld) {
    std::string piece;
    while (request.StreamedBody()->ReadPiece(piece)) heldBody += piece;
  }
  // A request without a body that changes nothing goes again on a fresh
  // connection when a kept one fails before any answer (below): asking the
  // kept one first whether it still stands would cost every request.
  const bool retried = body == nullptr && (method == "GET" || method == "HEAD");
  TCwUpstreamLease lease = pool_.Acquire(rule.Upstream, false, retried);
  std::optional<TCwUpstreamReader> reader(std::in_place, *lease, limits_);
  // Made by the read, not before it: an empty head costs its header
  // list's room.
  std::optional<TCwUpstreamHead> read;
  // A kept connection the upstream closed meanwhile fails before any
  // byte of an answer (however recently it was asked: the close may be
  // under way); the request goes again on a new one, unless its body is
  // already spent.
  for (int attempt = 0;; ++attempt) {
    try {
      if (bodyHeld)
        lease->WriteAll(head + heldBody);
      else
        SendRequest(request, *lease, head);
      read.emplace(reader->ReadHead());
      break;
    } catch (const ECwUpstreamFailure&) {
      throw;
    } catch (const ECwException& error) {
      const bool retry = lease.Reused() && !reader->Started() && attempt == 0 &&
                         (body == nullptr || bodyHeld || body->BytesRead() == 0);
      if (!retry) throw ECwUpstreamMalformed(error.what());
      // The reader reads the lease it was made for: it goes first.
      reader.reset();
      lease = pool_.Acquire(rule.Upstream, true);
      reader.emplace(*lease, limits_);
    }
  }
  TCwUpstreamHead& answer = *read;
  exchange.Status = answer.StatusCode;
  // Read before the answer's lines move into the response.
  const bool upstreamKeeps = answer.Version == "HTTP/1.1" && !AsksToClose(answer.Headers);
  SendAnswerHead(*reader, answer, method, response);
  if (answer.StatusCode == 101) {
    if (!context.Upgrade) throw ECwUpstreamMalformed("the upstream switched protocols unasked");
    if (request.Tunnel() != nullptr)
      RelayTunnel(*request.Tunnel(), response.OutputSink(), *lease, exchange);
    else
      Relay(AThread, *lease, exchange);
    return;
  }
  PassAnswerBody(*reader, response, exchange.Bytes);
  if (reader->EndedByFraming() && upstreamKeeps && (body == nullptr || body->Ended())) lease.Keep();
}

void ProxyHandler::SendRequest(TCwHTTPRequestInfo& request, TCwUpstreamConnection& upstream,
                               const std::string& head) {
  TCwRequestBody* body = request.StreamedBody();
  if (body == nullptr || body->Ended()) {
    upstream.WriteAll(head);
    if (body != nullptr && body->Length() < 0) upstream.WriteAll("0\r\n\r\n");
    return;
  }
  const bool chunked = body->Length() < 0;
  std::string piece;
  upstream.WriteAll(head);
  while (body->ReadPiece(piece)) {
    if (chunked) {
      char size[24];
      const int length = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      upstream.WriteAll(std::string_view(size, static_cast<std::size_t>(length)));
      upstream.WriteAll(piece);
      upstream.WriteAll("\r\n");
    } else {
      upstream.WriteAll(piece);
    }
  }
  if (chunked) upstream.WriteAll("0\r\n\r\n");
}

void ProxyHandler::Relay(TCwPeerThread& AThread, TCwUpstreamConnection& upstream,
                         Exchange& exchange) {
  TCwTCPConnection* client = AThread.PeerConnection();
  if (client == nullptr) return;
  bool noted = false;
  TCwTCPConnection& server = upstream.Connection();
  const std::shared_ptr<TCwStack> stack = RequireSocketStack();
  const auto pending = [](TCwTCPConnection& connection) {
    if (connection.InputCount() > 0) return true;
    const std::shared_ptr<TCwConnectionIntercept> intercept =
        connection.InterceptEnabled() ? connection.Intercept() : nullptr;
    return intercept && intercept->HasPendingInput();
  };
  // What each side sent after its head goes first.
  const auto pass = [&](TCwTCPConnection& from, TCwTCPConnection& to, bool counted) {
    const std::string_view bytes = from.InputBuffer().View();
    if (bytes.empty()) return;
    to.WriteText(bytes);
    if (counted) exchange.Bytes += static_cast<std::int64_t>(bytes.size());
    from.DiscardFromBuffer(static_cast<std::int64_t>(bytes.size()));
  };
  pass(server, *client, true);
  pass(*client, server, false);
  // Both sockets in one wait, in slices, so that a stop is seen at once
  // (ServerStopping closes the upstream, which also wakes the wait).
  while (!stopping_.load() && client->IsConnected() && server.IsConnected()) {
    const bool clientPending = pending(*client);
    const bool serverPending = pending(server);
    bool clientReady = clientPending;
    bool serverReady = serverPending;
    if (!clientPending && !serverPending) {
      const TCwSocketPin clientPin = client->SocketBinding().Pin();
      const TCwSocketPin serverPin = server.SocketBinding().Pin();
      if (!clientPin || !serverPin) break;
      // Where the turn can, the relay waits without a thread (a stop ends
      // that wait itself); else on this worker, in slices.
      std::size_t ready = 0;
      const TCwSocketWait wait =
          AwaitEitherReadableWithoutThread(clientPin, serverPin, RelayIdleMs, ready);
      if (wait == TCwSocketWait::Ended) break;
      if (wait == TCwSocketWait::TimedOut) continue;
      if (wait == TCwSocketWait::Readable) {
        (ready == 0 ? clientReady : serverReady) = true;
      } else {
        // A socket's whole life on this worker.
        if (!noted) NoteBlockingWait();
        noted = true;
      }
    }
    if (!clientReady && !serverReady) {
      const TCwSocketPin clientPin = client->SocketBinding().Pin();
      const TCwSocketPin serverPin = server.SocketBinding().Pin();
      if (!clientPin || !serverPin) break;
      TCwSocketList readable{clientPin.Socket(), serverPin.Socket()};
      if (stack->SelectSockets(&readable, nullptr, nullptr, RelaySliceMs) <= 0) continue;
      for (const TSocket socket : readable) {
        if (socket == clientPin.Socket()) clientReady = true;
        if (socket == serverPin.Socket()) serverReady = true;
      }
    }
    if (clientReady) {
      if (client->ReceiveReady() == 0 && !client->IsConnected()) break;
      pass(*client, server, false);
    }
    if (serverReady) {
      if (server.ReceiveReady() == 0 && !server.IsConnected()) break;
      pass(server, *client, true);
    }
  }
  // Either side's end ends both.
  upstream.Close();
  client->DropConnection();
}

void ProxyHandler::RelayTunnel(TCwByteSource& client, TCwByteSink& sink,
                               TCwUpstreamConnection& upstream, Exchange& exchange) {
  TCwTCPConnection& server = upstream.Connection();
  const std::shared_ptr<TCwStack> stack = RequireSocketStack();
  const auto serverPending = [&] {
    if (server.InputCount() > 0) return true;
    const std::shared_ptr<TCwConnectionIntercept> intercept =
        server.InterceptEnabled() ? server.Intercept() : nullptr;
    return intercept && intercept->HasPendingInput();
  };
  const auto toClient = [&] {
    const std::string_view bytes = server.InputBuffer().View();
    if (bytes.empty()) return;
    // Waits while the client's stream holds its most: the upstream is read
    // no faster than the client takes.
    sink.WriteAll(bytes);
    exchange.Bytes += static_cast<std::int64_t>(bytes.size());
    server.DiscardFromBuffer(static_cast<std::int64_t>(bytes.size()));
  };
  const auto toServer = [&] {
    const std::string_view bytes = client.Buffered();
    if (bytes.empty()) return;
    upstream.WriteAll(bytes);
    client.Consume(bytes.size());
  };
  toClient();
  toServer();
  // The tunnel's descriptor says when the client sent bytes or ended; the
  // wait is sliced so that a stop is seen within one.
  while (!stopping_.load() && server.IsConnected()) {
    bool clientReady = false;
    bool serverReady = serverPending();
    if (!serverReady) {
      const TCwSocketPin serverPin = server.SocketBinding().Pin();
      if (!serverPin) break;
      const auto tunnel = static_cast<TSocket>(client.TunnelDescriptor());
      TCwSocketList readable{tunnel, serverPin.Socket()};
      if (stack->SelectSockets(&readable, nullptr, nullptr, RelaySliceMs) <= 0) continue;
      for (const TSocket socket : readable) {
        if (socket == tunnel) clientReady = true;
        if (socket == serverPin.Socket()) serverReady = true;
      }
    }
    if (clientReady) {
      // The client ended its side, reset its stream or went away.
      if (!client.Receive()) break;
      toServer();
    }
    if (serverReady) {
      if (server.ReceiveReady() == 0 && !server.IsConnected()) break;
      toClient();
    }
  }
  // Either side's end ends both: the upstream's connection closes, and the
  // answer's end ends the client's stream.
  upstream.Close();
}

}  // namespace cw
