#pragma once

// Coders that turn three bytes into four table characters and back, and the
// Base64 decoder the request cycle uses for Basic credentials.

#include <string>
#include <string_view>

#include "support/CwCoder.h"

namespace cw {

class TCw3To4Coder : public TCwASCIICoder {
 public:
  TCw3To4Coder() = default;

  // Appends the three bytes of four table characters, most significant
  // bits first.
  void DecodeGroup(char c1, char c2, char c3, char c4, std::string& out) const;
};

// RFC 2045 Base64. Line breaks are ignored, trailing "=" padding is optional,
// and any other character outside the alphabet raises ECwTableNotFound.
class TCwBase64Decoder : public TCw3To4Coder {
 public:
  static constexpr std::string_view Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  TCwBase64Decoder();

  void CodeBuffer() override;
  void FinishCoding() override;
};

std::string DecodeBase64Text(std::string_view text);
// RFC 4648 Base64 with padding and without line breaks.
std::string EncodeBase64Text(std::string_view bytes);

}  // namespace cw
