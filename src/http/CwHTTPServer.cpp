#include "http/CwHTTPServer.h"

#include <algorithm>
#include <utility>

#include "http/CwConnectionByteSink.h"
#include "http/CwConnectionByteSource.h"
#include "http/CwKeepAlive.h"
#include "http/CwRequestBody.h"
#include "socket/CwWinsock.h"
#include "support/CwGlobal.h"
#include "support/CwHtmlText.h"
#include "support/CwTaskPool.h"

namespace cw {

namespace {

void CloseQuietly(TCwTCPConnection& connection) noexcept {
  try {
    connection.CloseConnection();
  } catch (...) {
    // Closing after a failed cycle: the failure already on its way matters.
  }
}

}  // namespace

TCwHTTPServer::TCwHTTPServer()
    : serverMimeTable_(std::make_unique<TCwMimeTable>(true)),
      fileResponder_(*serverMimeTable_),
      sessionStore_(std::make_unique<TCwHTTPSessionList>()) {
  SetDefaultPort(80);
  sessionStore_->SetAccepting(false);
}

TCwHTTPServer::~TCwHTTPServer() {
  // Deactivation must still reach this class's ApplyActive.
  ShutDown();
}

bool TCwHTTPServer::TurnsWaitOnOtherServers() const {
  return std::any_of(
      requestHandlers_.begin(), requestHandlers_.end(),
      [](const TCwRequestHandler* handler) { return handler->WaitsOnOtherServers(); });
}

void TCwHTTPServer::ApplyActive(bool value) {
  if (value == Active()) return;
  if (value) {
    for (TCwRequestHandler* handler : requestHandlers_) handler->ServerStarting();
    SetAcceptWithoutDelay(keepAlive_);
    // Connections wait for their next request in the engine's set, not on a
    // thread each; the kept ones for the keep-alive time.
    SetParksConnections(true);
    SetParkedKeptTimeout(keepAliveTimeout_);
    StartSessions();
    StartHttp2();
    try {
      TCwTCPServer::ApplyActive(true);
    } catch (...) {
      // A start that failed must not leave a cleaner running.
      StopSessions();
      streamWorkers_->Stop();
      throw;
    }
  } else {
    // A stage may hold requests open (a stream that sleeps until an event
    // comes); they must not hold the stop up.
    for (TCwRequestHandler* handler : requestHandlers_) handler->ServerStopping();
    StopHttp2();
    try {
      StopSessions();
    } catch (...) {
      // An end handler raised; the server still stops.
      TCwTCPServer::ApplyActive(false);
      if (streamWorkers_) streamWorkers_->Stop();
      throw;
    }
    TCwTCPServer::ApplyActive(false);
    // After the connections: a cycle still running ends with its own.
    if (streamWorkers_) streamWorkers_->Stop();
  }
}

void TCwHTTPServer::ServeOneRequest(TCwPeerThread& AThread, TCwByteSource& source,
                                    TCwByteSink& sink) {
  std::int32_t served = 0;
  bool first = true;
  ServeWhile(AThread, source, sink, served,
             [&] { return std::exchange(first, false) ? TCwNext::Go : TCwNext::End; });
}

bool TCwHTTPServer::ServeConnection(TCwPeerThread& AThread) {
  TCwTCPConnection& connection = *AThread.PeerConnection();
  if (keepAlive_ && !AcceptsWithoutDelay()) SendWithoutDelay(connection);
  // One reader and one sink serve every request of the connection; bytes a
  // client sent ahead stay buffered for the next request.
  TCwConnectionByteSource source(connection);
  TCwConnectionByteSink sink(connection);
  TCwRequestsEnd end = TCwRequestsEnd::InputUnread;
  try {
    end = ServeRequests(AThread, source, sink);
  } catch (...) {
    CloseQuietly(connection);
    throw;
  }
  CloseAfter(connection, end);
  return true;
}

void TCwHTTPServer::CloseAfter(TCwTCPConnection& connection, TCwRequestsEnd end) {
  if (end != TCwRequestsEnd::ReadToEnd && end != TCwRequestsEnd::ClientSaidLast) {
    CloseQuietly(connection);
    return;
  }
  try {
    connection.CloseAfterRequest(end == TCwRequestsEnd::ClientSaidLast);
  } catch (...) {
    // As CloseQuietly: the response is out, nothing is left to report.
  }
}

TCwTurnEnd TCwHTTPServer::ServeTurn(TCwPeerThread& AThread) {
  TCwTCPConnection& connection = *AThread.PeerConnection();
  std::int32_t served = AThread.TurnsServed();
  if (served == 0 && AThread.CanHoldStreams() && SpeaksHttp2(connection)) {
    SendWithoutDelay(connection);
    HoldHttp2(AThread);
    return TCwTurnEnd::Hold;
  }
  if (served == 0 && keepAlive_ && !AcceptsWithoutDelay()) SendWithoutDelay(connection);
  TCwConnectionByteSource source(connection);
  TCwConnectionByteSink sink(connection);
  // The engine wakes a turn because the socket is readable: the first look
  // reads what came. After an answer only bytes already taken in (buffered
  // here, or decrypted and waiting in TLS) are at hand; anything else is
  // the set's to report, so an idle client costs no system call here.
  bool woken = true;
  const auto next = [&] {
    const bool look = std::exchange(woken, false);
    if (connection.InputCount() > 0) return TCwNext::Go;
    const std::shared_ptr<TCwConnectionIntercept> intercept =
        connection.InterceptEnabled() ? connection.Intercept() : nullptr;
    if (intercept && intercept->HasPendingInput()) return TCwNext::Go;
    // Without a keep-alive time a request not already here is none.
    if (!look) return keepAliveTimeout_ == 0 ? TCwNext::End : TCwNext::Wait;
    try {
      if (connection.ReceiveReady() > 0) return TCwNext::Go;
    } catch (const ECwException&) {
      // A client that resets an idle connection has simply gone.
      return TCwNext::End;
    }
    // A readable socket that gave no bytes: the client closed, or a TLS
    // record without data came (the connection then waits on).
    return connection.IsConnected() ? TCwNext::Wait : TCwNext::End;
  };
  TCwRequestsEnd end = TCwRequestsEnd::InputUnread;
  try {
    end = ServeWhile(AThread, source, sink, served, next);
  } catch (...) {
    AThread.SetTurnsServed(served);
    CloseQuietly(connection);
    throw;
  }
  AThread.SetTurnsServed(served);
  // A handler handed the connection to a stream: it stays open for it.
  if (AThread.HeldStream()) return TCwTurnEnd::Hold;
  if (end == TCwRequestsEnd::Waiting) return TCwTurnEnd::Park;
  CloseAfter(connection, end);
  return TCwTurnEnd::Closed;
}

void TCwHTTPServer::SendWithoutDelay(TCwTCPConnection& connection) noexcept {
  // An answer leaves as a head and then a body. On a kept connection the
  // client waits for the body before it acknowledges anything, and the
  // system would hold the body back until the head is acknowledged: each
  // answer would stall for the client's delayed acknowledgement (some 40 ms).
  // A connection that closes after its answer is not held back.
  try {
    const std::int32_t on = 1;
    connection.SocketBinding().SetOption(winsock::IpProtoTcp, winsock::TcpNoDelay, &on, sizeof on);
  } catch (const ECwException&) {
    // Only slower; the connection itself is fine.
  }
}

TCwRequestsEnd TCwHTTPServer::ServeRequests(TCwPeerThread& AThread, TCwByteSource& source,
                                            TCwByteSink& sink) {
  std::int32_t served = 0;
  return ServeWhile(AThread, source, sink, served, [&] {
    return served == 0 || AwaitNextRequest(source) ? TCwNext::Go : TCwNext::End;
  });
}

template <typename Next>
TCwRequestsEnd TCwHTTPServer::ServeWhile(TCwPeerThread& AThread, TCwByteSource& source,
                                         TCwByteSink& sink, std::int32_t& served, Next next) {
  TCwRequestReader reader(source, RequestLimits());
  for (;; ++served) {
    switch (next()) {
      case TCwNext::Go:
        break;
      case TCwNext::End:
        return TCwRequestsEnd::ReadToEnd;
      case TCwNext::Wait:
        return TCwRequestsEnd::Waiting;
    }
    TCwRequestCycle cycle{AThread, source, reader, sink};
    cycle.LastAllowed = !keepAlive_ || served + 1 >= maxKeepAliveRequests_;
    try {
      if (!RunCycle(cycle)) return TCwRequestsEnd::InputUnread;
    } catch (const ECwHTTPRequestRefused& refused) {
      AnswerRefused(cycle, refused.StatusCode());
      return TCwRequestsEnd::InputUnread;
    }
    if (cycle.Closing)
      return cycle.ClientSaidLast ? TCwRequestsEnd::ClientSaidLast : TCwRequestsEnd::ReadToEnd;
  }
}

bool TCwHTTPServer::AwaitNextRequest(TCwByteSource& source) const {
  try {
    return source.AwaitInput(keepAliveTimeout_);
  } catch (const ECwException&) {
    // A client that resets an idle connection has simply gone.
    return false;
  }
}

bool TCwHTTPServer::RunCycle(TCwRequestCycle& cycle) {
  const TCwRequestLine line = SplitRequestLine(cycle.Reader.ReadRequestLine());
  // Until its headers say otherwise, an HTTP/1.1 client expects the
  // connection to stay open, also after a refusal of what follows.
  cycle.ClientKeeps = keepAlive_ && SpeaksHttp11(line.Version);
  const std::string& command = line.Command;
  const bool answered = command == "GET" || command == "POST" || command == "HEAD"
                            ? OnCommandGet || !requestHandlers_.empty()
                            : HandlersAnswer(command, line.Target);
  if (answered) {
    RunFullCycle(cycle, line);
    return true;
  }
  if (OnCommandOther) OnCommandOther(cycle.Thread, command, line.Target, line.Version);
  return false;
}

bool TCwHTTPServer::AnswersQuickly(const TCwQuickQuestion& question) const {
  if (question.Command != "GET" && question.Command != "HEAD") return false;
  // An absolute target names its path elsewhere than the stages look.
  if (!question.Target.starts_with('/')) return false;
  for (const TCwRequestHandler* handler : requestHandlers_)
    if (!handler->AnswersQuickly(question)) return false;
  // Without either, OnCommandOther takes the request.
  if (!OnCommandGet) return !requestHandlers_.empty();
  return OnCommandGetQuick && OnCommandGetQuick(question);
}

bool TCwHTTPServer::HandlersTakeBody(const TCwHTTPRequestInfo& request) const {
  for (const TCwRequestHandler* handler : requestHandlers_)
    if (handler->TakesBody(request)) return true;
  return false;
}

bool TCwHTTPServer::HandlersRelayTunnels() const {
  return std::ranges::any_of(
      requestHandlers_, [](const TCwRequestHandler* handler) { return handler->RelaysTunnels(); });
}

bool TCwHTTPServer::HandlersTakeTunnel(std::string_view target) const {
  return std::ranges::any_of(requestHandlers_, [&](const TCwRequestHandler* handler) {
    return handler->TakesTunnel(target);
  });
}

bool TCwHTTPServer::HandlersAnswer(std::string_view command, std::string_view target) const {
  for (const TCwRequestHandler* handler : requestHandlers_)
    if (handler->AnswersCommand(command, target)) return true;
  return false;
}

void TCwHTTPServer::Dispatch(TCwPeerThread& AThread, TCwHTTPRequestInfo& request,
                             TCwHTTPResponseInfo& response) const {
  for (TCwRequestHandler* handler : requestHandlers_)
    if (handler->HandleRequest(AThread, request, response)) return;
  if (OnCommandGet) OnCommandGet(AThread, request, response);
}

void TCwHTTPServer::RunFullCycle(TCwRequestCycle& cycle, const TCwRequestLine& line) {
  TCwHTTPRequestInfo request;
  request.SetRequestReader(&cycle.Reader);
  const TCwPeerIdentity& peer = cycle.Source.Peer();
  request.SetClientAddress(peer.Address);
  request.SetClientPort(peer.Port);
  request.SetSecure(peer.Secure);
  if (cycle.Source.TunnelDescriptor() >= 0) request.SetTunnel(&cycle.Source);
  request.SetRequestMethod(line.Command);
  // How a body without a length ends depends on the version.
  request.SetProtocolVersion(line.Version);
  ReadRequestHeaders(cycle.Thread, request);
  const TCwConnectionTokens tokens = ReadConnectionTokens(request.HeaderLines());
  cycle.ClientKeeps = cycle.ClientKeeps && !tokens.Close;
  cycle.ClientSaidLast = SaysLastRequest(tokens, SpeaksHttp11(line.Version));
  const TCwBodyFraming framing = cycle.Reader.FramingOf(request);
  // A body a handler streams on is left unread here; what it leaves is
  // drained after the answer, so that the next request starts where it
  // should.
  std::optional<TCwRequestBody> streamed;
  if (framing.BodyKind != TCwBodyFraming::Kind::None) {
    request.SetRequestTarget(line.Target);
    if (HandlersTakeBody(request)) streamed.emplace(cycle.Source, framing, maxBodySize_);
  }
  FillRequest(request, line, streamed ? std::string() : ReadBody(cycle, framing), parseParams_,
              maxParamCount_);
  if (streamed) request.SetStreamedBody(&*streamed);

  TCwHTTPResponseInfo response(cycle.Sink);
  response.SetFilters(responseFilters_, request);
  const TCwResponseDoneNotice done(responseFilters_, request, response);
  // A body that ran to the end of the input leaves nothing to keep.
  cycle.Closing =
      !cycle.ClientKeeps || cycle.LastAllowed || framing.BodyKind == TCwBodyFraming::Kind::UntilEnd;
  AnnounceClose(cycle, response);
  // Session binding.
  BindSession(request, response);
  ApplyServerSoftware(response);

  bool failed = false;
  std::string failure;
  try {
    Dispatch(cycle.Thread, request, response);
  } catch (const std::exception& error) {
    failed = true;
    // The message goes out as text/html: escaped, it cannot carry markup or
    // script from whatever raised it.
    failure = HtmlEscape(error.what());
  } catch (...) {
    failed = true;
  }
  if (failed) {
    // Once a head has gone out the client reads that response; a 500 written
    // now would land inside its body. Closing cuts the body short, which
    // every client reports as a failed transfer.
    if (response.HeaderSent()) {
      cycle.Closing = true;
      cycle.Sink.CutShort();
      return;
    }
    response.SetStatus(500);
    response.ForbidStoring();
    // The handler may already have chosen the type of the file it meant to
    // send; the error text is HTML.
    response.SetMediaType("text/html");
    if (!failure.empty()) response.SetBodyText(std::move(failure));
  }
  const bool sendsBody = !response.BodyText().empty() || response.BodyStream() != nullptr;
  // A client reads no body after a HEAD answer, so a page sent with one (an
  // error's) would be taken for the next answer: the connection ends.
  const bool headWithBody = sendsBody && request.RequestMethod() == "HEAD";
  if (!response.HeaderSent()) {
    // The filters decide the length the head will carry.
    response.ApplyFilters();
    // An error answer ends the connection, and so does an answer whose end
    // the client can only tell by the close.
    if (StatusClosesConnection(response.StatusCode()) ||
        !CarriesLength(response, request.RequestMethod()) || headWithBody)
      cycle.Closing = true;
    AnnounceClose(cycle, response);
    response.SendHeader();
  } else if (!CarriesLength(response, request.RequestMethod()) || headWithBody) {
    cycle.Closing = true;
  }
  if (sendsBody) response.SendBody();
  response.FinishBody();
  cycle.Sink.Flush();
  if (streamed && !streamed->Ended()) {
    // A held or relayed connection is no longer the cycle's to read.
    if (cycle.Thread.HeldStream()) return;
    cycle.Source.BeginBody(streamed->Length() < 0 ? 0 : streamed->Length());
    try {
      streamed->Drain();
    } catch (...) {
      cycle.Closing = true;
      try {
        cycle.Source.EndBody();
      } catch (...) {
        // The failure that ended the body is the one to report.
      }
      throw;
    }
    cycle.Source.EndBody();
  }
}

void TCwHTTPServer::AnnounceClose(const TCwRequestCycle& cycle,
                                  TCwHTTPResponseInfo& response) const {
  if (cycle.Closing && cycle.ClientKeeps && !response.HeaderSent())
    response.HeaderLines().PutHeader("Connection", "close");
}

bool TCwHTTPServer::CarriesLength(const TCwHTTPResponseInfo& response, const std::string& method) {
  if (method == "HEAD") return true;
  const std::int32_t code = response.StatusCode();
  if (code == 204 || code == 304 || (code >= 100 && code < 200)) return true;
  if (response.Chunked()) return true;
  // The length SendHeader writes (or wrote): as set, else the body's.
  const std::optional<std::int64_t> length = response.BodyLength();
  if (!length) return false;
  if (*length >= 0) return true;
  return *length == TCwHTTPResponseInfo::LengthFromBody &&
         (!response.BodyText().empty() || response.BodyStream() != nullptr) &&
         !response.HeaderSent();
}

void TCwHTTPServer::ReadRequestHeaders(TCwPeerThread& /*AThread*/,
                                       TCwHTTPRequestInfo& RequestInfo) {
  if (TCwRequestReader* reader = RequestInfo.RequestReader())
    reader->ReadHeaders(RequestInfo.HeaderLines());
}

std::string TCwHTTPServer::ReadBody(TCwRequestCycle& cycle, const TCwBodyFraming& framing) {
  if (framing.BodyKind == TCwBodyFraming::Kind::None) return {};
  // Progress of a counted body runs up to its length; one read until the
  // close has no known end.
  const std::int64_t expected =
      framing.BodyKind == TCwBodyFraming::Kind::Counted ? framing.Length : 0;
  cycle.Source.BeginBody(expected);
  std::string body;
  try {
    body = cycle.Reader.ReadBody(framing);
  } catch (...) {
    try {
      cycle.Source.EndBody();
    } catch (...) {
      // The failure that ended the body is the one to report.
    }
    throw;
  }
  cycle.Source.EndBody();
  return body;
}

TCwRequestLimits TCwHTTPServer::RequestLimits() const noexcept {
  return {maxRequestLineLength_, maxHeaderLineLength_, maxHeaderLines_, maxHeaderBlockSize_,
          maxBodySize_};
}

void TCwHTTPServer::AnswerRefused(TCwRequestCycle& cycle, std::int32_t statusCode) {
  try {
    TCwHTTPResponseInfo response(cycle.Sink);
    response.SetStatus(statusCode);
    cycle.Closing = true;
    AnnounceClose(cycle, response);
    ApplyServerSoftware(response);
    response.ForbidStoring();
    response.SetBodyText(response.DefaultPage());
    response.SendHeader();
    response.SendBody();
    cycle.Sink.Flush();
  } catch (const ECwException&) {
    // The client may already be gone; there is no one left to tell.
  }
}

void TCwHTTPServer::ApplyServerSoftware(TCwHTTPResponseInfo& response) const {
  if (!TrimText(serverSoftware_).empty()) response.SetServerBanner(serverSoftware_);
}

std::int64_t TCwHTTPServer::SendFileResponse(TCwPeerThread& /*AThread*/,
                                             TCwHTTPResponseInfo& ResponseInfo,
                                             const std::string& fileName) {
  return fileResponder_.SendFile(ResponseInfo, fileName, {});
}

std::int64_t TCwHTTPServer::SendFileRangeResponse(TCwPeerThread& /*AThread*/,
                                                  TCwHTTPResponseInfo& ResponseInfo,
                                                  const std::string& fileName,
                                                  std::string_view rangeHeader) {
  return fileResponder_.SendFile(ResponseInfo, fileName, rangeHeader);
}

std::int64_t TCwHTTPServer::SendFileConditional(TCwPeerThread& /*AThread*/,
                                                TCwHTTPRequestInfo& RequestInfo,
                                                TCwHTTPResponseInfo& ResponseInfo,
                                                const std::string& fileName,
                                                const struct stat* looked) {
  return fileResponder_.SendConditional(RequestInfo, ResponseInfo, fileName, looked);
}

}  // namespace cw
