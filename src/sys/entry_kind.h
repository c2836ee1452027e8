// What a path names without following a final symbolic link (lstat): the
// namespace code must tell a participant directory from a link to one.
#pragma once

#include <cstdint>
#include <string_view>

#include "sys/io_error.h"
#include "sys/result.h"

namespace qe {

enum class EntryKind : uint8_t { Directory, RegularFile, SymbolicLink, Other };

[[nodiscard]] Result<EntryKind, IoError> entry_kind_without_following(std::string_view path);

}  // namespace qe
