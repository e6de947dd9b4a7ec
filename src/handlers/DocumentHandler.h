#pragma once

// The console's answer to GET, POST and HEAD: logs the request, applies the
// authentication gate, runs the session steps, and otherwise maps the path
// onto the web root and answers with the file (or part of it), its header
// only (HEAD), 304 for a copy the client still holds, 403 or 404.

#include "handlers/HandlerHost.h"
#include "handlers/SessionPages.h"
#include "http/CwHTTPServer.h"
#include "http/CwMimeTable.h"

namespace cw {

class DocumentHandler {
 public:
  static constexpr std::string_view Realm = "CorvaneWebServer";

  // Neither is owned; both must outlive every request. The handler's own
  // MIME table is filled from the system's sources here.
  DocumentHandler(HandlerHost& host, TCwHTTPServer& server);
  DocumentHandler(const DocumentHandler&) = delete;
  DocumentHandler& operator=(const DocumentHandler&) = delete;

  // The server's OnCommandGet; runs on connection threads, any number at
  // once.
  void HTTPServerCommandGet(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                            TCwHTTPResponseInfo& ResponseInfo);

  // The server's OnCommandOptions while cross-origin requests are on: the
  // preflight's 204, without the authentication gate.
  void HTTPServerCommandOptions(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                                TCwHTTPResponseInfo& ResponseInfo);

  // The 401 answer: the engine turns the realm into the Basic challenge.
  static void RefuseCredentials(TCwHTTPResponseInfo& ResponseInfo);
  // The 403 answer.
  static void RefuseAccess(TCwHTTPResponseInfo& ResponseInfo);

  TCwMimeTable& HandlerMimeTable() noexcept { return handlerMimeTable_; }
  SessionPages& Sessions() noexcept { return sessionPages_; }

 private:
  void LogRequest(TCwPeerThread& AThread, const TCwHTTPRequestInfo& RequestInfo);
  // The headers of the cross-origin options, on every answer.
  static void PutAnswerHeaders(const RequestSettings& settings,
                               const TCwHTTPRequestInfo& RequestInfo,
                               TCwHTTPResponseInfo& ResponseInfo);
  // The listing of a folder inside the web root; false when the folder lies
  // outside it (the caller refuses access).
  bool ServeFolderListing(const RequestSettings& settings, const std::string& folder,
                          TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo);
  static bool PassesGate(const RequestSettings& settings, const TCwHTTPRequestInfo& request);
  void ServeFromWebRoot(TCwPeerThread& AThread, const RequestSettings& settings,
                        TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo);
  // The served-file line of a whole file or a range: the file's size and
  // the bytes sent.
  void LogServedFile(TCwPeerThread& AThread, const std::string& target, std::int64_t size,
                     std::int64_t sent);

  HandlerHost& host_;
  TCwHTTPServer& server_;
  TCwMimeTable handlerMimeTable_;
  SessionPages sessionPages_;
};

}  // namespace cw
