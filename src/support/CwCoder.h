#pragma once

// A small buffered coder framework: TCwCoder gathers input in a fixed-size
// buffer and hands each full buffer to CodeBuffer; the completion step codes
// what is left. Output pieces are kept as tagged entries ("0;" for coded
// data, other numbers for notifications) or handed to events.
//
// The coders are plain objects here: nothing in them needs an owner
// component, and the component bases sit in a higher layer.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace cw {

// Splits off the first line of text: the break is the first CR LF pair when
// the first CR is followed by LF, otherwise whichever lone CR or LF comes
// first. The line and its break leave text; without a break the whole text
// is the line.
std::string SplitFirstLine(std::string& text);

class TCwCoder {
 public:
  static constexpr std::int32_t DefaultBufferCapacity = 4096;
  static constexpr std::string_view CodedDataTag = "0";

  TCwCoder();
  virtual ~TCwCoder() = default;
  TCwCoder(const TCwCoder&) = delete;
  TCwCoder& operator=(const TCwCoder&) = delete;

  virtual void CodeBuffer() = 0;
  virtual void FinishCoding() = 0;
  virtual std::string CompleteInput();
  virtual std::string TakeCodedData();
  virtual std::string TakeOutput();
  virtual void ResetCoder();
  virtual void SetCoderKey(const std::string& key);
  virtual void SetCoderBufferSize(std::int32_t size);

  std::string CodeText(std::string_view text);

  bool AppendLineBreak() const { return appendLineBreak_; }
  void SetAppendLineBreak(bool value) { appendLineBreak_ = value; }
  bool AutoComplete() const { return autoComplete_; }
  void SetAutoComplete(bool value) { autoComplete_ = value; }
  std::int32_t BufferCapacity() const { return bufferCapacity_; }
  std::int32_t BufferedCount() const { return static_cast<std::int32_t>(coderBuffer_.size()); }
  bool InCompletionFlag() const { return inCompletionFlag_; }
  bool SkipCodedData() const { return skipCodedData_; }
  void SetSkipCodedData(bool value) { skipCodedData_ = value; }
  bool SkipNotifications() const { return skipNotifications_; }
  void SetSkipNotifications(bool value) { skipNotifications_ = value; }
  bool UseEvents() const { return useEvents_; }
  void SetUseEvents(bool value) { useEvents_ = value; }
  const std::deque<std::string>& OutputList() const { return outputList_; }
  const std::string& CoderKey() const { return key_; }
  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& value) { fileName_ = value; }
  std::int64_t InputBytes() const { return inputBytes_; }
  std::int64_t OutputBytes() const { return outputBytes_; }
  std::int64_t CodedBytes() const { return codedBytes_; }

  // Raised instead of filling OutputList while UseEvents is on.
  std::function<void(TCwCoder& Sender, const std::string& data)> OnCodedData;
  std::function<void(TCwCoder& Sender, const std::string& notification)> OnNotification;

 protected:
  // Buffered input not yet coded; CodeBuffer may put an unfinished rest back.
  std::string coderBuffer_;
  bool inCompletionFlag_ = false;

  void OutputCodedData(std::string piece);

 private:
  bool appendLineBreak_ = false;
  bool autoComplete_ = false;
  std::int32_t bufferCapacity_ = DefaultBufferCapacity;
  bool skipCodedData_ = false;
  bool skipNotifications_ = false;
  bool useEvents_ = false;
  std::deque<std::string> outputList_;
  std::string key_;
  std::string fileName_;
  std::int64_t inputBytes_ = 0;
  std::int64_t outputBytes_ = 0;
  std::int64_t codedBytes_ = 0;
};

// A coder that maps characters through a coding table.
class TCwASCIICoder : public TCwCoder {
 public:
  TCwASCIICoder();

  virtual void SetCodeTable(std::string_view table);

  const std::string& CodeTable() const { return codeTable_; }
  std::int32_t CodeTableSize() const { return static_cast<std::int32_t>(codeTable_.size()); }

  // Zero-based position of c in the coding table; raises ECwTableNotFound
  // for a character the table does not hold.
  std::uint8_t TableIndexOf(char c) const;

 private:
  static constexpr std::int16_t NotInTable = -1;
  std::string codeTable_;
  std::array<std::int16_t, 256> indexOf_{};
};

}  // namespace cw
