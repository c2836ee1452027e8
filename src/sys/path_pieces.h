// Path pieces as the store and namespace rules read them: the parent of a
// path (none for an empty path or the file-system root; "" for a relative
// path of one component, meaning the current directory) and its last
// component, with trailing slashes ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qe {

[[nodiscard]] std::optional<std::string> parent_path_of(std::string_view path);
// Empty for an empty path or the file-system root.
[[nodiscard]] std::string last_path_component(std::string_view path);
// The path as the file system is asked for it: "" is the current directory.
[[nodiscard]] std::string directory_for_access(std::string_view path);

}  // namespace qe
