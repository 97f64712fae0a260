// Frame assembly, the announced-length limit and the growing payload buffer.
#include "protocol/framing.h"

#include <algorithm>
#include <cstring>

namespace lobby {

// Assembles one frame at a time from chunks of any size. The caller fills part of the room from
// next_read and reports the count to advance, until the frame is complete and take_payload resets
// the reader. filled_ counts length bytes first and payload bytes afterwards, with in_payload_
// telling which.
std::size_t FrameReader::payload_room_for_next_read() const {
  if (!in_payload_) return 0;
  if (filled_ == payload_.size() && filled_ < payload_length_) {
    // A 10000-byte payload gets room for 4096, then 8192, then 10000 bytes, each step only once
    // the last is full.
    return std::min<std::size_t>(payload_length_, std::max(first_payload_room, 2 * filled_));
  }
  return payload_.size();
}

std::span<char> FrameReader::next_read() {
  if (!in_payload_) return std::span<char>(length_).subspan(filled_);
  payload_.resize(payload_room_for_next_read());
  return std::span<char>(payload_.data(), payload_.size()).subspan(filled_);
}

std::optional<CodecError> FrameReader::advance(std::size_t n) {
  filled_ += n;
  if (in_payload_ || filled_ < length_.size()) return std::nullopt;
  std::uint32_t length;
  std::memcpy(&length, length_.data(), sizeof length);
  filled_ = 0;
  if (length > max_frame_length) {
    return CodecError::serialization("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                                     std::to_string(max_frame_length) + " bytes");
  }
  payload_length_ = length;
  payload_.clear();
  // With a length of zero the frame is complete at once, without another read.
  in_payload_ = true;
  return std::nullopt;
}

std::string FrameReader::take_payload() {
  std::string payload = std::move(payload_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  payload_.clear();
  payload_length_ = 0;
  filled_ = 0;
  in_payload_ = false;
  return payload;
}

CodecError FrameReader::error_at_close() const {
  return in_payload_ ? CodecError::io("early eof") : CodecError::end_of_stream();
}

std::string encode_frame(std::string_view payload) {
  auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame(sizeof length + payload.size(), '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  std::memcpy(frame.data() + sizeof length, payload.data(), payload.size());
  return frame;
}

}  // namespace lobby
