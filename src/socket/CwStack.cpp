#include "socket/CwStack.h"

#include <charconv>
#include <stdexcept>

#include "socket/CwStackWinsock.h"
#include "support/CwDecimal.h"
#include "support/CwException.h"
#include "support/CwFormat.h"

namespace cw {

namespace {

std::int32_t ToInteger(std::string_view text) {
  const auto value = DecimalValue(text, Int32Min, Int32Max);
  if (!value)
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
  return static_cast<std::int32_t>(*value);
}

// The process-wide stack. Its user count changes under the lock, so that a
// release reaching 0 and an acquire from 0 on other threads cannot make two
// stacks or destroy one that was just handed out.
std::mutex stackLock;
std::shared_ptr<TCwStack> stack;
std::atomic<std::int32_t> stackUsers{0};
std::function<std::shared_ptr<TCwStack>()> stackFactory;

}  // namespace

std::string TCwStack::FirstLocalAddress() {
  std::vector<std::string> addresses = LocalAddressList();
  return addresses.empty() ? std::string() : addresses.front();
}

std::vector<std::string> TCwStack::LocalAddressList() {
  FillLocalAddresses();
  std::scoped_lock guard(localAddressesLock_);
  return localAddresses_;
}

std::string TCwStack::DescribeSocketError(std::int32_t errorNumber) {
  return FormatText(msg::SocketError, {errorNumber, SocketErrorText(errorNumber)});
}

std::string TCwStack::AddressToText(const TCwIPv4Bytes& address) {
  // At most "255.255.255.255", which fits the string's own space: a peer's
  // address costs no allocation at each accept.
  char text[15];
  char* at = text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) *at++ = '.';
    at = std::to_chars(at, text + sizeof text, static_cast<unsigned>(address[i])).ptr;
  }
  return std::string(text, at);
}

TCwIPv4Bytes TCwStack::TextToAddress(std::string_view text) {
  TCwIPv4Bytes result{};
  std::string_view rest = text;
  for (auto& byte : result) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    byte = static_cast<std::uint8_t>(ToInteger(part) & 0xFF);
  }
  return result;
}

bool TCwStack::CheckResult(std::int32_t result) {
  if (result == winsock::SocketError) FailWithSocketError(LastSocketError());
  return false;
}

bool TCwStack::CheckResultIgnoring(std::int32_t result,
                                   std::initializer_list<std::int32_t> ignored) {
  if (result != winsock::SocketError) return false;
  std::int32_t error = LastSocketError();
  for (std::int32_t number : ignored) {
    if (number == error) return true;
  }
  FailWithSocketError(error);
}

void TCwStack::FailWithSocketError(std::int32_t errorNumber) {
  throw ECwSocketError(errorNumber, SocketErrorText(errorNumber));
}

std::vector<std::string> TCwStack::HostToAddresses(const std::string& host) {
  return {HostToAddress(host)};
}

TSocket TCwStack::NewSocketOrFail(std::int32_t type, std::int32_t protocol, std::int32_t family) {
  TSocket s = NewSocket(family, type, protocol);
  if (s == InvalidSocketId) throw ECwInvalidSocket();
  return s;
}

std::shared_ptr<TCwStack> SocketStack() {
  std::scoped_lock guard(stackLock);
  return stack;
}

std::shared_ptr<TCwStack> RequireSocketStack() {
  std::shared_ptr<TCwStack> result = SocketStack();
  if (!result) throw ECwStackInitializationFailed();
  return result;
}

void AcquireStackUser() {
  // While some user holds the stack it stays: one more user needs no lock
  // (every connection is one).
  for (std::int32_t users = stackUsers.load(); users > 0;)
    if (stackUsers.compare_exchange_weak(users, users + 1)) return;
  std::scoped_lock guard(stackLock);
  if (!stack) {
    stack = stackFactory ? stackFactory() : std::make_shared<TCwStackWinsock>();
    if (!stack) throw ECwStackInitializationFailed();
  }
  stackUsers.fetch_add(1);
}

void ReleaseStackUser() {
  // Only the last user lets go of the stack, under the lock.
  for (std::int32_t users = stackUsers.load(); users > 1;)
    if (stackUsers.compare_exchange_weak(users, users - 1)) return;
  std::shared_ptr<TCwStack> last;
  {
    std::scoped_lock guard(stackLock);
    if (stackUsers.load() <= 0) return;
    if (stackUsers.fetch_sub(1) == 1) last = std::move(stack);
  }
  // `last` goes out of scope here, outside the lock: unloading the library
  // must not hold up other threads.
}

std::int32_t StackUsers() {
  return stackUsers.load();
}

void SetSocketStackFactory(std::function<std::shared_ptr<TCwStack>()> factory) {
  std::scoped_lock guard(stackLock);
  stackFactory = std::move(factory);
}

}  // namespace cw
