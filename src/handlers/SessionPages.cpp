/*
 * Handles HTTP sessions for the console: counting each request in its session, a generated page
 * for paths beginning "/session", and the server's session start and end events. HandleRequest
 * counts before checking the path, so every request is counted while sessions are managed, and
 * only session paths are answered here. The start handler stores "StartTime", which the end
 * handler reads back to log the session's length. Every read or write of session data happens
 * under TCwSessionLock, and the clock can be replaced so times can be controlled.
 */
#include "handlers/SessionPages.h"

#include <cstdint>
#include <string>

#include "handlers/DateTimeText.h"
#include "handlers/RequestSettingsOf.h"
#include "support/CwDecimal.h"
#include "support/CwFormat.h"
#include "support/CwGlobal.h"
#include "support/CwHtmlText.h"

namespace cw {

namespace {

constexpr std::string_view SessionPathPrefix = "/session";

// A 32-bit decimal number with an optional sign; 0 for anything else, so a
// count overwritten with text starts again.
std::int64_t ReadCount(const std::string& text) {
  // A count of 2147483647 is written as 2147483648, which reads back as 0, so the next request
  // writes 1.
  return DecimalValue(text, Int32Min, Int32Max).value_or(0);
}

}  // namespace

SessionPages::SessionPages(HandlerHost& host, TCwHTTPServer& server)
    : host_(host), server_(server), clock_([] { return std::chrono::system_clock::now(); }) {}

bool SessionPages::IsSessionPath(std::string_view requestPath) {
  // The match ignores case and needs no segment boundary, so "/sessions", "/SESSION/x" and
  // "/sessionfoo" all match.
  return requestPath.size() >= SessionPathPrefix.size() &&
         SameTextNoCase(requestPath.substr(0, SessionPathPrefix.size()), SessionPathPrefix);
}

void SessionPages::CountSessionRequest(TCwHTTPRequestInfo& RequestInfo,
                                       TCwHTTPResponseInfo& ResponseInfo) {
  std::shared_ptr<TCwHTTPSession> session = RequestInfo.LinkedSession();
  // When the server starts no session, the request is not counted.
  if (session == nullptr) session = server_.StartSessionFor(ResponseInfo, RequestInfo);
  if (session == nullptr) return;
  TCwSessionLock guard(*session);
  TCwStringList& data = session->SessionData();
  data.SetValue("NumViews", std::to_string(ReadCount(data.Value("NumViews")) + 1));
  // Replaced on every request, so it holds the latest request's user, even when that is empty.
  data.SetValue("UserName", RequestInfo.AuthUser());
}

void SessionPages::WriteSessionPage(TCwHTTPRequestInfo& RequestInfo,
                                    TCwHTTPResponseInfo& ResponseInfo) {
  ResponseInfo.SetMediaType("text/HTML");
  std::string page = "<html><head><title>Virtual folder</title></head><body>";
  const std::shared_ptr<TCwHTTPSession> session = RequestInfo.LinkedSession();
  // "close" is matched without regard to case, and the session ends before the page is written.
  if (SameTextNoCase(RequestInfo.ParamList().Value("action"), "close")) {
    if (session != nullptr) session->EndSession();
    page += "<h1>Session cleared</h1><p><a href=\"/sessions\">Back</a></p>";
  } else if (session != nullptr) {
    page += "<h1>Session informations</h1>";
    TCwSessionLock guard(*session);
    TCwStringList& data = session->SessionData();
    const std::string name = RequestInfo.ParamList().Value("ParamName");
    // Any name may be set, including "NumViews" and "StartTime", which the counting and end
    // handlers read back.
    if (!name.empty()) data.SetValue(name, RequestInfo.ParamList().Value("Param"));
    // Everything echoed below came from visitors (posted entries, the
    // request path): escaped, it cannot carry script into the page.
    page += "<table border=1>";
    page += "<tr><td>SessionID</td><td>" + HtmlEscape(session->SessionId()) + "</td></tr>";
    page += "<tr><td>Number of page requested during this session</td><td>" +
            HtmlEscape(data.Value("NumViews")) + "</td></tr>";
    page +=
        "<tr><td>Session data (raw)</td><td><pre>" + HtmlEscape(data.Text()) + "</pre></td></tr>";
    page += "</table>";
    page += "<h1>Tools:</h1>";
    page += "<h2>Add new parameter</h2>";
    page += "<form method=\"POST\">";
    page += "<p>Name: <input type=\"text\" Name=\"ParamName\"></p>";
    page += "<p>value: <input type=\"text\" Name=\"Param\"></p>";
    page += "<p><input type=\"Submit\"><input type=\"reset\"></p>";
    page += "</form>";
    page += "<h2>Other:</h2>";
    // Links back to the same path with action=close, which ends the session on the next visit.
    page += "<p><a href=\"" + HtmlEscape(RequestInfo.RequestPath()) +
            "?action=close\">Close current session</a></p>";
  } else {
    page += "<p color=#FF000>No session</p>";
  }
  page += "</body></html>";
  ResponseInfo.SetBodyText(std::move(page));
  // The page shows the session as it is now; a kept copy would show a
  // closed session as open.
  ResponseInfo.ForbidStoring();
}

void SessionPages::HTTPServerSessionStart(TCwHTTPSession& Sender) {
  // Converted once, so the stored value and the logged value give the same moment.
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_());
  {
    TCwSessionLock guard(Sender);
    Sender.SessionData().SetValue("StartTime", DateTimeText(now));
  }
  // The log line and the list update run after the lock is released.
  host_.LogLine(FormatText("Starting session %s at %s", {Sender.SessionId(), LongTimeText(now)}));
  host_.ToggleSessionEntry(Sender.SessionId());
}

void SessionPages::HTTPServerSessionEnd(TCwHTTPSession& Sender) {
  // Read before taking the lock, so the duration ends at the event itself.
  const auto now = clock_();
  host_.LogLine(
      FormatText("Ending session %s at %s",
                 {Sender.SessionId(), LongTimeText(std::chrono::system_clock::to_time_t(now))}));
  std::string startText;
  {
    // A request that still holds the ended session may be writing its data.
    TCwSessionLock guard(Sender);
    startText = Sender.SessionData().Value("StartTime");
  }
  // The form can overwrite or remove "StartTime"; the session must end all
  // the same.
  const auto start = ParseDateTimeText(startText);
  if (start.has_value()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        now - std::chrono::system_clock::from_time_t(*start));
    host_.LogLine(FormatText("Session duration was: %d seconds", {elapsed.count()}));
  } else {
    host_.LogLine("Session duration was: unknown");
  }
  host_.ToggleSessionEntry(Sender.SessionId());
}

bool SessionPages::HandleRequest(TCwPeerThread& /*AThread*/, TCwHTTPRequestInfo& RequestInfo,
                                 TCwHTTPResponseInfo& ResponseInfo) {
  if (RequestSettingsOf(host_, RequestInfo).ManageSessions)
    CountSessionRequest(RequestInfo, ResponseInfo);
  // The request was already counted above, so a non-session path is both counted and passed on.
  if (!IsSessionPath(RequestInfo.RequestPath())) return false;
  WriteSessionPage(RequestInfo, ResponseInfo);
  return true;
}

}  // namespace cw
