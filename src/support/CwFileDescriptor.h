#pragma once

// Owns one open file descriptor and closes it when it goes, on every path.

#include <unistd.h>

#include <utility>

namespace cw {

class TCwFileDescriptor {
 public:
  TCwFileDescriptor() noexcept = default;
  // Takes over fd; a negative value (a failed open) owns nothing.
  explicit TCwFileDescriptor(int fd) noexcept : fd_(fd) {}
  ~TCwFileDescriptor() { Reset(); }
  TCwFileDescriptor(TCwFileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TCwFileDescriptor& operator=(TCwFileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  TCwFileDescriptor(const TCwFileDescriptor&) = delete;
  TCwFileDescriptor& operator=(const TCwFileDescriptor&) = delete;

  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void Reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace cw
