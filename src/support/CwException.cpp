#include "support/CwException.h"

#include "support/CwFormat.h"

namespace cw {

ECwInvalidServiceName::ECwInvalidServiceName(std::string_view service)
    : ECwException(FormatText(msg::InvalidServiceName, {service})) {}

ECwSocketError::ECwSocketError(std::int32_t errorNumber, std::string_view errorText)
    : ECwException(FormatText(msg::SocketError, {errorNumber, errorText})),
      errorNumber_(errorNumber) {}

ECwStackCanNotLoadWinsock::ECwStackCanNotLoadWinsock(std::string_view libraryName)
    : ECwException(FormatText(msg::StackCanNotLoadWinsock, {libraryName})) {}

ECwContentEncoderError::ECwContentEncoderError(std::string_view coding, std::string_view reason)
    : ECwHTTPServerError(FormatText(msg::ContentEncoderError, {coding, reason})) {}

}  // namespace cw
