#include "handlers/DocumentHandler.h"

#include <sys/stat.h>

#include <string>

#include "handlers/CrossOrigin.h"
#include "handlers/FolderListing.h"
#include "handlers/FullPath.h"
#include "handlers/SinglePageFallback.h"
#include "http/CwAllowedHosts.h"
#include "support/CwFormat.h"
#include "support/CwGlobal.h"

namespace cw {

namespace {

constexpr std::string_view AuthenticationFailedPage =
    "<html><head><title>Error</title></head><body><h1>Authentication failed</h1>\r"
    "Check the server program to discover the password.<br><ul><li>Search for "
    "<b>AuthUsername</b> in <b>Readme.txt</b>!</ul></body></html>";
constexpr std::string_view AccessDeniedPage =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";

// Only regular files are served: a FIFO or a device in the web root would
// block or stream forever.
bool IsExistingFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The generated page of an error status: its reason phrase as the heading.
void SetErrorPage(TCwHTTPResponseInfo& ResponseInfo) {
  ResponseInfo.SetBodyText("<html><head><title>Error</title></head><body><h1>" +
                           ResponseInfo.StatusText() + "</h1></body></html>");
  ResponseInfo.ForbidStoring();
}

void AnswerNotFound(TCwHTTPResponseInfo& ResponseInfo) {
  ResponseInfo.SetStatus(404);
  SetErrorPage(ResponseInfo);
}

// The client's address for the log lines. A cycle the server runs over a
// byte source and sink has no connection; it logs an empty address.
struct PeerAddress {
  std::string IP;
  std::int32_t Port = 0;
};

PeerAddress PeerOf(const TCwPeerThread& AThread) {
  const TCwTCPServerConnection* connection = AThread.PeerConnection();
  if (connection == nullptr) return {};
  return {connection->SocketBinding().RemoteIP(), connection->SocketBinding().RemotePort()};
}

// A name that is not the server's may be a website's, re-pointed at this
// machine to read its files: it gets the refusal before anything else.
bool RefusesHost(HandlerHost& host, const TCwPeerThread& AThread, const RequestSettings& settings,
                 const TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo) {
  const std::string requested = RequestedHost(RequestInfo);
  TCwHostRules rules;
  rules.AllowedHosts = settings.AllowedHosts;
  // The machine's names and addresses only when the usual names fail.
  if (IsAllowedHost(requested, rules)) return false;
  rules.Machine = TCwMachineIdentity::Current();
  if (IsAllowedHost(requested, rules)) return false;
  const PeerAddress peer = PeerOf(AThread);
  host.LogLine(RefuseHost(requested, peer.IP, peer.Port, ResponseInfo));
  return true;
}

}  // namespace

DocumentHandler::DocumentHandler(HandlerHost& host, TCwHTTPServer& server)
    : host_(host), server_(server), handlerMimeTable_(true), sessionPages_(host, server) {}

void DocumentHandler::RefuseCredentials(TCwHTTPResponseInfo& ResponseInfo) {
  ResponseInfo.SetBodyText(std::string(AuthenticationFailedPage));
  ResponseInfo.SetChallengeRealm(std::string(Realm));
  ResponseInfo.ForbidStoring();
}

void DocumentHandler::RefuseAccess(TCwHTTPResponseInfo& ResponseInfo) {
  ResponseInfo.SetBodyText(std::string(AccessDeniedPage));
  ResponseInfo.SetStatus(403);
  ResponseInfo.ForbidStoring();
}

bool DocumentHandler::PassesGate(const RequestSettings& settings,
                                 const TCwHTTPRequestInfo& request) {
  return !settings.AuthUserName.empty() && request.AuthUser() == settings.AuthUserName &&
         request.AuthPass() == settings.AuthPassword;
}

void DocumentHandler::LogRequest(TCwPeerThread& AThread, const TCwHTTPRequestInfo& RequestInfo) {
  if (!host_.LogEnabled()) return;
  const PeerAddress peer = PeerOf(AThread);
  host_.LogLine(
      FormatText("Command %s %s received from %s:%d",
                 {RequestInfo.RequestMethod(), RequestInfo.RequestPath(), peer.IP, peer.Port}));
}

void DocumentHandler::PutAnswerHeaders(const RequestSettings& settings,
                                       const TCwHTTPRequestInfo& RequestInfo,
                                       TCwHTTPResponseInfo& ResponseInfo) {
  if (settings.CrossOrigin)
    PutCrossOriginHeaders({settings.CorsOrigins, TCwMachineIdentity::Current()}, RequestInfo,
                          ResponseInfo);
  if (settings.CrossOriginIsolation) PutIsolationHeaders(ResponseInfo);
}

void DocumentHandler::HTTPServerCommandOptions(TCwPeerThread& AThread,
                                               TCwHTTPRequestInfo& RequestInfo,
                                               TCwHTTPResponseInfo& ResponseInfo) {
  const RequestSettings settings = host_.ReadRequestSettings();
  if (RefusesHost(host_, AThread, settings, RequestInfo, ResponseInfo)) return;
  LogRequest(AThread, RequestInfo);
  PutAnswerHeaders(settings, RequestInfo, ResponseInfo);
  if (!IsPreflightAllowed({settings.CorsOrigins, TCwMachineIdentity::Current()}, RequestInfo)) {
    const PeerAddress peer = PeerOf(AThread);
    host_.LogLine(RefuseOrigin(RequestInfo.HeaderLines().HeaderValue("Origin"), peer.IP, peer.Port,
                               ResponseInfo));
    return;
  }
  AnswerPreflight(RequestInfo, ResponseInfo);
}

void DocumentHandler::HTTPServerCommandGet(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                                           TCwHTTPResponseInfo& ResponseInfo) {
  const RequestSettings settings = host_.ReadRequestSettings();
  if (RefusesHost(host_, AThread, settings, RequestInfo, ResponseInfo)) return;
  LogRequest(AThread, RequestInfo);
  // Refusals and error pages carry them too: a page on another origin can
  // only read a 401 or a 404 that allows it.
  PutAnswerHeaders(settings, RequestInfo, ResponseInfo);
  if (settings.RequireAuthentication && !PassesGate(settings, RequestInfo)) {
    RefuseCredentials(ResponseInfo);
    return;
  }
  // The server's own paths (live reload's) pass the gate like any file,
  // but count as no session request: a page's stream would keep its
  // session alive for as long as the page stays open.
  if (server_.AnswerReserved(RequestInfo, ResponseInfo)) return;
  if (settings.ManageSessions) sessionPages_.CountSessionRequest(RequestInfo, ResponseInfo);
  if (SessionPages::IsSessionPath(RequestInfo.RequestPath())) {
    sessionPages_.WriteSessionPage(RequestInfo, ResponseInfo);
    return;
  }
  ServeFromWebRoot(AThread, settings, RequestInfo, ResponseInfo);
}

void DocumentHandler::ServeFromWebRoot(TCwPeerThread& AThread, const RequestSettings& settings,
                                       TCwHTTPRequestInfo& RequestInfo,
                                       TCwHTTPResponseInfo& ResponseInfo) {
  // Browsers escape blanks and non-ASCII bytes of a name; the file on disk
  // has them as they are.
  const std::string decoded = DecodePathEscapes(RequestInfo.RequestPath());
  const std::string joined = settings.WebRoot + decoded;
  // The C library ends a name at a NUL byte (also an escaped one), so the
  // file checked and the file opened could differ.
  if (joined.find('\0') != std::string::npos) {
    AnswerNotFound(ResponseInfo);
    return;
  }
  std::string target = ExpandFullPath(joined);
  bool isFile = IsExistingFile(target);
  const bool isFolder = !isFile && IsExistingFolder(target);
  if (isFolder) {
    std::string index = ExpandFullPath(target + "/index.html");
    if (IsExistingFile(index)) {
      target = std::move(index);
      isFile = true;
    } else if (settings.ListFolders) {
      if (!ServeFolderListing(settings, target, RequestInfo, ResponseInfo))
        RefuseAccess(ResponseInfo);
      return;
    }
  }
  if (!isFile && !isFolder && settings.SinglePageApp &&
      WantsSinglePageFallback(RequestInfo, decoded)) {
    // The root's own index.html, wherever the route points.
    std::string index = ExpandFolderPath(settings.WebRoot) + "index.html";
    if (IsExistingFile(index)) {
      target = std::move(index);
      isFile = true;
    }
  }
  if (!isFile) {
    AnswerNotFound(ResponseInfo);
    return;
  }
  if (!IsInsideFolder(target, ExpandFolderPath(settings.WebRoot))) {
    RefuseAccess(ResponseInfo);
    return;
  }

  // GET and POST report the type HEAD reports; browsers refuse stylesheets
  // and module scripts that arrive as text/html.
  ResponseInfo.SetMediaType(handlerMimeTable_.MediaTypeOf(target));
  AddExtraHeaders(settings.ExtraHeaders, ResponseInfo);
  // GET and HEAD may be answered from the client's copy (304), and GET may
  // ask for part of the file (media seeking, resumed downloads); POST gets
  // the whole file.
  const std::int64_t sent = server_.SendFileConditional(AThread, RequestInfo, ResponseInfo, target);
  if (sent < 0) {
    ResponseInfo.SetMediaType("text/html");
    SetErrorPage(ResponseInfo);
    return;
  }
  // A header alone serves no file.
  if (SameTextNoCase(RequestInfo.RequestMethod(), "HEAD") || ResponseInfo.StatusCode() == 304)
    return;
  if (!host_.LogEnabled()) return;
  // A whole file's answer announced the size of the file it sent; asking
  // the system again would cost three calls on every request. A range's
  // announced only the range.
  LogServedFile(AThread, target,
                ResponseInfo.StatusCode() == 206 ? FileSizeOf(target) : ResponseInfo.BodyLength(),
                sent);
}

bool DocumentHandler::ServeFolderListing(const RequestSettings& settings, const std::string& folder,
                                         TCwHTTPRequestInfo& RequestInfo,
                                         TCwHTTPResponseInfo& ResponseInfo) {
  const std::string root = ExpandFolderPath(settings.WebRoot);
  const std::string listed = ExpandFolderPath(folder);
  // The root itself is listed too; anything above or beside it is not.
  if (!IsInsideFolder(listed, root)) return false;
  const std::string urlPath = "/" + listed.substr(root.size());
  std::string page = FolderListingPage(listed, urlPath);
  ResponseInfo.SetStatus(200);
  ResponseInfo.SetMediaType("text/html; charset=utf-8");
  ResponseInfo.ForbidStoring();
  // A HEAD answer announces the page without sending it.
  if (SameTextNoCase(RequestInfo.RequestMethod(), "HEAD"))
    ResponseInfo.SetBodyLength(static_cast<std::int64_t>(page.size()));
  else
    ResponseInfo.SetBodyText(std::move(page));
  return true;
}

void DocumentHandler::LogServedFile(TCwPeerThread& AThread, const std::string& target,
                                    std::int64_t size, std::int64_t sent) {
  if (!host_.LogEnabled()) return;
  const PeerAddress peer = PeerOf(AThread);
  host_.LogLine(FormatText("Serving file %s (%d bytes / %d bytes sent) to %s:%d",
                           {target, size, sent, peer.IP, peer.Port}));
}

}  // namespace cw
