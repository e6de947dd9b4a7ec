#include "tcp/CwConnectionEngine.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "socket/CwWinsock.h"
#include "support/CwException.h"
#include "tcp/CwPeerThread.h"
#include "tcp/CwServerCore.h"
#include "tcp/CwTCPServer.h"

namespace cw::detail {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineAfter(std::int32_t ms) {
  if (ms < 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(ms);
}

void CloseQuietly(TCwTCPConnection& connection, bool afterRequest) noexcept {
  try {
    if (afterRequest)
      connection.CloseAfterRequest();
    else
      connection.DropConnection();
  } catch (...) {
    // Ending a connection: nobody is left to tell.
  }
}

// The fiber turn the calling worker runs; read and written in calls of
// their own (see CwFiber.h).
thread_local void* runningTurn = nullptr;

[[gnu::noinline]] void* RunningTurn() noexcept {
  return runningTurn;
}

[[gnu::noinline]] void SetRunningTurn(void* turn) noexcept {
  runningTurn = turn;
}

}  // namespace

class TCwConnectionEngine::Worker final : public TCwThread {
 public:
  explicit Worker(std::shared_ptr<TCwConnectionEngine> engine) : engine_(std::move(engine)) {}

 protected:
  void RunStep() override { engine_->WaitAndServe(*this); }
  void AfterRunning() override {
    // The engine and the worker hold each other until here.
    const std::shared_ptr<TCwConnectionEngine> engine = std::move(engine_);
    engine->WorkerLeft();
  }

 private:
  friend class TCwConnectionEngine;
  std::shared_ptr<TCwConnectionEngine> engine_;
  // An idle fiber for this worker's next turn.
  std::unique_ptr<FiberTurn> spare_;
};

TCwConnectionEngine::TCwConnectionEngine(std::shared_ptr<TCwServerCore> core,
                                         std::shared_ptr<TCwServerIntercept> intercept,
                                         Settings settings)
    : core_(std::move(core)), intercept_(std::move(intercept)), settings_(settings) {}

TCwConnectionEngine::~TCwConnectionEngine() = default;

std::shared_ptr<TCwConnectionEngine> TCwConnectionEngine::Start(
    std::shared_ptr<TCwServerCore> core, std::shared_ptr<TCwServerIntercept> intercept,
    Settings settings) {
  std::shared_ptr<TCwConnectionEngine> engine(
      new TCwConnectionEngine(std::move(core), std::move(intercept), settings));
  try {
    engine->Open();
  } catch (...) {
    engine->StopWorkers(Clock::now() + std::chrono::seconds(5));
    throw;
  }
  return engine;
}

void TCwConnectionEngine::Open() {
  set_ = TCwFileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
  stopEvent_ = TCwFileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  resumeEvent_ = TCwFileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!set_ || !stopEvent_ || !resumeEvent_)
    throw std::system_error(errno, std::generic_category(), "the connection set cannot open");
  // Level-triggered: once written, every wait returns at once, so a single
  // write ends every worker.
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u64 = StopKey;
  if (::epoll_ctl(set_.Get(), EPOLL_CTL_ADD, stopEvent_.Get(), &stop) != 0)
    throw std::system_error(errno, std::generic_category(), "the connection set cannot open");
  // One-shot: one worker takes every ready turn, then arms it again.
  epoll_event resume{};
  resume.events = EPOLLIN | EPOLLONESHOT;
  resume.data.u64 = ResumeKey;
  if (::epoll_ctl(set_.Get(), EPOLL_CTL_ADD, resumeEvent_.Get(), &resume) != 0)
    throw std::system_error(errno, std::generic_category(), "the connection set cannot open");
  {
    std::scoped_lock guard(lock_);
    for (std::size_t i = 0; i < std::max<std::size_t>(settings_.BaseWorkers, 1); ++i)
      AddWorkerLocked();
  }
  clock_ = std::jthread([this](std::stop_token stop) { ClockBody(std::move(stop)); });
}

void TCwConnectionEngine::AddWorkerLocked() {
  std::shared_ptr<Worker> worker = TCwThread::Make<Worker>(true, shared_from_this());
  workers_.push_back(worker);
  ++liveWorkers_;
  worker->StartRunning();
}

void TCwConnectionEngine::WorkerLeft() noexcept {
  {
    std::scoped_lock guard(lock_);
    --liveWorkers_;
  }
  workersGone_.notify_all();
}

void TCwConnectionEngine::WaitAndServe(Worker& worker) {
  epoll_event event{};
  const int ready = ::epoll_wait(set_.Get(), &event, 1, -1);
  if (ready < 0) {
    if (errno == EINTR) return;
    // The set itself failed: nothing this worker can wait on any more.
    worker.StopRunning();
    return;
  }
  if (ready == 0) return;
  if (event.data.u64 == StopKey) {
    worker.StopRunning();
    return;
  }
  if ((event.data.u64 & ListenerMark) != 0) {
    AcceptAndServe(worker, static_cast<std::size_t>(event.data.u64 & ~ListenerMark));
    return;
  }
  if (event.data.u64 == ResumeKey) {
    ResumeReady(worker);
    return;
  }
  if ((event.data.u64 & (WaitMark | WaitedMark)) == WaitedMark) {
    std::unique_ptr<FiberTurn> turn =
        TakeWaited(static_cast<TSocket>(event.data.u64 & ~WaitedMark));
    if (!turn) return;
    CountedBusy([&] { RunFiberTurn(worker, std::move(turn)); });
    return;
  }
  if ((event.data.u64 & WaitMark) != 0) {
    const std::size_t ready = (event.data.u64 & SecondMark) != 0 ? 1 : 0;
    std::unique_ptr<FiberTurn> turn = TakeReady(event.data.u64 & ~SecondMark, ready);
    if (!turn) return;
    CountedBusy([&] { RunFiberTurn(worker, std::move(turn)); });
    return;
  }
  std::shared_ptr<TCwPeerThread> peer = Take(event.data.u64);
  if (!peer) return;
  if (peer->heldStream_) {
    ResumeHeld(event.data.u64, std::move(peer),
               (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
    return;
  }
  ServeCountedTurn(worker, event.data.u64, std::move(peer));
}

template <class Work>
void TCwConnectionEngine::CountedBusy(Work&& work) {
  // The clock watches for a stall only while every worker is busy; it
  // needs telling once when that begins, not at every turn.
  if (++busyWorkers_ >= liveWorkers_ && !watchingStall_.exchange(true)) {
    // Under the lock, so that the clock is either before its look at the
    // counts or inside its wait.
    std::scoped_lock guard(lock_);
    clockWake_.notify_one();
  }
  {
    const TCwBlockingWaitScope waits(this);
    work();
  }
  ++turnsDone_;
  --busyWorkers_;
}

void TCwConnectionEngine::ServeCountedTurn(Worker& worker, std::uint64_t key,
                                           std::shared_ptr<TCwPeerThread> peer) {
  CountedBusy([&] {
    std::unique_ptr<FiberTurn> turn;
    if (settings_.TurnsLeaveThreads) turn = SpareTurn(worker);
    if (!turn) {
      ServeTurn(key, std::move(peer));
      return;
    }
    turn->ConnectionKey = key;
    turn->Fiber.Start([this, key, peer = std::move(peer)]() mutable noexcept {
      ServeTurn(key, std::move(peer));
    });
    RunFiberTurn(worker, std::move(turn));
  });
}

std::unique_ptr<TCwConnectionEngine::FiberTurn> TCwConnectionEngine::SpareTurn(Worker& worker) {
  if (worker.spare_) return std::move(worker.spare_);
  {
    std::scoped_lock guard(lock_);
    if (!spareTurns_.empty()) {
      std::unique_ptr<FiberTurn> turn = std::move(spareTurns_.back());
      spareTurns_.pop_back();
      return turn;
    }
  }
  try {
    return std::make_unique<FiberTurn>();
  } catch (...) {
    // No stack now: this turn keeps its worker, as turns did before.
    return nullptr;
  }
}

void TCwConnectionEngine::KeepSpare(Worker& worker, std::unique_ptr<FiberTurn> turn) noexcept {
  if (!worker.spare_) {
    worker.spare_ = std::move(turn);
    return;
  }
  {
    std::scoped_lock guard(lock_);
    if (spareTurns_.size() < SpareFibers) {
      spareTurns_.push_back(std::move(turn));
      return;
    }
  }
  // Unmapped outside the lock.
  turn.reset();
}

void TCwConnectionEngine::RunFiberTurn(Worker& worker, std::unique_ptr<FiberTurn> turn) {
  while (turn) {
    SetRunningTurn(turn.get());
    const bool ended = turn->Fiber.Resume();
    SetRunningTurn(nullptr);
    if (ended) {
      KeepSpare(worker, std::move(turn));
      return;
    }
    turn = LeaveWaiting(std::move(turn));
  }
}

TCwSocketWait TCwConnectionEngine::AwaitReadable(const TCwSocketPin* pins, std::size_t count,
                                                 std::int32_t timeoutMs, std::size_t& ready,
                                                 bool drained) noexcept {
  auto* const turn = static_cast<FiberTurn*>(RunningTurn());
  if (turn == nullptr || count == 0 || count > turn->Pins.size()) return TCwSocketWait::NotHere;
  for (std::size_t i = 0; i < count; ++i)
    if (!pins[i]) return TCwSocketWait::NotHere;
  // The worker that ran the fiber puts the sockets in the set once the
  // fiber is off its stack: no other worker can resume it before.
  for (std::size_t i = 0; i < count; ++i) turn->Pins[i] = pins[i];
  turn->PinCount = count;
  turn->Drained = drained && count == 1;
  turn->Ready = 0;
  turn->Deadline = DeadlineAfter(timeoutMs);
  turn->Outcome = TCwSocketWait::NotHere;
  turn->Fiber.Suspend();
  for (TCwSocketPin& pin : turn->Pins) pin = TCwSocketPin();
  ready = turn->Ready;
  return turn->Outcome;
}

std::unique_ptr<TCwConnectionEngine::FiberTurn> TCwConnectionEngine::LeaveWaiting(
    std::unique_ptr<FiberTurn> turn) {
  // Copied: the entry may be taken and its turn resumed as soon as a
  // socket is armed.
  const std::array<TCwSocketPin, 2> pins = turn->Pins;
  const std::size_t count = turn->PinCount;
  std::uint64_t key = 0;
  // A wait on one socket that is not the turn's own connection: another
  // server's, which stays in the set between waits.
  bool alone = turn->Drained;
  bool armAlone = false;
  {
    std::scoped_lock guard(lock_);
    if (endWaits_ || stopping_ || count == 0) {
      turn->Outcome = TCwSocketWait::Ended;
      return turn;
    }
    // A wait on the turn's own connection takes over its registration,
    // which is then no longer the entry's to leave armed.
    if (turn->ConnectionKey != 0) {
      const auto own = parked_.find(turn->ConnectionKey);
      if (own != parked_.end()) {
        for (std::size_t i = 0; i < count; ++i) {
          if (pins[i].Socket() != own->second.Socket) continue;
          own->second.Edge = false;
          alone = false;
        }
      }
    }
    key = WaitMark | nextKey_++;
    if (alone) {
      Waited& waited = waited_[pins[0].Socket()];
      const std::weak_ptr<const void> socket = pins[0].Identity();
      const bool known = !waited.Socket.owner_before(socket) && !socket.owner_before(waited.Socket);
      if (known && waited.Edge) {
        // It became readable since the last wait: no wait at all.
        waited.Edge = false;
        turn->Outcome = TCwSocketWait::Readable;
        turn->Ready = 0;
        return turn;
      }
      if (!known) {
        waited.Socket = socket;
        waited.Edge = false;
        armAlone = true;
      }
      waited.WaitKey = key;
    } else {
      // Armed one-shot for this wait: no longer left armed between waits.
      for (std::size_t i = 0; i < count; ++i) {
        const auto waited = waited_.find(pins[i].Socket());
        if (waited != waited_.end()) waited->second.Socket.reset();
      }
    }
    const Clock::time_point deadline = turn->Deadline;
    auto at = waits_.end();
    while (at != waits_.begin() && std::prev(at)->first > deadline) --at;
    const auto placed = waits_.emplace(at, deadline, key);
    waiting_.emplace(key, Waiting{std::move(turn), placed, count > 1, std::nullopt});
    if (deadline < clockWaitsUntil_) clockWake_.notify_one();
  }
  bool armed = true;
  if (alone) {
    if (armAlone) {
      armed = ArmForWait(pins[0], WaitedMark | pins[0].Socket(), EPOLLET);
      if (!armed) {
        std::scoped_lock guard(lock_);
        const auto waited = waited_.find(pins[0].Socket());
        if (waited != waited_.end()) waited->second.Socket.reset();
      }
    }
  } else {
    for (std::size_t i = 0; i < count && armed; ++i)
      armed = ArmForWait(pins[i], key | (i == 1 ? SecondMark : 0), EPOLLONESHOT);
    if (count > 1) return EndArming(key, armed);
  }
  if (armed) return nullptr;
  // Not in the set: its thread waits, unless an event took it meanwhile.
  std::scoped_lock guard(lock_);
  const auto found = waiting_.find(key);
  return found == waiting_.end() ? nullptr : EndWaitLocked(found, TCwSocketWait::NotHere, 0);
}

bool TCwConnectionEngine::ArmForWait(const TCwSocketPin& pin, std::uint64_t key,
                                     std::uint32_t mode) {
  epoll_event wanted{};
  wanted.events = EPOLLIN | EPOLLRDHUP | mode;
  wanted.data.u64 = key;
  // A socket waited on before (a kept upstream connection) is in the set
  // already, disarmed by its last event or armed for a wait that ended by
  // its other socket; its number may also have been another socket's.
  return ::epoll_ctl(set_.Get(), EPOLL_CTL_MOD, pin.Socket(), &wanted) == 0 ||
         (errno == ENOENT && ::epoll_ctl(set_.Get(), EPOLL_CTL_ADD, pin.Socket(), &wanted) == 0);
}

std::unique_ptr<TCwConnectionEngine::FiberTurn> TCwConnectionEngine::EndWaitLocked(
    std::unordered_map<std::uint64_t, Waiting>::iterator found, TCwSocketWait outcome,
    std::size_t ready) {
  std::unique_ptr<FiberTurn> turn = std::move(found->second.Turn);
  turn->Outcome = outcome;
  turn->Ready = ready;
  waits_.erase(found->second.At);
  waiting_.erase(found);
  return turn;
}

std::unique_ptr<TCwConnectionEngine::FiberTurn> TCwConnectionEngine::EndArming(std::uint64_t key,
                                                                               bool armed) {
  std::scoped_lock guard(lock_);
  const auto found = waiting_.find(key);
  // The clock or a stop took it meanwhile, and resumes it.
  if (found == waiting_.end()) return nullptr;
  Waiting& entry = found->second;
  entry.Arming = false;
  if (entry.ReadyWhileArming)
    return EndWaitLocked(found, TCwSocketWait::Readable, *entry.ReadyWhileArming);
  return armed ? nullptr : EndWaitLocked(found, TCwSocketWait::NotHere, 0);
}

std::unique_ptr<TCwConnectionEngine::FiberTurn> TCwConnectionEngine::TakeReady(std::uint64_t key,
                                                                               std::size_t ready) {
  std::scoped_lock guard(lock_);
  const auto found = waiting_.find(key);
  if (found == waiting_.end()) return nullptr;
  Waiting& entry = found->second;
  // Its other socket is still being armed: re-armed for another wait by
  // then, it would lose that wait's registration. The arming worker takes
  // the turn when it is done.
  if (entry.Arming) {
    if (!entry.ReadyWhileArming) entry.ReadyWhileArming = ready;
    return nullptr;
  }
  return EndWaitLocked(found, TCwSocketWait::Readable, ready);
}

std::unique_ptr<TCwConnectionEngine::FiberTurn> TCwConnectionEngine::TakeWaited(TSocket socket) {
  std::scoped_lock guard(lock_);
  const auto found = waited_.find(socket);
  if (found == waited_.end()) return nullptr;
  Waited& waited = found->second;
  const auto waiting =
      waited.WaitKey != 0 ? waiting_.find(std::exchange(waited.WaitKey, 0)) : waiting_.end();
  if (waiting == waiting_.end()) {
    // Nobody waits (the answer came before the wait, or its time ran
    // out): the next wait on it need not.
    waited.Edge = true;
    return nullptr;
  }
  return EndWaitLocked(waiting, TCwSocketWait::Readable, 0);
}

void TCwConnectionEngine::ResumeLater(std::vector<std::unique_ptr<FiberTurn>> turns) {
  if (turns.empty()) return;
  {
    std::scoped_lock guard(lock_);
    for (std::unique_ptr<FiberTurn>& turn : turns) ready_.push_back(std::move(turn));
  }
  // After the list: a worker that read the count before sees them in it, or
  // sees this write once it arms the event again.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(resumeEvent_.Get(), &one, sizeof one);
}

void TCwConnectionEngine::ResumeReady(Worker& worker) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(resumeEvent_.Get(), &count, sizeof count);
  std::vector<std::unique_ptr<FiberTurn>> ready;
  {
    std::scoped_lock guard(lock_);
    ready.swap(ready_);
  }
  epoll_event resume{};
  resume.events = EPOLLIN | EPOLLONESHOT;
  resume.data.u64 = ResumeKey;
  ::epoll_ctl(set_.Get(), EPOLL_CTL_MOD, resumeEvent_.Get(), &resume);
  for (std::unique_ptr<FiberTurn>& turn : ready)
    CountedBusy([&] { RunFiberTurn(worker, std::move(turn)); });
}

void TCwConnectionEngine::TurnWillWait() noexcept {
  if (busyWorkers_ < liveWorkers_ || liveWorkers_ >= settings_.MaxWorkers) return;
  std::scoped_lock guard(lock_);
  if (busyWorkers_ < liveWorkers_ || liveWorkers_ >= settings_.MaxWorkers || stopping_) return;
  try {
    AddWorkerLocked();
  } catch (...) {
    // No thread now: the clock's stall watch tries again.
  }
}

void TCwConnectionEngine::Listen(const std::vector<TCwListeningSocket>& listening) {
  for (std::size_t i = 0; i < listening.size(); ++i) {
    if (listening[i].Pin && !ArmListener(listening[i].Pin, i, true))
      throw std::system_error(errno, std::generic_category(), "the connection set cannot listen");
  }
}

bool TCwConnectionEngine::ArmListener(const TCwSocketPin& pin, std::size_t index, bool add) {
  epoll_event wanted{};
  // One-shot: one worker takes one connection, then arms it for the next.
  wanted.events = EPOLLIN | EPOLLONESHOT;
  wanted.data.u64 = ListenerMark | index;
  return ::epoll_ctl(set_.Get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, pin.Socket(), &wanted) == 0;
}

void TCwConnectionEngine::AcceptAndServe(Worker& worker, std::size_t index) {
  // Empty once the server stops: the socket is not armed again, and there
  // is no accept to end (the stop counts only those that began).
  const std::vector<TCwListeningSocket> listening = core_->BeginAccept();
  if (listening.empty()) return;
  if (index >= listening.size()) {
    core_->EndAccept();
    return;
  }
  const TCwListeningSocket& socket = listening[index];
  std::unique_ptr<TCwTCPServerConnection> connection;
  bool pause = false;
  try {
    if (TCwServerCore::Call server = core_->EnterServer()) {
      auto taken = std::make_unique<TCwTCPServerConnection>(server.operator->());
      if (taken->SocketBinding().TryTakeConnection(socket.Pin, socket.IP, socket.Port))
        connection = std::move(taken);
    }
  } catch (const ECwSocketError& e) {
    // The client gave up before the accept, or the call was interrupted:
    // nothing was lost. Anything else (no descriptors, no buffers) is
    // reported and waited out, as the listener thread does.
    const std::int32_t number = e.ErrorNumber();
    if (number != winsock::WsaEConnAborted && number != winsock::WsaENotConn &&
        number != winsock::WsaEIntr) {
      pause = true;
      if (TCwServerCore::Call server = core_->EnterServer())
        server->ReportStatus(TCwStatus::StatusTextOnly, {e.what()});
    }
  } catch (const std::exception& e) {
    pause = true;
    if (TCwServerCore::Call server = core_->EnterServer())
      server->ReportStatus(TCwStatus::StatusTextOnly, {e.what()});
  }
  if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(FailurePauseMs));
  // Armed again before this connection's turn, so that the next client is
  // taken by another worker meanwhile.
  if (socket.Pin) ArmListener(socket.Pin, index, false);
  std::shared_ptr<TCwPeerThread> peer;
  bool hasInput = false;
  if (connection) {
    if (intercept_) {
      // The handshake reads from the socket itself: only a look here.
      if (const TCwSocketPin pin = connection->SocketBinding().Pin()) {
        char first;
        hasInput = ::recv(pin.Socket(), &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
      }
    } else {
      // A plain connection's first bytes are read now, so the turn needs no
      // second call for them. A client that closed at once has its turn too,
      // which sees the close.
      try {
        hasInput = connection->ReceiveReady() > 0 || !connection->IsConnected();
      } catch (const std::exception&) {
        hasInput = true;
      }
    }
    peer = std::make_shared<TCwPeerThread>();
    peer->Prepare(std::move(connection), core_, nullptr, intercept_);
    peer->servedInTurns_ = true;
    // A stop in progress closes the connection as it joins.
    core_->AddPeer(peer);
  }
  core_->EndAccept();
  if (!peer) return;
  std::uint64_t key = 0;
  {
    std::scoped_lock guard(lock_);
    key = nextKey_++;
  }
  // A client that has not spoken yet (a browser's spare connection) waits
  // in the set: its handshake and OnConnect come with its first byte, and
  // no worker waits for it.
  if (!hasInput) {
    Park(key, std::move(peer), Wait::Fresh);
    return;
  }
  ServeCountedTurn(worker, key, std::move(peer));
}

void TCwConnectionEngine::ServeTurn(std::uint64_t key, std::shared_ptr<TCwPeerThread> peer) {
  TCwTCPServerConnection& connection = *peer->peerConnection_;
  TCwTurnEnd end = TCwTurnEnd::Closed;
  try {
    if (!peer->accepted_) {
      // On the worker that took the connection, so that a stalled handshake
      // holds only this worker (the pool grows around it); a failure closes
      // the connection without any event.
      if (intercept_) {
        connection.SetIntercept(intercept_->AcceptConnection(connection.SocketBinding()));
        connection.SetInterceptEnabled(true);
      }
      peer->accepted_ = true;
      if (TCwServerCore::Call server = core_->EnterServer()) server->NotifyConnect(*peer);
    }
    // A server going away ends the connection without a turn.
    if (TCwServerCore::Call server = core_->EnterServer()) {
      // The set reports only input that comes after the park: input a
      // receive may have left in the socket is looked for first.
      do {
        end = server->ServeTurn(*peer);
      } while (end == TCwTurnEnd::Park && !peer->heldStream_ && ParksOnEdge(Wait::Kept) &&
               !connection.LastReceiveEmptied());
    }
  } catch (const ECwSocketError& e) {
    // A client that aborts or resets is an ordinary end, not an error.
    if (e.ErrorNumber() == winsock::WsaEConnAborted || e.ErrorNumber() == winsock::WsaEConnReset)
      CloseQuietly(connection, false);
  } catch (...) {
    // Nothing escapes a worker: the connection ends.
  }
  if (end == TCwTurnEnd::Park && !peer->heldStream_) {
    // Served at its accept before its first byte came: it waits as a new
    // connection does.
    const Wait wait = peer->inWaitSet_ || peer->turnsServed_ > 0 ? Wait::Kept : Wait::Fresh;
    Park(key, std::move(peer), wait);
    return;
  }
  if (end == TCwTurnEnd::Hold && peer->heldStream_) {
    try {
      {
        // From here a wake is remembered, also one that comes before the
        // connection is parked.
        std::scoped_lock guard(lock_);
        wokenWhileOut_.emplace(key, false);
      }
      const std::weak_ptr<TCwConnectionEngine> engine = weak_from_this();
      peer->heldStream_->Held([engine, key] {
        if (const std::shared_ptr<TCwConnectionEngine> live = engine.lock()) live->Wake(key);
      });
      Park(key, std::move(peer), Wait::Held);
      return;
    } catch (...) {
      // A stream that cannot start ends its connection.
    }
  }
  CloseQuietly(connection, false);
  Finish(key, *peer);
}

void TCwConnectionEngine::ResumeHeld(std::uint64_t key, std::shared_ptr<TCwPeerThread> peer,
                                     bool readable) {
  bool goOn = false;
  try {
    goOn = peer->heldStream_->Resume(*peer->peerConnection_, readable);
  } catch (...) {
    // A client gone under a write, or a stream that failed: the end.
  }
  if (goOn && peer->peerConnection_->IsConnected()) {
    Park(key, std::move(peer), Wait::Held);
    return;
  }
  CloseQuietly(*peer->peerConnection_, false);
  Finish(key, *peer);
}

void TCwConnectionEngine::Wake(std::uint64_t key) {
  TCwSocketPin pin;
  {
    std::scoped_lock guard(lock_);
    // Remembered also while parked: a park that is arming the connection
    // for reading only at this moment looks again, and arms it for writing.
    const auto out = wokenWhileOut_.find(key);
    if (out != wokenWhileOut_.end()) out->second = true;
    const auto found = parked_.find(key);
    // Out on a worker (or ended): the next park arms it for writing.
    if (found == parked_.end() || found->second.Out) return;
    pin = found->second.Peer->peerConnection_->SocketBinding().Pin();
  }
  // Writable at once: the next free worker resumes the stream. Should the
  // connection be taken meanwhile, this arms a registration it no longer
  // has, which reports nothing it would not report anyway.
  if (pin) Arm(pin, key, false, true, false);
}

bool TCwConnectionEngine::Arm(const TCwSocketPin& pin, std::uint64_t key, bool add, bool writable,
                              bool edge) {
  epoll_event wanted{};
  // One-shot: the connection leaves the set with the event that reports
  // it, so no second worker can take it while the first serves it. Edge-
  // triggered: it stays, and its entry tells an event during a turn apart.
  wanted.events =
      EPOLLIN | EPOLLRDHUP | (edge ? EPOLLET : EPOLLONESHOT) | (writable ? EPOLLOUT : 0u);
  wanted.data.u64 = key;
  return ::epoll_ctl(set_.Get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, pin.Socket(), &wanted) == 0;
}

void TCwConnectionEngine::Park(std::uint64_t key, std::shared_ptr<TCwPeerThread> peer, Wait wait) {
  TCwTCPServerConnection& connection = *peer->peerConnection_;
  // The pin keeps the number from being closed and given to another socket
  // while the set is told about it.
  const TCwSocketPin pin = connection.SocketBinding().Pin();
  const bool add = !peer->inWaitSet_;
  const bool edge = ParksOnEdge(wait);
  bool parked = false;
  bool writable = false;
  bool arm = true;
  if (pin && connection.IsConnected()) {
    std::scoped_lock guard(lock_);
    // Looked at again under the lock: a stop closes the connections before
    // it sweeps the parked ones, so one it closed just before this park is
    // seen closed here, or is in the map for its sweep. Parked after the
    // sweep, it could wait for its time-out: the close may drop it from the
    // set before any worker sees it.
    if (!stopping_ && connection.SocketBinding().IsAllocated()) {
      Clock::time_point deadline;
      Deadlines* list = &kept_;
      switch (wait) {
        case Wait::Fresh:
          list = &fresh_;
          deadline = DeadlineAfter(settings_.FreshTimeoutMs);
          break;
        case Wait::Kept:
          deadline = DeadlineAfter(settings_.KeptTimeoutMs);
          break;
        case Wait::Held: {
          list = &held_;
          const auto interval = peer->heldStream_->Interval();
          deadline = interval.count() < 0 ? Clock::time_point::max() : Clock::now() + interval;
          const auto out = wokenWhileOut_.find(key);
          if (out != wokenWhileOut_.end()) {
            writable = out->second;
            out->second = false;
          } else {
            wokenWhileOut_.emplace(key, false);
          }
          break;
        }
      }
      auto found = parked_.find(key);
      if (found == parked_.end()) {
        found = parked_.try_emplace(key).first;
        Parked& created = found->second;
        created.At = created.Spare.emplace(created.Spare.end(), deadline, key);
        created.Socket = pin.Socket();
        created.Out = true;
      }
      Parked& entry = found->second;
      if (!add && entry.Edge && !entry.Missed && !edge) {
        // A live edge registration turns one-shot under the lock: once the
        // entry is parked, any event must be the new registration's.
        arm = !Arm(pin, key, false, writable, false);
      } else {
        // An edge registration that stayed armed reports what comes from
        // now on by itself.
        arm = add || !edge || !entry.Edge || entry.Missed;
      }
      entry.Edge = edge;
      entry.Missed = false;
      // Fresh and kept connections wait for one time each, so they join at
      // the back; held streams find their place from the back.
      auto at = list->end();
      while (at != list->begin() && std::prev(at)->first > deadline) --at;
      entry.At->first = deadline;
      list->splice(at, entry.Spare, entry.At);
      entry.List = list;
      entry.Out = false;
      ++parkedCount_;
      peer->inWaitSet_ = true;
      entry.Peer = std::move(peer);
      parked = true;
      // Only a deadline before the clock's own wake needs it sooner: most
      // parks come after a take emptied the list, and waking the clock for
      // each of them would cost every request a thread switch.
      if (deadline < clockWaitsUntil_) clockWake_.notify_one();
    }
  }
  if (parked) {
    if (!arm || Arm(pin, key, add, writable, edge)) {
      if (wait == Wait::Held && !writable && WokenWhileArming(key))
        Arm(pin, key, false, true, false);
      return;
    }
    // Not in the set: whoever still holds the entry ends the connection.
    peer = Take(key);
    if (!peer) return;
  }
  CloseQuietly(*peer->peerConnection_, false);
  Finish(key, *peer);
}

std::shared_ptr<TCwPeerThread> TCwConnectionEngine::Take(std::uint64_t key) {
  std::scoped_lock guard(lock_);
  const auto found = parked_.find(key);
  if (found == parked_.end()) return nullptr;
  Parked& entry = found->second;
  if (entry.Out) {
    if (entry.Edge && !entry.Missed) {
      entry.Missed = true;
      // Disarmed under the lock, so that the park, which sees Missed only
      // after this, arms it last. Until then more input wakes nobody.
      if (const TCwSocketPin pin = entry.Peer->peerConnection_->SocketBinding().Pin()) {
        epoll_event none{};
        none.events = EPOLLET;
        none.data.u64 = key;
        ::epoll_ctl(set_.Get(), EPOLL_CTL_MOD, pin.Socket(), &none);
      }
    }
    return nullptr;
  }
  // The entry keeps its own reference, for that disarming.
  std::shared_ptr<TCwPeerThread> peer = entry.Peer;
  entry.Spare.splice(entry.Spare.end(), *entry.List, entry.At);
  entry.Out = true;
  --parkedCount_;
  // The turn that follows sees whatever the wakes so far were for.
  if (peer->heldStream_) {
    const auto out = wokenWhileOut_.find(key);
    if (out != wokenWhileOut_.end()) out->second = false;
  }
  return peer;
}

bool TCwConnectionEngine::WokenWhileArming(std::uint64_t key) {
  std::scoped_lock guard(lock_);
  // Taken since, the wake is its turn's (Take forgot it).
  const auto found = parked_.find(key);
  if (found == parked_.end() || found->second.Out) return false;
  const auto out = wokenWhileOut_.find(key);
  return out != wokenWhileOut_.end() && out->second;
}

void TCwConnectionEngine::EraseLocked(std::unordered_map<std::uint64_t, Parked>::iterator found) {
  if (!found->second.Out) {
    found->second.List->erase(found->second.At);
    --parkedCount_;
  }
  parked_.erase(found);
}

Clock::time_point TCwConnectionEngine::NextDeadlineLocked() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Deadlines* list : {&fresh_, &kept_, &held_, &waits_})
    if (!list->empty()) next = std::min(next, list->front().first);
  return next;
}

void TCwConnectionEngine::Finish(std::uint64_t key, TCwPeerThread& peer) noexcept {
  if (peer.inWaitSet_ || peer.heldStream_) {
    std::scoped_lock guard(lock_);
    // Out on the turn that ends it (a parked one was taken out already).
    const auto found = parked_.find(key);
    if (found != parked_.end()) EraseLocked(found);
    wokenWhileOut_.erase(key);
  }
  if (peer.heldStream_) {
    // The stream ends while its connection is still on the live list: its
    // end reports to the server's handlers, which whoever sees the list
    // empty (a stop, the owner of the handlers) may let go of at once.
    peer.heldStream_.reset();
  }
  if (peer.accepted_) {
    try {
      if (TCwServerCore::Call server = core_->EnterServer()) server->NotifyDisconnect(peer);
    } catch (...) {
      // The connection ends whatever its handler did.
    }
  }
  core_->RemovePeer(peer, peer.peerConnection_);
}

void TCwConnectionEngine::CloseParked() {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<TCwPeerThread>>> ending;
  std::vector<std::unique_ptr<FiberTurn>> waited;
  {
    std::scoped_lock guard(lock_);
    ending.reserve(parkedCount_);
    // Connections out on turns end as their workers see the close.
    for (auto at = parked_.begin(); at != parked_.end();) {
      if (at->second.Out) {
        ++at;
        continue;
      }
      ending.emplace_back(at->first, std::move(at->second.Peer));
      at = parked_.erase(at);
    }
    parkedCount_ = 0;
    fresh_.clear();
    kept_.clear();
    held_.clear();
    // Turns waiting on other servers end too, on workers.
    endWaits_ = true;
    for (auto& [key, entry] : waiting_) {
      entry.Turn->Outcome = TCwSocketWait::Ended;
      waited.push_back(std::move(entry.Turn));
    }
    waiting_.clear();
    waits_.clear();
  }
  ResumeLater(std::move(waited));
  for (const auto& [key, peer] : ending) {
    CloseQuietly(*peer->peerConnection_, false);
    Finish(key, *peer);
  }
}

void TCwConnectionEngine::ClockBody(std::stop_token stop) {
  std::uint64_t turnsSeen = 0;
  std::unique_lock guard(lock_);
  while (!stop.stop_requested()) {
    Clock::time_point next = NextDeadlineLocked();
    const bool allBusy = busyWorkers_ > 0 && busyWorkers_ >= liveWorkers_;
    watchingStall_ = allBusy;
    if (allBusy) next = std::min(next, Clock::now() + settings_.StallBeforeGrowth);
    turnsSeen = turnsDone_;
    clockWaitsUntil_ = next;
    if (next == Clock::time_point::max())
      clockWake_.wait(guard);
    else
      clockWake_.wait_until(guard, next);
    if (stop.stop_requested()) break;
    // Every worker stayed inside the same turns the whole time: they wait on
    // handlers or slow clients, and ready connections would wait for them.
    if (allBusy && busyWorkers_ >= liveWorkers_ && turnsDone_ == turnsSeen &&
        liveWorkers_ < settings_.MaxWorkers && !stopping_) {
      try {
        AddWorkerLocked();
      } catch (...) {
        // No thread now; the next stall tries again.
      }
    }
    std::vector<std::pair<std::uint64_t, std::shared_ptr<TCwPeerThread>>> expired;
    std::vector<std::pair<std::uint64_t, TCwSocketPin>> heartbeats;
    const Clock::time_point now = Clock::now();
    for (Deadlines* list : {&fresh_, &kept_}) {
      while (!list->empty() && list->front().first <= now) {
        const auto found = parked_.find(list->front().second);
        expired.emplace_back(found->first, std::move(found->second.Peer));
        EraseLocked(found);
      }
    }
    // A held stream's interval passed: it is resumed (a heartbeat finds a
    // client that went away), and waits for the next one meanwhile.
    while (!held_.empty() && held_.front().first <= now) {
      const auto found = parked_.find(held_.front().second);
      const auto interval = found->second.Peer->heldStream_->Interval();
      heartbeats.emplace_back(found->first,
                              found->second.Peer->peerConnection_->SocketBinding().Pin());
      held_.splice(held_.end(), held_, held_.begin());
      held_.back().first = now + std::max(interval, std::chrono::milliseconds(1));
    }
    std::vector<std::unique_ptr<FiberTurn>> late;
    while (!waits_.empty() && waits_.front().first <= now)
      late.push_back(
          EndWaitLocked(waiting_.find(waits_.front().second), TCwSocketWait::TimedOut, 0));
    if (expired.empty() && heartbeats.empty() && late.empty()) continue;
    guard.unlock();
    ResumeLater(std::move(late));
    for (const auto& [key, pin] : heartbeats)
      if (pin) Arm(pin, key, false, true, false);
    for (const auto& [key, peer] : expired) {
      // A kept connection that stays silent ends as a request read to its
      // end does: at once when nothing came, without resetting it.
      CloseQuietly(*peer->peerConnection_, true);
      Finish(key, *peer);
    }
    expired.clear();
    heartbeats.clear();
    guard.lock();
  }
}

void TCwConnectionEngine::StopWorkers(Clock::time_point deadline) {
  std::vector<std::shared_ptr<TCwThread>> workers;
  {
    std::scoped_lock guard(lock_);
    stopping_ = true;
    workers.swap(workers_);
  }
  clock_.request_stop();
  clockWake_.notify_all();
  if (clock_.joinable() && clock_.get_id() != std::this_thread::get_id()) clock_.join();
  // No terminate: a worker whose thread had not begun yet would then never
  // run, nor count itself out. Each ends at the stop event instead, a
  // worker inside a turn once the turn is over.
  if (stopEvent_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopEvent_.Get(), &one, sizeof one);
  }
  std::unique_lock guard(lock_);
  // A worker stopping the server from inside a handler counts itself: it
  // waits out the deadline, as a peer thread did.
  workersGone_.wait_until(guard, deadline, [&] { return liveWorkers_ == 0; });
}

std::size_t TCwConnectionEngine::ParkedCount() const {
  std::scoped_lock guard(lock_);
  return parkedCount_;
}

std::size_t TCwConnectionEngine::WorkerCount() const {
  std::scoped_lock guard(lock_);
  return liveWorkers_;
}

}  // namespace cw::detail
