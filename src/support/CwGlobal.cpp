/*
 * Implements the shared helpers: 1-based searches built on byte comparisons, cutting a token off a
 * text in place, URL decoding, file size and folder checks over POSIX calls, and thread marking
 * and scheduling over the standard thread library and pthreads. Only the registered main thread id
 * is kept between calls.
 */
#include "support/CwGlobal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "support/CwFileDescriptor.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// A default id names no thread, so IsMainThread is false everywhere until RegisterMainThread
// stores one; it is atomic because other threads read it.
std::atomic<std::thread::id> mainThreadId{};

}  // namespace

bool SameTextNoCase(std::string_view a, std::string_view b) noexcept {
  return EqualsAsciiNoCase(a, b);
}

std::int32_t LastPosOf(std::string_view sub, std::string_view text, std::int32_t start) noexcept {
  if (sub.empty() || sub.size() > text.size()) return 0;
  const auto textLength = static_cast<std::int64_t>(text.size());
  const auto subLength = static_cast<std::int64_t>(sub.size());
  std::int64_t from = start == -1 ? textLength : start;
  // Clamps the start to the last position where sub still fits: with text of 10 and sub of 3 it is
  // at most 8, so substr never runs short. A start of 0 or below (other than -1) finds nothing.
  if (from > textLength - subLength + 1) from = textLength - subLength + 1;
  for (std::int64_t p = from; p >= 1; --p) {
    if (SameTextNoCase(text.substr(static_cast<std::size_t>(p - 1), sub.size()), sub))
      return static_cast<std::int32_t>(p);
  }
  return 0;
}

// A UTF-8 (or any single-byte) system has no double-byte lead bytes, so the
// search that avoids matching inside a double-byte character is never needed:
// the plain byte search is the only one.
std::int32_t FindSubstring(std::string_view sub, std::string_view text) noexcept {
  if (sub.empty()) return 0;
  const std::size_t found = text.find(sub);
  // Turns the 0-based index into a 1-based position, so a match at the very start gives 1 and 0
  // stays free for not found.
  return found == std::string_view::npos ? 0 : static_cast<std::int32_t>(found + 1);
}

std::string CutToken(std::string& text, std::string_view delimiter, bool deleteToken) {
  const std::int32_t position = FindSubstring(delimiter, text);
  // No delimiter, or an empty one, makes the whole text the token. It is moved out and copied back
  // when kept, so text stays whole unless deleteToken empties it.
  if (position == 0) {
    std::string result = std::move(text);
    if (deleteToken)
      text.clear();
    else
      text = result;
    return result;
  }
  const auto before = static_cast<std::size_t>(position - 1);
  std::string result = text.substr(0, before);
  // Removes the token and the delimiter: "a,b" cut at "," yields "a" and leaves "b".
  if (deleteToken) text.erase(0, before + delimiter.size());
  return result;
}

int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UrlDecodeText(std::string_view text) {
  std::string output;
  output.reserve(text.size());
  const auto plusToBlank = [](char c) { return c == '+' ? ' ' : c; };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = plusToBlank(text[i]);
    if (c != '%') {
      output.push_back(c);
      ++i;
      continue;
    }
    // The escape consumes up to two characters whether or not they are valid.
    const std::size_t digits = std::min<std::size_t>(2, text.size() - i - 1);
    // A % with no character after it starts invalid. A % followed by a single digit at the end
    // decodes that digit alone: "%4" yields byte 4.
    int value = digits == 0 ? -1 : 0;
    for (std::size_t d = 0; d < digits; ++d) {
      // A '+' among the digits becomes a blank first, so "%+1" is invalid and all three characters
      // are dropped.
      const int digit = HexDigitValue(plusToBlank(text[i + 1 + d]));
      if (digit < 0) {
        value = -1;
        break;
      }
      value = value * 16 + digit;
    }
    // Invalid escapes (-1) and %00 (0) both add nothing.
    if (value > 0) output.push_back(static_cast<char>(value));
    i += 1 + digits;
  }
  return output;
}

std::int64_t FileSizeOf(const std::string& fileName) {
  // Linux has no share modes: a file another process holds open for writing
  // still opens and gives its size. A folder opens for reading too but is
  // not a file, so it is refused.
  const TCwFileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::system_error(errno, std::generic_category(), fileName);
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), fileName);
  if (S_ISDIR(info.st_mode)) throw std::system_error(EISDIR, std::generic_category(), fileName);
  return static_cast<std::int64_t>(info.st_size);
}

bool IsExistingFolder(const std::string& path) noexcept {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void SleepMs(std::int32_t milliseconds) {
  if (milliseconds <= 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool IsCurrentThread(std::thread::id threadId) noexcept {
  return threadId == std::this_thread::get_id();
}

void RegisterMainThread() noexcept {
  mainThreadId.store(std::this_thread::get_id());
}

bool IsMainThread() noexcept {
  const std::thread::id registered = mainThreadId.load();
  return registered != std::thread::id{} && registered == std::this_thread::get_id();
}

bool SetThreadPriorityOf(std::thread::native_handle_type thread,
                         TCwThreadPriority priority) noexcept {
  // Every level but idle maps to SCHED_OTHER; both policies allow only static priority 0, so
  // levels above idle all act alike.
  const int policy = priority == TCwThreadPriority::tpIdle ? SCHED_IDLE : SCHED_OTHER;
  sched_param parameters{};
  parameters.sched_priority = 0;
  return pthread_setschedparam(thread, policy, &parameters) == 0;
}

namespace {
bool IsBlankOrControl(char c) noexcept {
  // The unsigned comparison keeps bytes 0x80 and above (UTF-8) from counting as blanks.
  return static_cast<unsigned char>(c) <= ' ';
}
}  // namespace

std::string_view TrimLeftText(std::string_view text) noexcept {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimRightText(std::string_view text) noexcept {
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view TrimText(std::string_view text) noexcept {
  return TrimRightText(TrimLeftText(text));
}

}  // namespace cw
