// The frame reader fed a byte stream in pieces of fuzzer-chosen sizes, through the room it offers
// as the broker fills it: it must never offer room beyond what the current frame lacks, must give back
// exactly the frames a straightforward cut of the stream yields, refuse an announced length over the limit
// before allocating, and tell a close inside a length from a close inside a payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/framing.h"
#include "fuzz_check.h"

namespace {

struct Cut {
  std::vector<std::string> payloads;
  bool too_long = false;    // the stream announces a frame over the limit
  bool in_payload = false;  // the stream ends inside a payload (else between frames or in a length)
};

// The stream's frames by plain reading of length and payload.
Cut cut_frames(std::string_view stream) {
  Cut cut;
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    std::uint32_t length;
    std::memcpy(&length, stream.data() + at, 4);
    if (length > lobby::max_frame_length) {
      cut.too_long = true;
      return cut;
    }
    if (stream.size() - at - 4 < length) {
      cut.in_payload = true;
      return cut;
    }
    cut.payloads.emplace_back(stream.substr(at + 4, length));
    at += 4 + length;
  }
  return cut;
}

}  // namespace

// The first byte is not read (the seeds keep their layout), the next 8 are the piece sizes (cycled);
// the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 9) return 0;
  const std::uint8_t *pieces = data + 1;
  std::string_view stream(reinterpret_cast<const char *>(data + 9), size - 9);
  Cut expected = cut_frames(stream);

  lobby::FrameReader reader;
  std::vector<std::string> got;
  bool refused = false;
  std::size_t at = 0;
  for (std::size_t turn = 0; at < stream.size() && !refused; ++turn) {
    std::size_t piece = std::min<std::size_t>(pieces[turn % 8] + 1u, stream.size() - at);
    std::span<char> room = reader.next_read();
    check(!room.empty() || reader.frame_complete());
    std::size_t n = std::min(piece, room.size());
    std::memcpy(room.data(), stream.data() + at, n);
    at += n;
    if (auto error = reader.advance(n)) {
      check(error->kind == lobby::CodecError::Kind::Serialization);
      refused = true;
    }
    if (reader.frame_complete()) {
      got.push_back(reader.take_payload());
      check(reader.next_read().size() == 4);
    }
  }

  check(refused == expected.too_long);
  check(got == expected.payloads);
  if (!refused) {
    auto kind = reader.error_at_close().kind;
    check(kind == (expected.in_payload ? lobby::CodecError::Kind::Io : lobby::CodecError::Kind::EndOfStream));
  }
  for (const std::string &payload : got) {
    std::string frame = lobby::encode_frame(payload);
    check(frame.size() == payload.size() + 4 && frame.substr(4) == payload);
  }
  return 0;
}
