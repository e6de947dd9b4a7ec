#pragma once

// Small text, file and thread utilities shared by every layer. Texts are byte
// strings; positions are 1-based and 0 means "not found"; lengths count bytes.
// None of these keeps state apart from the registered main thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace cw {

// Equal ignoring letter case: EqualsAsciiNoCase (support/CwHttpGrammar.h)
// under the name the rest of the engine's utilities use.
bool SameTextNoCase(std::string_view a, std::string_view b) noexcept;

// Position of the last case-insensitive occurrence of sub in text that begins
// at or before start (-1 searches from the end); 0 when there is none or sub
// is empty.
std::int32_t LastPosOf(std::string_view sub, std::string_view text,
                       std::int32_t start = -1) noexcept;

// Position of the first exact occurrence of sub in text; 0 when there is none
// or sub is empty.
std::int32_t FindSubstring(std::string_view sub, std::string_view text) noexcept;

// Returns the text before the first delimiter (the whole text when there is
// none). With deleteToken set, text loses everything up to and including the
// delimiter (all of it when the delimiter is absent).
std::string CutToken(std::string& text, std::string_view delimiter, bool deleteToken = true);

// Decodes "+" to a blank and "%hh" escapes; an escape of 0 or one that is not
// hexadecimal yields nothing but is still consumed.
// The value of one hexadecimal digit, either case; -1 for anything else.
int HexDigitValue(char c) noexcept;
std::string UrlDecodeText(std::string_view text);

// Blanks and control characters (every byte up to the blank) cut from both
// ends, from the start only, or from the end only.
std::string_view TrimText(std::string_view text) noexcept;
std::string_view TrimLeftText(std::string_view text) noexcept;
std::string_view TrimRightText(std::string_view text) noexcept;

// Full size of the named file in bytes (64-bit, so files of 2 GiB and more
// are served whole). A file that cannot be opened raises std::system_error.
std::int64_t FileSizeOf(const std::string& fileName);

// True when the path names a folder (following links); false when it names
// anything else or nothing.
bool IsExistingFolder(const std::string& path) noexcept;

constexpr std::int32_t SmallerOf(std::int32_t a, std::int32_t b) noexcept {
  return b < a ? b : a;
}
constexpr std::int64_t SmallerOf(std::int64_t a, std::int64_t b) noexcept {
  return b < a ? b : a;
}

// Suspends the calling thread; a negative or zero time only yields.
void SleepMs(std::int32_t milliseconds);

bool IsCurrentThread(std::thread::id threadId) noexcept;
inline bool IsCurrentThread(const std::thread& thread) noexcept {
  return IsCurrentThread(thread.get_id());
}
inline bool IsCurrentThread(const std::jthread& thread) noexcept {
  return IsCurrentThread(thread.get_id());
}

// The application marks its main thread once (the window's thread, or the
// headless program's) before any other thread asks IsMainThread. Without a
// registration no thread is the main thread.
void RegisterMainThread() noexcept;
bool IsMainThread() noexcept;

enum class TCwThreadPriority {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

// Sets the scheduling class of a running thread. On Linux idle is SCHED_IDLE
// and every other level is the default time-sharing policy (the real-time
// classes need privileges a web server must not ask for). Returns false when
// the system refused the change.
bool SetThreadPriorityOf(std::thread::native_handle_type thread,
                         TCwThreadPriority priority) noexcept;
inline bool SetThreadPriorityOf(std::thread& thread, TCwThreadPriority priority) noexcept {
  return SetThreadPriorityOf(thread.native_handle(), priority);
}
inline bool SetThreadPriorityOf(std::jthread& thread, TCwThreadPriority priority) noexcept {
  return SetThreadPriorityOf(thread.native_handle(), priority);
}

// Empties the reference before the object is destroyed, so code reached from
// the destructor already sees the reference empty.
template <typename T, typename D>
void ReleaseAndClear(std::unique_ptr<T, D>& reference) {
  std::unique_ptr<T, D> taken = std::move(reference);
  reference = nullptr;
  taken.reset();
}
template <typename T>
void ReleaseAndClear(std::shared_ptr<T>& reference) {
  std::shared_ptr<T> taken = std::move(reference);
  reference = nullptr;
  taken.reset();
}

}  // namespace cw
