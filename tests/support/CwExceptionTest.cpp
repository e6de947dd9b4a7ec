/*
 * Checks the exception classes three ways: each one, caught through the common ECwException base,
 * reports its own class name and a message built from its arguments; each is caught by the
 * intermediate base that callers rely on; and numeric codes given at construction come back
 * through their getters.
 */
#include "support/CwException.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace cw {
namespace {

// Catches a class that reports its base's name (the console logs the class
// name of whatever stopped a start) or a message that drifted from the table.
TEST(CwException, ClassNamesAndMessages) {
  // Each row raises through a lambda, so the object is built inside the try below, with the
  // expected name and message beside it.
  struct Case {
    std::function<void()> raise;
    const char* className;
    std::string message;
  };
  const Case cases[] = {
      {[] { throw ECwCouldNotBindSocket(); }, "ECwCouldNotBindSocket",
       "Could not bind socket. Address and port are already in use."},
      {[] { throw ECwConnClosedGracefully(); }, "ECwConnClosedGracefully",
       "Connection Closed Gracefully."},
      {[] { throw ECwInvalidServiceName("smtpx"); }, "ECwInvalidServiceName",
       "smtpx is not a valid service."},
      {[] { throw ECwStackCanNotLoadWinsock("libnone.so"); }, "ECwStackCanNotLoadWinsock",
       "libnone.so could not be loaded."},
      {[] { throw ECwStackSetSizeExceeded(); }, "ECwStackSetSizeExceeded", "Set Size Exceeded."},
      {[] { throw ECwHTTPCannotSwitchSessionStateWhenActive(); },
       "ECwHTTPCannotSwitchSessionStateWhenActive",
       "Cannot change session state when the server is active."},
      {[] { throw ECwOSSLLoadingKeyError(); }, "ECwOSSLLoadingKeyError",
       "Could not load key, check password."},
      {[] { throw ECwSocketError(10061, "Connection refused."); }, "ECwSocketError",
       "Socket Error # 10061\r\nConnection refused."},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      // Reached only if raise returned normally; a class not derived from ECwException escapes the
      // catch instead and fails the test as an uncaught exception.
      ADD_FAILURE() << c.className << " was not raised";
    } catch (const ECwException& e) {
      EXPECT_STREQ(e.ClassName(), c.className);
      // The ECwSocketError row shows the number folded into the message as "Socket Error # n" and
      // CRLF before the given text.
      EXPECT_EQ(e.Message(), c.message) << c.className;
    }
  }
}

// Catches a class hung on the wrong branch of the tree: callers catch by base.
TEST(CwException, TreeShape) {
  EXPECT_THROW(throw ECwConnClosedGracefully(), ECwSilentException);
  EXPECT_THROW(throw ECwStackSetSizeExceeded(), ECwStackError);
  EXPECT_THROW(throw ECwCouldNotBindSocket(), ECwSocketHandleError);
  EXPECT_THROW(throw ECwNoDataToRead(), ECwTCPConnectionError);
  EXPECT_THROW(throw ECwHTTPErrorParsingCommand(), ECwHTTPServerError);
  EXPECT_THROW(throw ECwOSSLLoadingCertError(), ECwOpenSSLLoadError);
  EXPECT_THROW(throw ECwOSSLAcceptError(), ECwOpenSSLError);
}

TEST(CwException, NumbersAreKept) {
  try {
    throw ECwSocketError(10048, "Address already in use.");
  } catch (const ECwSocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), 10048);
  }
  try {
    throw ECwProtocolReplyError(550, "550 No such file");
  } catch (const ECwProtocolReplyError& e) {
    EXPECT_EQ(e.ReplyNumber(), 550);
    // Unlike ECwSocketError, the reply text comes back exactly as given, and the number is kept
    // only in ReplyNumber.
    EXPECT_EQ(e.Message(), "550 No such file");
  }
}

}  // namespace
}  // namespace cw
