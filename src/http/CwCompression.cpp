#include "http/CwCompression.h"

#include <sys/stat.h>

#include <utility>

#include "http/CwContentEncoder.h"
#include "http/CwFileValidators.h"
#include "http/CwHTTPRequestInfo.h"
#include "http/CwHTTPResponseInfo.h"
#include "support/CwHttpGrammar.h"
#include "tcp/CwStream.h"

namespace cw {

namespace {

// Puts bytes of its own in the body's place; the body itself is not read.
class ReplacedBody final : public TCwBodyTransform {
 public:
  explicit ReplacedBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  TCwLengthChange LengthChange() const override { return TCwLengthChange::Known; }
  std::int64_t LengthAfter(std::int64_t) const override { return std::ssize(*bytes_); }
  bool ReadsBody() const override { return false; }
  void Write(std::string_view, TCwByteSink&) override {}
  void Finish(TCwByteSink& next) override { next.WriteAll(*bytes_); }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// Puts a precompressed file in the body's place, sent as a file.
class FileInPlace final : public TCwBodyTransform {
 public:
  explicit FileInPlace(std::unique_ptr<TCwFileStream> file) : file_(std::move(file)) {}
  TCwLengthChange LengthChange() const override { return TCwLengthChange::Known; }
  std::int64_t LengthAfter(std::int64_t) const override { return file_->Size(); }
  bool ReadsBody() const override { return false; }
  void Write(std::string_view, TCwByteSink&) override {}
  void Finish(TCwByteSink& next) override { next.SendFileAll(*file_, 0, file_->Size()); }

 private:
  std::unique_ptr<TCwFileStream> file_;
};

// Compresses as the body goes, and keeps a copy of the result for the cache
// when the body came whole and the copy stayed within the cache's bound;
// the body itself then goes to be compressed again, smaller, off the
// request's path.
class CachingEncoder final : public TCwBodyTransform {
 public:
  CachingEncoder(TCwContentCoding coding, TCwCompressedCache& cache, TCwCompressionRefiner& refiner,
                 std::string key, std::int64_t expectedLength)
      : coding_(coding),
        encoder_(MakeContentEncoder(coding)),
        cache_(cache),
        refiner_(refiner),
        key_(std::move(key)),
        expected_(expectedLength) {}
  TCwLengthChange LengthChange() const override { return TCwLengthChange::Unknown; }
  void Write(std::string_view bytes, TCwByteSink& next) override {
    taken_ += std::ssize(bytes);
    if (keeping_ && body_.size() + bytes.size() <= cache_.MaxEntrySize())
      body_.append(bytes);
    else
      StopKeeping();
    Copying copying(*this, next);
    encoder_->Write(bytes, copying);
  }
  void Finish(TCwByteSink& next) override {
    Copying copying(*this, next);
    encoder_->Finish(copying);
    // A file that changed while it was read is not what the key names.
    if (!keeping_ || taken_ != expected_) return;
    cache_.Insert(key_, std::move(copy_));
    refiner_.Refine(std::move(key_), coding_, std::move(body_));
  }

 private:
  // Passes the encoder's output on, keeping a copy.
  class Copying final : public TCwByteSink {
   public:
    Copying(CachingEncoder& owner, TCwByteSink& next) : owner_(owner), next_(next) {}
    std::size_t Write(std::string_view bytes) override {
      const std::size_t taken = next_.Write(bytes);
      owner_.Keep(bytes.substr(0, taken));
      return taken;
    }
    std::int64_t SendFile(TCwFileStream&, std::int64_t, std::int64_t) override { return 0; }
    void Flush() override { next_.Flush(); }

   private:
    CachingEncoder& owner_;
    TCwByteSink& next_;
  };

  void Keep(std::string_view bytes) {
    if (!keeping_) return;
    if (copy_.size() + bytes.size() > cache_.MaxEntrySize()) {
      StopKeeping();
      return;
    }
    copy_.append(bytes);
  }
  void StopKeeping() {
    keeping_ = false;
    std::string().swap(copy_);
    std::string().swap(body_);
  }

  TCwContentCoding coding_;
  std::unique_ptr<TCwBodyTransform> encoder_;
  TCwCompressedCache& cache_;
  TCwCompressionRefiner& refiner_;
  std::string key_;
  std::int64_t expected_;
  std::int64_t taken_ = 0;
  bool keeping_ = true;
  // The body as it came, and what the encoder made of it.
  std::string body_;
  std::string copy_;
};

// Adds a name to the Vary line, keeping the names already there.
void AddVary(TCwHeaderList& headers, std::string_view name) {
  const std::string present = headers.HeaderValue("Vary");
  if (present.empty()) {
    headers.PutHeader("Vary", name);
    return;
  }
  std::string_view rest = present;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (EqualsAsciiNoCase(TrimOptionalWhitespace(rest.substr(0, comma)), name)) return;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  headers.PutHeader("Vary", present + ", " + std::string(name));
}

// The coding a file name's last extension names, if any.
TCwContentCoding CodingOfSuffix(std::string_view fileName) {
  for (TCwContentCoding coding : PreferredCodings)
    if (fileName.ends_with(ContentCodingSuffix(coding))) return coding;
  return TCwContentCoding::Identity;
}

// Whether a compressed file stands for content a browser uses as it is
// once decoded (a script, WebAssembly, a build's data), rather than being a
// compressed download: a browser would save an archive.tar.gz sent with its
// coding named as the bare tar, under the .gz name.
bool IsEncodedContent(std::string_view original) {
  const std::string extension = TCwMimeTable::ExtensionOf(original);
  if (extension.empty()) return false;
  static constexpr std::string_view Archives[] = {".tar", ".cpio", ".iso", ".img"};
  for (std::string_view archive : Archives)
    if (EqualsAsciiNoCase(extension, archive)) return false;
  return true;
}

bool IsRegularFile(const std::string& name, struct stat& info) {
  return ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool NotOlder(const struct stat& file, const struct stat& than) {
  if (file.st_mtim.tv_sec != than.st_mtim.tv_sec) return file.st_mtim.tv_sec > than.st_mtim.tv_sec;
  return file.st_mtim.tv_nsec >= than.st_mtim.tv_nsec;
}

// An up-to-date precompressed file beside the original, in the first
// coding the client accepts that has one; null when there is none.
std::unique_ptr<TCwFileStream> PrecompressedSibling(const std::string& original,
                                                    std::string_view acceptEncoding,
                                                    TCwContentCoding& coding) {
  struct stat originalInfo {};
  if (!IsRegularFile(original, originalInfo)) return nullptr;
  for (TCwContentCoding candidate : PreferredCodings) {
    if (!AcceptsCoding(acceptEncoding, candidate)) continue;
    const std::string sibling = original + std::string(ContentCodingSuffix(candidate));
    struct stat info {};
    if (!IsRegularFile(sibling, info) || !NotOlder(info, originalInfo)) continue;
    try {
      auto file = std::make_unique<TCwFileStream>(sibling);
      coding = candidate;
      return file;
    } catch (const std::exception&) {
      // Unreadable: the original is still there to compress.
    }
  }
  return nullptr;
}

}  // namespace

std::string TCwCompression::CodedEntityTag(std::string_view identityTag, TCwContentCoding coding) {
  if (identityTag.size() < 2 || identityTag.back() != '"') return std::string(identityTag);
  std::string tag(identityTag.substr(0, identityTag.size() - 1));
  tag += '-';
  tag += ContentCodingToken(coding);
  tag += '"';
  return tag;
}

std::unique_ptr<TCwBodyTransform> TCwCompression::FilterResponse(
    const TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo) {
  if (ResponseInfo.Relayed()) return CompressRelayed(RequestInfo, ResponseInfo);
  // Only files: a page made for this request stays as it is.
  const std::string& fileName = ResponseInfo.FileName();
  if (fileName.empty()) return nullptr;
  TCwHeaderList& headers = ResponseInfo.HeaderLines();
  if (!headers.HeaderValue("Content-Encoding").empty()) return nullptr;
  const std::int32_t status = ResponseInfo.StatusCode();
  if (status != 200 && status != 206) return nullptr;

  if (const TCwContentCoding named = CodingOfSuffix(fileName);
      named != TCwContentCoding::Identity && !ResponseInfo.BodyTransformed()) {
    const std::string original =
        fileName.substr(0, fileName.size() - ContentCodingSuffix(named).size());
    struct stat info {};
    if (!IsRegularFile(original, info) && IsEncodedContent(original))
      return AnswerPrecompressedFile(RequestInfo, ResponseInfo, named);
  }

  // A range is served from the identity bytes.
  if (status != 200) return nullptr;
  if (!TCwMimeTable::IsCompressible(ResponseInfo.MediaType())) return nullptr;
  const std::optional<std::int64_t> length = ResponseInfo.BodyLength();
  if (!length || *length < MinimumSize) return nullptr;
  AddVary(headers, "Accept-Encoding");

  const std::string acceptEncoding = RequestInfo.HeaderLines().HeaderValue("Accept-Encoding");
  if (!ResponseInfo.BodyTransformed()) {
    TCwContentCoding coding = TCwContentCoding::Identity;
    if (auto sibling = PrecompressedSibling(fileName, acceptEncoding, coding)) {
      headers.PutHeader("Content-Encoding", ContentCodingToken(coding));
      headers.PutHeader("ETag", CodedEntityTag(FileValidatorsOf(sibling->Status()).ETag, coding));
      return std::make_unique<FileInPlace>(std::move(sibling));
    }
  }
  const TCwContentCoding coding = ChooseContentCoding(acceptEncoding, PreferredCodings);
  if (coding == TCwContentCoding::Identity) return nullptr;
  return Compress(ResponseInfo, coding);
}

// An upstream's answer is compressed as it passes, never kept: another
// request may get another answer for the same path.
std::unique_ptr<TCwBodyTransform> TCwCompression::CompressRelayed(
    const TCwHTTPRequestInfo& RequestInfo, TCwHTTPResponseInfo& ResponseInfo) {
  TCwHeaderList& headers = ResponseInfo.HeaderLines();
  if (!headers.HeaderValue("Content-Encoding").empty()) return nullptr;
  if (ResponseInfo.StatusCode() != 200) return nullptr;
  if (!TCwMimeTable::IsCompressible(ResponseInfo.MediaType())) return nullptr;
  const std::optional<std::int64_t> length = ResponseInfo.BodyLength();
  // A length known ahead must make it worth it; an unknown one may.
  if (length && (*length < 0 || *length < MinimumSize)) return nullptr;
  AddVary(headers, "Accept-Encoding");
  const TCwContentCoding coding = ChooseContentCoding(
      RequestInfo.HeaderLines().HeaderValue("Accept-Encoding"), PreferredCodings);
  if (coding == TCwContentCoding::Identity) return nullptr;
  headers.PutHeader("Content-Encoding", ContentCodingToken(coding));
  if (const std::string tag = headers.HeaderValue("ETag"); !tag.empty())
    headers.PutHeader("ETag", CodedEntityTag(tag, coding));
  return MakeContentEncoder(coding);
}

std::unique_ptr<TCwBodyTransform> TCwCompression::Compress(TCwHTTPResponseInfo& response,
                                                           TCwContentCoding coding) {
  TCwHeaderList& headers = response.HeaderLines();
  const std::string identityTag = headers.HeaderValue("ETag");
  headers.PutHeader("Content-Encoding", ContentCodingToken(coding));
  if (identityTag.empty()) {
    // Without a tag there is no telling versions apart: nothing is kept.
    return MakeContentEncoder(coding);
  }
  headers.PutHeader("ETag", CodedEntityTag(identityTag, coding));
  const std::int64_t length = *response.BodyLength();
  // The tag names the file's version (and any change a filter before made
  // to it); the length guards against a file read while it changed.
  std::string key = response.FileName();
  key += '\n';
  key += identityTag;
  key += '\n';
  key += std::to_string(length);
  key += '\n';
  key += ContentCodingToken(coding);
  if (auto cached = cache_.Find(key)) return std::make_unique<ReplacedBody>(std::move(cached));
  return std::make_unique<CachingEncoder>(coding, cache_, refiner_, std::move(key), length);
}

std::unique_ptr<TCwBodyTransform> TCwCompression::AnswerPrecompressedFile(
    const TCwHTTPRequestInfo& request, TCwHTTPResponseInfo& response, TCwContentCoding coding) {
  TCwHeaderList& headers = response.HeaderLines();
  AddVary(headers, "Accept-Encoding");
  if (AcceptsCoding(request.HeaderLines().HeaderValue("Accept-Encoding"), coding)) {
    const std::string& fileName = response.FileName();
    response.SetMediaType(mimeTable_.MediaTypeOf(
        fileName.substr(0, fileName.size() - ContentCodingSuffix(coding).size())));
    headers.PutHeader("Content-Encoding", ContentCodingToken(coding));
    return nullptr;
  }
  // The bytes are of no use to this client: it could not decode them.
  response.SetStatus(406);
  for (std::string_view name : {"ETag", "Last-Modified", "Accept-Ranges", "Content-Range"})
    headers.PutHeader(name, "");
  response.ForbidStoring();
  response.SetMediaType("text/html");
  response.SetFileName("");
  return std::make_unique<ReplacedBody>(
      std::make_shared<const std::string>(response.DefaultPage() + "\r\n"));
}

}  // namespace cw
