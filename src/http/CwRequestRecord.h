#pragma once

// What the server saw of one request and its answer, as the request view
// and the HAR files show it: the request line, headers and the start of a
// text body, the answer's status, headers and size, who asked, and how long
// each part took. Made once at the end of the cycle and never changed, so
// that any thread may read a shared record without a lock.
//
// Credentials stay in the record as sent; whatever shows a record masks
// them through MaskedHeaderValue unless the operator reveals them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cw {

struct TCwHeaderField {
  std::string Name;
  std::string Value;
};

struct TCwRequestRecord {
  // Grows by one per record of a capture; rows are told apart by it.
  std::uint64_t Id = 0;
  // The wall-clock time of the request's first byte.
  std::chrono::system_clock::time_point Started;
  // Milliseconds from the first byte until the request was read whole, from
  // then until the answer's head went out, and from then until its last
  // byte went out (or the answer was cut short).
  double ReceiveMs = 0;
  double WaitMs = 0;
  double SendMs = 0;

  std::string ClientAddress;
  std::int32_t ClientPort = 0;
  // Through TLS: the scheme was https.
  bool Secure = false;
  // "HTTP/1.1" as the request line said it.
  std::string Protocol;
  std::string Method;
  // Path and query as sent, nothing decoded.
  std::string Target;
  std::vector<TCwHeaderField> RequestHeaders;
  // The whole body's length; the record keeps its start only when it is
  // text, up to MaxBodyPrefix bytes.
  std::int64_t RequestBodySize = 0;
  std::string RequestBody;
  bool RequestBodyIsText = false;
  // A form body's fields, decoded, when the body is kept whole.
  std::vector<TCwHeaderField> FormFields;

  std::int32_t Status = 0;
  std::string StatusText;
  // As they went out, Set-Cookie lines included; empty when no head went
  // out.
  std::vector<TCwHeaderField> ResponseHeaders;
  bool HeadSent = false;
  std::string MediaType;
  // Content-Encoding, when the body went out encoded.
  std::string Encoding;
  // Body bytes that reached the connection.
  std::int64_t BodyBytesSent = 0;
  // The length the head announced, when it did.
  std::optional<std::int64_t> BodyLength;
  std::string SessionId;
  // The file whose bytes the body is (full path), when it is one.
  std::string ServedFile;

  static constexpr std::size_t MaxBodyPrefix = 64 * 1024;

  double TotalMs() const noexcept { return ReceiveMs + WaitMs + SendMs; }
  std::string_view Path() const;
  std::string_view Query() const;
  // The first request header of that name (any letter case), or empty.
  std::string_view RequestHeader(std::string_view name) const;
  // Bytes of memory this record holds, for the capture's bound.
  std::size_t DetailBytes() const noexcept;
};

// Authorization and Proxy-Authorization keep their scheme ("Basic ****"),
// Cookie and Set-Cookie their names and attributes; every other header is
// returned as it is.
bool IsCredentialHeader(std::string_view name) noexcept;
std::string MaskedHeaderValue(std::string_view name, std::string_view value);

// The newest records within both bounds, the oldest going first.
class TCwRequestRecordList {
 public:
  using RecordPtr = std::shared_ptr<const TCwRequestRecord>;

  TCwRequestRecordList(std::size_t maxRecords, std::size_t maxDetailBytes) noexcept
      : maxRecords_(maxRecords), maxDetailBytes_(maxDetailBytes) {}

  // Appends, then drops from the front until both bounds hold (the new
  // record itself always stays); returns how many were dropped.
  std::size_t Add(RecordPtr record);
  // How many records, counted from the oldest kept, a run of Add calls
  // with these (none null) would drop: the kept ones first, then the
  // oldest of these. Lets a view remove rows before it inserts.
  std::size_t Overflow(std::span<const RecordPtr> added) const;
  void DropOldest(std::size_t count) noexcept;
  void Clear() noexcept;
  const std::deque<RecordPtr>& Records() const noexcept { return records_; }
  std::size_t DetailBytes() const noexcept { return detailBytes_; }

 private:
  std::size_t maxRecords_;
  std::size_t maxDetailBytes_;
  std::size_t detailBytes_ = 0;
  std::deque<RecordPtr> records_;
};

}  // namespace cw
