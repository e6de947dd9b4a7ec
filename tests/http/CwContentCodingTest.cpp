/*
 * Tests how an Accept-Encoding value is read: AcceptsCoding says whether the client takes one
 * coding, and ChooseContentCoding picks from a caller's list of codings. Accepted turns
 * AcceptsCoding into a space-separated list of tokens, so each table row shows in one string which
 * codings were accepted. The tables cover weights, the wildcard, refusals, case, white space and
 * malformed entries. The last test checks that a value over MaxAcceptEncodingLength is not parsed
 * at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/CwContentCoding.h"

namespace cw {
namespace {

// The order here fixes the order of tokens in Accepted's output, so the expected strings in the
// table must follow it.
constexpr TCwContentCoding AllCodings[] = {TCwContentCoding::Identity, TCwContentCoding::Brotli,
                                           TCwContentCoding::Zstd, TCwContentCoding::Gzip};

// The tokens of the codings a value accepts, in the order above.
std::string Accepted(const std::string& value) {
  // An empty result means not even identity is accepted, as for "*;q=0".
  std::string tokens;
  for (const TCwContentCoding coding : AllCodings) {
    if (!AcceptsCoding(value, coding)) continue;
    if (!tokens.empty()) tokens += ' ';
    tokens += ContentCodingToken(coding);
  }
  return tokens;
}

// accepted holds the expected output of Accepted. chosen is what ChooseContentCoding returns from
// PreferredCodings, which by the rows shown ranks br, then zstd, then gzip, and falls back to
// Identity when none is accepted, even when identity itself is refused.
struct NegotiationCase {
  const char* name;
  std::string value;
  // What AcceptsCoding says of identity, br, zstd and gzip.
  const char* accepted;
  // What ChooseContentCoding picks among our preferred codings.
  TCwContentCoding chosen;
};

// Each row names the mistake it would catch in reading Accept-Encoding.
const NegotiationCase NegotiationCases[] = {
    {"absent or empty: identity only", "", "identity", TCwContentCoding::Identity},
    {"a browser's list", "gzip, deflate, br, zstd", "identity br zstd gzip",
     TCwContentCoding::Brotli},
    {"without br, zstd is next", "gzip, zstd", "identity zstd gzip", TCwContentCoding::Zstd},
    {"only gzip", "gzip", "identity gzip", TCwContentCoding::Gzip},
    {"our order wins over the client's weights", "gzip;q=1.0, br;q=0.5", "identity br gzip",
     TCwContentCoding::Brotli},
    {"the smallest weight still accepts", "br;q=0.001", "identity br", TCwContentCoding::Brotli},
    {"a refusal beside the wildcard", "br;q=0, *", "identity zstd gzip", TCwContentCoding::Zstd},
    {"zero with decimals is a refusal", "br;q=0.000, gzip", "identity gzip",
     TCwContentCoding::Gzip},
    {"the wildcard accepts every coding", "*", "identity br zstd gzip", TCwContentCoding::Brotli},
    {"a weighted wildcard beside a refusal", "*;q=0.5, gzip;q=0", "identity br zstd",
     TCwContentCoding::Brotli},
    {"a refused wildcard refuses identity too", "*;q=0", "", TCwContentCoding::Identity},
    {"identity named beside a refused wildcard", "*;q=0, identity", "identity",
     TCwContentCoding::Identity},
    {"identity refused, nothing else named", "identity;q=0", "", TCwContentCoding::Identity},
    {"identity refused, gzip accepted", "identity;q=0, gzip", "gzip", TCwContentCoding::Gzip},
    {"tokens ignore case", "GZIP, Br", "identity br gzip", TCwContentCoding::Brotli},
    {"the parameter name ignores case", "ZsTd;Q=0.5", "identity zstd", TCwContentCoding::Zstd},
    {"x-gzip is gzip", "x-gzip", "identity gzip", TCwContentCoding::Gzip},
    {"x-gzip refused refuses gzip", "x-gzip;q=0, gzip", "identity", TCwContentCoding::Identity},
    {"a coding named twice takes its refusal", "gzip, gzip;q=0", "identity",
     TCwContentCoding::Identity},
    {"white space around commas and semicolons", " \tbr ; q=0.5 ,\tgzip\t;\tq=0 ", "identity br",
     TCwContentCoding::Brotli},
    {"a weight over 1 ignores the entry", "br;q=2", "identity", TCwContentCoding::Identity},
    {"1 with a decimal ignores the entry", "br;q=1.5", "identity", TCwContentCoding::Identity},
    {"1 with three zeros is valid", "br;q=1.000", "identity br", TCwContentCoding::Brotli},
    {"four decimals ignore the entry", "br;q=0.5000", "identity", TCwContentCoding::Identity},
    {"not a number ignores the entry", "br;q=abc", "identity", TCwContentCoding::Identity},
    {"an empty weight ignores the entry", "br;q=", "identity", TCwContentCoding::Identity},
    {"an invalid weight spares the other entries", "br;q=abc, gzip", "identity gzip",
     TCwContentCoding::Gzip},
    {"an invalid refusal does not refuse", "gzip;q=-0, gzip", "identity gzip",
     TCwContentCoding::Gzip},
    {"another parameter ignores the entry", "br;level=5", "identity", TCwContentCoding::Identity},
    {"two weights ignore the entry", "br;q=0.5;q=1", "identity", TCwContentCoding::Identity},
    {"blanks inside a name are no name", "br zstd", "identity", TCwContentCoding::Identity},
    {"unknown codings only", "deflate, compress", "identity", TCwContentCoding::Identity},
    {"semicolons only", ";;", "identity", TCwContentCoding::Identity},
    {"commas only", ",,,", "identity", TCwContentCoding::Identity},
    {"empty list elements around an entry", ", ,br,,", "identity br", TCwContentCoding::Brotli},
    {"control bytes and high bytes", "\x01\x7f\xff, gzip\r\n", "identity",
     TCwContentCoding::Identity},
};

// Each row is checked both ways, so a value can pass one reading and fail the other; the row's
// name labels any failure.
TEST(CwContentCodingTest, ReadsAcceptEncodingValues) {
  for (const NegotiationCase& c : NegotiationCases) {
    EXPECT_EQ(Accepted(c.value), c.accepted) << c.name;
    EXPECT_EQ(ChooseContentCoding(c.value, PreferredCodings), c.chosen) << c.name;
  }
}

// A caller offers only the codings it has (the precompressed siblings of a
// file); the first it offers that the client accepts is chosen, in the
// caller's order.
TEST(CwContentCodingTest, ChoosesAmongTheOfferedCodingsInTheirOrder) {
  struct OfferCase {
    const char* name;
    std::vector<TCwContentCoding> offered;
    TCwContentCoding chosen;
  };
  // The value used is "br, gzip": offering gzip before brotli picks gzip, and offering only zstd,
  // which the value does not name, falls back to Identity, as does an empty offer.
  const OfferCase offers[] = {
      {"nothing offered", {}, TCwContentCoding::Identity},
      {"an accepted coding not first in our order",
       {TCwContentCoding::Gzip},
       TCwContentCoding::Gzip},
      {"the caller's order",
       {TCwContentCoding::Gzip, TCwContentCoding::Brotli},
       TCwContentCoding::Gzip},
      {"none offered is accepted", {TCwContentCoding::Zstd}, TCwContentCoding::Identity},
  };
  for (const OfferCase& c : offers)
    EXPECT_EQ(ChooseContentCoding("br, gzip", c.offered), c.chosen) << c.name;
}

// Each coding's own token names it and no other.
TEST(CwContentCodingTest, EachTokenAcceptsItsOwnCodingOnly) {
  // Identity counts as accepted whenever it is not refused, so each token alone accepts its own
  // coding and identity, and the token "identity" accepts identity only.
  for (const TCwContentCoding named : AllCodings) {
    const std::string value(ContentCodingToken(named));
    for (const TCwContentCoding coding : AllCodings)
      EXPECT_EQ(AcceptsCoding(value, coding),
                coding == named || coding == TCwContentCoding::Identity)
          << value << " for " << ContentCodingToken(coding);
  }
}

// A value longer than any browser's counts as absent, at the bound and not
// before it.
TEST(CwContentCodingTest, AnOverLongValueCountsAsAbsent) {
  // atBound is exactly MaxAcceptEncodingLength characters and still reads as br; one more leading
  // space makes it over-long, and it then reads as if absent, leaving identity only.
  const std::string atBound = std::string(MaxAcceptEncodingLength - 2, ' ') + "br";
  EXPECT_EQ(Accepted(atBound), "identity br");
  EXPECT_EQ(Accepted(" " + atBound), "identity");
  // If this megabyte value were parsed, its "*;q=0" would refuse everything and give an empty
  // list; identity alone shows it was treated as absent.
  EXPECT_EQ(Accepted(std::string(1 << 20, ',') + "br;q=0, *;q=0"), "identity");
}

}  // namespace
}  // namespace cw
