// Test helpers for the quoting engine: one call that measures, writes and cross-checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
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

}  // namespace kitbox::quoting_tests
