#include "http/CwHTTPResponseInfo.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "http/CwHTTPRequestInfo.h"
#include "support/CwException.h"
#include "support/CwHttpGrammar.h"
#include "support/CwResourceStrings.h"

namespace cw {

namespace {

struct ReasonPhrase {
  std::int32_t code;
  std::string_view text;
};

constexpr ReasonPhrase ReasonPhrases[] = {
    {200, msg::HTTPStatus200}, {201, msg::HTTPStatus201}, {202, msg::HTTPStatus202},
    {203, msg::HTTPStatus203}, {204, msg::HTTPStatus204}, {205, msg::HTTPStatus205},
    {206, msg::HTTPStatus206}, {301, msg::HTTPStatus301}, {302, msg::HTTPStatus302},
    {303, msg::HTTPStatus303}, {304, msg::HTTPStatus304}, {305, msg::HTTPStatus305},
    {400, msg::HTTPStatus400}, {401, msg::HTTPStatus401}, {403, msg::HTTPStatus403},
    {404, msg::HTTPStatus404}, {405, msg::HTTPStatus405}, {406, msg::HTTPStatus406},
    {407, msg::HTTPStatus407}, {408, msg::HTTPStatus408}, {409, msg::HTTPStatus409},
    {410, msg::HTTPStatus410}, {411, msg::HTTPStatus411}, {412, msg::HTTPStatus412},
    {413, msg::HTTPStatus413}, {414, msg::HTTPStatus414}, {415, msg::HTTPStatus415},
    {416, msg::HTTPStatus416}, {500, msg::HTTPStatus500}, {501, msg::HTTPStatus501},
    {502, msg::HTTPStatus502}, {503, msg::HTTPStatus503}, {504, msg::HTTPStatus504},
    {505, msg::HTTPStatus505},
};

bool StatusAllowsBody(std::int32_t code) {
  return code >= 200 && code != 204 && code != 304;
}

}  // namespace

TCwHTTPResponseInfo::TCwHTTPResponseInfo(TCwByteSink& sink)
    : mediaType_(DefaultMediaType), outputSink_(&sink), counter_(sink) {
  headerLines_.SetFoldOnWrite(false);
  SetStatus(200);
}

std::string_view TCwHTTPResponseInfo::ReasonPhraseOf(std::int32_t code) {
  for (const ReasonPhrase& phrase : ReasonPhrases)
    if (phrase.code == code) return phrase.text;
  return msg::HTTPStatusUnknown;
}

void TCwHTTPResponseInfo::SetStatus(std::int32_t code) {
  statusCode_ = code;
  statusText_ = std::string(ReasonPhraseOf(code));
}

void TCwHTTPResponseInfo::SetFilters(std::span<TCwResponseFilter* const> filters,
                                     const TCwHTTPRequestInfo& request) {
  filters_ = filters;
  request_ = &request;
}

void TCwHTTPResponseInfo::ResolveBodyLength() {
  if (bodyLength_ != LengthFromBody) return;
  if (!bodyText_.empty())
    bodyLength_ = static_cast<std::int64_t>(bodyText_.size());
  else if (bodyStream_)
    bodyLength_ = bodyStream_->Size();
}

void TCwHTTPResponseInfo::ApplyFilters() {
  if (filtersApplied_) return;
  filtersApplied_ = true;
  ResolveBodyLength();
  if (lengthUnknown_ && !bodyLength_ && request_ != nullptr)
    chunked_ = request_->ProtocolVersion() == "HTTP/1.1" && StatusAllowsBody(statusCode_);
  if (request_ == nullptr) return;
  std::vector<std::unique_ptr<TCwBodyTransform>> transforms;
  for (TCwResponseFilter* filter : filters_) {
    std::unique_ptr<TCwBodyTransform> transform = filter->FilterResponse(*request_, *this);
    if (!transform) continue;
    switch (transform->LengthChange()) {
      case TCwLengthChange::Kept:
        break;
      case TCwLengthChange::Known:
        if (bodyLength_ && *bodyLength_ >= 0) bodyLength_ = transform->LengthAfter(*bodyLength_);
        break;
      case TCwLengthChange::Unknown:
        bodyLength_ = std::nullopt;
        // Chunks tell an HTTP/1.1 client where the body ends, so the
        // connection can stay; an older client reads until the close.
        chunked_ = request_->ProtocolVersion() == "HTTP/1.1" && StatusAllowsBody(statusCode_);
        break;
    }
    bodyTransformed_ = true;
    transforms.push_back(std::move(transform));
  }
  if (chunked_ && request_->RequestMethod() != "HEAD") {
    chunker_ = std::make_unique<ChunkingSink>(*outputSink_);
    counter_.SetNext(*chunker_);
  }
  // A HEAD answer sends no body: the transforms only told its length.
  if (request_->RequestMethod() == "HEAD") return;
  // Built from the output back, so that each transform writes into the next.
  transforms_.resize(transforms.size());
  TCwByteSink* next = &counter_;
  for (std::size_t i = transforms.size(); i-- > 0;) {
    transforms_[i] = std::make_unique<TransformSink>(std::move(transforms[i]), *next);
    next = transforms_[i].get();
  }
}

TCwByteSink& TCwHTTPResponseInfo::BodySink() {
  if (transforms_.empty()) return counter_;
  return *transforms_.front();
}

void TCwHTTPResponseInfo::FinishBody() {
  if (bodyFinished_) return;
  bodyFinished_ = true;
  for (const std::unique_ptr<TransformSink>& transform : transforms_) transform->Finish();
  if (chunker_) chunker_->Finish();
}

void TCwHTTPResponseInfo::SendHeader() {
  if (headerSent_) throw ECwHTTPHeaderAlreadyWritten();
  ApplyFilters();
  headerSent_ = true;
  headerLines_.PutHeader("Server", ServerBanner());
  headerLines_.PutHeader("Content-Type", mediaType_);
  if (chunked_)
    headerLines_.PutHeader("Transfer-Encoding", "chunked");
  else if (bodyLength_ && *bodyLength_ >= 0)
    headerLines_.PutHeader("Content-Length", std::to_string(*bodyLength_));
  if (!challengeRealm_.empty()) {
    SetStatus(401);
    headerLines_.PutHeader("WWW-Authenticate", "Basic realm=" + QuoteString(challengeRealm_));
  }

  // Put together here and handed over whole, so that the block leaves in one
  // send.
  std::string block;
  block.reserve(256);
  block += "HTTP/1.1 ";
  block += std::to_string(statusCode_);
  block += ' ';
  block += statusText_;
  block += "\r\n";
  for (std::int32_t i = 0; i < responseCookies_.Count(); ++i) {
    block += "Set-Cookie: ";
    block += responseCookies_.CookieAt(i).CookieText();
    block += "\r\n";
  }
  for (const std::string& line : headerLines_) {
    block += line;
    block += "\r\n";
  }
  block += "\r\n";
  // A body of known length follows through the same sink: the head may wait
  // for its first bytes.
  if (!chunked_ && bodyLength_ && *bodyLength_ > 0)
    outputSink_->WriteHead(block);
  else
    outputSink_->WriteAll(block);
}

std::string TCwHTTPResponseInfo::DefaultPage() const {
  return "<HTML><BODY><B>" + std::to_string(statusCode_) + " " + statusText_ + "</B></BODY></HTML>";
}

void TCwHTTPResponseInfo::SendBody() {
  if (!bodyText_.empty()) {
    BodySink().WriteAll(bodyText_);
    bodyText_.clear();
  } else if (bodyStream_) {
    SendBodyStream();
  } else {
    BodySink().WriteAll(DefaultPage() + "\r\n");
  }
}

void TCwHTTPResponseInfo::SendBodyStream() {
  TCwStream& stream = *bodyStream_;
  const std::int64_t size = stream.Size();
  // A file goes as a region, so that the sink can move it without copying.
  if (auto* file = dynamic_cast<TCwFileStream*>(&stream)) {
    BodySink().SendFileAll(*file, 0, size);
    return;
  }
  stream.SetPosition(0);
  std::string block(static_cast<std::size_t>(std::min<std::int64_t>(size, BodyBlockSize)), '\0');
  for (std::int64_t left = size; left > 0;) {
    const std::int64_t delivered =
        stream.Read(block.data(), std::min(left, static_cast<std::int64_t>(block.size())));
    if (delivered <= 0) throw ECwNoDataToRead();
    BodySink().WriteAll(std::string_view(block.data(), static_cast<std::size_t>(delivered)));
    left -= delivered;
  }
}

std::size_t TCwHTTPResponseInfo::CountingSink::Write(std::string_view bytes) {
  const std::size_t taken = next_->Write(bytes);
  counted_ += static_cast<std::int64_t>(taken);
  return taken;
}

std::int64_t TCwHTTPResponseInfo::CountingSink::SendFile(TCwFileStream& file, std::int64_t offset,
                                                         std::int64_t count) {
  const std::int64_t sent = next_->SendFile(file, offset, count);
  counted_ += sent;
  return sent;
}

std::size_t TCwHTTPResponseInfo::ChunkingSink::Write(std::string_view bytes) {
  // An empty chunk would end the body.
  if (bytes.empty()) return 0;
  char size[24];
  const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string chunk;
  chunk.reserve(static_cast<std::size_t>(sizeLength) + bytes.size() + 2);
  chunk.append(size, static_cast<std::size_t>(sizeLength)).append(bytes).append("\r\n");
  next_->WriteAll(chunk);
  return bytes.size();
}

std::int64_t TCwHTTPResponseInfo::ChunkingSink::SendFile(TCwFileStream& file, std::int64_t offset,
                                                         std::int64_t count) {
  if (count <= 0) return 0;
  char size[24];
  const int sizeLength =
      std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(count));
  next_->WriteAll(std::string_view(size, static_cast<std::size_t>(sizeLength)));
  next_->SendFileAll(file, offset, count);
  next_->WriteAll("\r\n");
  return count;
}

std::size_t TCwHTTPResponseInfo::TransformSink::Write(std::string_view bytes) {
  transform_->Write(bytes, next_);
  return bytes.size();
}

std::int64_t TCwHTTPResponseInfo::TransformSink::SendFile(TCwFileStream& file, std::int64_t offset,
                                                          std::int64_t count) {
  // A transform that puts its own bytes in the body's place reads none.
  if (!transform_->ReadsBody()) return count;
  // A transform needs the bytes themselves: the file is read, not sent.
  std::string block(static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, BodyBlockSize)),
                    '\0');
  file.SetPosition(offset);
  const std::int64_t read = block.empty() ? 0 : file.Read(block.data(), std::ssize(block));
  if (read <= 0) return 0;
  transform_->Write(std::string_view(block.data(), static_cast<std::size_t>(read)), next_);
  return read;
}

}  // namespace cw
