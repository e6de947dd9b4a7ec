#pragma once

// The compression filter: a file answer whose type shrinks when compressed
// goes out in the best coding the client accepts (br, then zstd, then gzip),
// from a precompressed file beside it when one is up to date, else
// compressed as it is sent and kept in a cache for the next request (and
// compressed again, smaller, off the request's path). Every
// answer that could have been compressed says that it varies with
// Accept-Encoding, and each coding carries its own entity tag. Generated
// pages (errors, refusals, listings, session pages) are never compressed:
// they can echo request input next to a session id, which is what
// compression side channels over TLS read. Ranges are answered from the
// identity bytes.
//
// A request for a precompressed file itself (app.wasm.br) whose original is
// absent is answered as the original encoded: its type, with the coding
// named, as WebGL game builds expect; a client that does not accept that
// coding gets 406. A compressed download (archive.tar.gz, or a name with no
// extension left) is sent as it is.

#include <cstdint>
#include <memory>
#include <string>

#include "http/CwCompressedCache.h"
#include "http/CwCompressionRefiner.h"
#include "http/CwContentCoding.h"
#include "http/CwMimeTable.h"
#include "http/CwResponseFilter.h"

namespace cw {

class TCwCompression final : public TCwResponseFilter {
 public:
  // Bodies smaller than this gain less than a packet's worth.
  static constexpr std::int64_t MinimumSize = 1024;

  // The table, which names the type of an original beside its precompressed
  // file, is not owned and must outlive the filter.
  explicit TCwCompression(TCwMimeTable& mimeTable,
                          std::size_t cacheCapacity = TCwCompressedCache::DefaultCapacity)
      : mimeTable_(mimeTable), cache_(cacheCapacity) {}

  std::unique_ptr<TCwBodyTransform> FilterResponse(const TCwHTTPRequestInfo& RequestInfo,
                                                   TCwHTTPResponseInfo& ResponseInfo) override;

  TCwCompressedCache& Cache() { return cache_; }
  TCwCompressionRefiner& Refiner() { return refiner_; }

  // The entity tag of a coding's representation: the identity tag with the
  // coding's name before the closing quote.
  static std::string CodedEntityTag(std::string_view identityTag, TCwContentCoding coding);

 private:
  std::unique_ptr<TCwBodyTransform> AnswerPrecompressedFile(const TCwHTTPRequestInfo& request,
                                                            TCwHTTPResponseInfo& response,
                                                            TCwContentCoding coding);
  std::unique_ptr<TCwBodyTransform> Compress(TCwHTTPResponseInfo& response,
                                             TCwContentCoding coding);
  static std::unique_ptr<TCwBodyTransform> CompressRelayed(const TCwHTTPRequestInfo& request,
                                                           TCwHTTPResponseInfo& response);

  TCwMimeTable& mimeTable_;
  TCwCompressedCache cache_;
  // After the cache, which it fills: it stops first.
  TCwCompressionRefiner refiner_{cache_};
};

}  // namespace cw
