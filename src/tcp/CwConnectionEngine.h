#pragma once

// Connections that wait without a thread.
//
// A server that parks its connections has the engine accept and serve them
// instead of starting a peer thread for each. Between turns of work
// (before its first byte, and a kept connection between requests) a
// connection is parked: registered in one epoll set, one-shot, with no
// thread of its own. A pool of worker threads waits on that set, each for
// one ready connection at a time; the kernel wakes one waiter per ready
// connection, and the worker that sees a connection ready serves its turn
// itself (no hand-off) and parks it again when it stays open. A wait is one
// system call shared by the pool, not a poll per connection; waking is one
// context switch per turn, not the listener's plus a peer thread's.
//
// Each connection keeps a TCwPeerThread that is never started: it owns the
// connection and is what the events and handlers see, so OnConnect and
// OnDisconnect still come once per connection with the same object, and the
// server's live list, its stop and its peer count work as before.
//
// Ownership of a parked connection: the parked map under lock_. A worker, the
// clock or a stop takes the connection out of its entry under the lock
// before touching it, so exactly one of them serves or ends it. The epoll
// set names connections by number, never by address: an event for a
// connection that ended finds no entry and is dropped.
//
// A plain connection stays registered edge-triggered for its whole life, so
// parking it again after an answer costs no call to the set. Its entry stays
// in the map while it is out on a turn: an event meanwhile (the client sent
// more while a handler worked) is remembered there, and the registration is
// disarmed until the park, which arms it again and so has the set report
// any input still waiting. A turn parks only a connection whose last
// receive emptied its socket; else it looks once more first. A connection
// with an intercept (TLS reads whole records, which may leave bytes in the
// socket) and a held stream are registered one-shot and armed at each park.
//
// The clock thread ends connections whose idle time ran out (one ordered
// list per timeout, so parking is O(1): every connection of a list waits for
// the same time) and grows the pool when every worker has been inside one
// turn for a while (handlers that block, slow clients), up to a ceiling.
//
// A held stream (a long answer that writes when its source has something)
// leaves its worker too: see TCwHeldStream.
//
// A turn may also leave its worker part-way (Settings::TurnsLeaveThreads):
// each turn then runs on a fiber, and a wait for another server's answer,
// or for either end of a relay (AwaitReadable), suspends the fiber and puts
// the sockets in the set instead of blocking the worker. The worker that sees the socket ready
// (or the clock, when the wait's time is out, or a stop) resumes the fiber,
// wherever it began; the connection itself stays out of the set meanwhile,
// as during any turn.
//
// The workers also accept (Listen): a listening socket waits in the same
// set, one-shot, and the worker that sees it ready takes one connection,
// arms the socket again for the next worker, and serves the new connection
// at once when its first bytes are there already (else parks it until they
// come). A client's first request then costs no hand-off from a listener
// thread and, when it came with the connection, no wait in the set.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "socket/CwSocketHandle.h"
#include "support/CwFiber.h"
#include "support/CwFileDescriptor.h"
#include "tcp/CwBlockingWait.h"
#include "tcp/CwIntercept.h"
#include "tcp/CwServerCore.h"
#include "tcp/CwTCPServerConnection.h"
#include "tcp/CwThread.h"

namespace cw {

class TCwPeerThread;

namespace detail {

class TCwServerCore;

class TCwConnectionEngine : public std::enable_shared_from_this<TCwConnectionEngine>,
                            private TCwBlockingWaitHost {
 public:
  struct Settings {
    // Workers started at once; the pool never shrinks below them.
    std::size_t BaseWorkers = 2;
    // The most workers the pool grows to.
    std::size_t MaxWorkers = 256;
    // How long a connection may wait for its first byte, and a kept one for
    // its next turn; negative: no limit.
    std::int32_t FreshTimeoutMs = 60000;
    std::int32_t KeptTimeoutMs = 15000;
    // Every worker inside one turn for this long grows the pool by one.
    std::chrono::milliseconds StallBeforeGrowth{50};
    // Turns run on fibers, so that a wait on another server leaves the
    // worker free meanwhile.
    bool TurnsLeaveThreads = false;
  };

  // Opens the set and starts the base workers and the clock; raises when
  // the system refuses any of them (nothing is left running then).
  static std::shared_ptr<TCwConnectionEngine> Start(std::shared_ptr<TCwServerCore> core,
                                                    std::shared_ptr<TCwServerIntercept> intercept,
                                                    Settings settings);
  TCwConnectionEngine(const TCwConnectionEngine&) = delete;
  TCwConnectionEngine& operator=(const TCwConnectionEngine&) = delete;
  ~TCwConnectionEngine();

  // Workers accept from these listening sockets (the server's, in its
  // order) from now on, taking each through the server core's accept gate,
  // so a stop sees every accept end. Raises when the set refuses one.
  void Listen(const std::vector<TCwListeningSocket>& listening);
  // The stop: ends every parked connection at once (the server's stop has
  // closed their sockets already), raising OnDisconnect for those that had
  // their OnConnect. Connections inside a turn end as their worker sees the
  // close.
  void CloseParked();
  // Ends the workers and the clock; waits for them until the deadline. A
  // worker still inside a turn by then ends on its own later.
  void StopWorkers(std::chrono::steady_clock::time_point deadline);

  std::size_t ParkedCount() const;
  std::size_t WorkerCount() const;

 private:
  class Worker;
  struct Parked;
  using Deadlines = std::list<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>>;
  // A turn on a fiber, and the wait it left its worker for.
  struct FiberTurn {
    TCwFiber Fiber;
    // The sockets it waits for (one, or a relay's two), and the one that
    // was ready.
    std::array<TCwSocketPin, 2> Pins;
    std::size_t PinCount = 0;
    std::size_t Ready = 0;
    std::chrono::steady_clock::time_point Deadline;
    TCwSocketWait Outcome = TCwSocketWait::NotHere;
    // The connection whose turn this is (0: none).
    std::uint64_t ConnectionKey = 0;
    // Its one socket held no input at its last receive.
    bool Drained = false;
  };
  struct Waiting {
    std::unique_ptr<FiberTurn> Turn;
    Deadlines::iterator At;
    // Its sockets (two) are being armed; an event meanwhile is kept here.
    bool Arming = false;
    std::optional<std::size_t> ReadyWhileArming;
  };
  // A socket a turn waited on alone (another server's), which stays in the
  // set edge-triggered between waits, so that a wait on a kept connection
  // to that server makes no call to the set. An edge while no turn waits
  // is kept, since the set reports it only once.
  struct Waited {
    std::weak_ptr<const void> Socket;
    std::uint64_t WaitKey = 0;
    bool Edge = false;
  };
  struct Parked {
    std::shared_ptr<TCwPeerThread> Peer;
    Deadlines* List = nullptr;
    // Its place in List while parked; in Spare while out on a turn, so
    // that parking again allocates nothing.
    Deadlines::iterator At;
    Deadlines Spare;
    // The connection's socket number, to know it when a turn waits on it.
    TSocket Socket = InvalidSocketId;
    // Out on a turn: Peer is the turn's, and an event is only remembered.
    bool Out = false;
    // Registered edge-triggered for reading under this entry's number.
    bool Edge = false;
    // An event came while out; the registration is disarmed until the park.
    bool Missed = false;
  };
  // Numbers 0 and 1 name the set's own descriptors, never a connection.
  static constexpr std::uint64_t StopKey = 0;
  static constexpr std::uint64_t ResumeKey = 1;
  // A waiting turn's number: marked, from the connections' count.
  static constexpr std::uint64_t WaitMark = std::uint64_t{1} << 62;
  // On a waiting turn's number: the event is its second socket's.
  static constexpr std::uint64_t SecondMark = std::uint64_t{1} << 61;
  // A waited socket's number: its descriptor, marked.
  static constexpr std::uint64_t WaitedMark = std::uint64_t{1} << 60;
  // Idle fibers kept for later turns, beside one per worker: as many as
  // turns that wait at once under a busy page's load, since mapping a
  // stack costs more than the turn that waits on it. Each keeps only the
  // pages its turns touched.
  static constexpr std::size_t SpareFibers = 128;
  static constexpr std::uint64_t FirstConnectionKey = 2;
  // A listening socket's number: its place in the server's list, marked.
  static constexpr std::uint64_t ListenerMark = std::uint64_t{1} << 63;
  // How long a failed accept (no descriptors left) is waited out.
  static constexpr std::int32_t FailurePauseMs = 100;

  TCwConnectionEngine(std::shared_ptr<TCwServerCore> core,
                      std::shared_ptr<TCwServerIntercept> intercept, Settings settings);
  void Open();
  // Under lock_.
  void AddWorkerLocked();
  // One wait on the set and the turn it brings; on a worker.
  void WaitAndServe(Worker& worker);
  void WorkerLeft() noexcept;
  void ClockBody(std::stop_token stop);
  // The connection's turn: the handshake and OnConnect when it is new, then
  // the server's ServeTurn; parks it again or ends it.
  void ServeTurn(std::uint64_t key, std::shared_ptr<TCwPeerThread> peer);
  // The same, counted as a busy worker for the clock's stall watch; on a
  // fiber when turns leave their threads.
  void ServeCountedTurn(Worker& worker, std::uint64_t key, std::shared_ptr<TCwPeerThread> peer);
  // Counts the worker busy around work, for the stall watch.
  template <class Work>
  void CountedBusy(Work&& work);
  // Runs (or resumes) a turn on its fiber until it ends, or waits in the
  // set; once more at once when the set cannot take its wait.
  void RunFiberTurn(Worker& worker, std::unique_ptr<FiberTurn> turn);
  // After a turn suspended: its socket into the set. Gives the turn back,
  // with its outcome, when it cannot wait there.
  std::unique_ptr<FiberTurn> LeaveWaiting(std::unique_ptr<FiberTurn> turn);
  // Under lock_: the wait is over, with this outcome; its turn back.
  std::unique_ptr<FiberTurn> EndWaitLocked(
      std::unordered_map<std::uint64_t, Waiting>::iterator found, TCwSocketWait outcome,
      std::size_t ready);
  // Arms a waited socket in the set (mode: one-shot or edge-triggered).
  bool ArmForWait(const TCwSocketPin& pin, std::uint64_t key, std::uint32_t mode);
  // An event for a waiting turn's socket: the turn, unless its sockets are
  // still being armed (then the arming worker takes it).
  std::unique_ptr<FiberTurn> TakeReady(std::uint64_t key, std::size_t ready);
  // An edge on a waited socket: the turn waiting on it, if any.
  std::unique_ptr<FiberTurn> TakeWaited(TSocket socket);
  // The arming of a turn's two sockets is done: the turn back when it was
  // ready meanwhile or could not wait in the set.
  std::unique_ptr<FiberTurn> EndArming(std::uint64_t key, bool armed);
  // Turns whose wait ended without their socket (time out, stop).
  void ResumeReady(Worker& worker);
  void ResumeLater(std::vector<std::unique_ptr<FiberTurn>> turns);
  std::unique_ptr<FiberTurn> SpareTurn(Worker& worker);
  void KeepSpare(Worker& worker, std::unique_ptr<FiberTurn> turn) noexcept;
  TCwSocketWait AwaitReadable(const TCwSocketPin* pins, std::size_t count, std::int32_t timeoutMs,
                              std::size_t& ready, bool drained) noexcept override;
  // A turn is about to wait on something slow: one more worker when none
  // is free to take the ready connections meanwhile.
  void TurnWillWait() noexcept override;
  // A listening socket was ready: one connection taken and served.
  void AcceptAndServe(Worker& worker, std::size_t index);
  bool ArmListener(const TCwSocketPin& pin, std::size_t index, bool add);
  // What a parked connection waits for.
  enum class Wait { Fresh, Kept, Held };
  // A held connection is armed for writing at once when it was woken while
  // it was out. A connection not yet in the set joins it.
  void Park(std::uint64_t key, std::shared_ptr<TCwPeerThread> peer, Wait wait);
  // A held stream's turn; readable when the client sent bytes or closed.
  void ResumeHeld(std::uint64_t key, std::shared_ptr<TCwPeerThread> peer, bool readable);
  // From any thread: the held connection's stream has something to write.
  void Wake(std::uint64_t key);
  // Arms a parked connection in the set, edge-triggered or one-shot; false
  // when the set refused it.
  bool Arm(const TCwSocketPin& pin, std::uint64_t key, bool add, bool writable, bool edge);
  // The connection for an event on its number, unless it is out on a turn
  // (then the event is remembered) or ended.
  std::shared_ptr<TCwPeerThread> Take(std::uint64_t key);
  // Whether a parked connection is registered edge-triggered.
  bool ParksOnEdge(Wait wait) const noexcept { return wait != Wait::Held && !intercept_; }
  // A wake came between a held connection's park and its arming, which may
  // have undone the wake's own arming for writing.
  bool WokenWhileArming(std::uint64_t key);
  void EraseLocked(std::unordered_map<std::uint64_t, Parked>::iterator found);
  // Raises OnDisconnect when OnConnect was raised, and leaves the live list
  // (which releases the connection). The connection is closed already.
  void Finish(std::uint64_t key, TCwPeerThread& peer) noexcept;
  std::chrono::steady_clock::time_point NextDeadlineLocked() const;

  std::shared_ptr<TCwServerCore> core_;
  std::shared_ptr<TCwServerIntercept> intercept_;
  const Settings settings_;
  TCwFileDescriptor set_;
  TCwFileDescriptor stopEvent_;
  // Written when turns wait in ready_.
  TCwFileDescriptor resumeEvent_;

  mutable std::mutex lock_;
  std::condition_variable clockWake_;
  std::condition_variable workersGone_;
  // Parked connections, and plain connections out on a turn.
  std::unordered_map<std::uint64_t, Parked> parked_;
  std::size_t parkedCount_ = 0;
  Deadlines fresh_;
  Deadlines kept_;
  // Held streams, by the time of their next heartbeat (kept in order:
  // their intervals may differ).
  Deadlines held_;
  // When the clock wakes next on its own (it may be looking meanwhile, and
  // then sees every list anyway).
  std::chrono::steady_clock::time_point clockWaitsUntil_{};
  // Held connections woken while a worker had them out.
  std::unordered_map<std::uint64_t, bool> wokenWhileOut_;
  std::uint64_t nextKey_ = FirstConnectionKey;
  // Turns waiting on another server's socket, by their number, and by the
  // end of their wait.
  std::unordered_map<std::uint64_t, Waiting> waiting_;
  // By descriptor; an entry whose socket closed is taken over by the next
  // socket with its number.
  std::unordered_map<TSocket, Waited> waited_;
  Deadlines waits_;
  std::vector<std::unique_ptr<FiberTurn>> ready_;
  std::vector<std::unique_ptr<FiberTurn>> spareTurns_;
  // A stop has begun: turns wait no more, they end.
  bool endWaits_ = false;
  std::vector<std::shared_ptr<TCwThread>> workers_;
  // Counted without lock_, which a turn then takes only to take and park
  // its connection; the clock reads them for a heuristic (a pool that
  // grows one stall later is still correct).
  std::atomic<std::size_t> liveWorkers_{0};
  std::atomic<std::size_t> busyWorkers_{0};
  // Turns finished, for the clock to tell a busy pool from a stuck one.
  std::atomic<std::uint64_t> turnsDone_{0};
  // The clock's wait is short because every worker was busy.
  std::atomic<bool> watchingStall_{false};
  bool stopping_ = false;
  std::jthread clock_;
};

}  // namespace detail

}  // namespace cw
