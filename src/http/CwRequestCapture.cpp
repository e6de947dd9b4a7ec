#include "http/CwRequestCapture.h"

#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPResponseInfo.h"
#include "http/CwHTTPSession.h"
#include "support/CwGlobal.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

TCwHeaderField SplitHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {std::string(line), {}};
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return {std::string(line.substr(0, colon)), std::string(value)};
}

std::vector<TCwHeaderField> FieldsOf(const TCwHeaderList& headers) {
  std::vector<TCwHeaderField> fields;
  fields.reserve(static_cast<std::size_t>(headers.Count()));
  // The request's list ends with the blank line that closed the block.
  for (const std::string& line : headers)
    if (!line.empty()) fields.push_back(SplitHeaderLine(line));
  return fields;
}

// The cycle appends the query to the body it read (see FillRequest); the
// body is what comes before it.
std::string_view BodyOf(const TCwHTTPRequestInfo& request) {
  const std::string& target = request.RequestTarget();
  const std::string_view raw = request.RawParams();
  const std::size_t question = target.find('?');
  if (question == std::string::npos || question + 1 >= target.size()) return raw;
  const std::size_t query = target.size() - question - 1;
  if (raw.size() <= query) return {};
  return raw.substr(0, raw.size() - query - 2);
}

bool IsTextType(std::string_view mediaType) {
  const std::string type = AsciiLower(mediaType.substr(0, mediaType.find(';')));
  return type.starts_with("text/") || type == "application/x-www-form-urlencoded" ||
         type.ends_with("json") || type.ends_with("xml") || type.ends_with("javascript");
}

// Text a view can show and a shell can quote: no NUL and no other control
// byte but tabs and line breaks.
bool HoldsOnlyText(std::string_view bytes) {
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F) return false;
  }
  return true;
}

void NoteBody(const TCwHTTPRequestInfo& request, TCwRequestRecord& record) {
  const std::string_view body = BodyOf(request);
  record.RequestBodySize = static_cast<std::int64_t>(body.size());
  if (body.empty()) return;
  const std::string_view type = record.RequestHeader("Content-Type");
  const std::string_view prefix = body.substr(0, TCwRequestRecord::MaxBodyPrefix);
  if ((!type.empty() && !IsTextType(type)) || !HoldsOnlyText(prefix)) return;
  record.RequestBodyIsText = true;
  record.RequestBody = prefix;
  if (prefix.size() < body.size() ||
      AsciiLower(type.substr(0, type.find(';'))) != "application/x-www-form-urlencoded")
    return;
  for (std::size_t start = 0; start <= body.size();) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view piece = body.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      record.FormFields.push_back(
          {UrlDecodeText(piece.substr(0, equals)), equals == std::string_view::npos
                                                       ? std::string()
                                                       : UrlDecodeText(piece.substr(equals + 1))});
    }
    start = end + 1;
  }
}

std::string SessionIdOf(const TCwHTTPRequestInfo& request, const TCwHTTPResponseInfo& response) {
  if (const auto& session = response.LinkedSession()) return session->SessionId();
  if (const auto& session = request.LinkedSession()) return session->SessionId();
  return {};
}

}  // namespace

struct TCwRequestCapture::Pending {
  std::shared_ptr<TCwRequestRecord> Record;
  Clock::time_point Received;
  Clock::time_point Read;
  std::optional<Clock::time_point> HeadOut;
};

TCwRequestCapture::TCwRequestCapture() = default;

TCwRequestCapture::~TCwRequestCapture() = default;

bool TCwRequestCapture::HandleRequest(TCwPeerThread& /*AThread*/, TCwHTTPRequestInfo& RequestInfo,
                                      TCwHTTPResponseInfo& /*ResponseInfo*/) {
  const Clock::time_point now = Clock::now();
  auto record = std::make_shared<TCwRequestRecord>();
  record->Started = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        now - RequestInfo.ReceivedAt());
  record->ClientAddress = RequestInfo.ClientAddress();
  record->ClientPort = RequestInfo.ClientPort();
  record->Secure = RequestInfo.Secure();
  record->Protocol = RequestInfo.ProtocolVersion();
  record->Method = RequestInfo.RequestMethod();
  record->Target = RequestInfo.RequestTarget();
  record->RequestHeaders = FieldsOf(RequestInfo.HeaderLines());
  NoteBody(RequestInfo, *record);
  auto entry = std::make_unique<Pending>(
      Pending{std::move(record), RequestInfo.ReceivedAt(), now, std::nullopt});
  std::scoped_lock guard(pendingLock_);
  pending_.insert_or_assign(&RequestInfo, std::move(entry));
  return false;
}

std::unique_ptr<TCwBodyTransform> TCwRequestCapture::FilterResponse(
    const TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& /*ResponseInfo*/) {
  const Clock::time_point now = Clock::now();
  std::scoped_lock guard(pendingLock_);
  const auto found = pending_.find(&RequestInfo);
  if (found != pending_.end()) found->second->HeadOut = now;
  return nullptr;
}

void TCwRequestCapture::ResponseDone(const TCwHTTPRequestInfo& RequestInfo,
                                     const TCwHTTPResponseInfo& ResponseInfo) noexcept {
  std::unique_ptr<Pending> entry;
  {
    std::scoped_lock guard(pendingLock_);
    const auto found = pending_.find(&RequestInfo);
    if (found == pending_.end()) return;
    entry = std::move(found->second);
    pending_.erase(found);
  }
  Pending& done = *entry;
  try {
    const Clock::time_point now = Clock::now();
    TCwRequestRecord& record = *done.Record;
    const Clock::time_point headOut = done.HeadOut.value_or(now);
    record.ReceiveMs = MsBetween(done.Received, done.Read);
    record.WaitMs = MsBetween(done.Read, headOut);
    record.SendMs = MsBetween(headOut, now);
    record.Status = ResponseInfo.StatusCode();
    record.StatusText = ResponseInfo.StatusText();
    record.HeadSent = ResponseInfo.HeaderSent();
    if (record.HeadSent) {
      // As SendHeader wrote them: the cookies first, then the lines.
      const TCwCookieCollection& cookies = ResponseInfo.ResponseCookies();
      for (std::int32_t i = 0; i < cookies.Count(); ++i)
        record.ResponseHeaders.push_back({"Set-Cookie", cookies.CookieAt(i).CookieText()});
      for (TCwHeaderField& field : FieldsOf(ResponseInfo.HeaderLines()))
        record.ResponseHeaders.push_back(std::move(field));
    }
    record.MediaType = ResponseInfo.MediaType();
    record.Encoding = ResponseInfo.HeaderLines().HeaderValue("Content-Encoding");
    record.BodyBytesSent = ResponseInfo.BodyBytesSent();
    if (const auto length = ResponseInfo.BodyLength(); length && *length >= 0)
      record.BodyLength = length;
    record.SessionId = SessionIdOf(RequestInfo, ResponseInfo);
    record.ServedFile = ResponseInfo.FileName();
    File(std::move(done.Record));
  } catch (...) {
    // Out of memory at worst: the request goes unrecorded, the answer is
    // not affected.
  }
}

void TCwRequestCapture::File(std::shared_ptr<TCwRequestRecord> record) {
  std::function<void()> wake;
  {
    std::scoped_lock guard(lock_);
    // Numbered under the lock, so that ids grow along the list.
    record->Id = ++lastId_;
    kept_.Add(std::move(record));
    if (!wakePending_ && wakeUp_) {
      wakePending_ = true;
      wake = wakeUp_;
    }
  }
  if (wake) wake();
}

std::vector<TCwRequestRecordList::RecordPtr> TCwRequestCapture::RecordsAfter(std::uint64_t after) {
  std::scoped_lock guard(lock_);
  wakePending_ = false;
  const auto& records = kept_.Records();
  // Ids grow along the list: the new ones are a tail of it.
  auto first = records.end();
  while (first != records.begin() && (*std::prev(first))->Id > after) --first;
  return {first, records.end()};
}

void TCwRequestCapture::Clear() {
  std::scoped_lock guard(lock_);
  kept_.Clear();
}

void TCwRequestCapture::SetWakeUp(std::function<void()> wakeUp) {
  std::scoped_lock guard(lock_);
  wakeUp_ = std::move(wakeUp);
  wakePending_ = false;
}

}  // namespace cw
