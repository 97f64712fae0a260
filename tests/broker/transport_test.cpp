// The broker's transport on a real socket pair: requests that arrive in pieces, two frames at once,
// the peer closing in the length or in the payload, the length cap, and the bytes a response puts
// on the wire.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "broker/transport.h"
#include "protocol/framing.h"
#include "testing/frames.h"

namespace lobby {
namespace {

using kitbox::testing::length_prefix;

// These are 25 bytes, so the frame's length field holds 0x19, the value that the wrong-byte-order
// case below writes by hand.
const std::string cancel = R"({"type":"cancel_session"})";

// A socket pair: the broker's end driven by Asio on this thread, the peer's end written directly.
class SocketPair : public testing::Test {
 protected:
  // SIGPIPE is ignored so that writing to a closed end returns an error the tests can check, where
  // the default action would end the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    // From here the Asio socket owns fds[0] and closes it when the fixture is destroyed. fds[1]
    // stays a plain descriptor that the fixture must close itself.
    broker_.assign(asio::local::stream_protocol(), fds[0]);
    peer_ = fds[1];
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }

  // The bytes must fit in one write, since the end is non-blocking and a short write fails the
  // assertion. That assertion leaves this helper only; the calling test goes on.
  void send(std::string_view bytes) {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void close_peer() {
    ::close(peer_);
    // Marks the end as closed, so that TearDown does not close a descriptor number that may have
    // been given out again.
    peer_ = -1;
  }
  // Counts the bytes that have reached the broker's end and that no read has taken yet, which
  // shows whether a read went past its own frame.
  int unread_by_broker() {
    int pending = 0;
    ::ioctl(broker_.native_handle(), FIONREAD, &pending);
    return pending;
  }

  // Starts read_request; the result appears in `read` once the frame is complete.
  void start_read() {
    // Clears the last result, so that a value seen afterwards can only come from the read started
    // here.
    read_.reset();
    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { read_.emplace(co_await read_request(broker_)); },
        asio::detached);
    // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing.
    // Without the restart, a second read in the same test would not begin.
    io_.restart();
    // Runs what is ready and returns without blocking, so a read that lacks bytes stays suspended
    // and read_ stays empty.
    io_.poll();
  }
  void settle() {
    io_.restart();
    io_.poll();
  }

  // Declared before the socket, which is built on it and must be destroyed before it.
  asio::io_context io_;
  Socket broker_{io_};
  int peer_ = -1;
  // Empty while the read is still waiting. Once set, the inner result tells a request from a codec
  // error.
  std::optional<Result<Request, CodecError>> read_;
};

TEST_F(SocketPair, AFrameArrivingInPiecesIsReadWhole) {
  std::string frame = encode_frame(cancel);
  start_read();
  // These are sizes of pieces, not offsets, because each piece is cut off the front of the frame.
  // 1 and 3 bytes make up the four-byte length, and the next 6 begin the payload. The check comes
  // before each send, so it speaks of the bytes sent so far.
  for (std::size_t cut : {1u, 3u, 6u, 20u}) {
    EXPECT_FALSE(read_.has_value()) << "complete before byte " << cut;
    send(frame.substr(0, cut));
    frame.erase(0, cut);
    settle();
  }
  send(frame);
  settle();
  ASSERT_TRUE(read_.has_value());
  ASSERT_TRUE(read_->ok()) << read_->error().text;
  EXPECT_EQ(read_->value(), Request{CancelSession{}});
}

TEST_F(SocketPair, TwoFramesInOneWriteAreTwoReadsAndTheSecondStaysInTheSocket) {
  std::string second = encode_frame(R"({"type":"create_session","username":"b"})");
  send(encode_frame(cancel) + second);
  start_read();
  ASSERT_TRUE(read_.has_value() && read_->ok());
  EXPECT_EQ(read_->value(), Request{CancelSession{}});
  // The first read must stop exactly at the end of its frame. The second read is a separate call
  // on the same socket, and bytes taken too early would be missing from it.
  EXPECT_EQ(unread_by_broker(), int(second.size()));
  start_read();
  ASSERT_TRUE(read_.has_value() && read_->ok());
  EXPECT_EQ(read_->value(), Request{CreateSession{"b"}});
}

struct Ending {
  std::string name;
  std::string sent_before_close;
  CodecError expected;
};

void PrintTo(const Ending &c, std::ostream *os) { *os << c.name; }

// SocketPair already derives from testing::Test, so the parameter comes in through the interface
// class; TestWithParam would add a second Test base.
class SocketPairEnding : public SocketPair, public testing::WithParamInterface<Ending> {};

TEST_P(SocketPairEnding, GivesTheCodecError) {
  send(GetParam().sent_before_close);
  // The read takes the bytes before the peer closes, so in the cut-off cases it is already waiting
  // for more when the end of the stream comes.
  start_read();
  close_peer();
  settle();
  ASSERT_TRUE(read_.has_value());
  ASSERT_FALSE(read_->ok());
  EXPECT_EQ(read_->error(), GetParam().expected);
}

// The line between the two endings is the complete length: with 0, 2 or 3 of its bytes the result
// is end_of_stream, with all four and a payload cut short it is an early eof. In the wrong-order
// case 0x19 is the last byte and counts as the highest: 25 * 16777216 = 419430400. That string is
// given its size, 4, because it begins with zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Closes, SocketPairEnding,
    testing::Values(
        Ending{"before the length", "", CodecError::end_of_stream()},
        Ending{"after 2 length bytes", length_prefix(5).substr(0, 2), CodecError::end_of_stream()},
        Ending{"after 3 length bytes", length_prefix(5).substr(0, 3), CodecError::end_of_stream()},
        Ending{"after the length", length_prefix(5), CodecError::io("early eof")},
        Ending{"inside the payload", length_prefix(5) + "{\"t", CodecError::io("early eof")},
        // Written in the wrong byte order, a small length is hundreds of millions of bytes.
        Ending{"after a length in the wrong byte order", std::string("\0\0\0\x19", 4) + cancel,
               CodecError::serialization("frame of 419430400 bytes exceeds the limit of 1048576 bytes")},
        Ending{"after an empty frame", length_prefix(0),
               CodecError::serialization("empty payload, expected a JSON object at line 1, column 1")},
        Ending{"after a length over the limit", length_prefix(2000000),
               CodecError::serialization("frame of 2000000 bytes exceeds the limit of 1048576 bytes")}),
    // "after 2 length bytes" is run as After2LengthBytes.
    [](const auto &info) {
      std::string name;
      bool word_start = true;
      for (char c : info.param.name) {
        if (c == ' ') {
          word_start = true;
        } else {
          // The cast to unsigned char is needed because toupper is undefined for negative values
          // other than EOF. Digits pass through it unchanged.
          name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
          word_start = false;
        }
      }
      return name;
    });

TEST_F(SocketPair, WhiteSpaceInsideTheCountedLengthIsAccepted) {
  // The length counts the added space and newline, 27 bytes in all, so they are part of the
  // payload and the JSON parser has to accept them after the object.
  send(encode_frame(cancel + " \n"));
  start_read();
  ASSERT_TRUE(read_.has_value());
  EXPECT_TRUE(read_->ok());
}

TEST_F(SocketPair, AResponseIsTheLengthThenTheCompactText) {
  // The outer optional tells whether the coroutine finished, the inner one whether it reported an
  // error; a successful write is a set outer with an empty inner.
  std::optional<std::optional<CodecError>> written;
  asio::co_spawn(io_, write_response(broker_, Error{ErrorType::auth_error, "nope"}),
                 [&](std::exception_ptr, std::optional<CodecError> result) { written.emplace(result); });
  io_.run();
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(*written);
  std::string text = R"({"type":"error","error_type":"auth_error","description":"nope"})";
  std::string expected = length_prefix(std::uint32_t(text.size())) + text;
  // The buffer has 16 bytes to spare, so anything written after the frame makes the count too
  // large and does not go unnoticed.
  std::string got(expected.size() + 16, '\0');
  ssize_t n = ::read(peer_, got.data(), got.size());
  ASSERT_EQ(n, ssize_t(expected.size()));
  got.resize(std::size_t(n));
  EXPECT_EQ(got, expected);
}

TEST_F(SocketPair, WritingToAGonePeerIsABrokenPipe) {
  close_peer();
  std::optional<std::optional<CodecError>> written;
  asio::co_spawn(io_, write_response(broker_, Success{}),
                 [&](std::exception_ptr, std::optional<CodecError> result) { written.emplace(result); });
  io_.run();
  ASSERT_TRUE(written.has_value() && written->has_value());
  // 32 is the number of EPIPE on Linux, and the text is compared whole, so its wording is part of
  // what is checked.
  EXPECT_EQ(**written, CodecError::io("Broken pipe (os error 32)"));
}

}  // namespace
}  // namespace lobby
