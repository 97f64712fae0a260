// The length-prefixed frame: a 4-byte native-order payload length, then the payload. The reader offers
// room for bytes and never wants more than the current frame still needs, so a following frame stays unread.
// Its buffer grows with the bytes that have arrived, not with the length a peer announces: a peer that
// announces a large frame and sends little of it costs little.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/errors.h"

namespace lobby {

// Longer announced lengths are refused before anything is allocated.
inline constexpr std::uint32_t max_frame_length = 1024 * 1024;
// The room offered for the first bytes of a payload; after that the room doubles as it fills.
inline constexpr std::size_t first_payload_room = 4096;

class FrameReader {
 public:
  // Where the next bytes belong; never longer than what the current frame still lacks, nor than the
  // payload bytes already in (or first_payload_room, when fewer are).
  std::span<char> next_read();
  // The size of the payload buffer once next_read() has made its room (0 while the length is read):
  // what a caller that accounts for memory must have granted before it calls next_read().
  std::size_t payload_room_for_next_read() const;
  // Records that n bytes were placed at next_read(); fails when the length announces too much.
  std::optional<CodecError> advance(std::size_t n);

  // The length the current frame announced (0 while its length is read), and the payload bytes it
  // still lacks.
  std::size_t payload_length() const { return in_payload_ ? payload_length_ : 0; }
  std::size_t payload_lacking() const { return in_payload_ ? payload_length_ - filled_ : 0; }

  bool frame_complete() const { return in_payload_ && filled_ == payload_length_; }
  // The completed payload; the reader then waits for the next frame.
  std::string take_payload();
  // What the peer closing the stream at this point means.
  CodecError error_at_close() const;

 private:
  std::array<char, 4> length_{};
  std::uint32_t payload_length_ = 0;
  std::string payload_;     // the payload so far, then room for more
  std::size_t filled_ = 0;  // bytes of the length, then of the payload
  bool in_payload_ = false;
};

// The frame carrying payload.
std::string encode_frame(std::string_view payload);

}  // namespace lobby
