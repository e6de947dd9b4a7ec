#pragma once

// Live reload: pages a browser shows reload when their files change.
//
// The server answers two reserved paths itself while live reload is on: the
// client script and an event stream (Server-Sent Events) that a page's
// script keeps open. Each change of the watched files goes to every open
// stream as one event listing the changed paths; the script then swaps the
// page's stylesheets or reloads the page. HTML files served whole get the
// script's tag, so that every page takes part without being edited.
//
// On a server that parks its connections, a stream is handed to the engine
// as a held stream: it holds no thread, and a change wakes it to write its
// event on a pool worker; the heartbeat, every interval, finds clients that
// went away (only a write tells), and so does a client's close. Answered
// without a pool (Answer), a stream holds the calling thread, sleeping on a
// condition variable until a change, the stop or the heartbeat. Either way
// their number is bounded; a stream beyond it is refused with 503. The
// server's stop ends every stream at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPResponseInfo.h"
#include "http/CwHeldBody.h"
#include "http/CwRequestHandler.h"
#include "support/CwFolderWatcher.h"
#include "tcp/CwHeldStream.h"

namespace cw {

class TCwLiveReload final : public TCwRequestHandler {
 public:
  static constexpr std::string_view StreamPath = "/.corvane/live";
  static constexpr std::string_view ScriptPath = "/.corvane/live.js";
  static constexpr std::string_view ScriptTag = "<script src=\"/.corvane/live.js\"></script>";
  static constexpr std::size_t DefaultMaxStreams = 64;
  static constexpr std::chrono::milliseconds DefaultHeartbeat{15000};
  // HTML files larger than this are served as they are: reading such a file
  // whole into memory for every request would cost more than the script is
  // worth, and pages that large are generated, not edited by hand.
  static constexpr std::int64_t MaxPageSize = 8 * 1024 * 1024;

  TCwLiveReload() = default;
  TCwLiveReload(const TCwLiveReload&) = delete;
  TCwLiveReload& operator=(const TCwLiveReload&) = delete;

  // Runs on a stream's thread whenever the number of open streams changes,
  // with the new number. Set it before the first stream opens.
  std::function<void(std::size_t streams)> OnStreamCountChanged;
  // The operator's cross-origin origins, read on a request's thread when a
  // request comes from an origin that is neither local nor the server's
  // own. Unset: only those two are answered. Set it before the first
  // request.
  std::function<std::vector<std::string>()> ReadCorsOrigins;
  // Runs on a request's thread with the log line of a refused origin.
  std::function<void(const std::string& line)> OnRefusal;

  // Change only while no stream is open.
  std::size_t MaxStreams() const noexcept { return maxStreams_; }
  void SetMaxStreams(std::size_t value) noexcept { maxStreams_ = value; }
  std::chrono::milliseconds Heartbeat() const noexcept { return heartbeat_; }
  void SetHeartbeat(std::chrono::milliseconds value) noexcept { heartbeat_ = value; }

  // One of the two paths answered here (exactly; a query is not part of
  // the path).
  static bool IsReservedPath(std::string_view requestPath);
  // Answers a reserved path: the script, or the stream, which runs on the
  // calling thread until the stop, the client's leaving or a failed write.
  // HEAD gets the header alone. A request from another site's page gets
  // 403: the stream tells which files change.
  void Answer(const TCwHTTPRequestInfo& request, TCwHTTPResponseInfo& response);
  // As a stage of the server: takes the reserved paths. The server's start
  // and stop open and end the streams.
  // A stream requested over a connection served in turns is held by the
  // engine after its preamble, without a thread.
  bool HandleRequest(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                     TCwHTTPResponseInfo& ResponseInfo) override;
  // The stream stays open; the script is in memory.
  bool AnswersQuickly(const TCwQuickQuestion& question) const override {
    return question.Path() != StreamPath;
  }
  void ServerStarting() override { Start(); }
  void ServerStopping() override { Stop(); }

  // Any thread: one event with the change to every open stream. Returns the
  // number of streams open at that moment.
  std::size_t Publish(const TCwFolderChange& change);
  // The server's stop: every stream ends at once and new ones are refused
  // until Start.
  void Stop();
  void Start();
  std::size_t StreamCount() const;

  // The event a change becomes on the stream: its paths (each byte outside
  // the URL path's plain characters percent-encoded) in a JSON object.
  static std::string EventOf(const TCwFolderChange& change);
  // The page with the script's tag before its last </body>, else before its
  // last </html>, else at its end; tags are found regardless of letter case.
  static std::string WithScriptTag(std::string_view page);
  // The media type is HTML's, whatever its parameters and letter case.
  static bool IsHtmlMediaType(std::string_view mediaType);
  // A file answer's entity tag for the page with the script: it differs from
  // the file's own, so that no cache takes one for the other.
  static std::string LiveEntityTag(std::string_view fileTag);

  // The client script, as served.
  static std::string_view ClientScript();

 private:
  // No Origin, the server's own, a local one or one the operator allows.
  class HeldBody;
  class HeldStream;
  bool IsAnsweredOrigin(const TCwHTTPRequestInfo& request) const;
  // With a holder, the stream is handed to it after the preamble.
  void AnswerFor(const TCwHTTPRequestInfo& request, TCwHTTPResponseInfo& response,
                 TCwPeerThread* holder);
  void ServeStream(const TCwHTTPRequestInfo& request, TCwHTTPResponseInfo& response,
                   TCwPeerThread* holder);
  // What a stream that saw event number seen writes next (empty: nothing
  // new), advancing seen; none once stopped.
  std::optional<std::string> NewsSince(std::uint64_t& seen);
  // A change or the stop came after event number seen.
  bool PublishedSince(std::uint64_t seen) const;
  // Under lock_: the events after `seen` (or one that says anything
  // changed, when they are no longer kept), and `seen` moved to the newest.
  std::string TakeNewsLocked(std::uint64_t& seen) const;
  // Every held stream resumes soon.
  void WakeAll();
  // Takes a slot for a stream and the number of the last event sent
  // before it; none when stopped or full.
  std::optional<std::uint64_t> OpenStream();
  void CloseStream();
  void ReportCount(std::size_t streams) const;

  std::size_t maxStreams_ = DefaultMaxStreams;
  std::chrono::milliseconds heartbeat_ = DefaultHeartbeat;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::size_t streams_ = 0;
  // The number of the newest event; the recent ones are kept for a stream
  // that is still writing the one before.
  std::uint64_t newest_ = 0;
  std::deque<std::string> recent_;
  // The wakes of held streams, by stream.
  std::vector<std::pair<const void*, std::function<void()>>> wakes_;
};

}  // namespace cw
