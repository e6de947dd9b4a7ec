/*
 * Parses an Accept-Encoding value into a weight per known coding and for "*", then answers whether
 * one coding is acceptable or which of an offered list to send. ReadWeights splits the value at
 * commas, and EntryWeight and ParseQValue turn each entry's parameters into a q in thousandths.
 * Lower keeps the lowest q seen for each slot, and Accepts decides from the resulting Weights.
 * Each public call reads the header afresh; nothing is kept between calls.
 */
#include "http/CwContentCoding.h"

#include <array>
#include <optional>

#include "support/CwHttpGrammar.h"

namespace cw {

namespace {

// Sized for the four enumerators, since IndexOf uses an enumerator's underlying value (0 to 3) as
// the array index; a new coding needs this raised.
constexpr std::size_t CodingCount = 4;

std::size_t IndexOf(TCwContentCoding coding) {
  return static_cast<std::size_t>(coding);
}

// What a value says, in thousandths of q: per coding and for "*", the
// lowest q of its entries, or nothing when it has none.
struct Weights {
  std::array<std::optional<int>, CodingCount> Coding;
  std::optional<int> Any;
};

void Lower(std::optional<int>& weight, int q) {
  if (!weight || q < *weight) weight = q;
}

// A qvalue: "0" with up to three decimals, or "1" with up to three zeros.
std::optional<int> ParseQValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = text[0] == '1' ? 1000 : 0;
  if (text.size() == 1) return thousandths;
  // At most five characters: the digit, the dot and three decimals. For example, "0.25" gives 0 +
  // 2*100 + 5*10 = 250, and "0.1234" is refused. A bare "0." or "1." has no decimals and keeps 0
  // or 1000.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : text.substr(2)) {
    // After a leading "1", only zeros may follow, so "1.000" is 1000 and "1.001" is refused.
    if (c < '0' || c > '9' || (thousandths == 1000 && c != '0')) return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  return thousandths;
}

// The q of an entry's parameters (what follows the coding): 1000 without
// one, nothing when they are not a single valid "q=" (then the whole entry
// is ignored).
std::optional<int> EntryWeight(std::string_view parameters) {
  std::optional<int> weight;
  bool seen = false;
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    const std::string_view parameter = TrimOptionalWhitespace(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    // Empty pieces, as in "gzip;;q=1", are skipped rather than refused.
    if (parameter.empty()) continue;
    // A second q, or any parameter other than q, makes the whole entry invalid.
    if (seen || parameter.size() < 2 || AsciiLower(parameter[0]) != 'q' || parameter[1] != '=')
      return std::nullopt;
    seen = true;
    weight = ParseQValue(parameter.substr(2));
    if (!weight) return std::nullopt;
  }
  // "gzip" and "gzip;" have no q and get 1000; "gzip;q=0.5" gets 500.
  return seen ? weight : std::optional<int>(1000);
}

std::optional<TCwContentCoding> CodingNamed(std::string_view name) {
  for (const TCwContentCoding coding : {TCwContentCoding::Identity, TCwContentCoding::Brotli,
                                        TCwContentCoding::Zstd, TCwContentCoding::Gzip})
    if (EqualsAsciiNoCase(name, ContentCodingToken(coding))) return coding;
  if (EqualsAsciiNoCase(name, "x-gzip")) return TCwContentCoding::Gzip;
  return std::nullopt;
}

Weights ReadWeights(std::string_view value) {
  Weights weights;
  // Empty Weights make Accepts allow identity only, exactly as if the header were absent.
  if (value.size() > MaxAcceptEncodingLength) return weights;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view entry = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t semicolon = entry.find(';');
    const std::string_view name = TrimOptionalWhitespace(entry.substr(0, semicolon));
    // Empty entries from stray commas, such as ", ,gzip", are skipped.
    if (name.empty()) continue;
    const std::optional<int> q = EntryWeight(
        semicolon == std::string_view::npos ? std::string_view() : entry.substr(semicolon + 1));
    if (!q) continue;
    if (name == "*")
      Lower(weights.Any, *q);
    else if (const auto coding = CodingNamed(name))
      Lower(weights.Coding[IndexOf(*coding)], *q);
  }
  return weights;
}

bool Accepts(const Weights& weights, TCwContentCoding coding) {
  // A coding's own entry overrides "*". For "*;q=0, identity", identity has its own 1000 and is
  // accepted, while gzip falls back to Any = 0 and is refused.
  if (const auto& own = weights.Coding[IndexOf(coding)]) return *own > 0;
  // Identity is refused only by an explicit q of 0; every other coding needs a positive "*" or
  // entry.
  if (coding == TCwContentCoding::Identity) return !weights.Any || *weights.Any > 0;
  return weights.Any && *weights.Any > 0;
}

}  // namespace

std::string_view ContentCodingToken(TCwContentCoding coding) {
  switch (coding) {
    case TCwContentCoding::Brotli:
      return "br";
    case TCwContentCoding::Zstd:
      return "zstd";
    case TCwContentCoding::Gzip:
      return "gzip";
    case TCwContentCoding::Identity:
      break;
  }
  // Identity leaves the switch and gets "identity", as does any value outside the enumerators.
  return "identity";
}

std::string_view ContentCodingSuffix(TCwContentCoding coding) {
  switch (coding) {
    case TCwContentCoding::Brotli:
      return ".br";
    case TCwContentCoding::Zstd:
      return ".zst";
    case TCwContentCoding::Gzip:
      return ".gz";
    case TCwContentCoding::Identity:
      break;
  }
  return "";
}

bool AcceptsCoding(std::string_view acceptEncoding, TCwContentCoding coding) {
  return Accepts(ReadWeights(acceptEncoding), coding);
}

TCwContentCoding ChooseContentCoding(std::string_view acceptEncoding,
                                     std::span<const TCwContentCoding> offered) {
  const Weights weights = ReadWeights(acceptEncoding);
  // Order of `offered` decides, not q. With "gzip, br;q=0.1" and brotli offered first, brotli is
  // chosen.
  for (const TCwContentCoding coding : offered)
    if (Accepts(weights, coding)) return coding;
  return TCwContentCoding::Identity;
}

}  // namespace cw
