#include "support/CwCoder.h"

#include <algorithm>

#include "support/CwException.h"

namespace cw {

std::string SplitFirstLine(std::string& text) {
  const std::size_t breakAt = text.find_first_of("\r\n");
  if (breakAt == std::string::npos) {
    std::string line = std::move(text);
    text.clear();
    return line;
  }
  std::size_t breakLength = 1;
  if (text[breakAt] == '\r' && breakAt + 1 < text.size() && text[breakAt + 1] == '\n')
    breakLength = 2;
  std::string line = text.substr(0, breakAt);
  text.erase(0, breakAt + breakLength);
  return line;
}

TCwCoder::TCwCoder() {
  coderBuffer_.reserve(static_cast<std::size_t>(bufferCapacity_));
}

std::string TCwCoder::CodeText(std::string_view text) {
  inputBytes_ += static_cast<std::int64_t>(text.size());
  const auto capacity = static_cast<std::size_t>(bufferCapacity_);
  while (!text.empty()) {
    const std::size_t room = capacity - std::min(capacity, coderBuffer_.size());
    const std::size_t placed = std::min(room, text.size());
    coderBuffer_.append(text.substr(0, placed));
    text.remove_prefix(placed);
    if (coderBuffer_.size() >= capacity) {
      CodeBuffer();
      // A coder may put back an unfinished rest; if that still fills a
      // tiny buffer, the rest waits for the completion step instead of
      // spinning here.
      if (coderBuffer_.size() >= capacity) {
        coderBuffer_.append(text);
        break;
      }
    }
  }
  return autoComplete_ ? CompleteInput() : TakeOutput();
}

std::string TCwCoder::CompleteInput() {
  inCompletionFlag_ = true;
  FinishCoding();
  return TakeOutput();
}

namespace {

bool IsCodedData(const std::string& entry) {
  return entry.starts_with(TCwCoder::CodedDataTag) &&
         entry.size() > TCwCoder::CodedDataTag.size() &&
         entry[TCwCoder::CodedDataTag.size()] == ';';
}

std::string_view PieceOf(const std::string& entry) {
  const std::size_t separator = entry.find(';');
  return separator == std::string::npos ? std::string_view(entry)
                                        : std::string_view(entry).substr(separator + 1);
}

}  // namespace

std::string TCwCoder::TakeOutput() {
  if (skipCodedData_ && skipNotifications_) {
    outputList_.clear();
    return {};
  }
  if (outputList_.empty()) return {};
  if (!IsCodedData(outputList_.front())) {
    std::string entry = std::move(outputList_.front());
    outputList_.pop_front();
    return entry;
  }
  std::string joined = std::string(CodedDataTag) + ";";
  while (!outputList_.empty() && IsCodedData(outputList_.front())) {
    joined += PieceOf(outputList_.front());
    outputList_.pop_front();
  }
  return joined;
}

std::string TCwCoder::TakeCodedData() {
  if (skipNotifications_) {
    while (!outputList_.empty() && !IsCodedData(outputList_.front())) outputList_.pop_front();
  }
  if (outputList_.empty() || !IsCodedData(outputList_.front())) return {};
  std::string piece(PieceOf(outputList_.front()));
  outputList_.pop_front();
  return piece;
}

void TCwCoder::ResetCoder() {
  coderBuffer_.clear();
  coderBuffer_.reserve(static_cast<std::size_t>(bufferCapacity_));
  inCompletionFlag_ = false;
  outputList_.clear();
}

void TCwCoder::SetCoderKey(const std::string& key) {
  key_ = key;
}

void TCwCoder::SetCoderBufferSize(std::int32_t size) {
  // A buffer of no characters could never fill, and CodeText would spin.
  bufferCapacity_ = std::max<std::int32_t>(size, 1);
}

void TCwCoder::OutputCodedData(std::string piece) {
  codedBytes_ += static_cast<std::int64_t>(piece.size());
  if (appendLineBreak_) piece += "\r\n";
  outputBytes_ += static_cast<std::int64_t>(piece.size());
  if (useEvents_) {
    if (OnCodedData && !skipCodedData_) OnCodedData(*this, piece);
    return;
  }
  outputList_.push_back(std::string(CodedDataTag) + ";" + piece);
}

TCwASCIICoder::TCwASCIICoder() {
  indexOf_.fill(NotInTable);
}

void TCwASCIICoder::SetCodeTable(std::string_view table) {
  codeTable_ = std::string(table);
  indexOf_.fill(NotInTable);
  // The first occurrence wins, as a left-to-right search of the table would.
  for (std::size_t i = codeTable_.size(); i-- > 0;)
    indexOf_[static_cast<unsigned char>(codeTable_[i])] = static_cast<std::int16_t>(i);
}

std::uint8_t TCwASCIICoder::TableIndexOf(char c) const {
  const std::int16_t index = indexOf_[static_cast<unsigned char>(c)];
  if (index == NotInTable) throw ECwTableNotFound();
  return static_cast<std::uint8_t>(index);
}

}  // namespace cw
