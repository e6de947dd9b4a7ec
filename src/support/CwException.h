#pragma once

// The engine's exception tree. Every class carries its fixed message from the
// message table and can name its own class as text, because the console logs
// the class name of whatever stopped a start.
//
// The tree lives in the lowest library because every layer, the socket layer
// included, raises from it.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/CwResourceStrings.h"

namespace cw {

class ECwException : public std::runtime_error {
 public:
  explicit ECwException(const std::string& message) : std::runtime_error(message) {}
  virtual const char* ClassName() const noexcept { return "ECwException"; }
  std::string Message() const { return what(); }
};

// Declares an exception class whose constructor takes the message text, with
// the class name reported as written.
#define CW_DECLARE_EXCEPTION(Name, Base)                                      \
  class Name : public Base {                                                  \
   public:                                                                    \
    explicit Name(const std::string& message) : Base(message) {}              \
    const char* ClassName() const noexcept override { return #Name; }         \
  };

// Declares an exception class with a fixed message from the table; the
// message can still be replaced where a caller needs to.
#define CW_DECLARE_FIXED_EXCEPTION(Name, Base, Text)                          \
  class Name : public Base {                                                  \
   public:                                                                    \
    Name() : Base(std::string(Text)) {}                                       \
    explicit Name(const std::string& message) : Base(message) {}              \
    const char* ClassName() const noexcept override { return #Name; }         \
  };

CW_DECLARE_EXCEPTION(ECwSilentException, ECwException)

class ECwInvalidServiceName : public ECwException {
 public:
  explicit ECwInvalidServiceName(std::string_view service);
  const char* ClassName() const noexcept override { return "ECwInvalidServiceName"; }
};

class ECwProtocolReplyError : public ECwException {
 public:
  ECwProtocolReplyError(std::int32_t replyNumber, const std::string& replyLine)
      : ECwException(replyLine), replyNumber_(replyNumber) {}
  const char* ClassName() const noexcept override { return "ECwProtocolReplyError"; }
  std::int32_t ReplyNumber() const noexcept { return replyNumber_; }

 private:
  std::int32_t replyNumber_;
};

CW_DECLARE_FIXED_EXCEPTION(ECwInvalidSocket, ECwException, msg::InvalidSocket)

class ECwSocketError : public ECwException {
 public:
  // The message is "Socket Error # %d\r\n%s" filled with the number and the
  // text the caller found for it in the socket error table.
  ECwSocketError(std::int32_t errorNumber, std::string_view errorText);
  const char* ClassName() const noexcept override { return "ECwSocketError"; }
  std::int32_t ErrorNumber() const noexcept { return errorNumber_; }

 private:
  std::int32_t errorNumber_;
};

CW_DECLARE_FIXED_EXCEPTION(ECwConnClosedGracefully, ECwSilentException, msg::ConnClosedGracefully)
CW_DECLARE_EXCEPTION(ECwClosedSocket, ECwException)
CW_DECLARE_FIXED_EXCEPTION(ECwMoreThanOneTCwAntiFreeze, ECwException, msg::MoreThanOneAntiFreeze)

class ECwStackCanNotLoadWinsock : public ECwException {
 public:
  explicit ECwStackCanNotLoadWinsock(std::string_view libraryName);
  const char* ClassName() const noexcept override { return "ECwStackCanNotLoadWinsock"; }
};

CW_DECLARE_EXCEPTION(ECwStackError, ECwException)
CW_DECLARE_FIXED_EXCEPTION(ECwStackInitializationFailed, ECwStackError,
                           msg::StackInitializationFailed)
CW_DECLARE_FIXED_EXCEPTION(ECwStackSetSizeExceeded, ECwStackError, msg::StackSetSizeExceeded)

CW_DECLARE_EXCEPTION(ECwSocketHandleError, ECwException)
CW_DECLARE_FIXED_EXCEPTION(ECwCouldNotBindSocket, ECwSocketHandleError, msg::CouldNotBindSocket)

CW_DECLARE_EXCEPTION(ECwTCPConnectionError, ECwException)
CW_DECLARE_FIXED_EXCEPTION(ECwNotEnoughDataInBuffer, ECwTCPConnectionError,
                           msg::NotEnoughDataInBuffer)
CW_DECLARE_FIXED_EXCEPTION(ECwInterceptPropIsNil, ECwTCPConnectionError, msg::InterceptPropIsNil)
CW_DECLARE_FIXED_EXCEPTION(ECwNoDataToRead, ECwTCPConnectionError, msg::NoDataToRead)

CW_DECLARE_EXCEPTION(ECwThreadMgrError, ECwException)
CW_DECLARE_FIXED_EXCEPTION(ECwThreadClassNotSpecified, ECwThreadMgrError,
                           msg::ThreadClassNotSpecified)

CW_DECLARE_EXCEPTION(ECwTCPServerError, ECwException)
CW_DECLARE_FIXED_EXCEPTION(ECwNoExecuteSpecified, ECwTCPServerError, msg::NoExecuteSpecified)

CW_DECLARE_FIXED_EXCEPTION(ECwTableNotFound, ECwException, msg::TableNotFound)

CW_DECLARE_EXCEPTION(ECwHTTPServerError, ECwException)
CW_DECLARE_FIXED_EXCEPTION(ECwHTTPHeaderAlreadyWritten, ECwHTTPServerError,
                           msg::HTTPHeaderAlreadyWritten)
CW_DECLARE_FIXED_EXCEPTION(ECwHTTPErrorParsingCommand, ECwHTTPServerError,
                           msg::HTTPErrorParsingCommand)
CW_DECLARE_FIXED_EXCEPTION(ECwHTTPCannotSwitchSessionStateWhenActive, ECwHTTPServerError,
                           msg::HTTPCannotSwitchSessionStateWhenActive)

// A compressor failed; the message names the coding and the reason
// (ContentEncoderError).
class ECwContentEncoderError : public ECwHTTPServerError {
 public:
  ECwContentEncoderError(std::string_view coding, std::string_view reason);
  const char* ClassName() const noexcept override { return "ECwContentEncoderError"; }
};

// TLS layer.
CW_DECLARE_EXCEPTION(ECwOpenSSLError, ECwException)
CW_DECLARE_EXCEPTION(ECwOpenSSLLoadError, ECwOpenSSLError)

// The proxy's upstream failed: cannot be reached (502), answered with what
// is no HTTP/1.x answer or broke its framing (502), or stayed silent past
// its time (504).
CW_DECLARE_EXCEPTION(ECwUpstreamFailure, ECwException)
CW_DECLARE_EXCEPTION(ECwUpstreamUnreachable, ECwUpstreamFailure)
CW_DECLARE_EXCEPTION(ECwUpstreamMalformed, ECwUpstreamFailure)
CW_DECLARE_EXCEPTION(ECwUpstreamTimeout, ECwUpstreamFailure)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLCouldNotLoadSSLLibrary, ECwOpenSSLLoadError,
                           msg::OSSLCouldNotLoadSSLLibrary)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLCreatingContextError, ECwOpenSSLError,
                           msg::OSSLCreatingContextError)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLLoadingRootCertError, ECwOpenSSLLoadError,
                           msg::OSSLLoadingRootCertError)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLLoadingCertError, ECwOpenSSLLoadError, msg::OSSLLoadingCertError)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLLoadingKeyError, ECwOpenSSLLoadError, msg::OSSLLoadingKeyError)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLSettingCipherError, ECwOpenSSLError, msg::OSSLSettingCipherError)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLGetMethodError, ECwOpenSSLError, msg::OSSLGetMethodError)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLModeNotSet, ECwOpenSSLError, msg::OSSLModeNotSet)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLDataBindingError, ECwOpenSSLError, msg::OSSLDataBindingError)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLAcceptError, ECwOpenSSLError, msg::OSSLAcceptError)
CW_DECLARE_FIXED_EXCEPTION(ECwOSSLConnectError, ECwOpenSSLError, msg::OSSLConnectError)

#undef CW_DECLARE_EXCEPTION
#undef CW_DECLARE_FIXED_EXCEPTION

}  // namespace cw
