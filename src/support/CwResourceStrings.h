#pragma once

// The one table of the system's fixed message texts. Every exception and
// every engine-made text takes its wording from here, so a text is changed in
// one place and tests can compare against the same constant.

#include <string_view>

namespace cw::msg {

inline constexpr std::string_view InvalidServiceName = "%s is not a valid service.";
inline constexpr std::string_view InvalidSocket = "Cannot allocate socket.";
inline constexpr std::string_view SocketError = "Socket Error # %d\r\n%s";
inline constexpr std::string_view ConnClosedGracefully = "Connection Closed Gracefully.";
inline constexpr std::string_view MoreThanOneAntiFreeze =
    "Only one TCwAntiFreeze can exist per application.";
inline constexpr std::string_view StackCanNotLoadWinsock = "%s could not be loaded.";
inline constexpr std::string_view StackInitializationFailed = "Winsock Initialization Error.";
inline constexpr std::string_view StackSetSizeExceeded = "Set Size Exceeded.";
inline constexpr std::string_view CouldNotBindSocket =
    "Could not bind socket. Address and port are already in use.";
inline constexpr std::string_view NotEnoughDataInBuffer = "Not enough data in buffer.";
inline constexpr std::string_view InterceptPropIsNil =
    "InterceptEnabled cannot be set to true when Intercept is nil.";
inline constexpr std::string_view NoDataToRead = "No data to read.";
inline constexpr std::string_view ThreadClassNotSpecified = "Thread Class Not Specified.";
inline constexpr std::string_view NoExecuteSpecified = "No execute handler found.";
inline constexpr std::string_view TableNotFound = "Coding table entry not found.";
inline constexpr std::string_view HTTPHeaderAlreadyWritten = "Header has already been written.";
inline constexpr std::string_view HTTPErrorParsingCommand = "Error in parsing command.";
inline constexpr std::string_view HTTPUnsupportedAuthorisationScheme =
    "Unsupported authorization scheme.";
inline constexpr std::string_view HTTPCannotSwitchSessionStateWhenActive =
    "Cannot change session state when the server is active.";

// TLS layer.
inline constexpr std::string_view OSSLCouldNotLoadSSLLibrary = "Could not load SSL library.";
inline constexpr std::string_view OSSLCreatingContextError = "Error creating SSL context.";
inline constexpr std::string_view OSSLLoadingRootCertError = "Could not load root certificate.";
inline constexpr std::string_view OSSLLoadingCertError = "Could not load certificate.";
inline constexpr std::string_view OSSLLoadingKeyError = "Could not load key, check password.";
inline constexpr std::string_view OSSLSettingCipherError = "SetCipher failed.";
inline constexpr std::string_view OSSLGetMethodError = "Error geting SSL method.";
inline constexpr std::string_view OSSLModeNotSet = "Mode has not been set.";
inline constexpr std::string_view OSSLDataBindingError = "Error binding data to SSL socket.";
inline constexpr std::string_view OSSLAcceptError = "Error accepting connection with SSL.";
inline constexpr std::string_view OSSLConnectError = "Error connecting with SSL.";

}  // namespace cw::msg
