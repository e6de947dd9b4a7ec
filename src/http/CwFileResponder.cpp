#include "http/CwFileResponder.h"

#include "http/CwByteRange.h"

namespace cw {

namespace {

// Takes everything and keeps nothing: the sink of a head that is only
// looked at.
class DiscardingSink final : public TCwByteSink {
 public:
  std::size_t Write(std::string_view bytes) override { return bytes.size(); }
  std::int64_t SendFile(TCwFileStream&, std::int64_t, std::int64_t count) override { return count; }
  void Flush() override {}
};

// The head of a whole-file answer before the filters: what they judge by.
// It says that ranges may be asked for, so that players and download
// managers know they can seek.
void PutWholeHead(TCwHTTPResponseInfo& response, const std::string& fileName, std::int64_t size,
                  const TCwFileValidators& validators) {
  PutValidatorLines(response.HeaderLines(), validators);
  response.HeaderLines().PutHeader("Accept-Ranges", "bytes");
  response.SetBodyLength(size);
  response.SetFileName(fileName);
}

// The whole answer's head as the filters leave it: its validators (the copy
// a client may hold; a filter that changes the bytes changes the tag) and
// what it varies with.
struct WholeHead {
  TCwFileValidators Validators;
  std::string Vary;
};

WholeHead WholeHeadOf(const TCwHTTPRequestInfo& request, const TCwHTTPResponseInfo& response,
                      const std::string& fileName, std::int64_t size,
                      const TCwFileValidators& validators) {
  if (response.Filters().empty()) return {validators, {}};
  DiscardingSink nowhere;
  TCwHTTPResponseInfo probe(nowhere);
  probe.SetMediaType(response.MediaType());
  // A filter adds to what the answer already varies with.
  probe.HeaderLines().PutHeader("Vary", response.HeaderLines().HeaderValue("Vary"));
  PutWholeHead(probe, fileName, size, validators);
  probe.SetFilters(response.Filters(), request);
  probe.ApplyFilters();
  WholeHead whole{validators, probe.HeaderLines().HeaderValue("Vary")};
  whole.Validators.ETag = probe.HeaderLines().HeaderValue("ETag");
  return whole;
}

}  // namespace

void TCwFileResponder::ResolveMediaType(TCwHTTPResponseInfo& response,
                                        const std::string& fileName) const {
  if (response.MediaType().empty()) response.SetMediaType(mimeTable_.MediaTypeOf(fileName));
}

std::int64_t TCwFileResponder::SendOpenFile(TCwHTTPResponseInfo& response, TCwFileStream& file,
                                            const std::string& fileName,
                                            const TCwFileValidators& validators,
                                            std::string_view rangeHeader) {
  const std::int64_t size = file.Size();
  const TCwByteRange range = ParseByteRange(rangeHeader, size);
  TCwHeaderList& headers = response.HeaderLines();
  const std::int64_t before = response.BodyBytesSent();
  switch (range.RangeKind) {
    case TCwByteRange::Kind::WholeFile:
      PutWholeHead(response, fileName, size, validators);
      response.SendHeader();
      response.BodySink().SendFileAll(file, 0, size);
      response.FinishBody();
      return response.BodyBytesSent() - before;
    case TCwByteRange::Kind::Unsatisfiable:
      response.SetStatus(416);
      headers.PutHeader("Content-Range", "bytes */" + std::to_string(size));
      return -1;
    case TCwByteRange::Kind::Satisfiable:
      break;
  }
  // A range is a range of the file itself, whatever a filter would make of
  // the whole.
  response.SetStatus(206);
  PutValidatorLines(headers, validators);
  headers.PutHeader("Accept-Ranges", "bytes");
  headers.PutHeader("Content-Range", "bytes " + std::to_string(range.First) + "-" +
                                         std::to_string(range.Last) + "/" + std::to_string(size));
  response.SetBodyLength(range.Length());
  response.SetFileName(fileName);
  response.SendHeader();
  response.BodySink().SendFileAll(file, range.First, range.Length());
  response.FinishBody();
  return response.BodyBytesSent() - before;
}

std::int64_t TCwFileResponder::SendFile(TCwHTTPResponseInfo& ResponseInfo,
                                        const std::string& fileName, std::string_view rangeHeader) {
  ResolveMediaType(ResponseInfo, fileName);
  const std::unique_ptr<TCwFileStream> file = openFiles_.Open(fileName);
  return SendOpenFile(ResponseInfo, *file, fileName, FileValidatorsOf(file->Status()), rangeHeader);
}

std::int64_t TCwFileResponder::SendConditional(const TCwHTTPRequestInfo& RequestInfo,
                                               TCwHTTPResponseInfo& ResponseInfo,
                                               const std::string& fileName,
                                               const struct stat* looked) {
  const std::string& method = RequestInfo.RequestMethod();
  const bool head = method == "HEAD";
  // Conditions and ranges are defined for reading a file; another method
  // gets the file as it is.
  if (!head && method != "GET") return SendFile(ResponseInfo, fileName, {});
  // The type decides what the filters make of the file, and so which tag a
  // copy the client holds must carry.
  ResolveMediaType(ResponseInfo, fileName);
  const std::unique_ptr<TCwFileStream> opened = openFiles_.Open(fileName, looked);
  TCwFileStream& file = *opened;
  const TCwFileValidators validators = FileValidatorsOf(file.Status());
  const TCwHeaderList& request = RequestInfo.HeaderLines();
  // Only a request with a condition needs the filtered head before the
  // answer: the filters then run twice.
  const bool conditional = request.IndexOfHeader("If-None-Match") >= 0 ||
                           request.IndexOfHeader("If-Modified-Since") >= 0;
  if (conditional) {
    const WholeHead whole =
        WholeHeadOf(RequestInfo, ResponseInfo, fileName, file.Size(), validators);
    if (IsNotModified(request, whole.Validators)) {
      ResponseInfo.SetStatus(304);
      // The client keeps the copy it has, with that copy's type and length.
      ResponseInfo.SetMediaType("");
      ResponseInfo.SetBodyLength(std::nullopt);
      PutValidatorLines(ResponseInfo.HeaderLines(), whole.Validators);
      if (!whole.Vary.empty()) ResponseInfo.HeaderLines().PutHeader("Vary", whole.Vary);
      ResponseInfo.SendHeader();
      return 0;
    }
  }
  if (head) {
    // The head GET would send, through the same filters.
    PutWholeHead(ResponseInfo, fileName, file.Size(), validators);
    ResponseInfo.SendHeader();
    return 0;
  }
  return SendOpenFile(ResponseInfo, file, fileName, validators, RangeInForce(request, validators));
}

}  // namespace cw
