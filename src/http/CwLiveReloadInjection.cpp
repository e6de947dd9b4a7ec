#include "http/CwLiveReloadInjection.h"

#include <string>

#include "http/CwHTTPResponseInfo.h"
#include "http/CwLiveReload.h"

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

}  // namespace

std::unique_ptr<TCwBodyTransform> TCwLiveReloadInjection::FilterResponse(
    const TCwHTTPRequestInfo& /*RequestInfo*/, TCwHTTPResponseInfo& ResponseInfo) {
  if (ResponseInfo.FileName().empty() || ResponseInfo.StatusCode() != 200) return nullptr;
  if (!TCwLiveReload::IsHtmlMediaType(ResponseInfo.MediaType())) return nullptr;
  const std::optional<std::int64_t> length = ResponseInfo.BodyLength();
  // A page larger than the bound would be held in memory whole for every
  // request; such pages are generated, not edited by hand.
  if (!length || *length < 0 || *length > TCwLiveReload::MaxPageSize) return nullptr;
  TCwHeaderList& headers = ResponseInfo.HeaderLines();
  const std::string tag = headers.HeaderValue("ETag");
  if (!tag.empty()) headers.PutHeader("ETag", TCwLiveReload::LiveEntityTag(tag));
  return std::make_unique<ScriptTagInsertion>();
}

}  // namespace cw
