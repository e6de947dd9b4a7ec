#pragma once

// The HTTP server component: a TCP server whose per-connection routine reads
// a request, parses it into a request record, hands it with a fresh
// response to OnCommandGet (or OnCommandOther) and sends what the handler
// left unsent. With KeepAlive an HTTP/1.1 connection then waits for its
// next request (bytes sent ahead are answered in order) until the client
// asks to close, an answer ends it, MaxKeepAliveRequests were served or no
// request begins within KeepAliveTimeout; without it, or for HTTP/1.0, every
// connection carries one request.
//
// What a client may send is bounded (request line, header lines, header
// block, body, parameters); a request over a bound is answered once with
// 414, 400 or 413 and closed, and no handler sees it.
//
// With SessionState on, each request is bound to the session named by its
// "CWHTTPSESSIONID" cookie, and a cleaner thread ends idle sessions.
//
// A request read in full passes the request handlers in order until one
// takes it, then OnCommandGet; its response passes the response filters on
// its way to the sink. Features live in those two lists, not here.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/CwByteSink.h"
#include "http/CwByteSource.h"
#include "http/CwFileResponder.h"
#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPRequestParser.h"
#include "http/CwHTTPResponseInfo.h"
#include "http/CwHTTPSession.h"
#include "http/CwHTTPSessionCleanerThread.h"
#include "http/CwMimeTable.h"
#include "http/CwRequestHandler.h"
#include "http/CwRequestReader.h"
#include "http/CwResponseFilter.h"
#include "support/CwException.h"
#include "tcp/CwTCPServer.h"

namespace cw {

class TCwTaskPool;

using TCwHTTPGetEvent = std::function<void(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                                           TCwHTTPResponseInfo& ResponseInfo)>;
// How a run of requests on one connection ended: with the last request read
// to its end (a plain close cannot reset the connection under the answer),
// or with input left unread (a refusal, another command, a failure); or, in
// a turn of a parked connection, with the connection open and no next
// request at hand yet (Waiting).
// How a connection's requests ended: the last one read to its end (and
// whether the client said it was its last), input left unread, or a turn
// waiting for the next request.
enum class TCwRequestsEnd { ReadToEnd, ClientSaidLast, InputUnread, Waiting };

using TCwHTTPOtherEvent =
    std::function<void(TCwPeerThread& Thread, const std::string& asCommand,
                       const std::string& asData, const std::string& asVersion)>;

class TCwHTTPServer : public TCwTCPServer {
 public:
  static constexpr std::int32_t DefaultMaxRequestLineLength = 8 * 1024;
  static constexpr std::int32_t DefaultMaxHeaderLineLength = 8 * 1024;
  static constexpr std::int32_t DefaultMaxHeaderLines = 100;
  static constexpr std::int32_t DefaultMaxHeaderBlockSize = 64 * 1024;
  static constexpr std::int64_t DefaultMaxBodySize = 64 * 1024 * 1024;
  static constexpr std::int32_t DefaultMaxParamCount = 10000;
  static constexpr std::int32_t DefaultMaxKeepAliveRequests = 1000;
  static constexpr std::int32_t DefaultKeepAliveTimeout = 15000;
  // Threads HTTP/2 streams' cycles run on, at most, across connections.
  static constexpr std::size_t MaxStreamWorkers = 256;
  // How long a stop waits for HTTP/2 connections to say GOAWAY.
  static constexpr std::chrono::milliseconds Http2StopWait{1000};

  TCwHTTPServer();
  ~TCwHTTPServer() override;

  // GET, POST and HEAD that no request handler took.
  TCwHTTPGetEvent OnCommandGet;
  // Every other command, and GET, POST and HEAD without OnCommandGet or a
  // request handler.
  TCwHTTPOtherEvent OnCommandOther;
  // Whether OnCommandGet answers a request quickly, as a stage says it
  // (TCwRequestHandler::AnswersQuickly). Unset, it is taken to wait, and
  // never runs on the thread that drives a connection.
  std::function<bool(const TCwQuickQuestion& question)> OnCommandGetQuick;

  // The stages a request passes before OnCommandGet, in order, and those a
  // response passes before the sink; not owned, and they must outlive the
  // server's activity. Change them only while the server is inactive.
  const std::vector<TCwRequestHandler*>& RequestHandlers() const noexcept {
    return requestHandlers_;
  }
  void SetRequestHandlers(std::vector<TCwRequestHandler*> value) {
    requestHandlers_ = std::move(value);
  }
  const std::vector<TCwResponseFilter*>& ResponseFilters() const noexcept {
    return responseFilters_;
  }
  void SetResponseFilters(std::vector<TCwResponseFilter*> value) {
    responseFilters_ = std::move(value);
  }

  // Properties are read by the connection threads: change them only while
  // the server is inactive.
  bool ParseParams() const noexcept { return parseParams_; }
  void SetParseParams(bool value) noexcept { parseParams_ = value; }
  // Replaces the responses' banner when it is not blank.
  const std::string& ServerSoftware() const noexcept { return serverSoftware_; }
  void SetServerSoftware(const std::string& value) { serverSoftware_ = value; }

  // Bounds on what a client may send, in bytes (line lengths without the
  // line end; the header block with its line ends).
  std::int32_t MaxRequestLineLength() const noexcept { return maxRequestLineLength_; }
  void SetMaxRequestLineLength(std::int32_t value) noexcept { maxRequestLineLength_ = value; }
  std::int32_t MaxHeaderLineLength() const noexcept { return maxHeaderLineLength_; }
  void SetMaxHeaderLineLength(std::int32_t value) noexcept { maxHeaderLineLength_ = value; }
  // Header lines before the blank line that ends the block.
  std::int32_t MaxHeaderLines() const noexcept { return maxHeaderLines_; }
  void SetMaxHeaderLines(std::int32_t value) noexcept { maxHeaderLines_ = value; }
  std::int32_t MaxHeaderBlockSize() const noexcept { return maxHeaderBlockSize_; }
  void SetMaxHeaderBlockSize(std::int32_t value) noexcept { maxHeaderBlockSize_ = value; }
  // Counted and until-close bodies alike.
  std::int64_t MaxBodySize() const noexcept { return maxBodySize_; }
  void SetMaxBodySize(std::int64_t value) noexcept { maxBodySize_ = value; }
  // The bounds above as the request reader takes them.
  TCwRequestLimits RequestLimits() const noexcept;
  // Parameters decoded into ParamList (while ParseParams is on); more are
  // refused with 413. Each costs a list entry however short it is, so the
  // body bound alone does not bound the list.
  std::int32_t MaxParamCount() const noexcept { return maxParamCount_; }
  void SetMaxParamCount(std::int32_t value) noexcept { maxParamCount_ = value; }

  // The one MIME table of the process's file answers, loaded once.
  TCwMimeTable& ServerMimeTable() noexcept { return *serverMimeTable_; }
  TCwFileResponder& FileResponder() noexcept { return fileResponder_; }

  // Persistent connections: on, HTTP/1.1 connections stay open between
  // requests; off, every connection carries one request and no answer says
  // anything about it.
  bool KeepAlive() const noexcept { return keepAlive_; }
  void SetKeepAlive(bool value) noexcept { keepAlive_ = value; }
  // Requests one connection may carry; the last one's answer closes it.
  std::int32_t MaxKeepAliveRequests() const noexcept { return maxKeepAliveRequests_; }
  void SetMaxKeepAliveRequests(std::int32_t value) noexcept { maxKeepAliveRequests_ = value; }
  // Milliseconds a kept connection waits for its next request to begin; a
  // request that has begun is read as any other.
  std::int32_t KeepAliveTimeout() const noexcept { return keepAliveTimeout_; }
  void SetKeepAliveTimeout(std::int32_t value) noexcept { keepAliveTimeout_ = value; }

  // The request cycles of one connection; always true, so the base's
  // missing-handler error never fires for this server.
  bool ServeConnection(TCwPeerThread& AThread) override;
  // A turn of a parked connection: the requests at hand, answered in order;
  // Park once none is (the connection then waits in the engine's set, not on
  // a thread), Closed when an answer or the client ended the connection.
  TCwTurnEnd ServeTurn(TCwPeerThread& AThread) override;
  // The request cycles over a source and a sink: requests are read from the
  // source and answered into the sink, one after another, until an answer
  // ends the connection or no next request comes. The source names the
  // client. Closing is the caller's.
  TCwRequestsEnd ServeRequests(TCwPeerThread& AThread, TCwByteSource& source, TCwByteSink& sink);
  // One request read whole from the source (an HTTP/2 stream's, as text)
  // through the same cycle, answered into the sink; the connection is not
  // the cycle's to keep or close.
  void ServeOneRequest(TCwPeerThread& AThread, TCwByteSource& source, TCwByteSink& sink);
  // Whether every stage, and OnCommandGet after them, answers this request
  // quickly: a GET or HEAD for a path, asked before its cycle runs.
  bool AnswersQuickly(const TCwQuickQuestion& question) const;
  // The connection's TLS agreed on HTTP/2 (ALPN "h2"): it is served as a
  // multiplexed session instead of request by request.
  static bool SpeaksHttp2(TCwTCPConnection& connection);
  void ApplyActive(bool value) override;
  // Some stage waits on other servers (a proxy with rules).
  bool TurnsWaitOnOtherServers() const override;

  // Reads the header lines into the request's HeaderLines, up to and
  // including the blank line that ends them, through the request's reader
  // (none outside a cycle: nothing to read). Over a bound it raises
  // ECwHTTPRequestRefused with 400.
  virtual void ReadRequestHeaders(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo);
  // The file answers, as the file responder gives them (it holds how), for
  // handlers that reach the server through the thread they run on: the
  // whole file (SendFileResponse), one range of it (SendFileRangeResponse:
  // 206, or 416 with -1 returned and no body sent), or a GET or HEAD with
  // the request's conditions and Range applied (SendFileConditional). Each
  // returns the body bytes sent and must be called before the response's
  // header went out. MediaType is looked up only when it is empty. A
  // caller that has just looked at the name (stat) may hand over what it
  // saw, which spares looking again.
  virtual std::int64_t SendFileResponse(TCwPeerThread& AThread, TCwHTTPResponseInfo& ResponseInfo,
                                        const std::string& fileName);
  std::int64_t SendFileRangeResponse(TCwPeerThread& AThread, TCwHTTPResponseInfo& ResponseInfo,
                                     const std::string& fileName, std::string_view rangeHeader);
  std::int64_t SendFileConditional(TCwPeerThread& AThread, TCwHTTPRequestInfo& RequestInfo,
                                   TCwHTTPResponseInfo& ResponseInfo, const std::string& fileName,
                                   const struct stat* looked = nullptr);

  // Sessions. The handlers are handed to the session list at activation;
  // handlers assigned later take effect at the next activation.
  TOnSessionStartEvent OnSessionStart;
  TOnSessionEndEvent OnSessionEnd;
  bool SessionState() const noexcept { return sessionState_.load(); }
  // Raises ECwHTTPCannotSwitchSessionStateWhenActive while the server is
  // active; the value then stays.
  void SetSessionState(bool value);
  bool AutoStartSession() const noexcept { return autoStartSession_.load(); }
  void SetAutoStartSession(bool value) noexcept { autoStartSession_.store(value); }
  // Idle time in milliseconds after which a session ends; zero or less turns
  // sessions off at the next activation.
  std::int32_t SessionTimeOut() const noexcept { return sessionTimeOut_.load(); }
  void SetSessionTimeOut(std::int32_t value) noexcept { sessionTimeOut_.store(value); }
  // With AutoStartSession every request without a cookie starts a session
  // that lives for the time-out, so a flood of requests would fill memory
  // and lengthen every lookup. At this many live sessions no new one starts;
  // requests are then served without a session.
  static constexpr std::int32_t DefaultMaxSessions = 100000;
  std::int32_t MaxSessions() const noexcept { return maxSessions_.load(); }
  void SetMaxSessions(std::int32_t value) noexcept { maxSessions_.store(value); }
  TCwHTTPSessionList& SessionStore() noexcept { return *sessionStore_; }
  // The running cleaner, or none while sessions are off or the server is
  // inactive.
  const std::shared_ptr<TCwHTTPSessionCleanerThread>& CleanerThread() const noexcept {
    return cleanerThread_;
  }

  // Starts a session for the request's client, gives the response its
  // cookie and links the session to both records. None while sessions are
  // off or the server is stopping.
  virtual std::shared_ptr<TCwHTTPSession> StartSessionFor(TCwHTTPResponseInfo& response,
                                                          TCwHTTPRequestInfo& request);
  // The session binding of the request cycle: the first session cookie that
  // names a live session of the client's address, else a new session when
  // AutoStartSession is on. Sets LinkedSession on both records in every case.
  virtual std::shared_ptr<TCwHTTPSession> BindSession(TCwHTTPRequestInfo& request,
                                                      TCwHTTPResponseInfo& response);
  // Ends the session with that id (letter case ignored, any address); false
  // when there is none.
  bool EndSessionById(std::string_view sessionId);

 private:
  bool parseParams_ = true;
  std::string serverSoftware_;
  std::int32_t maxRequestLineLength_ = DefaultMaxRequestLineLength;
  std::int32_t maxHeaderLineLength_ = DefaultMaxHeaderLineLength;
  std::int32_t maxHeaderLines_ = DefaultMaxHeaderLines;
  std::int32_t maxHeaderBlockSize_ = DefaultMaxHeaderBlockSize;
  std::int64_t maxBodySize_ = DefaultMaxBodySize;
  std::int32_t maxParamCount_ = DefaultMaxParamCount;
  bool keepAlive_ = true;
  std::int32_t maxKeepAliveRequests_ = DefaultMaxKeepAliveRequests;
  std::int32_t keepAliveTimeout_ = DefaultKeepAliveTimeout;
  std::unique_ptr<TCwMimeTable> serverMimeTable_;
  TCwFileResponder fileResponder_;
  std::vector<TCwRequestHandler*> requestHandlers_;
  std::vector<TCwResponseFilter*> responseFilters_;
  // Read by the connection threads, and SessionState is turned off by
  // activation, so these are atomic.
  std::atomic<bool> sessionState_{false};
  std::atomic<bool> autoStartSession_{false};
  std::atomic<std::int32_t> sessionTimeOut_{0};
  std::atomic<std::int32_t> maxSessions_{DefaultMaxSessions};
  // Declared before the cleaner, which works on it.
  std::unique_ptr<TCwHTTPSessionList> sessionStore_;
  std::shared_ptr<TCwHTTPSessionCleanerThread> cleanerThread_;
  // HTTP/2: the threads its streams' cycles run on while the server is
  // active, and its live connections, told of a stop before their sockets
  // close so that each can say GOAWAY.
  struct Http2Connections;
  std::shared_ptr<TCwTaskPool> streamWorkers_;
  std::shared_ptr<Http2Connections> http2Connections_;
  // Hands a connection that agreed on HTTP/2 to its session.
  void HoldHttp2(TCwPeerThread& AThread);
  // The HTTP/2 steps of activation and deactivation (before the
  // connections close: each says GOAWAY).
  void StartHttp2();
  void StopHttp2();

  // One request's cycle: where it reads and writes, and what it decided
  // about the connection.
  struct TCwRequestCycle {
    TCwPeerThread& Thread;
    TCwByteSource& Source;
    TCwRequestReader& Reader;
    TCwByteSink& Sink;
    // The connection may carry no request after this one.
    bool LastAllowed = false;
    // The client expects the connection to stay open after the answer.
    bool ClientKeeps = false;
    // The client will send nothing after this request.
    bool ClientSaidLast = false;
    // The connection ends after this answer.
    bool Closing = true;
  };
  static void SendWithoutDelay(TCwTCPConnection& connection) noexcept;
  // A command some request handler answers besides GET, POST and HEAD.
  bool HandlersAnswer(std::string_view command, std::string_view target) const;
  // Some request handler relays tunnels, or takes one to this target.
  bool HandlersRelayTunnels() const;
  bool HandlersTakeTunnel(std::string_view target) const;
  // Some request handler reads this request's body itself.
  bool HandlersTakeBody(const TCwHTTPRequestInfo& request) const;
  // The request handlers in order, then OnCommandGet.
  void Dispatch(TCwPeerThread& AThread, TCwHTTPRequestInfo& request,
                TCwHTTPResponseInfo& response) const;
  // A source that stays silent, fails or ends means no next request.
  bool AwaitNextRequest(TCwByteSource& source) const;
  // Whether a next request may be read now: Go, End (none will come) or,
  // for a turn, Wait (none is at hand yet).
  enum class TCwNext { Go, End, Wait };
  // The requests of a connection until one ends it or next says otherwise;
  // served counts the requests of the connection across calls.
  template <typename Next>
  TCwRequestsEnd ServeWhile(TCwPeerThread& AThread, TCwByteSource& source, TCwByteSink& sink,
                            std::int32_t& served, Next next);
  // Closes as ServeConnection's end says.
  static void CloseAfter(TCwTCPConnection& connection, TCwRequestsEnd end);
  // True when the request was read to its end (a full cycle).
  bool RunCycle(TCwRequestCycle& cycle);
  void RunFullCycle(TCwRequestCycle& cycle, const TCwRequestLine& line);
  // The request's body, read inside a piece of work of the connection.
  std::string ReadBody(TCwRequestCycle& cycle, const TCwBodyFraming& framing);
  void AnswerRefused(TCwRequestCycle& cycle, std::int32_t statusCode);
  // Tells a client that expected the connection to stay open that it ends.
  void AnnounceClose(const TCwRequestCycle& cycle, TCwHTTPResponseInfo& response) const;
  // The client can tell where the answer ends without the close.
  static bool CarriesLength(const TCwHTTPResponseInfo& response, const std::string& method);
  void ApplyServerSoftware(TCwHTTPResponseInfo& response) const;
  // The session steps of activation and deactivation.
  void StartSessions();
  void StopSessions();
};

}  // namespace cw
