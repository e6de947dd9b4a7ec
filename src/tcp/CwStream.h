#pragma once

// Byte streams with a size and a position: a growable memory stream, the
// connection's buffer on top of it, and a read-only file stream. Sizes and
// positions are 64-bit so that files of 2 GiB and more pass whole.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/CwFileDescriptor.h"

namespace cw {

class TCwStream {
 public:
  TCwStream() = default;
  TCwStream(const TCwStream&) = delete;
  TCwStream& operator=(const TCwStream&) = delete;
  virtual ~TCwStream() = default;

  // Up to count bytes from the position on; the number read (0 at the end).
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Writes at the position, growing the stream as needed; the number written.
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  virtual std::int64_t Size() const = 0;
  // A position past the new size moves back to it.
  virtual void SetSize(std::int64_t size) = 0;
  virtual std::int64_t Position() const = 0;
  virtual void SetPosition(std::int64_t position) = 0;
};

class TCwMemoryStream : public TCwStream {
 public:
  TCwMemoryStream() = default;
  explicit TCwMemoryStream(std::string data) : data_(std::move(data)) {}

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }
  void SetSize(std::int64_t size) override;
  std::int64_t Position() const override { return position_; }
  void SetPosition(std::int64_t position) override;

  char* Memory() noexcept { return data_.data(); }
  const char* Memory() const noexcept { return data_.data(); }
  std::string_view View() const noexcept { return data_; }
  // Empties the stream and gives its memory back.
  void Clear() noexcept;

 protected:
  std::string data_;
  std::int64_t position_ = 0;
};

// A memory stream whose oldest bytes can be taken off the front.
class TCwBuffer : public TCwMemoryStream {
 public:
  // More than Size raises ECwNotEnoughDataInBuffer and changes nothing;
  // exactly Size empties the buffer and gives its memory back.
  void RemoveFront(std::int64_t count);
};

// A file opened for reading. Opening a file that cannot be read raises
// std::system_error naming the file.
class TCwFileStream : public TCwStream {
 public:
  explicit TCwFileStream(const std::string& fileName);
  // A descriptor open already (and maybe shared: reads never move its
  // offset), with what stat told about its file.
  TCwFileStream(std::shared_ptr<const TCwFileDescriptor> file, const struct stat& status);
  ~TCwFileStream() override;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  // Read-only: writing and resizing raise std::system_error.
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Size() const override { return size_; }
  void SetSize(std::int64_t size) override;
  std::int64_t Position() const override { return position_; }
  void SetPosition(std::int64_t position) override;

  // The open file's descriptor, for sending it without reading it here.
  int Descriptor() const noexcept { return file_->Get(); }
  // What fstat told when the file was opened; the size above is its size.
  const struct stat& Status() const noexcept { return status_; }

 private:
  std::shared_ptr<const TCwFileDescriptor> file_;
  struct stat status_ {};
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace cw
