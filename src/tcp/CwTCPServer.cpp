/*
 * Runs the TCP server's life cycle. Activation opens each binding as a non-blocking listening
 * socket, makes a default thread manager if none is set, and hands the sockets to the shared core.
 * It then starts either the connection engine (parking) or a listener thread. Deactivation undoes
 * this in a fixed order: listener stopped, sockets released, peers stopped and awaited, listener
 * joined, peers awaited again, engine workers stopped, and last the manager's kept threads ended.
 * The event methods only forward to the assigned callbacks.
 */
#include "tcp/CwTCPServer.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "socket/CwWinsock.h"
#include "support/CwException.h"
#include "support/CwGlobal.h"
#include "tcp/CwConnectionEngine.h"
#include "tcp/CwThreadMgrDefault.h"

namespace cw {

TCwTCPServer::TCwTCPServer()
    : peerThreadClass_(ThreadKindOf<TCwPeerThread>()),
      core_(std::make_shared<detail::TCwServerCore>(this)) {}

TCwTCPServer::~TCwTCPServer() {
  ShutDown();
}

void TCwTCPServer::ShutDown() {
  // The flag makes a second call, such as the destructor's after an explicit ShutDown, do nothing.
  if (shutDown_) return;
  shutDown_ = true;
  ApplyActive(false);
  StopAllPeers();
  // The core is closed only after the peers are stopped and awaited.
  core_->CloseServer();
}

void TCwTCPServer::NotifyConnect(TCwPeerThread& AThread) {
  if (OnConnect) OnConnect(AThread);
}

void TCwTCPServer::NotifyDisconnect(TCwPeerThread& AThread) {
  if (OnDisconnect) OnDisconnect(AThread);
}

bool TCwTCPServer::ServeConnection(TCwPeerThread& AThread) {
  if (!OnExecute) return false;
  OnExecute(AThread);
  return true;
}

TCwTurnEnd TCwTCPServer::ServeTurn(TCwPeerThread& AThread) {
  // Without OnExecute there is nothing to serve, so the turn throws; otherwise the connection is
  // dropped and the turn always ends Closed.
  if (!ServeConnection(AThread)) throw ECwNoExecuteSpecified();
  AThread.PeerConnection()->DropConnection();
  return TCwTurnEnd::Closed;
}

std::size_t TCwTCPServer::ParkedCount() const {
  // A local reference keeps the engine alive for the call even if engine_ is reset meanwhile.
  const std::shared_ptr<detail::TCwConnectionEngine> engine = engine_;
  return engine ? engine->ParkedCount() : 0;
}

std::size_t TCwTCPServer::WorkerCount() const {
  const std::shared_ptr<detail::TCwConnectionEngine> engine = engine_;
  return engine ? engine->WorkerCount() : 0;
}

void TCwTCPServer::OpenBindings() {
  // With no bindings configured, one default binding is added.
  if (bindings_.Count() == 0) bindings_.AddBinding();
  bool withoutDelay = acceptWithoutDelay_;
  for (std::size_t i = 0; i < bindings_.Count(); ++i) {
    TCwSocketHandle& binding = bindings_.BindingAt(i);
    binding.OpenSocket(winsock::SockStream, 0);
    const std::int32_t on = 1;
    binding.SetOption(winsock::SolSocket, winsock::SoReuseAddr, &on, sizeof on);
    if (withoutDelay) {
      try {
        binding.SetOption(winsock::IpProtoTcp, winsock::TcpNoDelay, &on, sizeof on);
      } catch (const ECwException&) {
        // After a first failure the remaining bindings are not asked, so AcceptsWithoutDelay
        // reports false for this activation.
        withoutDelay = false;  // only slower: each connection then asks for it
      }
    }
    binding.BindToAddress();
    binding.StartListening(winsock::SoMaxConn);
    binding.SetNonBlocking(true);
  }
  acceptsWithoutDelay_.store(withoutDelay);
}

void TCwTCPServer::ReleaseBindings(bool resetLocal) {
  for (std::size_t i = 0; i < bindings_.Count(); ++i)
    bindings_.BindingAt(i).ReleaseSocket(resetLocal);
}

void TCwTCPServer::ApplyActive(bool value) {
  if (value == active_) return;
  if (value) {
    OpenBindings();
    // Records whether this activation made the manager, so that deactivation drops only a manager
    // it made itself.
    const bool madeMgr = !threadMgr_;
    if (madeMgr) threadMgr_ = std::make_shared<TCwThreadMgrDefault>();
    ownsThreadMgr_ = madeMgr;
    threadMgr_->SetThreadKind(peerThreadClass_);
    std::vector<detail::TCwListeningSocket> listening;
    for (std::size_t i = 0; i < bindings_.Count(); ++i) {
      const TCwSocketHandle& binding = bindings_.BindingAt(i);
      auto [ip, port] = binding.Address();
      listening.push_back({binding.Pin(), std::move(ip), port});
    }
    // Workers of a server that parks its connections accept themselves.
    const std::vector<detail::TCwListeningSocket> accepted = listening;
    core_->AllowPeers(std::move(listening));
    try {
      if (parksConnections_) {
        detail::TCwConnectionEngine::Settings settings;
        // On 8 cores: BaseWorkers 8. MaxWorkers 256 stays 256, while 4 (or 0, raised to 1) becomes
        // 8, since the maximum never falls below the base.
        settings.BaseWorkers = std::max(std::thread::hardware_concurrency(), 2u);
        settings.MaxWorkers = std::max<std::size_t>(
            static_cast<std::size_t>(std::max(maxWorkers_, 1)), settings.BaseWorkers);
        settings.FreshTimeoutMs = parkedFreshTimeout_;
        settings.KeptTimeoutMs = parkedKeptTimeout_;
        settings.TurnsLeaveThreads = turnsLeaveThreads_ || TurnsWaitOnOtherServers();
        engine_ = detail::TCwConnectionEngine::Start(core_, intercept_, settings);
        engine_->Listen(accepted);
      } else {
        // Made stopped and started only at the StartRunning below, once nothing in the try block
        // can throw.
        listener_ = TCwThread::Make<TCwListenerThread>(true, *this, core_, threadMgr_, intercept_,
                                                       acceptWaitMs_);
      }
    } catch (...) {
      // No thread, no server: leave nothing listening that nobody accepts on.
      ReleaseBindings(false);
      core_->StopPeers();  // lets go of the listening sockets
      // Undoes the partial activation so that a failed SetActive(true) leaves the server inactive.
      if (engine_) engine_->StopWorkers(StopDeadline());
      engine_.reset();
      if (ownsThreadMgr_) threadMgr_.reset();
      ownsThreadMgr_ = false;
      throw;
    }
    if (listener_) listener_->StartRunning();
    active_ = true;
    return;
  }
  // One deadline covers both peer waits, so together they take at most TerminateWaitTime.
  const auto deadline = StopDeadline();
  if (listener_) listener_->StopRunning();
  // Closing the listening sockets also ends the listener's wait early.
  ReleaseBindings(false);
  core_->StopPeers();
  if (engine_) engine_->CloseParked();
  core_->WaitForNoPeers(deadline);
  // A local copy keeps the manager reachable for TerminateThreads after threadMgr_ is reset.
  const std::shared_ptr<TCwThreadMgr> mgr = threadMgr_;
  if (ownsThreadMgr_) {
    // Peers still running hold their own reference to the manager.
    threadMgr_.reset();
    ownsThreadMgr_ = false;
  }
  if (listener_) listener_->TerminateAndWait();
  listener_.reset();
  // A listener still in its last pass may have started one more peer (its
  // connection closed as it joined); it is waited for like the others.
  core_->WaitForNoPeers(deadline);
  if (engine_) {
    engine_->StopWorkers(deadline);
    engine_.reset();
  }
  // Only now: the listener can no longer hand out a thread.
  mgr->TerminateThreads();
  active_ = false;
}

std::chrono::steady_clock::time_point TCwTCPServer::StopDeadline() const {
  // A negative wait time counts as 0, so the deadline is now and the waits return at once.
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(std::max(terminateWaitTime_, 0));
}

void TCwTCPServer::StopAllPeers() {
  const auto deadline = StopDeadline();
  core_->StopPeers();
  if (engine_) engine_->CloseParked();
  core_->WaitForNoPeers(deadline);
}

}  // namespace cw
