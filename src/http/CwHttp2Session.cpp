#include "http/CwHttp2Session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace cw {

std::string_view TCwHttp2Request::Field(std::string_view name) const {
  for (const TCwHttp2Field& field : Fields)
    if (field.first == name) return field.second;
  return {};
}

TCwHttp2Piece TCwHttp2TextBody::Pull(std::span<char> buffer) {
  const std::size_t count = std::min(buffer.size(), text_.size() - sent_);
  std::memcpy(buffer.data(), text_.data() + sent_, count);
  sent_ += count;
  return {.Count = count, .End = sent_ == text_.size()};
}

struct TCwHttp2Session::TStream {
  std::int32_t Id = 0;
  TCwHttp2Request Request;
  std::size_t ListSize = 0;
  // Over a bound: answered with an error, and what else comes is dropped.
  bool Refused = false;
  bool Tunnel = false;
  // Request body bytes this stream has brought in, counted until it closes.
  std::int64_t BodyBytes = 0;
  std::unique_ptr<TCwHttp2Body> Body;
};

// The library is C: nothing may raise through it. A callback that fails
// unexpectedly ends the connection, which is what a fault in our own
// bookkeeping deserves.
struct TCwHttp2Session::Callbacks {
  static TCwHttp2Session& Of(void* userData) { return *static_cast<TCwHttp2Session*>(userData); }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
      auto stream = std::make_unique<TStream>();
      stream->Id = frame->hd.stream_id;
      stream->Request.StreamId = frame->hd.stream_id;
      Of(userData).streams_[frame->hd.stream_id] = std::move(stream);
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                    void* userData) noexcept {
    // Trailers are read (their size is the library's to bound) and dropped.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
      TCwHttp2Session& self = Of(userData);
      TStream* stream = self.StreamOf(frame->hd.stream_id);
      if (stream == nullptr || stream->Refused) return 0;
      stream->ListSize += nameLength + valueLength + 4;
      if (stream->Request.Fields.size() >= self.limits_.MaxHeaderFields ||
          stream->ListSize > self.limits_.MaxHeaderListSize) {
        self.Refuse(*stream, 431);
        return 0;
      }
      stream->Request.Fields.emplace_back(
          std::string(reinterpret_cast<const char*>(name), nameLength),
          std::string(reinterpret_cast<const char*>(value), valueLength));
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int DataChunk(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data,
                       size_t length, void* userData) noexcept {
    try {
      TCwHttp2Session& self = Of(userData);
      TStream* stream = self.StreamOf(streamId);
      // Windows open by hand (for the tunnels): a tunnel's stream window
      // waits until its bytes are passed on, everything else is taken now.
      if (stream != nullptr && stream->Tunnel && !stream->Refused) {
        nghttp2_session_consume_connection(session, length);
        if (self.OnTunnelData)
          self.OnTunnelData(streamId,
                            std::string_view(reinterpret_cast<const char*>(data), length));
        return 0;
      }
      nghttp2_session_consume(session, streamId, length);
      if (stream == nullptr || stream->Refused) return 0;
      std::string& body = stream->Request.Body;
      const auto more = static_cast<std::int64_t>(length);
      // The bound holds for the connection too: 128 streams must not hold
      // 128 bodies of the largest size at once.
      if (static_cast<std::int64_t>(body.size()) + more > self.limits_.MaxBodySize ||
          self.bodyBytes_ + more > self.limits_.MaxBodySize) {
        self.Refuse(*stream, 413);
        return 0;
      }
      body.append(reinterpret_cast<const char*>(data), length);
      stream->BodyBytes += more;
      self.bodyBytes_ += more;
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int FrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData) noexcept {
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    try {
      TCwHttp2Session& self = Of(userData);
      TStream* stream = self.StreamOf(frame->hd.stream_id);
      if (stream == nullptr || stream->Refused) return 0;
      if (stream->Tunnel) {
        if (ends && self.OnTunnelEnd) self.OnTunnelEnd(stream->Id);
        return 0;
      }
      // The library lets ":protocol" in only while our SETTINGS allow it.
      const bool tunnel = frame->hd.type == NGHTTP2_HEADERS &&
                          frame->headers.cat == NGHTTP2_HCAT_REQUEST && !ends &&
                          stream->Request.Field(":method") == "CONNECT" &&
                          !stream->Request.Field(":protocol").empty();
      if (!ends && !tunnel) return 0;
      stream->Tunnel = tunnel;
      stream->Request.Tunnel = tunnel;
      self.ready_.push_back(std::move(stream->Request));
      stream->Request = {};
      stream->Request.StreamId = stream->Id;
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int FrameSent(nghttp2_session* session, const nghttp2_frame* frame,
                       void* userData) noexcept {
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!ends || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) return 0;
    TStream* stream = Of(userData).StreamOf(frame->hd.stream_id);
    // A refused request may still be coming, and a tunnel we ended may
    // still be open from the client's side: once the answer is out, a
    // reset tells the client to stop sending.
    if (stream != nullptr && (stream->Refused || stream->Tunnel) &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int StreamClosed(nghttp2_session*, int32_t streamId, uint32_t, void* userData) noexcept {
    TCwHttp2Session& self = Of(userData);
    if (const TStream* stream = self.StreamOf(streamId)) self.bodyBytes_ -= stream->BodyBytes;
    self.streams_.erase(streamId);
    // A request reset before anyone took it is dropped: a client that opens
    // and resets streams in a loop must not get a handler run for each.
    std::erase_if(self.ready_,
                  [&](const TCwHttp2Request& request) { return request.StreamId == streamId; });
    if (self.OnStreamClosed) {
      try {
        self.OnStreamClosed(streamId);
      } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) noexcept {
    auto* stream = static_cast<TStream*>(source->ptr);
    if (stream == nullptr || !stream->Body) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    try {
      const TCwHttp2Piece piece =
          stream->Body->Pull(std::span<char>(reinterpret_cast<char*>(buffer), length));
      if (piece.Later && piece.Count == 0) return NGHTTP2_ERR_DEFERRED;
      if (piece.End) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(std::min(piece.Count, length));
    } catch (...) {
      // A file that cannot be read any more: this stream ends, not the
      // connection.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }
};

TCwHttp2Session::TCwHttp2Session(TCwHttp2Limits limits) : limits_(limits) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::Header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::FrameReceived);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::FrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::StreamClosed);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  // Until the client acknowledges our SETTINGS it may open more streams
  // than we allow; the library refuses those over this count at once.
  nghttp2_option_set_peer_max_concurrent_streams(option, limits_.MaxConcurrentStreams);
  // The floods the library counts itself, at bounds a browser never nears:
  // control frames it must answer while the client reads none of the
  // answers (SETTINGS and PING acknowledgements), entries in one SETTINGS
  // frame, CONTINUATION frames after one HEADERS, and streams opened and
  // reset at once (a burst, then so many a second). Each ends the
  // connection with a GOAWAY.
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_continuations(option, 8);
  nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
  // Closed streams are kept for priorities only; a client opening and
  // closing many would make them a cost.
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) throw std::bad_alloc();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits_.MaxHeaderListSize)},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
  };
  // Without tunnels the SETTINGS stay as they were: the last entry is left
  // out.
  const std::size_t count = std::size(settings) - (limits_.ConnectProtocol ? 0 : 1);
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, count) != 0) {
    nghttp2_session_del(session_);
    throw std::bad_alloc();
  }
}

TCwHttp2Session::~TCwHttp2Session() {
  // The library calls back into streams_ while it is deleted; the owner
  // that would hear of closes may be going too.
  OnStreamClosed = nullptr;
  nghttp2_session_del(session_);
}

TCwHttp2Session::TStream* TCwHttp2Session::StreamOf(std::int32_t streamId) {
  const auto found = streams_.find(streamId);
  return found == streams_.end() ? nullptr : found->second.get();
}

void TCwHttp2Session::Refuse(TStream& stream, int status) {
  stream.Refused = true;
  stream.Request.Fields = {};
  stream.Request.Body = {};
  const std::string code = std::to_string(status);
  static constexpr std::string_view name = ":status";
  const nghttp2_nv fields[] = {{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                                reinterpret_cast<uint8_t*>(const_cast<char*>(code.data())),
                                name.size(), code.size(), NGHTTP2_NV_FLAG_NONE}};
  nghttp2_submit_response(session_, stream.Id, fields, std::size(fields), nullptr);
}

bool TCwHttp2Session::Receive(std::string_view bytes) {
  if (failed_) return false;
  const ssize_t taken = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (taken < 0) {
    // A flood, a wrong preface or our own failure: the library has said
    // GOAWAY where it could; make sure one goes, and read nothing more.
    failed_ = true;
    nghttp2_session_terminate_session(session_, taken == NGHTTP2_ERR_FLOODED
                                                    ? NGHTTP2_ENHANCE_YOUR_CALM
                                                    : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return nghttp2_session_want_read(session_) != 0;
}

std::vector<TCwHttp2Request> TCwHttp2Session::TakeRequests() {
  return std::exchange(ready_, {});
}

bool TCwHttp2Session::Answer(std::int32_t streamId, int status,
                             const std::vector<TCwHttp2Field>& fields,
                             std::unique_ptr<TCwHttp2Body> body) {
  TStream* stream = StreamOf(streamId);
  if (stream == nullptr || stream->Refused) return false;
  const std::string code = std::to_string(status);
  std::vector<nghttp2_nv> list;
  list.reserve(fields.size() + 1);
  const auto add = [&](std::string_view name, std::string_view value) {
    list.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", code);
  for (const TCwHttp2Field& field : fields) add(field.first, field.second);
  stream->Body = std::move(body);
  nghttp2_data_provider provider{};
  provider.source.ptr = stream;
  provider.read_callback = &Callbacks::ReadBody;
  return nghttp2_submit_response(session_, streamId, list.data(), list.size(),
                                 stream->Body ? &provider : nullptr) == 0;
}

void TCwHttp2Session::ConsumeTunnel(std::int32_t streamId, std::size_t count) {
  // A stream that closed meanwhile has no window left to open.
  nghttp2_session_consume_stream(session_, streamId, count);
}

void TCwHttp2Session::Resume(std::int32_t streamId) {
  // A stream that closed meanwhile has nothing to resume.
  nghttp2_session_resume_data(session_, streamId);
}

void TCwHttp2Session::Cancel(std::int32_t streamId) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
}

void TCwHttp2Session::GoAway() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

std::string_view TCwHttp2Session::Output() {
  while (output_.size() - outputSent_ < limits_.OutputWatermark) {
    const uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(session_, &data);
    if (length <= 0) break;
    output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  return std::string_view(output_).substr(outputSent_);
}

void TCwHttp2Session::Sent(std::size_t count) {
  outputSent_ = std::min(output_.size(), outputSent_ + count);
  if (outputSent_ == output_.size()) {
    output_.clear();
    outputSent_ = 0;
  }
}

bool TCwHttp2Session::Alive() const {
  return outputSent_ < output_.size() || nghttp2_session_want_read(session_) != 0 ||
         nghttp2_session_want_write(session_) != 0;
}

}  // namespace cw
