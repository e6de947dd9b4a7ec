// The session half of the HTTP server: binding a request to its session,
// starting sessions, and the session steps of starting and stopping.

#include "http/CwHTTPServer.h"
#include "support/CwGlobal.h"

namespace cw {

// Throws while the server is active, so the value can change only while it is inactive;
// StartSessions may still turn it off at activation when the time-out is zero or less.
void TCwHTTPServer::SetSessionState(bool value) {
  if (Active()) throw ECwHTTPCannotSwitchSessionStateWhenActive();
  sessionState_.store(value);
}

std::shared_ptr<TCwHTTPSession> TCwHTTPServer::StartSessionFor(TCwHTTPResponseInfo& response,
                                                               TCwHTTPRequestInfo& request) {
  // No session while sessions are off, or once the store holds MaxSessions live sessions: with the
  // default 100000 and 100000 live, the request is served without one.
  if (!sessionState_.load()) return nullptr;
  if (sessionStore_->Count() >= maxSessions_.load()) return nullptr;
  std::shared_ptr<TCwHTTPSession> session =
      sessionStore_->AddSession(request.ClientAddress(), MakeSessionId(SessionIdLength));
  // None, or ended at once, while the server is stopping: no cookie then.
  if (session == nullptr || session->Ended()) return nullptr;
  TCwCookie& cookie = response.ResponseCookies().AddCookie();
  cookie.SetName(std::string(SessionCookieName));
  cookie.SetValue(session->SessionId());
  cookie.SetPath("/");
  // Max-Age is the time-out in whole seconds, truncated: 1500 ms gives 1, and 900 ms gives 0.
  cookie.SetMaxAge(sessionTimeOut_.load() / 1000);
  response.SetLinkedSession(session);
  request.SetLinkedSession(session);
  return session;
}

std::shared_ptr<TCwHTTPSession> TCwHTTPServer::BindSession(TCwHTTPRequestInfo& request,
                                                           TCwHTTPResponseInfo& response) {
  std::shared_ptr<TCwHTTPSession> session;
  if (sessionState_.load()) {
    const TCwCookieCollection& cookies = request.RequestCookies();
    // Each cookie named SessionCookieName is tried in turn until one names a live session of this
    // client's address; FindSession ends any stale sessions it passes on the way.
    for (std::int32_t i = cookies.FindCookieIndex(0, SessionCookieName);
         i >= 0 && session == nullptr; i = cookies.FindCookieIndex(i + 1, SessionCookieName)) {
      session = sessionStore_->FindSession(cookies.CookieAt(i).Value(), request.ClientAddress());
    }
    if (session == nullptr && autoStartSession_.load())
      session = StartSessionFor(response, request);
  }
  // Both records are set in every case, to null when sessions are off, no cookie matched and no
  // session was started.
  request.SetLinkedSession(session);
  response.SetLinkedSession(session);
  return session;
}

bool TCwHTTPServer::EndSessionById(std::string_view sessionId) {
  // An empty address lets FindSession match the id from any client.
  const std::shared_ptr<TCwHTTPSession> session = sessionStore_->FindSession(sessionId, "");
  if (session == nullptr) return false;
  session->EndSession();
  return true;
}

void TCwHTTPServer::StartSessions() {
  // With no positive time-out, sessions stay off for this activation, so the store refuses new
  // sessions and no cleaner is made.
  if (sessionTimeOut_.load() <= 0)
    sessionState_.store(false);
  else
    sessionStore_->SetTimeoutMillis(sessionTimeOut_.load());
  sessionStore_->SetSessionStartHandler(OnSessionStart);
  sessionStore_->SetSessionEndHandler(OnSessionEnd);
  sessionStore_->SetAccepting(sessionState_.load());
  if (sessionState_.load()) {
    cleanerThread_ = TCwThread::Make<TCwHTTPSessionCleanerThread>(false, *sessionStore_);
    cleanerThread_->SetPriority(TCwThreadPriority::tpIdle);
  }
}

void TCwHTTPServer::StopSessions() {
  // Closed first: a request still running must not start a session that
  // nothing would end after the stop.
  sessionStore_->SetAccepting(false);
  if (cleanerThread_ != nullptr) {
    // The cleaner ran at idle priority; it is raised before the wait so that the stop is not left
    // waiting on an idle-priority thread.
    cleanerThread_->SetPriority(TCwThreadPriority::tpNormal);
    cleanerThread_->TerminateAndWait();
    ReleaseAndClear(cleanerThread_);
  }
  // Runs after the cleaner is gone; it ends every remaining session, and each end calls
  // OnSessionEnd.
  sessionStore_->ClearSessions();
}

}  // namespace cw
