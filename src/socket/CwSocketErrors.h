#pragma once

// The socket layer's error numbers in one table: each Winsock error number
// with the Linux errno values it stands for and the text users are shown.
// Both directions read this table: a failed C library call becomes a number
// (CwWinsock.cpp), and a number becomes the text of its exception (CwStack).
//
// Like CwWinsock.h, this header includes no system header; the errno values
// are filled in CwSocketErrors.cpp.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace cw {

struct TCwSocketErrorEntry {
  // The errno values that mean this error, 0 in a place left free; a number
  // that only has a text leaves both free.
  std::array<int, 2> ErrnoValues;
  std::int32_t Number;
  std::string_view Text;
};

// Every entry, in the order of their numbers.
std::span<const TCwSocketErrorEntry> SocketErrorTable();

// The Winsock error number for a Linux errno value. Numbers without a Winsock
// counterpart are passed through unchanged; they are all below 10000 and so
// never collide with a Winsock number.
std::int32_t WinsockErrorFromErrno(int errnoValue);

// The text of a socket error number without the number line; empty for a
// number outside the table.
std::string_view SocketErrorText(std::int32_t errorNumber);

}  // namespace cw
