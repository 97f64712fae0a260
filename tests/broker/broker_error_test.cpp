// The broker's errors: their display texts, the codec failures they come from, and the responses
// they become.
#include <gtest/gtest.h>

#include <optional>

#include "broker/broker_error.h"

namespace lobby {
namespace {

// A plain message is displayed as it is; the other three kinds put their own prefix before the
// text.
TEST(Errors, DisplayTextsCarryTheirKind) {
  EXPECT_EQ(BrokerError::message("wat").display(), "wat");
  EXPECT_EQ((BrokerError{BrokerError::Kind::Authentication, "nope"}).display(), "authentication error: nope");
  EXPECT_EQ((BrokerError{BrokerError::Kind::Protocol, "bad"}).display(), "protocol error: bad");
  EXPECT_EQ(BrokerError::io("EOF").display(), "i/o error: EOF");
}

TEST(Errors, CodecErrorsBecomeBrokerErrors) {
  EXPECT_EQ(to_broker_error(CodecError::serialization("x")), (BrokerError{BrokerError::Kind::Protocol, "x"}));
  EXPECT_EQ(to_broker_error(CodecError::io("early eof")), BrokerError::io("early eof"));
  // The end of the stream has no text of its own, so the conversion supplies "EOF" and files it
  // under i/o errors.
  EXPECT_EQ(to_broker_error(CodecError::end_of_stream()), BrokerError::io("EOF"));
}

TEST(Errors, OutcomesBecomeResponses) {
  // No error at all is the successful outcome.
  EXPECT_EQ(to_response(std::nullopt), Response{Success{}});
  // An authentication error has a response type of its own and sends the bare text. The protocol
  // and i/o kinds share the general type, so their text keeps the display prefix that tells them
  // apart.
  EXPECT_EQ(to_response(BrokerError{BrokerError::Kind::Authentication, "nope"}),
            Response(Error{ErrorType::auth_error, "nope"}));
  EXPECT_EQ(to_response(BrokerError::message("wat")), Response(Error{ErrorType::error, "wat"}));
  EXPECT_EQ(to_response(BrokerError{BrokerError::Kind::Protocol, "bad"}),
            Response(Error{ErrorType::error, "protocol error: bad"}));
  EXPECT_EQ(to_response(BrokerError::io("EOF")), Response(Error{ErrorType::error, "i/o error: EOF"}));
}

}  // namespace
}  // namespace lobby
