#include "handlers/DocumentHandler.h"

#include <sys/stat.h>

#include <string>

#include "handlers/FolderListing.h"
#include "handlers/FullPath.h"
#include "handlers/RequestSettingsOf.h"
#include "handlers/SinglePageFallback.h"
#include "support/CwFormat.h"
#include "support/CwGlobal.h"

namespace cw {

namespace {

constexpr std::string_view AccessDeniedPage =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";

// Only regular files are served: a FIFO or a device in the web root would
// block or stream forever. What the look saw goes on to the answer.
bool IsExistingFile(const std::string& path, struct stat& info) {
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

// Where a request's decoded path leads under the web root: a file (a
// folder's index.html in the folder's place), a folder without one, or
// nothing (no target for a name no file can have).
struct Destination {
  std::string Target;
  struct stat Looked {};
  bool IsFile = false;
  bool IsFolder = false;
};

Destination Locate(const RequestSettings& settings, const std::string& decoded) {
  Destination found;
  const std::string joined = settings.WebRoot + decoded;
  // The C library ends a name at a NUL byte (also an escaped one), so the
  // file checked and the file opened could differ.
  if (joined.find('\0') != std::string::npos) return found;
  found.Target = ExpandFullPath(joined);
  found.IsFile = IsExistingFile(found.Target, found.Looked);
  if (found.IsFile || !IsExistingFolder(found.Target)) return found;
  std::string index = ExpandFullPath(found.Target + "/index.html");
  if (IsExistingFile(index, found.Looked)) {
    found.Target = std::move(index);
    found.IsFile = true;
  } else {
    found.IsFolder = true;
  }
  return found;
}

}  // namespace

DocumentHandler::DocumentHandler(HandlerHost& host, TCwHTTPServer& server)
    : host_(host),
      server_(server),
      hostCheck_(host),
      requestLog_(host),
      crossOrigin_(host),
      gate_(host),
      proxy_(host),
      sessionPages_(host, server) {}

std::vector<TCwRequestHandler*> DocumentHandler::RequestHandlers(TCwRequestHandler* reservedPaths) {
  std::vector<TCwRequestHandler*> stages{&hostCheck_, &requestLog_, &crossOrigin_, &gate_};
  if (reservedPaths != nullptr) stages.push_back(reservedPaths);
  stages.push_back(&proxy_);
  stages.push_back(&sessionPages_);
  return stages;
}

void DocumentHandler::RefuseAccess(TCwHTTPResponseInfo& ResponseInfo) {
  ResponseInfo.SetBodyText(std::string(AccessDeniedPage));
  ResponseInfo.SetStatus(403);
  ResponseInfo.ForbidStoring();
}

bool DocumentHandler::AnswersQuickly(const TCwQuickQuestion& question) const {
  const std::shared_ptr<const RequestSettings> settings = host_.SharedRequestSettings();
  const Destination found = Locate(*settings, DecodePathEscapes(question.Path()));
  // Every filter's work on a file's body (compression, the live-reload
  // script) grows with the file, for a HEAD too.
  const auto fits = [&](const struct stat& looked) { return looked.st_size <= question.MaxBody; };
  if (found.Target.empty()) return true;
  if (found.IsFile) return fits(found.Looked);
  // A listing reads a folder of any size.
  if (found.IsFolder) return !settings->ListFolders;
  if (settings->SinglePageApp) {
    struct stat looked {};
    return !IsExistingFile(ExpandFolderPath(settings->WebRoot) + "index.html", looked) ||
           fits(looked);
  }
  // An error page.
  return true;
}

void DocumentHandler::HTTPServerCommandGet(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                                           TCwHTTPResponseInfo& ResponseInfo) {
  const RequestSettings& settings = RequestSettingsOf(host_, RequestInfo);
  // Browsers escape blanks and non-ASCII bytes of a name; the file on disk
  // has them as they are.
  const std::string decoded = DecodePathEscapes(RequestInfo.RequestPath());
  Destination found = Locate(settings, decoded);
  if (found.Target.empty()) {
    AnswerNotFound(ResponseInfo);
    return;
  }
  std::string& target = found.Target;
  struct stat& looked = found.Looked;
  bool& isFile = found.IsFile;
  const bool isFolder = found.IsFolder;
  if (isFolder && settings.ListFolders) {
    if (!ServeFolderListing(settings, target, RequestInfo, ResponseInfo))
      RefuseAccess(ResponseInfo);
    return;
  }
  if (!isFile && !isFolder && settings.SinglePageApp &&
      WantsSinglePageFallback(RequestInfo, decoded)) {
    // The root's own index.html, wherever the route points.
    std::string index = ExpandFolderPath(settings.WebRoot) + "index.html";
    if (IsExistingFile(index, looked)) {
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
  ResponseInfo.SetMediaType(HandlerMimeTable().MediaTypeOf(target));
  AddExtraHeaders(settings.ExtraHeaders, ResponseInfo);
  // GET and HEAD may be answered from the client's copy (304), and GET may
  // ask for part of the file (media seeking, resumed downloads); POST gets
  // the whole file.
  const std::int64_t sent =
      server_.SendFileConditional(AThread, RequestInfo, ResponseInfo, target, &looked);
  if (sent < 0) {
    ResponseInfo.SetMediaType("text/html");
    SetErrorPage(ResponseInfo);
    return;
  }
  // A header alone serves no file, nor does a refusal of the file's coding.
  const std::int32_t status = ResponseInfo.StatusCode();
  if (SameTextNoCase(RequestInfo.RequestMethod(), "HEAD") || (status != 200 && status != 206))
    return;
  if (!host_.LogEnabled()) return;
  // A whole file's answer announced the size of the file it sent; asking
  // the system again would cost three calls on every request. A range's
  // announced only the range, and an encoded answer the encoded length.
  const std::string encoding = ResponseInfo.HeaderLines().HeaderValue("Content-Encoding");
  LogServedFile(RequestInfo, target,
                status == 206 || !encoding.empty() ? FileSizeOf(target)
                                                   : ResponseInfo.BodyLength().value_or(sent),
                sent, encoding);
}

bool DocumentHandler::ServeFolderListing(const RequestSettings& settings, const std::string& folder,
                                         TCwHTTPRequestInfo& RequestInfo,
                                         TCwHTTPResponseInfo& ResponseInfo) {
  const std::string root = ExpandFolderPath(settings.WebRoot);
  const std::string listed = ExpandFolderPath(folder);
  // The root itself is listed too; anything above or beside it is not.
  if (!IsInsideFolder(listed, root)) return false;
  std::string urlPath = "/";
  urlPath.append(listed, root.size());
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

void DocumentHandler::LogServedFile(const TCwHTTPRequestInfo& RequestInfo,
                                    const std::string& target, std::int64_t size, std::int64_t sent,
                                    const std::string& encoding) {
  if (!host_.LogEnabled()) return;
  if (encoding.empty()) {
    host_.LogLine(
        FormatText("Serving file %s (%d bytes / %d bytes sent) to %s:%d",
                   {target, size, sent, RequestInfo.ClientAddress(), RequestInfo.ClientPort()}));
    return;
  }
  host_.LogLine(FormatText(
      "Serving file %s (%d bytes / %d bytes sent as %s) to %s:%d",
      {target, size, sent, encoding, RequestInfo.ClientAddress(), RequestInfo.ClientPort()}));
}

}  // namespace cw
