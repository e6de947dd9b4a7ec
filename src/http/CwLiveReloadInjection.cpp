#include "http/CwLiveReloadInjection.h"

#include <string>

#include "http/CwHTTPResponseInfo.h"
#include "http/CwLiveReload.h"
#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// Holds the page until its end: the tag goes before the last </body>.
class ScriptTagInsertion final : public TCwBodyTransform {
 public:
  TCwLengthChange LengthChange() const override { return TCwLengthChange::Known; }
  std::int64_t LengthAfter(std::int64_t length) const override {
    return length + static_cast<std::int64_t>(TCwLiveReload::ScriptTag.size());
  }
  void Write(std::string_view bytes, TCwByteSink&) override { page_.append(bytes); }
  void Finish(TCwByteSink& next) override { next.WriteAll(TCwLiveReload::WithScriptTag(page_)); }

 private:
  std::string page_;
};

// A relayed page whose length comes only with its end: held up to the
// bound, and past it passed on as it is, so that memory stays bounded
// whatever the upstream sends.
class BoundedScriptTagInsertion final : public TCwBodyTransform {
 public:
  TCwLengthChange LengthChange() const override { return TCwLengthChange::Unknown; }
  void Write(std::string_view bytes, TCwByteSink& next) override {
    if (passing_) {
      next.WriteAll(bytes);
      return;
    }
    page_.append(bytes);
    if (static_cast<std::int64_t>(page_.size()) <= TCwLiveReload::MaxPageSize) return;
    passing_ = true;
    next.WriteAll(page_);
    page_ = std::string();
  }
  void Finish(TCwByteSink& next) override {
    if (!passing_) next.WriteAll(TCwLiveReload::WithScriptTag(page_));
  }

 private:
  std::string page_;
  bool passing_ = false;
};

}  // namespace

std::unique_ptr<TCwBodyTransform> TCwLiveReloadInjection::FilterResponse(
    const TCwHTTPRequestInfo& /*RequestInfo*/, TCwHTTPResponseInfo& ResponseInfo) {
  if (ResponseInfo.FileName().empty() && !ResponseInfo.Relayed()) return nullptr;
  if (ResponseInfo.StatusCode() != 200) return nullptr;
  if (!TCwLiveReload::IsHtmlMediaType(ResponseInfo.MediaType())) return nullptr;
  TCwHeaderList& headers = ResponseInfo.HeaderLines();
  // An encoded page would be garbled by a tag put into its bytes.
  if (const std::string coding = headers.HeaderValue("Content-Encoding");
      !coding.empty() && !EqualsAsciiNoCase(coding, "identity"))
    return nullptr;
  const std::optional<std::int64_t> length = ResponseInfo.BodyLength();
  if (ResponseInfo.Relayed() && !length) return std::make_unique<BoundedScriptTagInsertion>();
  // A page larger than the bound would be held in memory whole for every
  // request; such pages are generated, not edited by hand.
  if (!length || *length < 0 || *length > TCwLiveReload::MaxPageSize) return nullptr;
  const std::string tag = headers.HeaderValue("ETag");
  if (!tag.empty()) headers.PutHeader("ETag", TCwLiveReload::LiveEntityTag(tag));
  return std::make_unique<ScriptTagInsertion>();
}

}  // namespace cw
