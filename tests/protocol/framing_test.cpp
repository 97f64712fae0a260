// The frame reader fed by hand: frames that arrive in pieces, bytes beyond the frame, the length
// cap, the room it offers, and what the peer closing means at each point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/framing.h"
#include "testing/frames.h"

namespace lobby {
namespace {

using kitbox::testing::length_prefix;

// 25 bytes of JSON, so its frame is 29 bytes with the length in front.
const std::string cancel = R"({"type":"cancel_session"})";

struct Placed {
  std::size_t consumed;
  std::optional<CodecError> error;
};

// Fills the room the reader offers, as the broker's transport does, until bytes run out or a frame
// is complete.
Placed place(FrameReader &reader, std::string_view bytes) {
  Placed placed{0, std::nullopt};
  while (placed.consumed < bytes.size() && !reader.frame_complete()) {
    std::span<char> room = reader.next_read();
    std::size_t n = std::min(room.size(), bytes.size() - placed.consumed);
    std::memcpy(room.data(), bytes.data() + placed.consumed, n);
    placed.consumed += n;
    if ((placed.error = reader.advance(n))) break;
  }
  return placed;
}

TEST(FrameReader, AssemblesAFrameFedByteByByte) {
  FrameReader reader;
  std::string frame = encode_frame(cancel);
  for (char byte : frame) {
    ASSERT_FALSE(reader.frame_complete());
    auto fed = place(reader, std::string_view(&byte, 1));
    ASSERT_EQ(fed.consumed, 1u);
    ASSERT_FALSE(fed.error);
  }
  ASSERT_TRUE(reader.frame_complete());
  EXPECT_EQ(reader.take_payload(), cancel);
}

TEST(FrameReader, ConsumesNothingBeyondTheFrame) {
  FrameReader reader;
  std::string two = encode_frame("ab") + encode_frame("cde");
  auto fed = place(reader, two);
  EXPECT_EQ(fed.consumed, 6u);
  EXPECT_EQ(reader.take_payload(), "ab");
  fed = place(reader, std::string_view(two).substr(6));
  EXPECT_EQ(fed.consumed, 7u);
  EXPECT_EQ(reader.take_payload(), "cde");
}

TEST(FrameReader, NeverAsksForMoreThanTheFrameLacks) {
  FrameReader reader;
  EXPECT_EQ(reader.next_read().size(), 4u);
  place(reader, length_prefix(10).substr(0, 3));
  EXPECT_EQ(reader.next_read().size(), 1u);
  place(reader, length_prefix(10).substr(3));
  EXPECT_EQ(reader.next_read().size(), 10u);
}

TEST(FrameReader, AnEmptyFrameIsComplete) {
  FrameReader reader;
  place(reader, length_prefix(0));
  ASSERT_TRUE(reader.frame_complete());
  EXPECT_EQ(reader.take_payload(), "");
}

TEST(FrameReader, RefusesLengthsOverTheCapBeforeAllocating) {
  for (std::uint32_t length : {max_frame_length + 1, 0xffffffffu}) {
    FrameReader reader;
    auto fed = place(reader, length_prefix(length));
    ASSERT_TRUE(fed.error);
    EXPECT_EQ(*fed.error, CodecError::serialization("frame of " + std::to_string(length) +
                                                    " bytes exceeds the limit of 1048576 bytes"));
  }
  FrameReader at_cap;
  EXPECT_FALSE(place(at_cap, length_prefix(max_frame_length)).error);
}

// A peer that announces a large frame and sends a little of it must not cost the whole frame.
TEST(FrameReader, OffersRoomInProportionToTheBytesThatArrivedNotToTheAnnouncedLength) {
  FrameReader reader;
  ASSERT_FALSE(place(reader, length_prefix(max_frame_length)).error);
  std::size_t arrived = 0;
  std::size_t pieces = 0;
  while (!reader.frame_complete()) {
    std::size_t room = reader.next_read().size();
    ASSERT_GT(room, 0u);
    ASSERT_LE(room, std::max(first_payload_room, arrived)) << "after " << arrived << " bytes";
    // One byte first, then whatever room is offered.
    std::size_t n = arrived == 0 ? 1 : room;
    ASSERT_EQ(place(reader, std::string(n, 'x')).consumed, n);
    arrived += n;
    ++pieces;
  }
  EXPECT_LT(pieces, 20u);
  EXPECT_EQ(reader.take_payload(), std::string(max_frame_length, 'x'));
}

TEST(FrameReader, ClosingMeansEndOfStreamInTheLengthAndEarlyEofInThePayload) {
  FrameReader reader;
  EXPECT_EQ(reader.error_at_close(), CodecError::end_of_stream());
  place(reader, length_prefix(5).substr(0, 2));
  EXPECT_EQ(reader.error_at_close(), CodecError::end_of_stream());
  place(reader, length_prefix(5).substr(2));
  EXPECT_EQ(reader.error_at_close(), CodecError::io("early eof"));
}

}  // namespace
}  // namespace lobby
