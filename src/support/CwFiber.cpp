#include "support/CwFiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CW_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define CW_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CW_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define CW_FIBER_TSAN 1
#endif

#ifdef CW_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef CW_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace cw {

namespace {

std::size_t PageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

TCwFiber::TCwFiber(std::size_t stackSize) {
  const std::size_t page = PageSize();
  stackSize_ = (stackSize + page - 1) / page * page;
  mappedSize_ = stackSize_ + page;
  mapping_ = ::mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::system_error(errno, std::generic_category(), "no stack for a fiber");
  }
  // The lowest page stays unmapped for access: an overflow faults at once
  // instead of writing over whatever lies below.
  if (::mprotect(mapping_, page, PROT_NONE) != 0) {
    const int error = errno;
    ::munmap(mapping_, mappedSize_);
    mapping_ = nullptr;
    throw std::system_error(error, std::generic_category(), "no guard for a fiber's stack");
  }
  stackBottom_ = static_cast<char*>(mapping_) + page;
  if (::getcontext(&context_) != 0) {
    const int error = errno;
    ::munmap(mapping_, mappedSize_);
    mapping_ = nullptr;
    throw std::system_error(error, std::generic_category(), "no context for a fiber");
  }
  context_.uc_stack.ss_sp = stackBottom_;
  context_.uc_stack.ss_size = stackSize_;
  context_.uc_link = nullptr;
  // makecontext passes int arguments only: the pointer goes in two halves.
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  ::makecontext(&context_, reinterpret_cast<void (*)()>(&TCwFiber::Entry), 2,
                static_cast<unsigned int>(self >> 32), static_cast<unsigned int>(self));
#ifdef CW_FIBER_TSAN
  threadFiber_ = __tsan_create_fiber(0);
#endif
}

TCwFiber::~TCwFiber() {
  // A fiber is destroyed idle (between bodies) or never started: nothing on
  // its stack is alive but the loop that waits for the next body.
#ifdef CW_FIBER_TSAN
  if (threadFiber_ != nullptr) __tsan_destroy_fiber(threadFiber_);
#endif
#ifdef CW_FIBER_ASAN
  if (stackBottom_ != nullptr) __asan_unpoison_memory_region(stackBottom_, stackSize_);
#endif
  if (mapping_ != nullptr) ::munmap(mapping_, mappedSize_);
}

void TCwFiber::Start(std::function<void()> body) {
  body_ = std::move(body);
  ended_ = false;
}

bool TCwFiber::Resume() {
  running_ = true;
#ifdef CW_FIBER_TSAN
  callerThreadFiber_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(threadFiber_, 0);
#endif
#ifdef CW_FIBER_ASAN
  __sanitizer_start_switch_fiber(&callerFakeStack_, stackBottom_, stackSize_);
#endif
  ::swapcontext(&caller_, &context_);
#ifdef CW_FIBER_ASAN
  __sanitizer_finish_switch_fiber(callerFakeStack_, nullptr, nullptr);
#endif
  running_ = false;
  return ended_;
}

void TCwFiber::Suspend() {
  LeaveTo();
  ::swapcontext(&context_, &caller_);
  EnterFrom();
}

void TCwFiber::LeaveTo() {
#ifdef CW_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fakeStack_, callerBottom_, callerSize_);
#endif
#ifdef CW_FIBER_TSAN
  __tsan_switch_to_fiber(callerThreadFiber_, 0);
#endif
}

void TCwFiber::EnterFrom() {
#ifdef CW_FIBER_ASAN
  // The resumer may be another thread, with another stack.
  __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
}

void TCwFiber::Entry(unsigned int high, unsigned int low) {
  const auto self = (static_cast<std::uintptr_t>(high) << 32) | static_cast<std::uintptr_t>(low);
  reinterpret_cast<TCwFiber*>(self)->Run();
}

void TCwFiber::Run() {
  EnterFrom();
  // Never returns: between bodies the fiber waits here for the next.
  for (;;) {
    if (body_) body_();
    body_ = nullptr;
    ended_ = true;
    LeaveTo();
    ::swapcontext(&context_, &caller_);
    EnterFrom();
  }
}

}  // namespace cw
