#pragma once

// The console's answer to GET, POST and HEAD. Its stages run in order
// before the web root is looked at: the host check, the request's log line, the
// cross-origin headers (and the preflight), the authentication gate, the
// server's own paths when given, and the session accounting with the
// session page. HTTPServerCommandGet, the server's OnCommandGet, answers
// what none of them took: it maps the path onto the web root and answers
// with the file (or part of it), its header only (HEAD), 304 for a copy the
// client still holds, a folder listing, 403 or 404.

#include <vector>

#include "handlers/AuthenticationGate.h"
#include "handlers/CrossOriginHandler.h"
#include "handlers/HandlerHost.h"
#include "handlers/HostCheck.h"
#include "handlers/ProxyHandler.h"
#include "handlers/RequestLog.h"
#include "handlers/SessionPages.h"
#include "http/CwHTTPServer.h"
#include "http/CwMimeTable.h"

namespace cw {

class DocumentHandler {
 public:
  // Neither is owned; both must outlive every request.
  DocumentHandler(HandlerHost& host, TCwHTTPServer& server);
  DocumentHandler(const DocumentHandler&) = delete;
  DocumentHandler& operator=(const DocumentHandler&) = delete;

  // The stages in their order, with the server's own paths (live reload's)
  // after the gate when given: they pass the gate like any file, but count
  // as no session request, or a page's stream would keep its session alive
  // for as long as the page stays open. The proxy comes after them, so
  // that a rule for "/" leaves the server's own paths here.
  std::vector<TCwRequestHandler*> RequestHandlers(TCwRequestHandler* reservedPaths = nullptr);
  // The names the server's certificate holds: a Host naming one is this
  // server's. Set while the server is inactive.
  void SetCertificateNames(std::vector<std::string> names) {
    hostCheck_.SetCertificateNames(std::move(names));
  }
  // Whether OPTIONS is answered as a preflight; chosen at each start.
  void SetAnswersPreflight(bool value) noexcept { crossOrigin_.SetAnswersPreflight(value); }

  // The server's OnCommandGet; runs on connection threads, any number at
  // once.
  void HTTPServerCommandGet(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                            TCwHTTPResponseInfo& ResponseInfo);

  // The server's OnCommandGetQuick: a file small enough for the question,
  // or an error page (a path that leads nowhere, a folder without index or
  // listing). A listing is not quick.
  bool AnswersQuickly(const TCwQuickQuestion& question) const;

  // The 403 answer.
  static void RefuseAccess(TCwHTTPResponseInfo& ResponseInfo);

  // The server's table: one table, loaded once, for every file answer.
  TCwMimeTable& HandlerMimeTable() noexcept { return server_.ServerMimeTable(); }
  SessionPages& Sessions() noexcept { return sessionPages_; }
  ProxyHandler& Proxy() noexcept { return proxy_; }

 private:
  // The listing of a folder inside the web root; false when the folder lies
  // outside it (the caller refuses access).
  bool ServeFolderListing(const RequestSettings& settings, const std::string& folder,
                          TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo);
  // The served-file line of a whole file or a range: the file's size, the
  // body bytes sent and the coding they were sent in, when there is one.
  void LogServedFile(const TCwHTTPRequestInfo& RequestInfo, const std::string& target,
                     std::int64_t size, std::int64_t sent, const std::string& encoding);

  HandlerHost& host_;
  TCwHTTPServer& server_;
  HostCheck hostCheck_;
  RequestLog requestLog_;
  CrossOriginHandler crossOrigin_;
  AuthenticationGate gate_;
  ProxyHandler proxy_;
  SessionPages sessionPages_;
};

}  // namespace cw
