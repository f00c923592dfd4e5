// Upward search for a file: the working directory first, then its parents.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace pathlocator {

// Searches the working directory and at most five of its ancestors for the
// relative path `start_at_filepath` (e.g. "config/.kryx"). The path found
// uses forward slashes; when nothing is found the error is the status error
// of the last candidate tried.
platform::Result<std::string> Find_closest_filepath(std::string_view start_at_filepath);

struct Search_result {
  bool found_it = false;
  std::string found_at_path;
  platform::Error err;
};

// Tries dir_path/search_for_filename, then the same in each parent, at most
// depth_parent directories in all. Stops at the first error other than "not
// found", and before the parent "/" or ".".
Search_result Directory_or_Parent_Has_File(std::string dir_path, std::string_view search_for_filename,
                                           int depth_parent);

}  // namespace pathlocator
