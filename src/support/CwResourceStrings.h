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

// HTTP reason phrases, by status code.
inline constexpr std::string_view HTTPStatus200 = "OK";
inline constexpr std::string_view HTTPStatus201 = "Created";
inline constexpr std::string_view HTTPStatus202 = "Accepted";
inline constexpr std::string_view HTTPStatus203 = "Non-authoritative Information";
inline constexpr std::string_view HTTPStatus204 = "No Content";
inline constexpr std::string_view HTTPStatus205 = "Reset Content";
inline constexpr std::string_view HTTPStatus206 = "Partial Content";
inline constexpr std::string_view HTTPStatus301 = "Moved Permanently";
inline constexpr std::string_view HTTPStatus302 = "Moved Temporarily";
inline constexpr std::string_view HTTPStatus303 = "See Other";
inline constexpr std::string_view HTTPStatus304 = "Not Modified";
inline constexpr std::string_view HTTPStatus305 = "Use Proxy";
inline constexpr std::string_view HTTPStatus400 = "Bad Request";
inline constexpr std::string_view HTTPStatus401 = "Unauthorized";
inline constexpr std::string_view HTTPStatus403 = "Forbidden";
inline constexpr std::string_view HTTPStatus404 = "Not Found";
inline constexpr std::string_view HTTPStatus405 = "Method not allowed";
inline constexpr std::string_view HTTPStatus406 = "Not Acceptable";
inline constexpr std::string_view HTTPStatus407 = "Proxy Authentication Required";
inline constexpr std::string_view HTTPStatus408 = "Request Timeout";
inline constexpr std::string_view HTTPStatus409 = "Conflict";
inline constexpr std::string_view HTTPStatus410 = "Gone";
inline constexpr std::string_view HTTPStatus411 = "Length Required";
inline constexpr std::string_view HTTPStatus412 = "Precondition Failed";
inline constexpr std::string_view HTTPStatus413 = "Request Entity To Long";
inline constexpr std::string_view HTTPStatus414 = "Request-URI Too Long. 256 Chars max";
inline constexpr std::string_view HTTPStatus415 = "Unsupported Media Type";
inline constexpr std::string_view HTTPStatus416 = "Range Not Satisfiable";
inline constexpr std::string_view HTTPStatus500 = "Internal Server Error";
inline constexpr std::string_view HTTPStatus501 = "Not Implemented";
inline constexpr std::string_view HTTPStatus502 = "Bad Gateway";
inline constexpr std::string_view HTTPStatus503 = "Service Unavailable";
inline constexpr std::string_view HTTPStatus504 = "Gateway timeout";
inline constexpr std::string_view HTTPStatus505 = "HTTP version not supported";
inline constexpr std::string_view HTTPStatusUnknown = "Unknown Response Code";

// Requests refused for their size or form before any handler runs.
inline constexpr std::string_view HTTPRequestLineTooLong = "Request line too long.";
inline constexpr std::string_view HTTPHeaderTooLarge = "Request header too large.";
inline constexpr std::string_view HTTPBodyTooLarge = "Request body too large.";
inline constexpr std::string_view HTTPLengthRequired = "Request body without a length.";
inline constexpr std::string_view HTTPBadContentLength = "Invalid Content-Length.";
inline constexpr std::string_view HTTPBadHeaderLine = "Invalid header line.";

// Compressed bodies: the coding's name and one of the reasons after it.
inline constexpr std::string_view ContentEncoderError = "Could not compress the body as %s: %s.";
inline constexpr std::string_view ContentEncoderOverMemoryLimit = "over its memory limit";
inline constexpr std::string_view ContentEncoderEnded = "the stream has already ended";
inline constexpr std::string_view ContentEncoderStalled = "the encoder made no progress";
inline constexpr std::string_view ContentEncoderFailed = "the encoder failed";

}  // namespace cw::msg
