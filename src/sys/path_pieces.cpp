/*
 * Splits paths purely as text, without asking the file system, so ".", ".." and symbolic links
 * stay as written. Both splitters trim trailing slashes before looking for the last separator.
 */
#include "sys/path_pieces.h"

namespace qe {
namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::optional<std::string> parent_path_of(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string();
  // The cut can itself end in slashes: "a//b" leaves "a/", trimmed to "a". For "/b" it leaves
  // nothing, which means the root.
  std::string_view parent = without_trailing_slashes(path.substr(0, slash));
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::string last_path_component(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path.empty() || path == "/") return std::string();
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string directory_for_access(std::string_view path) { return path.empty() ? std::string(".") : std::string(path); }

}  // namespace qe
