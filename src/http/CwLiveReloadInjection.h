#pragma once

// Live reload's response filter: an HTML file answered whole (up to the
// size bound) goes out with the client script's tag, so that every page
// takes part without being edited. Its entity tag differs from the file's
// own, so that no cache takes one for the other; ranges, generated pages
// and other types pass untouched.

#include <memory>

#include "http/CwResponseFilter.h"

namespace cw {

class TCwLiveReloadInjection final : public TCwResponseFilter {
 public:
  std::unique_ptr<TCwBodyTransform> FilterResponse(const TCwHTTPRequestInfo& RequestInfo,
                                                   TCwHTTPResponseInfo& ResponseInfo) override;
};

}  // namespace cw
