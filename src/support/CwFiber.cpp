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

#if defined(__x86_64__)
// cw_fiber_switch(save, next): keeps what the calling convention says a
// call preserves (rbx, rbp, r12-r15, the SSE and x87 control words) on the
// current stack, stores the stack pointer in *save and goes on from next,
// a pointer stored the same way. cw_fiber_start is where a new fiber's
// first switch returns to: it hands rbx (the fiber) to cw_fiber_entry,
// which never returns.
extern "C" {
void cw_fiber_switch(void** save, void* next) noexcept;
void cw_fiber_start() noexcept;
}
asm(R"(
  .text
  .p2align 4
  .globl cw_fiber_switch
  .hidden cw_fiber_switch
  .type cw_fiber_switch, @function
cw_fiber_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size cw_fiber_switch, .-cw_fiber_switch

  .p2align 4
  .globl cw_fiber_start
  .hidden cw_fiber_start
  .type cw_fiber_start, @function
cw_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %rbx, %rdi
  call cw_fiber_entry@PLT
  ud2
  .cfi_endproc
  .size cw_fiber_start, .-cw_fiber_start
)");
#endif

namespace cw {

namespace {

#if !defined(__x86_64__)
void StartFromContext(unsigned int high, unsigned int low) {
  const auto self = (static_cast<std::uintptr_t>(high) << 32) | static_cast<std::uintptr_t>(low);
  cw_fiber_entry(reinterpret_cast<void*>(self));
}
#endif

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
#if defined(__x86_64__)
  // The first switch in finds what a switch out would have left: the saved
  // control words, six registers (rbx carries the fiber) and the start as
  // the address to return to, with the stack aligned as at a call.
  auto* top = reinterpret_cast<std::uint64_t*>(
      (reinterpret_cast<std::uintptr_t>(stackBottom_) + stackSize_) & ~std::uintptr_t{15});
  std::uint64_t* frame = top - 10;
  frame[0] = std::uint64_t{0x037F} << 32 | 0x1F80;    // MXCSR, x87 control word
  frame[1] = 0;                                       // r15
  frame[2] = 0;                                       // r14
  frame[3] = 0;                                       // r13
  frame[4] = 0;                                       // r12
  frame[5] = reinterpret_cast<std::uintptr_t>(this);  // rbx
  frame[6] = 0;                                       // rbp
  frame[7] = reinterpret_cast<std::uintptr_t>(&cw_fiber_start);
  frame[8] = 0;
  frame[9] = 0;
  fiberStack_ = frame;
#else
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
  ::makecontext(&context_, reinterpret_cast<void (*)()>(&StartFromContext), 2,
                static_cast<unsigned int>(self >> 32), static_cast<unsigned int>(self));
#endif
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
#ifdef CW_FIBER_TSAN
  callerThreadFiber_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(threadFiber_, 0);
#endif
#ifdef CW_FIBER_ASAN
  __sanitizer_start_switch_fiber(&callerFakeStack_, stackBottom_, stackSize_);
#endif
  SwitchIn();
#ifdef CW_FIBER_ASAN
  __sanitizer_finish_switch_fiber(callerFakeStack_, nullptr, nullptr);
#endif
  return ended_;
}

void TCwFiber::Suspend() {
  LeaveTo();
  SwitchOut();
  EnterFrom();
}

#if defined(__x86_64__)
void TCwFiber::SwitchIn() {
  cw_fiber_switch(&callerStack_, fiberStack_);
}

void TCwFiber::SwitchOut() {
  cw_fiber_switch(&fiberStack_, callerStack_);
}
#else
void TCwFiber::SwitchIn() {
  ::swapcontext(&caller_, &context_);
}

void TCwFiber::SwitchOut() {
  ::swapcontext(&context_, &caller_);
}
#endif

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

extern "C" void cw_fiber_entry(void* fiber) noexcept {
  static_cast<TCwFiber*>(fiber)->Run();
}

void TCwFiber::Run() {
  EnterFrom();
  // Never returns: between bodies the fiber waits here for the next.
  for (;;) {
    if (body_) body_();
    body_ = nullptr;
    ended_ = true;
    LeaveTo();
    SwitchOut();
    EnterFrom();
  }
}

}  // namespace cw
