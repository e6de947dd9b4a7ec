#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "socket/CwSocketErrors.h"
#include "socket/CwWinsock.h"

namespace cw {
namespace {

// Numbers and texts are written out, not taken from the named constants or
// the table: a wrong constant, a row with the wrong errno, or a drifted text
// (a lost trailing blank on 10035, an added full stop on 10066) shows only
// against the values users see. 10058 decides between a closed socket and a
// real failure, so EPIPE and ESHUTDOWN must both reach it.
TEST(CwSocketErrors, ErrnoMapsToNumberAndText) {
  struct Case {
    int errnoValue;
    std::int32_t number;
    std::string text;
  };
  const Case cases[] = {
      {EINTR, 10004, "Interrupted system call."},
      {EBADF, 10009, "Bad file number."},
      {EACCES, 10013, "Access denied."},
      {EPERM, 10013, "Access denied."},
      {EFAULT, 10014, "Bad address."},
      {EINVAL, 10022, "Invalid argument."},
      {EMFILE, 10024, "Too many open files."},
      {ENFILE, 10024, "Too many open files."},
      {EAGAIN, 10035, "Operation would block. "},
      {EINPROGRESS, 10036, "Operation now in progress."},
      {EALREADY, 10037, "Operation already in progress."},
      {ENOTSOCK, 10038, "Socket operation on non-socket."},
      {EDESTADDRREQ, 10039, "Destination address required."},
      {EMSGSIZE, 10040, "Message too long."},
      {EPROTOTYPE, 10041, "Protocol wrong type for socket."},
      {ENOPROTOOPT, 10042, "Bad protocol option."},
      {EPROTONOSUPPORT, 10043, "Protocol not supported."},
      {ESOCKTNOSUPPORT, 10044, "Socket type not supported."},
      {EOPNOTSUPP, 10045, "Operation not supported on socket."},
      {EPFNOSUPPORT, 10046, "Protocol family not supported."},
      {EAFNOSUPPORT, 10047, "Address family not supported by protocol family."},
      {EADDRINUSE, 10048, "Address already in use."},
      {EADDRNOTAVAIL, 10049, "Cannot assign requested address."},
      {ENETDOWN, 10050, "Network is down."},
      {ENETUNREACH, 10051, "Network is unreachable."},
      {ENETRESET, 10052, "Net dropped connection or reset."},
      {ECONNABORTED, 10053, "Software caused connection abort."},
      {ECONNRESET, 10054, "Connection reset by peer."},
      {ENOBUFS, 10055, "No buffer space available."},
      {ENOMEM, 10055, "No buffer space available."},
      {EISCONN, 10056, "Socket is already connected."},
      {ENOTCONN, 10057, "Socket is not connected."},
      {ESHUTDOWN, 10058, "Cannot send or receive after socket is closed."},
      {EPIPE, 10058, "Cannot send or receive after socket is closed."},
      {ETOOMANYREFS, 10059, "Too many references, cannot splice."},
      {ETIMEDOUT, 10060, "Connection timed out."},
      {ECONNREFUSED, 10061, "Connection refused."},
      {ELOOP, 10062, "Too many levels of symbolic links."},
      {ENAMETOOLONG, 10063, "File name too long."},
      {EHOSTDOWN, 10064, "Host is down."},
      {EHOSTUNREACH, 10065, "No route to host."},
      {ENOTEMPTY, 10066, "Directory not empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WinsockErrorFromErrno(c.errnoValue), c.number) << "errno " << c.errnoValue;
    EXPECT_EQ(SocketErrorText(c.number), c.text) << "error " << c.number;
  }
}

// Catches an errno listed under two numbers (the later row would never be
// found), a number listed twice, or a row added without its text.
TEST(CwSocketErrors, EveryEntryMapsBothWays) {
  std::int32_t previous = 0;
  for (const auto& entry : SocketErrorTable()) {
    EXPECT_GT(entry.Number, previous) << "error " << entry.Number << " out of order or twice";
    previous = entry.Number;
    EXPECT_FALSE(entry.Text.empty()) << "error " << entry.Number;
    EXPECT_EQ(SocketErrorText(entry.Number), entry.Text) << "error " << entry.Number;
    for (int errnoValue : entry.ErrnoValues) {
      if (errnoValue == 0) continue;
      EXPECT_EQ(WinsockErrorFromErrno(errnoValue), entry.Number) << "errno " << errnoValue;
    }
  }
}

// An errno without a counterpart keeps its own number (below 10000, so a
// caller can tell it apart); 0 is no error and must not match a free place
// in the table.
TEST(CwSocketErrors, UnknownErrnoPassesThrough) {
  for (int errnoValue : {0, EIO, ENOENT, ENOSPC, -1}) {
    EXPECT_EQ(WinsockErrorFromErrno(errnoValue), errnoValue) << "errno " << errnoValue;
  }
}

// Numbers outside the table, the ones the layer names without an errno
// (start-up, name lookups) among them, have no text: a neighbour's text
// would be a wrong message.
TEST(CwSocketErrors, NumbersOutsideTheTableHaveNoText) {
  for (std::int32_t number : {10005, 10034, 10067, 10091, 10092, 11001, 11004, 0, -1}) {
    EXPECT_EQ(SocketErrorText(number), "") << "error " << number;
  }
}

// The table test pins the named numbers that have an errno; these have none,
// and a wrong one would reach callers unnoticed.
TEST(CwSocketErrors, NumbersWithoutAnErrnoKeepTheirValues) {
  struct Case {
    const char* name;
    std::int32_t constant;
    std::int32_t number;
  };
  const Case cases[] = {
      {"WsaSysNotReady", winsock::WsaSysNotReady, 10091},
      {"WsaVerNotSupported", winsock::WsaVerNotSupported, 10092},
      {"WsaHostNotFound", winsock::WsaHostNotFound, 11001},
      {"WsaTryAgain", winsock::WsaTryAgain, 11002},
      {"WsaNoRecovery", winsock::WsaNoRecovery, 11003},
      {"WsaNoData", winsock::WsaNoData, 11004},
  };
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.number) << c.name;
}

}  // namespace
}  // namespace cw
