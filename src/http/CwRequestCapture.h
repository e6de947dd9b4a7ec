#pragma once

// Keeps a record of every request and its answer (see CwRequestRecord.h)
// for the request view and HAR files. It is both the first request stage,
// which notes the request as read, and the last response filter, which
// notes when the head goes out and, once the cycle is done, files the
// record. A server without it in its lists pays nothing.
//
// The three steps of one request run on the connection's thread one after
// another, so the record being made lives with that thread until it is
// filed; filing takes the one lock, for as long as a list append.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/CwRequestHandler.h"
#include "http/CwRequestRecord.h"
#include "http/CwResponseFilter.h"

namespace cw {

class TCwRequestCapture final : public TCwRequestHandler, public TCwResponseFilter {
 public:
  static constexpr std::size_t MaxRecords = 10000;
  static constexpr std::size_t MaxDetailBytes = 64 * 1024 * 1024;

  TCwRequestCapture();
  ~TCwRequestCapture() override;

  bool HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                     TCwHTTPResponseInfo& ResponseInfo) override;
  // Copies what passes.
  bool AnswersQuickly(const TCwQuickQuestion& /*question*/) const override { return true; }
  std::unique_ptr<TCwBodyTransform> FilterResponse(const TCwHTTPRequestInfo& RequestInfo,
                                                   TCwHTTPResponseInfo& ResponseInfo) override;
  void ResponseDone(const TCwHTTPRequestInfo& RequestInfo,
                    const TCwHTTPResponseInfo& ResponseInfo) noexcept override;

  // Any thread. The kept records with an Id above `after`, oldest first;
  // also re-arms the wake-up.
  std::vector<TCwRequestRecordList::RecordPtr> RecordsAfter(std::uint64_t after);
  // Any thread. Forgets every record kept (ids keep growing).
  void Clear();
  // Called on a connection thread when a record is filed and none was
  // waiting to be read: it must only arrange for a later RecordsAfter and
  // must not block.
  void SetWakeUp(std::function<void()> wakeUp);

 private:
  struct Pending;
  void File(std::shared_ptr<TCwRequestRecord> record);

  // Requests between their first stage and the end of their cycle, by
  // request: a cycle may go on on another thread than it began on.
  std::mutex pendingLock_;
  std::unordered_map<const TCwHTTPRequestInfo*, std::unique_ptr<Pending>> pending_;

  std::mutex lock_;
  std::uint64_t lastId_ = 0;
  TCwRequestRecordList kept_{MaxRecords, MaxDetailBytes};
  bool wakePending_ = false;
  std::function<void()> wakeUp_;
};

}  // namespace cw
