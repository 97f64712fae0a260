// The owner of a directory stream (see unique_handle.h).
#pragma once

#include <dirent.h>

#include "kitbox/unique_handle.h"

namespace kitbox {

struct directory_stream_traits {
  using handle = DIR *;
  static constexpr DIR *empty = nullptr;
  static bool holds(DIR *stream) { return stream != nullptr; }
  static void give_back(DIR *stream) { closedir(stream); }
};

using unique_dir = unique_handle<directory_stream_traits>;

}  // namespace kitbox
