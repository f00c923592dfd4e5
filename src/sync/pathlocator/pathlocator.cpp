/*
 * Looks for a file by walking up the directory tree, so a program started in a subfolder still
 * finds a path kept higher up. Find_closest_filepath takes the working directory and passes it to
 * Directory_or_Parent_Has_File, which tries one candidate per directory and then moves to the
 * parent. Both helpers return normalised paths, and the stop test against "/" and "." relies on
 * that.
 */
#include "sync/pathlocator/pathlocator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace pathlocator {

namespace {

// Joined and cleaned ("a/./b/../c" is "a/c"), without a trailing slash.
std::string join(const std::string& dir, std::string_view name) {
  std::string p = (std::filesystem::path(dir) / std::filesystem::path(name)).lexically_normal().generic_string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "." : p;
}

std::string parent(const std::string& dir) {
  // Trailing slashes go first: parent_path of "/a/b/" is "/a/b", so the walk would spend a step on
  // the same directory.
  std::string d = std::filesystem::path(dir).lexically_normal().generic_string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::string p = std::filesystem::path(d).parent_path().generic_string();
  return p.empty() ? "." : p;
}

std::string forward_slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

Search_result Directory_or_Parent_Has_File(std::string dir_path, std::string_view search_for_filename,
                                           int depth_parent) {
  platform::Error last;
  while (depth_parent > 0) {
    std::string candidate = join(dir_path, search_for_filename);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return {true, candidate, {}};
    int err = errno;
    last = platform::Error::New(fmt::format("stat {}: {}", candidate, std::strerror(err)));
    // ENOTDIR means a part of the candidate is a plain file, so it counts as not found. Other
    // errors, such as denied access, end the walk.
    if (err != ENOENT && err != ENOTDIR) return {false, "", last};
    dir_path = parent(dir_path);
    if (dir_path == "/" || dir_path == ".") return {false, "", last};
    depth_parent--;
  }
  return {false, "", last};
}

platform::Result<std::string> Find_closest_filepath(std::string_view start_at_filepath) {
  std::error_code ec;
  auto wd = std::filesystem::current_path(ec);
  if (ec) return platform::Fail(fmt::format("getwd: {}", ec.message()));
  auto r = Directory_or_Parent_Has_File(forward_slashes(wd.generic_string()), start_at_filepath, 6);
  if (r.found_it) return forward_slashes(r.found_at_path);
  if (!r.err) return platform::Fail(fmt::format("{} not found", start_at_filepath));
  return platform::Fail(r.err);
}

}  // namespace pathlocator
