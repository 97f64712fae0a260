// The argument cursor shared by the grammar and the primaries: the expression's words, their
// count (program name included) and the index of the next word to consume.
#pragma once

#include <cstring>

struct argument_cursor {
  char **vector = nullptr;  // vector[0] is the program name; vector[count] is null
  int count = 0;
  int position = 1;
};

extern argument_cursor arguments;

// The word at index, or null at and beyond the end.
inline const char *argument_at(int index) {
  return index < arguments.count ? arguments.vector[index] : nullptr;
}

// True when the word at index exists and is exactly text.
inline bool argument_is(int index, const char *text) {
  const char *word = argument_at(index);
  return word != nullptr && std::strcmp(word, text) == 0;
}

inline int arguments_left() { return arguments.count - arguments.position; }
