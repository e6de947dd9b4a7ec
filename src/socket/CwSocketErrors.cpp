/*
 * Maps errno values to Winsock error numbers, and those numbers to fixed texts, through one table
 * whose entries hold one or two errno values, a Winsock number and a text. WinsockErrorFromErrno
 * scans in table order and returns the first entry whose list holds the value; values the table
 * lacks come back unchanged. SocketErrorText looks up by Winsock number and gives an empty view
 * when none matches.
 */
#include "socket/CwSocketErrors.h"

#include <algorithm>
#include <cerrno>

#include "socket/CwWinsock.h"

namespace cw {

namespace {

// Callers compare these texts exactly: 10035 ends with a blank and 10066 has
// no full stop.
constexpr TCwSocketErrorEntry kSocketErrors[] = {
    {{EINTR}, winsock::WsaEIntr, "Interrupted system call."},
    {{EBADF}, winsock::WsaEBadF, "Bad file number."},
    {{EACCES, EPERM}, winsock::WsaEAccess, "Access denied."},
    {{EFAULT}, winsock::WsaEFault, "Bad address."},
    {{EINVAL}, winsock::WsaEInval, "Invalid argument."},
    {{EMFILE, ENFILE}, winsock::WsaEMFile, "Too many open files."},
    {{EWOULDBLOCK}, winsock::WsaEWouldBlock, "Operation would block. "},
    {{EINPROGRESS}, winsock::WsaEInProgress, "Operation now in progress."},
    {{EALREADY}, winsock::WsaEAlready, "Operation already in progress."},
    {{ENOTSOCK}, winsock::WsaENotSock, "Socket operation on non-socket."},
    {{EDESTADDRREQ}, winsock::WsaEDestAddrReq, "Destination address required."},
    {{EMSGSIZE}, winsock::WsaEMsgSize, "Message too long."},
    {{EPROTOTYPE}, winsock::WsaEProtoType, "Protocol wrong type for socket."},
    {{ENOPROTOOPT}, winsock::WsaENoProtoOpt, "Bad protocol option."},
    {{EPROTONOSUPPORT}, winsock::WsaEProtoNoSupport, "Protocol not supported."},
    {{ESOCKTNOSUPPORT}, winsock::WsaESocktNoSupport, "Socket type not supported."},
    {{EOPNOTSUPP}, winsock::WsaEOpNotSupp, "Operation not supported on socket."},
    {{EPFNOSUPPORT}, winsock::WsaEPfNoSupport, "Protocol family not supported."},
    {{EAFNOSUPPORT}, winsock::WsaEAfNoSupport, "Address family not supported by protocol family."},
    {{EADDRINUSE}, winsock::WsaEAddrInUse, "Address already in use."},
    {{EADDRNOTAVAIL}, winsock::WsaEAddrNotAvail, "Cannot assign requested address."},
    {{ENETDOWN}, winsock::WsaENetDown, "Network is down."},
    {{ENETUNREACH}, winsock::WsaENetUnreach, "Network is unreachable."},
    {{ENETRESET}, winsock::WsaENetReset, "Net dropped connection or reset."},
    {{ECONNABORTED}, winsock::WsaEConnAborted, "Software caused connection abort."},
    {{ECONNRESET}, winsock::WsaEConnReset, "Connection reset by peer."},
    {{ENOBUFS, ENOMEM}, winsock::WsaENoBufs, "No buffer space available."},
    {{EISCONN}, winsock::WsaEIsConn, "Socket is already connected."},
    {{ENOTCONN}, winsock::WsaENotConn, "Socket is not connected."},
    {{ESHUTDOWN, EPIPE}, winsock::WsaEShutdown, "Cannot send or receive after socket is closed."},
    {{ETOOMANYREFS}, winsock::WsaETooManyRefs, "Too many references, cannot splice."},
    {{ETIMEDOUT}, winsock::WsaETimedOut, "Connection timed out."},
    {{ECONNREFUSED}, winsock::WsaEConnRefused, "Connection refused."},
    {{ELOOP}, winsock::WsaELoop, "Too many levels of symbolic links."},
    {{ENAMETOOLONG}, winsock::WsaENameTooLong, "File name too long."},
    {{EHOSTDOWN}, winsock::WsaEHostDown, "Host is down."},
    {{EHOSTUNREACH}, winsock::WsaEHostUnreach, "No route to host."},
    {{ENOTEMPTY}, winsock::WsaENotEmpty, "Directory not empty"},
};

}  // namespace

// The span covers the static table, so it stays valid for the program's life.
std::span<const TCwSocketErrorEntry> SocketErrorTable() {
  return kSocketErrors;
}

std::int32_t WinsockErrorFromErrno(int errnoValue) {
  // 0 fills the free places of the table and is no error: it passes through.
  if (errnoValue == 0) return 0;
  // Each entry's list is searched in turn: EPERM finds the access-denied entry through its second
  // place.
  for (const auto& entry : kSocketErrors) {
    if (std::ranges::find(entry.ErrnoValues, errnoValue) != entry.ErrnoValues.end()) {
      return entry.Number;
    }
  }
  // An unmapped errno comes back as it is, so callers get either a Winsock number or the original
  // value.
  return errnoValue;
}

std::string_view SocketErrorText(std::int32_t errorNumber) {
  for (const auto& entry : kSocketErrors) {
    // The texts are string literals, so the returned view never dangles.
    if (entry.Number == errorNumber) return entry.Text;
  }
  return {};
}

}  // namespace cw
