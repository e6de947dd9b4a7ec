/*
 * Converts between port numbers and port texts: defaults are written as decimal text, and a text
 * is read as an unsigned decimal limited to 0 through HighestPort.
 */
#include "console/PortText.h"

#include "support/CwDecimal.h"
#include "support/CwGlobal.h"

namespace cw {

std::string DefaultPortText(bool tls) {
  return std::to_string(tls ? DefaultTlsPort : DefaultPort);
}

std::string PortTextOnLeaving(std::string_view text) {
  return TrimText(text).empty() ? DefaultPortText() : std::string(text);
}

PortReading ReadPortText(std::string_view text) noexcept {
  const DecimalReading reading = ReadDecimal(text, 0, HighestPort, DecimalSign::Forbidden);
  switch (reading.Result) {
    case DecimalReading::Kind::Number:
      return {PortReading::Kind::Port, static_cast<std::int32_t>(reading.Value)};
    case DecimalReading::Kind::NotANumber:
      return {};
    case DecimalReading::Kind::BelowRange:
    case DecimalReading::Kind::AboveRange:
      break;
  }
  // A number below or above that range reads as OutOfRange, with port 0.
  return {PortReading::Kind::OutOfRange, 0};
}

}  // namespace cw
