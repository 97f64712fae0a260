// The request decoder against a second reading of the same bytes by the JSON library's document
// parser: it must accept exactly the objects that carry one known "type", each known member at most
// once and of its type, within the nesting limit, and give the members' values; an accepted request
// must also survive its own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/json_codec.h"
#include "protocol/messages.h"
#include "fuzz_check.h"

namespace {

using json = nlohmann::json;

bool is_string_array(const json &value) {
  if (!value.is_array()) return false;
  for (const json &item : value)
    if (!item.is_string()) return false;
  return true;
}

std::vector<std::string> strings_of(const json &array) {
  std::vector<std::string> out;
  for (const json &item : array) out.push_back(item.get<std::string>());
  return out;
}

// What the decoder should make of a document: a request, or nothing.
std::optional<lobby::Request> expected_request(const json &document,
                                               const std::map<std::string, int> &top_keys) {
  if (!document.is_object()) return std::nullopt;
  auto count = [&](const char *name) {
    auto found = top_keys.find(name);
    return found == top_keys.end() ? 0 : found->second;
  };
  if (count("type") != 1 || !document["type"].is_string()) return std::nullopt;
  std::string type = document["type"].get<std::string>();
  if (type == "create_session") {
    if (count("username") != 1 || !document["username"].is_string()) return std::nullopt;
    return lobby::CreateSession{document["username"].get<std::string>()};
  }
  if (type == "post_auth_message_response") {
    if (count("response") > 1) return std::nullopt;
    if (count("response") == 0 || document["response"].is_null()) return lobby::PostAuthMessageResponse{};
    if (!document["response"].is_string()) return std::nullopt;
    return lobby::PostAuthMessageResponse{document["response"].get<std::string>()};
  }
  if (type == "start_session") {
    if (count("cmd") != 1 || count("env") > 1 || !is_string_array(document["cmd"])) return std::nullopt;
    lobby::StartSession start{strings_of(document["cmd"]), {}};
    if (count("env") == 1) {
      if (!is_string_array(document["env"])) return std::nullopt;
      start.env = strings_of(document["env"]);
    }
    return start;
  }
  if (type == "cancel_session") return lobby::CancelSession{};
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char *>(data), size);
  auto decoded = lobby::decode_request(payload);

  std::map<std::string, int> top_keys;
  int deepest = 0;
  int open = 0;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json &parsed) {
    if (event == json::parse_event_t::key && depth == 1) ++top_keys[parsed.get<std::string>()];
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
      deepest = std::max(deepest, ++open);
    if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) --open;
    return true;
  };
  json document = json::parse(payload.begin(), payload.end(), watch, false);

  // The JSON library takes a NUL byte for the end of its input and skips a leading byte order
  // mark; a payload is JSON text alone, where neither belongs, so both are refused.
  bool has_nul = payload.find('\0') != std::string_view::npos;
  bool has_bom = payload.starts_with("\xEF\xBB\xBF");
  if (document.is_discarded() || deepest > lobby::max_nesting_depth || has_nul || has_bom) {
    check(!decoded.ok());
    return 0;
  }
  std::optional<lobby::Request> wanted = expected_request(document, top_keys);
  check(decoded.ok() == wanted.has_value());
  if (!decoded.ok()) {
    check(decoded.error().kind == lobby::CodecError::Kind::Serialization && !decoded.error().text.empty());
    return 0;
  }
  check(decoded.value() == *wanted);
  check(!lobby::trace_name(decoded.value()).empty());
  auto again = lobby::decode_request(lobby::encode_request(decoded.value()));
  check(again.ok() && again.value() == decoded.value());
  return 0;
}
