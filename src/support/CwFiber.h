#pragma once

// A fiber: a function run on a stack of its own that can leave its thread
// part-way (Suspend) and go on later from the same point (Resume), on that
// thread or another. A server turn that would wait on a slow peer parks
// itself this way and frees its thread for other connections.
//
// What code on a fiber must keep in mind, since it may go on elsewhere:
// - nothing thread-bound is held across a Suspend: no mutex, no lock of the
//   TLS library's per-thread state, no exception in flight (a catch block);
// - a thread_local read after a Suspend is the new thread's; code around a
//   Suspend reads its thread_locals in functions of their own, so that no
//   address of the old thread's copy is kept across it.
//
// The stack is mapped with a guard page below it; pages are committed as
// they are touched, so a large stack costs only what it uses. The address
// and thread sanitizers are told of every switch.
//
// On x86-64 a switch saves the registers a call must keep and moves the
// stack pointer, in user space; elsewhere it is the system's swapcontext,
// which also asks the kernel for the signal mask on every switch.

#include <cstddef>
#include <functional>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace cw {

// Where a new fiber's stack begins: runs the fiber's loop.
extern "C" void cw_fiber_entry(void* fiber) noexcept;

class TCwFiber {
 public:
  static constexpr std::size_t DefaultStackSize = std::size_t{1} << 20;

  // Maps the stack; raises std::system_error when the system refuses.
  explicit TCwFiber(std::size_t stackSize = DefaultStackSize);
  ~TCwFiber();
  TCwFiber(const TCwFiber&) = delete;
  TCwFiber& operator=(const TCwFiber&) = delete;

  // Gives an idle fiber (new, or whose last body ended) its next body.
  // The body must not let an exception out.
  void Start(std::function<void()> body);
  // On the calling thread, runs the body until it suspends or ends; true
  // when it ended (the fiber is idle again).
  bool Resume();
  // From the body: back to the Resume that ran it.
  void Suspend();

 private:
  friend void cw_fiber_entry(void* fiber) noexcept;
  void Run();
  void SwitchIn();
  void SwitchOut();
  // Around the switches, for the sanitizers.
  void EnterFrom();
  void LeaveTo();

  std::size_t mappedSize_ = 0;
  void* mapping_ = nullptr;
  void* stackBottom_ = nullptr;
  std::size_t stackSize_ = 0;
#if defined(__x86_64__)
  void* fiberStack_ = nullptr;
  void* callerStack_ = nullptr;
#else
  ucontext_t context_{};
  ucontext_t caller_{};
#endif
  std::function<void()> body_;
  bool ended_ = false;
  // The resumer's stack and the sanitizers' handles, as they last were.
  const void* callerBottom_ = nullptr;
  std::size_t callerSize_ = 0;
  void* fakeStack_ = nullptr;
  void* callerFakeStack_ = nullptr;
  void* threadFiber_ = nullptr;
  void* callerThreadFiber_ = nullptr;
};

}  // namespace cw
