// Owner and group operands: a name from the user or group database, or a plain number.
#pragma once

#include <cstdint>

// The owner or group id that leaves the file's current one unchanged.
inline constexpr std::uint32_t unchanged_id = 4294967295u;

// A number in C notation (0x hexadecimal, leading 0 octal, else decimal) after optional white
// space, nothing after it: no sign, no unit suffix. False on anything else or overflow.
bool parse_numeric_id(const char *text, std::uintmax_t *value);

// The id named by text, or false when text is neither a known name nor a number of 32 bits.
bool resolve_user(const char *text, std::uint32_t *uid);
bool resolve_group(const char *text, std::uint32_t *gid);
