/*
 * Holds the record's text accessors and memory estimate, the masking of credential header values
 * for display, and the bounded record list. The list keeps a running byte total, detailBytes_,
 * beside its deque: Add, DropOldest and Clear each change both together, so a bounds check never
 * has to sum every record again. Overflow works out Add's drops from that total without changing
 * anything.
 */
#include "http/CwRequestRecord.h"

#include "support/CwHttpGrammar.h"

namespace cw {

std::string_view TCwRequestRecord::Path() const {
  // With no '?', find gives npos and substr(0, npos) keeps the whole target; "/a?b" gives "/a".
  return std::string_view(Target).substr(0, Target.find('?'));
}

std::string_view TCwRequestRecord::Query() const {
  const std::size_t question = Target.find('?');
  // "/a?" and "/a" both give an empty query.
  return question == std::string::npos ? std::string_view()
                                       : std::string_view(Target).substr(question + 1);
}

std::string_view TCwRequestRecord::RequestHeader(std::string_view name) const {
  for (const TCwHeaderField& field : RequestHeaders)
    if (EqualsAsciiNoCase(field.Name, name)) return field.Value;
  return {};
}

std::size_t TCwRequestRecord::DetailBytes() const noexcept {
  // Counts string lengths, not their capacities, plus the record's own size.
  std::size_t bytes = sizeof(*this) + ClientAddress.size() + Protocol.size() + Method.size() +
                      Target.size() + RequestBody.size() + StatusText.size() + MediaType.size() +
                      Encoding.size() + SessionId.size() + ServedFile.size();
  // Each field costs its struct size plus the lengths of its name and value.
  for (const auto* fields : {&RequestHeaders, &FormFields, &ResponseHeaders})
    for (const TCwHeaderField& field : *fields)
      bytes += sizeof(field) + field.Name.size() + field.Value.size();
  return bytes;
}

bool IsCredentialHeader(std::string_view name) noexcept {
  return EqualsAsciiNoCase(name, "Authorization") ||
         EqualsAsciiNoCase(name, "Proxy-Authorization") || EqualsAsciiNoCase(name, "Cookie") ||
         EqualsAsciiNoCase(name, "Set-Cookie");
}

namespace {

constexpr std::string_view Mask = "****";

// "name=value" becomes "name=****"; a piece without "=" is all value.
std::string MaskedPair(std::string_view pair) {
  const std::size_t start = pair.find_first_not_of(' ');
  // A piece of blanks only, such as the empty one in "a=1;;b=2", stays as it is.
  if (start == std::string_view::npos) return std::string(pair);
  const std::size_t equals = pair.find('=');
  // Leading blanks survive: " token" becomes " ****" and " id=7" becomes " id=****".
  if (equals == std::string_view::npos)
    return std::string(pair.substr(0, start)) + std::string(Mask);
  return std::string(pair.substr(0, equals + 1)) + std::string(Mask);
}

}  // namespace

std::string MaskedHeaderValue(std::string_view name, std::string_view value) {
  if (EqualsAsciiNoCase(name, "Authorization") || EqualsAsciiNoCase(name, "Proxy-Authorization")) {
    const std::size_t blank = value.find(' ');
    // "Bearer abc" becomes "Bearer ****"; a value with no blank is masked whole.
    if (blank == std::string_view::npos) return std::string(Mask);
    return std::string(value.substr(0, blank + 1)) + std::string(Mask);
  }
  if (EqualsAsciiNoCase(name, "Cookie")) {
    std::string masked;
    for (std::size_t start = 0;;) {
      // On the last piece semicolon is npos, and substr clamps the length to the rest. So "a=1;
      // b=2" becomes "a=****; b=****".
      const std::size_t semicolon = value.find(';', start);
      masked += MaskedPair(value.substr(start, semicolon - start));
      if (semicolon == std::string_view::npos) break;
      masked += ';';
      start = semicolon + 1;
    }
    return masked;
  }
  if (EqualsAsciiNoCase(name, "Set-Cookie")) {
    // Only the first pair is the cookie; the attributes after it say
    // nothing secret and matter when reading the answer.
    const std::size_t semicolon = value.find(';');
    std::string masked = MaskedPair(value.substr(0, semicolon));
    // With no ';', substr(0, npos) sends the whole value through MaskedPair.
    if (semicolon != std::string_view::npos) masked += value.substr(semicolon);
    return masked;
  }
  return std::string(value);
}

std::size_t TCwRequestRecordList::Add(RecordPtr record) {
  // A null record is ignored and drops nothing.
  if (!record) return 0;
  detailBytes_ += record->DetailBytes();
  records_.push_back(std::move(record));
  std::size_t dropped = 0;
  // With maxRecords_ 2, adding a third record drops the oldest and returns 1.
  while (records_.size() > 1 && (records_.size() > maxRecords_ || detailBytes_ > maxDetailBytes_)) {
    detailBytes_ -= records_.front()->DetailBytes();
    records_.pop_front();
    ++dropped;
  }
  return dropped;
}

std::size_t TCwRequestRecordList::Overflow(std::span<const RecordPtr> added) const {
  const std::size_t kept = records_.size();
  const std::size_t count = kept + added.size();
  std::size_t bytes = detailBytes_;
  for (const RecordPtr& record : added) bytes += record->DetailBytes();
  std::size_t dropped = 0;
  // Runs Add's loop once over the kept records followed by the added ones. With 3 kept, 2 added
  // and maxRecords_ 4, it drops 1, which is records_[0].
  while (count - dropped > 1 && (count - dropped > maxRecords_ || bytes > maxDetailBytes_)) {
    // Indexes below kept name records still in the deque; the rest index into added.
    bytes -= (dropped < kept ? records_[dropped] : added[dropped - kept])->DetailBytes();
    ++dropped;
  }
  return dropped;
}

void TCwRequestRecordList::DropOldest(std::size_t count) noexcept {
  // Stops once the deque is empty, so a count above its size is harmless.
  for (; count > 0 && !records_.empty(); --count) {
    detailBytes_ -= records_.front()->DetailBytes();
    records_.pop_front();
  }
}

void TCwRequestRecordList::Clear() noexcept {
  records_.clear();
  detailBytes_ = 0;
}

}  // namespace cw
