#include "http/CwHTTPServer.h"

#include "http/CwByteRange.h"
#include "http/CwConnectionByteSink.h"
#include "http/CwConnectionByteSource.h"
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
    StartSessions();
    try {
      TCwTCPServer::ApplyActive(true);
    } catch (...) {
      // A start that failed must not leave a cleaner running.
      StopSessions();
      throw;
    }
  } else {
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
  // One reader and one sink serve every step of the request.
  TCwConnectionByteSource source(connection);
  TCwRequestReader reader(source, RequestLimits());
  TCwConnectionByteSink sink(connection);
  bool readToEnd = false;
  try {
    readToEnd = RunCycle(AThread, connection, reader, sink);
  } catch (const ECwHTTPRequestRefused& refused) {
    AnswerRefused(connection, sink, refused.StatusCode());
  } catch (...) {
    CloseQuietly(connection);
    throw;
  }
  if (!readToEnd) {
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

bool TCwHTTPServer::RunCycle(TCwPeerThread& AThread, TCwTCPConnection& connection,
                             TCwRequestReader& reader, TCwByteSink& sink) {
  const TCwRequestLine line = SplitRequestLine(reader.ReadRequestLine());
  const std::string& command = line.Command;
  if ((command == "GET" || command == "POST" || command == "HEAD") && OnCommandGet) {
    RunFullCycle(AThread, connection, reader, sink, line);
    return true;
  }
  if (OnCommandOther) OnCommandOther(AThread, command, line.Target, line.Version);
  return false;
}

void TCwHTTPServer::RunFullCycle(TCwPeerThread& AThread, TCwTCPConnection& connection,
                                 TCwRequestReader& reader, TCwByteSink& sink,
                                 const TCwRequestLine& line) {
  TCwHTTPRequestInfo request;
  request.SetRequestReader(&reader);
  request.SetClientAddress(connection.SocketBinding().RemoteIP());
  request.SetRequestMethod(line.Command);
  // How a body without a length ends depends on the version.
  request.SetProtocolVersion(line.Version);
  ReadRequestHeaders(AThread, request);
  FillRequest(request, line, ReadBody(connection, reader, request), parseParams_, maxParamCount_);

  TCwHTTPResponseInfo response(sink, &connection);
  // Session binding.
  BindSession(request, response);
  ApplyServerSoftware(response);

  bool failed = false;
  std::string failure;
  try {
    OnCommandGet(AThread, request, response);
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
    if (response.HeaderSent()) return;
    response.SetStatus(500);
    // The handler may already have chosen the type of the file it meant to
    // send; the error text is HTML.
    response.SetMediaType("text/html");
    if (!failure.empty()) response.SetBodyText(std::move(failure));
  }
  if (!response.HeaderSent()) response.SendHeader();
  if (!response.BodyText().empty() || response.BodyStream() != nullptr) response.SendBody();
  sink.Flush();
}

void TCwHTTPServer::ReadRequestHeaders(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo) {
  if (TCwRequestReader* reader = RequestInfo.RequestReader()) {
    reader->ReadHeaders(RequestInfo.HeaderLines());
    return;
  }
  TCwConnectionByteSource source(*AThread.PeerConnection());
  TCwRequestReader(source, RequestLimits()).ReadHeaders(RequestInfo.HeaderLines());
}

std::string TCwHTTPServer::ReadBody(TCwTCPConnection& connection, TCwRequestReader& reader,
                                    const TCwHTTPRequestInfo& request) {
  const TCwBodyFraming framing = reader.FramingOf(request);
  if (framing.BodyKind == TCwBodyFraming::Kind::None) return {};
  // Progress of a counted body runs up to its length; one read until the
  // close has no known end.
  const std::int64_t expected =
      framing.BodyKind == TCwBodyFraming::Kind::Counted ? framing.Length : 0;
  const TCwWorkScope work(connection, TWorkMode::WorkReading, expected);
  return reader.ReadBody(framing);
}

TCwRequestLimits TCwHTTPServer::RequestLimits() const noexcept {
  return {maxRequestLineLength_, maxHeaderLineLength_, maxHeaderLines_, maxHeaderBlockSize_,
          maxBodySize_};
}

void TCwHTTPServer::AnswerRefused(TCwTCPConnection& connection, TCwByteSink& sink,
                                  std::int32_t statusCode) {
  try {
    TCwHTTPResponseInfo response(sink, &connection);
    response.SetStatus(statusCode);
    ApplyServerSoftware(response);
    response.SetBodyText(response.DefaultPage());
    response.SendHeader();
    response.SendBody();
    sink.Flush();
  } catch (const ECwException&) {
    // The client may already be gone; there is no one left to tell.
  }
  CloseQuietly(connection);
}

void TCwHTTPServer::ApplyServerSoftware(TCwHTTPResponseInfo& response) const {
  if (!TrimText(serverSoftware_).empty()) response.SetServerBanner(serverSoftware_);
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
  if (ResponseInfo.MediaType().empty())
    ResponseInfo.SetMediaType(serverMimeTable_->MediaTypeOf(fileName));
  // The length announced and the bytes streamed come from one open file, so
  // a file that changes in between cannot make them disagree.
  TCwFileStream file(fileName);
  const std::int64_t size = file.Size();
  const TCwByteRange range = ParseByteRange(rangeHeader, size);
  TCwHeaderList& headers = ResponseInfo.HeaderLines();
  switch (range.RangeKind) {
    case TCwByteRange::Kind::WholeFile:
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
  headers.PutHeader("Accept-Ranges", "bytes");
  headers.PutHeader("Content-Range", "bytes " + std::to_string(range.First) + "-" +
                                         std::to_string(range.Last) + "/" + std::to_string(size));
  ResponseInfo.SetBodyLength(range.Length());
  ResponseInfo.SendHeader();
  return ResponseInfo.OutputSink().SendFileAll(file, range.First, range.Length());
}

}  // namespace cw
