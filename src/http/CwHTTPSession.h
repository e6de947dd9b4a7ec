#pragma once

// User sessions of the HTTP server: a session named by a random id, the list
// that owns the live ones and ends them, and the id generator.
//
// Sessions are shared-ownership objects. The list holds every live session;
// a request may hold one in its LinkedSession. Ending a session (expiry, a
// direct end, a stop) takes it out of the list and raises the end event
// exactly once; a holder keeps a valid, ended object until it lets go, and no
// lookup ever returns an ended session.
//
// Lock order: the list's lock, then a session's own lock, never the other
// way round. The end event runs under the list lock and may take the
// session's lock (to read its data one last time); so nothing that holds a
// session's lock may call into its list (FindSession, EndSession, ...).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/CwStringList.h"

namespace cw {

class TCwHTTPSession;
class TCwHTTPSessionList;

using TOnSessionStartEvent = std::function<void(TCwHTTPSession& Sender)>;
using TOnSessionEndEvent = std::function<void(TCwHTTPSession& Sender)>;

// The cookie that carries a session's id to the browser and back.
inline constexpr std::string_view SessionCookieName = "CWHTTPSESSIONID";
// The length of the ids the server makes.
inline constexpr std::int32_t SessionIdLength = 15;

// The alphabet session ids are drawn from.
inline constexpr std::string_view SessionIdAlphabet =
    "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";

// An id of the given length, each character drawn uniformly from the
// alphabet with the system's cryptographic generator: a guessable id would
// let anyone take over another visitor's session. Raises std::system_error
// when the system has no random bytes to give.
std::string MakeSessionId(std::int32_t length);

// Milliseconds of a monotonic clock: a change of the wall clock must neither
// expire nor revive sessions.
std::int64_t MonotonicMs() noexcept;

class TCwHTTPSession : public std::enable_shared_from_this<TCwHTTPSession> {
 public:
  // Sessions are made by TCwHTTPSessionList::AddSession.
  TCwHTTPSession(TCwHTTPSessionList& ownerList, std::string sessionId, std::string remoteHost);
  virtual ~TCwHTTPSession() = default;
  TCwHTTPSession(const TCwHTTPSession&) = delete;
  TCwHTTPSession& operator=(const TCwHTTPSession&) = delete;

  // True when the milliseconds elapsed since LastAccess exceed the owner's
  // TimeoutMillis. A session without an owner has ended and counts as stale.
  virtual bool IsStale() const;
  // Raises the owner's end handler with this session when it has an owner
  // and the handler is set. Ending a session calls it; it ends nothing itself.
  virtual void NotifyEnd();

  // Ends the session: raises the end event once and takes it out of its
  // list. Does nothing for a session that has already ended.
  void EndSession();
  // True once the session has left its list for good.
  bool Ended() const noexcept { return ownerList_.load() == nullptr; }

  // Handlers bracket every use of SessionData with these (best through a
  // TCwSessionLock); the engine itself never takes this lock.
  void LockSession() { accessLock_.lock(); }
  void UnlockSession() { accessLock_.unlock(); }

  const std::string& SessionId() const noexcept { return sessionId_; }
  const std::string& RemoteHost() const noexcept { return remoteHost_; }
  // Monotonic milliseconds (MonotonicMs) of the creation or of the last
  // successful lookup.
  std::int64_t LastAccess() const noexcept { return lastAccess_.load(); }
  TCwStringList& SessionData() noexcept { return sessionData_; }
  const TCwStringList& SessionData() const noexcept { return sessionData_; }
  // The list the session belongs to; none once it has been taken out.
  TCwHTTPSessionList* OwnerList() const noexcept { return ownerList_.load(); }

 private:
  friend class TCwHTTPSessionList;

  const std::string sessionId_;
  const std::string remoteHost_;
  std::atomic<std::int64_t> lastAccess_;
  TCwStringList sessionData_;
  std::recursive_mutex accessLock_;
  std::atomic<TCwHTTPSessionList*> ownerList_;
  // Guarded by the owner's list lock: set when the end has begun, so that a
  // handler reaching the list again cannot end the session a second time.
  bool ending_ = false;
};

// Holds a session's own lock for one scope.
class TCwSessionLock {
 public:
  explicit TCwSessionLock(TCwHTTPSession& session) : session_(session) { session_.LockSession(); }
  ~TCwSessionLock() { session_.UnlockSession(); }
  TCwSessionLock(const TCwSessionLock&) = delete;
  TCwSessionLock& operator=(const TCwSessionLock&) = delete;

 private:
  TCwHTTPSession& session_;
};

// The live sessions, in order of creation. Its lock is recursive, so an end
// handler, which runs with the lock held, may call into the list again.
// Nothing done under the lock waits for another thread.
//
// The list must outlive every call into it and into its live sessions; its
// destruction ends every session still in it.
class TCwHTTPSessionList {
 public:
  TCwHTTPSessionList();
  virtual ~TCwHTTPSessionList();
  TCwHTTPSessionList(const TCwHTTPSessionList&) = delete;
  TCwHTTPSessionList& operator=(const TCwHTTPSessionList&) = delete;

  // Makes a session, raises the start handler with it (in this thread,
  // without the list lock), then adds it. Returns none while the list does
  // not accept sessions; a session whose list stopped accepting while its
  // start handler ran is ended at once and returned ended.
  std::shared_ptr<TCwHTTPSession> AddSession(const std::string& remoteHost,
                                             const std::string& sessionId);
  // The first live session with that id (letter case ignored) whose remote
  // host matches (an empty host matches any), with its LastAccess refreshed;
  // stale sessions met on the way are ended.
  std::shared_ptr<TCwHTTPSession> FindSession(std::string_view sessionId,
                                              std::string_view remoteHost);
  // Ends the stale sessions, or every session when all is set, last first.
  void SweepSessions(bool all);
  // Ends every session, last first, until the list is empty.
  virtual void ClearSessions();
  // Takes the session out of the list without ending it; it then has no
  // owner and no end event will follow.
  void DetachSession(TCwHTTPSession& session);

  std::int32_t Count() const;
  // The live sessions in order of creation.
  std::vector<std::shared_ptr<TCwHTTPSession>> Sessions() const;

  std::int32_t TimeoutMillis() const noexcept { return timeoutMillis_.load(); }
  void SetTimeoutMillis(std::int32_t value) noexcept { timeoutMillis_.store(value); }
  TOnSessionStartEvent SessionStartHandler() const;
  void SetSessionStartHandler(TOnSessionStartEvent handler);
  TOnSessionEndEvent SessionEndHandler() const;
  void SetSessionEndHandler(TOnSessionEndEvent handler);
  // While not accepting, AddSession makes nothing. The server closes its list
  // when it stops, so that a request still running cannot leave a session
  // behind that nothing would ever end.
  bool Accepting() const;
  void SetAccepting(bool value);

  // The clock of LastAccess and IsStale.
  virtual std::int64_t NowMs() const { return MonotonicMs(); }

 private:
  friend class TCwHTTPSession;

  // Ends one session under the list lock: removes it, raises its end event
  // and clears its owner. False when it had already ended or was ending.
  bool EndInside(TCwHTTPSession& session);
  void RemoveEntry(const TCwHTTPSession& session);

  mutable std::recursive_mutex lock_;
  std::vector<std::shared_ptr<TCwHTTPSession>> liveSessions_;
  std::atomic<std::int32_t> timeoutMillis_{0};
  TOnSessionEndEvent sessionEndHandler_;
  TOnSessionStartEvent sessionStartHandler_;
  bool accepting_ = true;
};

}  // namespace cw
