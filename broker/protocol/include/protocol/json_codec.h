// JSON encoding of the broker's messages: the strict request decoder the broker relies on, the exact
// compact response encoder, and the opposite directions for clients of the broker.
#pragma once

#include <string>
#include <string_view>

#include "protocol/errors.h"
#include "protocol/messages.h"
#include "lobby/result.h"

namespace lobby {

// Nesting of arrays and objects deeper than this is rejected.
inline constexpr int max_nesting_depth = 128;

// Decodes one payload. A failure is a Serialization error whose text says what was wrong and where
// (line and column). Pure: safe to call on any bytes.
Result<Request, CodecError> decode_request(std::string_view payload);

// Compact JSON with members in their fixed order; cannot fail.
std::string encode_response(const Response &response);

// For clients: the request's compact JSON, and a tolerant decoder of the broker's responses.
std::string encode_request(const Request &request);
Result<Response, CodecError> decode_response(std::string_view payload);

// Appends text as a JSON string literal, escaping only what JSON requires.
void append_json_string(std::string &out, std::string_view text);

}  // namespace lobby
