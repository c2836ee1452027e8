// The root cleanup's durable intent ".qe-cleanup": which files of which
// directories a run is about to delete, each with the digest of its
// contents at planning time, and which directories it retires. A namespace
// record whose payload is "QECLEAN1" LF and one line per (directory, file)
// pair: dir TAB device TAB inode TAB retire TAB file TAB digest LF, in
// directory order, then file order. Only the canonical form is accepted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sys/bytes.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

inline constexpr std::string_view kCleanupIntentFileName = ".qe-cleanup";
inline constexpr std::string_view kCleanupIntentTempFileName = ".qe-cleanup.tmp";
inline constexpr std::string_view kCleanupIntentVersionLine = "QECLEAN1\n";

// One planned directory, named relative to the root ("." is the root).
struct CleanupEntry {
  std::string dir;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool retire = false;
  std::map<std::string, uint64_t> files;  // name -> XXH3-64 of the contents
  friend bool operator==(const CleanupEntry&, const CleanupEntry&) = default;
};

// Non-empty, no "..", only ASCII digits, letters, '.', '_' and '-'.
[[nodiscard]] bool is_cleanup_path_component(std::string_view component);

// The only file names a cleanup may ever delete.
[[nodiscard]] bool is_cleanup_file_name(std::string_view name);

// ".{segment file name}.tmp".
[[nodiscard]] bool is_temporary_segment_file_name(std::string_view name);
[[nodiscard]] bool is_segment_file_name(std::string_view name);

// Entries ordered by `dir`; the whole framed record.
[[nodiscard]] Bytes encode_cleanup_intent(const std::vector<CleanupEntry>& entries);

// The payload of a decoded ".qe-cleanup"; errors name `path`.
[[nodiscard]] Result<std::vector<CleanupEntry>, StoreError> parse_cleanup_intent(std::string_view path,
                                                                                 ByteView payload);

}  // namespace qe
