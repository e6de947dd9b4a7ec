#include "http/CwHTTPSession.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "support/CwGlobal.h"

namespace cw {

namespace {

constexpr std::size_t ReservedSessions = 128;

}  // namespace

std::string MakeSessionId(std::int32_t length) {
  std::string id;
  if (length <= 0) return id;
  id.reserve(static_cast<std::size_t>(length));
  // Bytes at or above the largest multiple of the alphabet's size are
  // redrawn; taking them modulo the size would favour the first characters.
  constexpr unsigned alphabetSize = SessionIdAlphabet.size();
  constexpr unsigned acceptBelow = 256 / alphabetSize * alphabetSize;
  unsigned char bytes[64];
  while (id.size() < static_cast<std::size_t>(length)) {
    const ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    for (ssize_t i = 0; i < got && id.size() < static_cast<std::size_t>(length); ++i) {
      if (bytes[i] < acceptBelow) id += SessionIdAlphabet[bytes[i] % alphabetSize];
    }
  }
  return id;
}

std::int64_t MonotonicMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// --- TCwHTTPSession --------------------------------------------------------

TCwHTTPSession::TCwHTTPSession(TCwHTTPSessionList& ownerList, std::string sessionId,
                               std::string remoteHost)
    : sessionId_(std::move(sessionId)),
      remoteHost_(std::move(remoteHost)),
      lastAccess_(ownerList.NowMs()),
      ownerList_(&ownerList) {}

bool TCwHTTPSession::IsStale() const {
  const TCwHTTPSessionList* owner = ownerList_.load();
  if (owner == nullptr) return true;
  return owner->NowMs() - lastAccess_.load() > owner->TimeoutMillis();
}

void TCwHTTPSession::NotifyEnd() {
  TCwHTTPSessionList* owner = ownerList_.load();
  if (owner == nullptr) return;
  const TOnSessionEndEvent handler = owner->SessionEndHandler();
  if (handler) handler(*this);
}

void TCwHTTPSession::EndSession() {
  TCwHTTPSessionList* owner = ownerList_.load();
  if (owner != nullptr) owner->EndInside(*this);
}

// --- TCwHTTPSessionList ----------------------------------------------------

TCwHTTPSessionList::TCwHTTPSessionList() {
  liveSessions_.reserve(ReservedSessions);
}

TCwHTTPSessionList::~TCwHTTPSessionList() {
  // An end handler that raises still lets its session go, so this ends.
  for (;;) {
    try {
      TCwHTTPSessionList::ClearSessions();
      return;
    } catch (...) {
    }
  }
}

std::shared_ptr<TCwHTTPSession> TCwHTTPSessionList::AddSession(const std::string& remoteHost,
                                                               const std::string& sessionId) {
  TOnSessionStartEvent handler;
  {
    std::scoped_lock guard(lock_);
    if (!accepting_) return nullptr;
    handler = sessionStartHandler_;
  }
  auto session = std::make_shared<TCwHTTPSession>(*this, sessionId, remoteHost);
  if (handler) {
    try {
      handler(*session);
    } catch (...) {
      // Never in the list, so never announced as ended either.
      session->ownerList_.store(nullptr);
      throw;
    }
  }
  std::scoped_lock guard(lock_);
  // Its start handler may already have ended it.
  if (session->ownerList_.load() != this || session->ending_) return session;
  if (!accepting_) {
    // The list closed while the handler ran: the start is paired with its
    // end at once rather than leaving a session that nothing would end.
    EndInside(*session);
    return session;
  }
  liveSessions_.push_back(session);
  return session;
}

std::shared_ptr<TCwHTTPSession> TCwHTTPSessionList::FindSession(std::string_view sessionId,
                                                                std::string_view remoteHost) {
  std::scoped_lock guard(lock_);
  for (;;) {
    // End handlers run below and may change the list, so the walk collects
    // first and ends afterwards.
    std::vector<std::shared_ptr<TCwHTTPSession>> stale;
    std::shared_ptr<TCwHTTPSession> match;
    for (const auto& session : liveSessions_) {
      if (session->IsStale()) {
        stale.push_back(session);
      } else if (SameTextNoCase(session->SessionId(), sessionId) &&
                 (remoteHost.empty() || SameTextNoCase(session->RemoteHost(), remoteHost))) {
        match = session;
        break;
      }
    }
    for (const auto& session : stale) EndInside(*session);
    if (match == nullptr) return nullptr;
    if (match->ownerList_.load() == this && !match->ending_) {
      match->lastAccess_.store(NowMs());
      return match;
    }
    // An end handler ended the match meanwhile; look again.
  }
}

void TCwHTTPSessionList::SweepSessions(bool all) {
  std::scoped_lock guard(lock_);
  std::vector<std::shared_ptr<TCwHTTPSession>> targets;
  for (auto it = liveSessions_.rbegin(); it != liveSessions_.rend(); ++it) {
    if (all || (*it)->IsStale()) targets.push_back(*it);
  }
  for (const auto& session : targets) EndInside(*session);
}

void TCwHTTPSessionList::ClearSessions() {
  std::scoped_lock guard(lock_);
  // End handlers may add sessions; those are ended too.
  while (!liveSessions_.empty()) {
    const std::vector<std::shared_ptr<TCwHTTPSession>> targets(liveSessions_.rbegin(),
                                                               liveSessions_.rend());
    for (const auto& session : targets) EndInside(*session);
  }
  liveSessions_.clear();
  liveSessions_.reserve(ReservedSessions);
}

void TCwHTTPSessionList::DetachSession(TCwHTTPSession& session) {
  std::scoped_lock guard(lock_);
  if (session.ownerList_.load() != this) return;
  RemoveEntry(session);
  session.ownerList_.store(nullptr);
}

std::int32_t TCwHTTPSessionList::Count() const {
  std::scoped_lock guard(lock_);
  return static_cast<std::int32_t>(liveSessions_.size());
}

std::vector<std::shared_ptr<TCwHTTPSession>> TCwHTTPSessionList::Sessions() const {
  std::scoped_lock guard(lock_);
  return liveSessions_;
}

TOnSessionStartEvent TCwHTTPSessionList::SessionStartHandler() const {
  std::scoped_lock guard(lock_);
  return sessionStartHandler_;
}

void TCwHTTPSessionList::SetSessionStartHandler(TOnSessionStartEvent handler) {
  std::scoped_lock guard(lock_);
  sessionStartHandler_ = std::move(handler);
}

TOnSessionEndEvent TCwHTTPSessionList::SessionEndHandler() const {
  std::scoped_lock guard(lock_);
  return sessionEndHandler_;
}

void TCwHTTPSessionList::SetSessionEndHandler(TOnSessionEndEvent handler) {
  std::scoped_lock guard(lock_);
  sessionEndHandler_ = std::move(handler);
}

bool TCwHTTPSessionList::Accepting() const {
  std::scoped_lock guard(lock_);
  return accepting_;
}

void TCwHTTPSessionList::SetAccepting(bool value) {
  std::scoped_lock guard(lock_);
  accepting_ = value;
}

bool TCwHTTPSessionList::EndInside(TCwHTTPSession& session) {
  std::scoped_lock guard(lock_);
  if (session.ownerList_.load() != this || session.ending_) return false;
  session.ending_ = true;
  // Taking it out of the list may drop the last other reference.
  const std::shared_ptr<TCwHTTPSession> keep = session.weak_from_this().lock();
  RemoveEntry(session);
  // The session has left the list even when its handler raises.
  struct ClearOwner {
    TCwHTTPSession& session;
    ~ClearOwner() { session.ownerList_.store(nullptr); }
  } clearOwner{session};
  session.NotifyEnd();
  return true;
}

void TCwHTTPSessionList::RemoveEntry(const TCwHTTPSession& session) {
  for (auto it = liveSessions_.begin(); it != liveSessions_.end(); ++it) {
    if (it->get() == &session) {
      liveSessions_.erase(it);
      return;
    }
  }
}

}  // namespace cw
