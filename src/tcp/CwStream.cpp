#include "tcp/CwStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "support/CwException.h"

namespace cw {

std::int64_t TCwMemoryStream::Read(void* buffer, std::int64_t count) {
  const std::int64_t available = Size() - position_;
  const std::int64_t n = std::clamp<std::int64_t>(count, 0, std::max<std::int64_t>(available, 0));
  if (n > 0) std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int64_t TCwMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const std::int64_t end = position_ + count;
  if (end > Size()) data_.resize(static_cast<std::size_t>(end));
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

void TCwMemoryStream::SetSize(std::int64_t size) {
  data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  position_ = std::min(position_, Size());
}

void TCwMemoryStream::SetPosition(std::int64_t position) {
  position_ = std::clamp<std::int64_t>(position, 0, Size());
}

void TCwMemoryStream::Clear() noexcept {
  std::string().swap(data_);
  position_ = 0;
}

void TCwBuffer::RemoveFront(std::int64_t count) {
  if (count > Size()) throw ECwNotEnoughDataInBuffer();
  if (count <= 0) return;
  if (count == Size()) {
    Clear();
    return;
  }
  data_.erase(0, static_cast<std::size_t>(count));
  position_ = std::max<std::int64_t>(position_ - count, 0);
}

TCwFileStream::TCwFileStream(const std::string& fileName)
    : file_(std::make_shared<TCwFileDescriptor>(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC))) {
  if (!*file_) throw std::system_error(errno, std::generic_category(), fileName);
  if (::fstat(file_->Get(), &status_) != 0)
    throw std::system_error(errno, std::generic_category(), fileName);
  size_ = static_cast<std::int64_t>(status_.st_size);
}

TCwFileStream::TCwFileStream(std::shared_ptr<const TCwFileDescriptor> file,
                             const struct stat& status)
    : file_(std::move(file)), status_(status), size_(static_cast<std::int64_t>(status.st_size)) {}

TCwFileStream::~TCwFileStream() = default;

std::int64_t TCwFileStream::Read(void* buffer, std::int64_t count) {
  std::int64_t total = 0;
  auto* out = static_cast<char*>(buffer);
  while (total < count) {
    const ssize_t n = ::pread(file_->Get(), out + total, static_cast<std::size_t>(count - total),
                              static_cast<off_t>(position_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) break;
    total += n;
    position_ += n;
  }
  return total;
}

std::int64_t TCwFileStream::Write(const void*, std::int64_t) {
  throw std::system_error(EBADF, std::generic_category(), "file stream is read-only");
}

void TCwFileStream::SetSize(std::int64_t) {
  throw std::system_error(EBADF, std::generic_category(), "file stream is read-only");
}

void TCwFileStream::SetPosition(std::int64_t position) {
  position_ = std::max<std::int64_t>(position, 0);
}

}  // namespace cw
