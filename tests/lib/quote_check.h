// Test helpers for the quoting engine: one call that measures, writes and cross-checks, and a
// stable name for a table case made from what it quotes and how.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "kitbox/quote.h"

namespace kitbox::quoting_tests {

inline std::vector<std::uint32_t> extra_set(std::initializer_list<unsigned char> bytes) {
  std::vector<std::uint32_t> set(8, 0);
  for (unsigned char c : bytes) set[c / 32] |= 1u << (c % 32);
  return set;
}

struct quote_request {
  quoting_style style;
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> extra{};
  const char *left = nullptr;
  const char *right = nullptr;
};

// The quoted form of text (embedded NULs allowed); fails the test when measuring and writing
// disagree or the NUL terminator is missing.
inline std::string rendered(const std::string &text, const quote_request &request) {
  const std::uint32_t *extra = request.extra.empty() ? nullptr : request.extra.data();
  const std::size_t measured = quote_into_buffer(nullptr, 0, text.data(), text.size(), request.style,
                                                 request.flags, extra, request.left, request.right);
  std::string out(measured + 1, '\x7f');
  const std::size_t written =
      quote_into_buffer(out.data(), out.size(), text.data(), text.size(), request.style, request.flags, extra,
                        request.left, request.right);
  EXPECT_EQ(written, measured) << "measuring and writing disagree";
  EXPECT_EQ(out[measured], '\0') << "missing terminator";
  out.resize(measured);
  return out;
}

// Each byte as "_" and two hexadecimal digits: "<<" -> "_3C_3C".
inline std::string hex_bytes(const std::string &bytes) {
  std::string word;
  for (const unsigned char byte : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "_%02X", byte);
    word += hex;
  }
  return word;
}

// Letters and digits as they are, every other byte in hexadecimal, so that distinct texts give
// distinct words: "it's a" -> "it_27s_20a".
inline std::string name_word(const std::string &text) {
  std::string word;
  for (const char c : text) {
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    word += alphanumeric ? std::string(1, c) : hex_bytes(std::string(1, c));
  }
  return word;
}

// A case's name: the style, its flags, the extra set, custom marks, then the text
// ("shell_escape_minimal_extra_3A_text_a_3Ab", "locale_quotes_no_text").
inline std::string case_name(const std::string &text, const quote_request &request) {
  static const char *const styles[] = {
      "plain",        "shell_minimal",    "shell_quoted", "shell_escape_minimal", "shell_escape_quoted",
      "c_string",     "c_string_minimal", "backslash",    "locale_quotes",        "locale_c_quotes",
      "custom_quotes"};
  std::string name =
      request.style < std::size(styles) ? styles[request.style] : "style_" + std::to_string(request.style);
  if (request.flags & drop_nul_bytes) name += "_drop_nul_bytes";
  if (request.flags & omit_outer_quotes) name += "_omit_outer_quotes";
  if (request.flags & split_trigraphs) name += "_split_trigraphs";
  std::string extra;
  for (std::size_t byte = 0; byte < request.extra.size() * 32; ++byte)
    if (request.extra[byte / 32] & (1u << (byte % 32))) extra += static_cast<char>(byte);
  if (!extra.empty()) name += "_extra" + hex_bytes(extra);
  if (request.left) name += "_left" + hex_bytes(request.left);
  if (request.right) name += "_right" + hex_bytes(request.right);
  return name + (text.empty() ? "_no_text" : "_text_" + name_word(text));
}

// The name generator of a table of cases with members text and request.
inline constexpr auto named_by_text_and_request = [](const auto &info) {
  return case_name(info.param.text, info.param.request);
};

}  // namespace kitbox::quoting_tests
