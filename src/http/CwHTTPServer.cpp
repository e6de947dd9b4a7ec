#include "http/CwHTTPServer.h"

#include "http/CwByteRange.h"
#include "http/CwConnectionByteSink.h"
#include "http/CwConnectionByteSource.h"
#include "http/CwFileValidators.h"
#include "http/CwKeepAlive.h"
#include "socket/CwWinsock.h"
#include "support/CwGlobal.h"
#include "support/CwHtmlText.h"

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
      sessionStore_(std::make_unique<TCwHTTPSessionList>()) {
  SetDefaultPort(80);
  sessionStore_->SetAccepting(false);
}

TCwHTTPServer::~TCwHTTPServer() {
  // Deactivation must still reach this class's ApplyActive.
  ShutDown();
}

void TCwHTTPServer::ApplyActive(bool value) {
  if (value == Active()) return;
  if (value) {
    if (liveReload_) liveReload_->Start();
    SetAcceptWithoutDelay(keepAlive_);
    StartSessions();
    try {
      TCwTCPServer::ApplyActive(true);
    } catch (...) {
      // A start that failed must not leave a cleaner running.
      StopSessions();
      throw;
    }
  } else {
    // A stream sleeps until an event comes; it must not hold the stop up.
    if (liveReload_) liveReload_->Stop();
    try {
      StopSessions();
    } catch (...) {
      // An end handler raised; the server still stops.
      TCwTCPServer::ApplyActive(false);
      throw;
    }
    TCwTCPServer::ApplyActive(false);
  }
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
    end = ServeRequests(AThread, source, sink, &connection);
  } catch (...) {
    CloseQuietly(connection);
    throw;
  }
  if (end != TCwRequestsEnd::ReadToEnd) {
    CloseQuietly(connection);
    return true;
  }
  try {
    connection.CloseAfterRequest();
  } catch (...) {
    // As CloseQuietly: the response is out, nothing is left to report.
  }
  return true;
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
                                            TCwByteSink& sink, TCwTCPConnection* connection) {
  TCwRequestReader reader(source, RequestLimits());
  for (std::int32_t served = 0;; ++served) {
    if (served > 0 && !AwaitNextRequest(source)) return TCwRequestsEnd::ReadToEnd;
    TCwRequestCycle cycle{AThread, connection, reader, sink};
    cycle.LastAllowed = !keepAlive_ || served + 1 >= maxKeepAliveRequests_;
    try {
      if (!RunCycle(cycle)) return TCwRequestsEnd::InputUnread;
    } catch (const ECwHTTPRequestRefused& refused) {
      AnswerRefused(cycle, refused.StatusCode());
      return TCwRequestsEnd::InputUnread;
    }
    if (cycle.Closing) return TCwRequestsEnd::ReadToEnd;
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
  if ((command == "GET" || command == "POST" || command == "HEAD") && OnCommandGet) {
    RunFullCycle(cycle, line, OnCommandGet);
    return true;
  }
  if (command == "OPTIONS" && OnCommandOptions) {
    RunFullCycle(cycle, line, OnCommandOptions);
    return true;
  }
  if (OnCommandOther) OnCommandOther(cycle.Thread, command, line.Target, line.Version);
  return false;
}

void TCwHTTPServer::RunFullCycle(TCwRequestCycle& cycle, const TCwRequestLine& line,
                                 const TCwHTTPGetEvent& handler) {
  TCwHTTPRequestInfo request;
  request.SetRequestReader(&cycle.Reader);
  if (cycle.Connection != nullptr)
    request.SetClientAddress(cycle.Connection->SocketBinding().RemoteIP());
  request.SetRequestMethod(line.Command);
  // How a body without a length ends depends on the version.
  request.SetProtocolVersion(line.Version);
  ReadRequestHeaders(cycle.Thread, request);
  cycle.ClientKeeps = cycle.ClientKeeps && !AsksToClose(request.HeaderLines());
  const TCwBodyFraming framing = cycle.Reader.FramingOf(request);
  FillRequest(request, line, ReadBody(cycle, framing), parseParams_, maxParamCount_);

  TCwHTTPResponseInfo response(cycle.Sink, cycle.Connection);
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
    handler(cycle.Thread, request, response);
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
  cycle.Sink.Flush();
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
  // The length SendHeader writes (or wrote): as set, else the body's.
  if (response.BodyLength() >= 0) return true;
  return response.BodyLength() == -1 &&
         (!response.BodyText().empty() || response.BodyStream() != nullptr) &&
         !response.HeaderSent();
}

void TCwHTTPServer::ReadRequestHeaders(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo) {
  if (TCwRequestReader* reader = RequestInfo.RequestReader()) {
    reader->ReadHeaders(RequestInfo.HeaderLines());
    return;
  }
  TCwConnectionByteSource source(*AThread.PeerConnection());
  TCwRequestReader(source, RequestLimits()).ReadHeaders(RequestInfo.HeaderLines());
}

std::string TCwHTTPServer::ReadBody(TCwRequestCycle& cycle, const TCwBodyFraming& framing) {
  if (framing.BodyKind == TCwBodyFraming::Kind::None) return {};
  if (cycle.Connection == nullptr) return cycle.Reader.ReadBody(framing);
  // Progress of a counted body runs up to its length; one read until the
  // close has no known end.
  const std::int64_t expected =
      framing.BodyKind == TCwBodyFraming::Kind::Counted ? framing.Length : 0;
  const TCwWorkScope work(*cycle.Connection, TWorkMode::WorkReading, expected);
  return cycle.Reader.ReadBody(framing);
}

TCwRequestLimits TCwHTTPServer::RequestLimits() const noexcept {
  return {maxRequestLineLength_, maxHeaderLineLength_, maxHeaderLines_, maxHeaderBlockSize_,
          maxBodySize_};
}

void TCwHTTPServer::AnswerRefused(TCwRequestCycle& cycle, std::int32_t statusCode) {
  try {
    TCwHTTPResponseInfo response(cycle.Sink, cycle.Connection);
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

bool TCwHTTPServer::AnswerReserved(const TCwHTTPRequestInfo& RequestInfo,
                                   TCwHTTPResponseInfo& ResponseInfo) {
  if (!liveReload_ || !TCwLiveReload::IsReservedPath(RequestInfo.RequestPath())) return false;
  liveReload_->Answer(RequestInfo, ResponseInfo);
  return true;
}

void TCwHTTPServer::ResolveMediaType(TCwHTTPResponseInfo& response, const std::string& fileName) {
  if (response.MediaType().empty()) response.SetMediaType(serverMimeTable_->MediaTypeOf(fileName));
}

bool TCwHTTPServer::InjectsInto(const TCwFileStream& file,
                                const TCwHTTPResponseInfo& response) const {
  return liveReload_ && TCwLiveReload::IsHtmlMediaType(response.MediaType()) &&
         file.Size() <= TCwLiveReload::MaxPageSize;
}

TCwFileValidators TCwHTTPServer::WholeValidators(const TCwFileStream& file,
                                                 const TCwHTTPResponseInfo& response,
                                                 const TCwFileValidators& validators) const {
  if (!InjectsInto(file, response)) return validators;
  TCwFileValidators live = validators;
  live.ETag = TCwLiveReload::LiveEntityTag(validators.ETag);
  return live;
}

namespace {

// The whole file, as it is now (it may have changed since it was opened).
std::string ReadWhole(TCwFileStream& file) {
  std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
  file.SetPosition(0);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::int64_t read =
        file.Read(bytes.data() + filled, static_cast<std::int64_t>(bytes.size() - filled));
    if (read <= 0) break;
    filled += static_cast<std::size_t>(read);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::int64_t TCwHTTPServer::SendOpenFile(TCwHTTPResponseInfo& ResponseInfo, TCwFileStream& file,
                                         const TCwFileValidators& validators,
                                         std::string_view rangeHeader) const {
  const std::int64_t size = file.Size();
  const TCwByteRange range = ParseByteRange(rangeHeader, size);
  TCwHeaderList& headers = ResponseInfo.HeaderLines();
  switch (range.RangeKind) {
    case TCwByteRange::Kind::WholeFile:
      PutValidatorLines(headers, WholeValidators(file, ResponseInfo, validators));
      if (InjectsInto(file, ResponseInfo)) {
        const std::string page = TCwLiveReload::WithScriptTag(ReadWhole(file));
        ResponseInfo.SetBodyLength(static_cast<std::int64_t>(page.size()));
        ResponseInfo.SendHeader();
        ResponseInfo.OutputSink().WriteAll(page);
        return static_cast<std::int64_t>(page.size());
      }
      ResponseInfo.SetBodyLength(size);
      ResponseInfo.SendHeader();
      return ResponseInfo.OutputSink().SendFileAll(file, 0, size);
    case TCwByteRange::Kind::Unsatisfiable:
      ResponseInfo.SetStatus(416);
      headers.PutHeader("Content-Range", "bytes */" + std::to_string(size));
      return -1;
    case TCwByteRange::Kind::Satisfiable:
      break;
  }
  ResponseInfo.SetStatus(206);
  PutValidatorLines(headers, validators);
  headers.PutHeader("Accept-Ranges", "bytes");
  headers.PutHeader("Content-Range", "bytes " + std::to_string(range.First) + "-" +
                                         std::to_string(range.Last) + "/" + std::to_string(size));
  ResponseInfo.SetBodyLength(range.Length());
  ResponseInfo.SendHeader();
  return ResponseInfo.OutputSink().SendFileAll(file, range.First, range.Length());
}

std::int64_t TCwHTTPServer::SendFileResponse(TCwPeerThread& AThread,
                                             TCwHTTPResponseInfo& ResponseInfo,
                                             const std::string& fileName) {
  // No range asks for the whole file.
  return SendFileRangeResponse(AThread, ResponseInfo, fileName, {});
}

std::int64_t TCwHTTPServer::SendFileRangeResponse(TCwPeerThread& /*AThread*/,
                                                  TCwHTTPResponseInfo& ResponseInfo,
                                                  const std::string& fileName,
                                                  std::string_view rangeHeader) {
  ResolveMediaType(ResponseInfo, fileName);
  TCwFileStream file(fileName);
  return SendOpenFile(ResponseInfo, file, FileValidatorsOf(file.Status()), rangeHeader);
}

std::int64_t TCwHTTPServer::SendFileConditional(TCwPeerThread& AThread,
                                                TCwHTTPRequestInfo& RequestInfo,
                                                TCwHTTPResponseInfo& ResponseInfo,
                                                const std::string& fileName) {
  const std::string& method = RequestInfo.RequestMethod();
  const bool head = method == "HEAD";
  // Conditions and ranges are defined for reading a file; another method
  // gets the file as it is.
  if (!head && method != "GET") return SendFileResponse(AThread, ResponseInfo, fileName);
  // With live reload the type decides which version of the file answers,
  // and so which tag a copy the client holds must carry.
  if (liveReload_) ResolveMediaType(ResponseInfo, fileName);
  TCwFileStream file(fileName);
  const TCwFileValidators validators = FileValidatorsOf(file.Status());
  // What a whole answer would carry: the copy a client may hold.
  const TCwFileValidators whole = WholeValidators(file, ResponseInfo, validators);
  const TCwHeaderList& request = RequestInfo.HeaderLines();
  if (IsNotModified(request, whole)) {
    ResponseInfo.SetStatus(304);
    // The client keeps the copy it has, with that copy's type and length.
    ResponseInfo.SetMediaType("");
    ResponseInfo.SetBodyLength(-2);
    PutValidatorLines(ResponseInfo.HeaderLines(), whole);
    ResponseInfo.SendHeader();
    return 0;
  }
  ResolveMediaType(ResponseInfo, fileName);
  if (head) {
    PutValidatorLines(ResponseInfo.HeaderLines(), whole);
    // The length GET would send: the file, with the script's tag when it
    // gets one.
    const std::int64_t tag = InjectsInto(file, ResponseInfo)
                                 ? static_cast<std::int64_t>(TCwLiveReload::ScriptTag.size())
                                 : 0;
    ResponseInfo.SetBodyLength(file.Size() + tag);
    ResponseInfo.SendHeader();
    return 0;
  }
  return SendOpenFile(ResponseInfo, file, validators, RangeInForce(request, validators));
}

}  // namespace cw
