/*
 * Turns a cleanup plan into the bytes of a durable record and reads them back, and holds the name
 * rules that planning shares with parsing. The encoder flattens each entry into one line per file;
 * the parser checks those lines field by field, regroups them by directory, then encodes the
 * result again and compares. That comparison makes the encoder the sole definition of the accepted
 * form, so a change to its output also changes what the parser takes.
 */
#include "namespace/cleanup_intent.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "namespace/namespace_files.h"
#include "namespace/namespace_record.h"
#include "sys/utf8_check.h"

namespace qe {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// u64 decimal with an optional leading '+'; the canonical check afterwards
// refuses every form but the shortest.
std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The bound is tested before the multiplication, so value never wraps. With
    // 1844674407370955161 read so far, a next digit 5 still fits and gives the largest u64, while
    // a 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      // Text without a separator, even empty text, yields one part, so the parser may read
      // fields[0] without a size check. A trailing separator yields an empty last part.
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool is_cleanup_directory_name(std::string_view dir) {
  if (dir == ".") return true;
  const std::vector<std::string_view> components = split(dir, '/');
  if (components.size() > 2) return false;
  for (std::string_view component : components)
    if (!is_cleanup_path_component(component)) return false;
  // Two components are accepted only below a transaction directory; a plain store directory is a
  // single name.
  return components.size() == 1 || starts_with(dir, kTransactionDirectoryPrefix);
}

}  // namespace

bool is_cleanup_path_component(std::string_view component) {
  if (component.empty() || component.find("..") != std::string_view::npos) return false;
  return std::all_of(component.begin(), component.end(),
                     [](char c) { return is_ascii_alphanumeric(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_segment_file_name(std::string_view name) { return starts_with(name, "segment-") && ends_with(name, ".qseg"); }

bool is_temporary_segment_file_name(std::string_view name) {
  // The length is tested because ".tmp" alone passes both end tests, and its size minus 5 would
  // wrap. For ".segment-7.qseg.tmp", 19 characters, the inner name is the 14 from index 1,
  // "segment-7.qseg".
  if (name.size() < 5 || !starts_with(name, ".") || !ends_with(name, ".tmp")) return false;
  return is_segment_file_name(name.substr(1, name.size() - 5));
}

bool is_cleanup_file_name(std::string_view name) {
  static constexpr std::string_view kFixed[] = {"wal.qe",           "intent.qe",          "manifest.qe",
                                                ".qe-prepared",     ".manifest.qe.tmp",   ".qe-namespaces.tmp",
                                                ".qe-namespace-root.tmp"};
  if (std::find(std::begin(kFixed), std::end(kFixed), name) != std::end(kFixed)) return true;
  // These families fix only the start or the two ends of a name, so plan_directory_files tests the
  // remaining characters separately.
  return is_segment_file_name(name) || is_temporary_segment_file_name(name) ||
         starts_with(name, kStagedManifestPrefix) || starts_with(name, kAcceptedMarkerPrefix);
}

Bytes encode_cleanup_intent(const std::vector<CleanupEntry>& entries) {
  std::string text(kCleanupIntentVersionLine);
  for (const CleanupEntry& entry : entries) {
    const std::string prefix = entry.dir + '\t' + std::to_string(entry.device) + '\t' + std::to_string(entry.inode) +
                               '\t' + (entry.retire ? "1" : "0") + '\t';
    // An entry without files writes no line, so it does not come back from the parser.
    for (const auto& [file, digest] : entry.files) text += prefix + file + '\t' + std::to_string(digest) + '\n';
  }
  return encode_namespace_record(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<std::vector<CleanupEntry>, StoreError> parse_cleanup_intent(std::string_view path, ByteView payload) {
  auto fail = [&](const char* text) { return make_namespace_io_error_with_message(path, text); };
  if (!is_valid_utf8(payload)) return Err(fail("cleanup UTF-8"));
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!starts_with(text, kCleanupIntentVersionLine)) return Err(fail("cleanup version"));
  text.remove_prefix(kCleanupIntentVersionLine.size());

  std::map<std::string, CleanupEntry> by_dir;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    const std::vector<std::string_view> fields = split(line, '\t');
    if (fields[0].empty()) return Err(fail("cleanup directory"));
    if (!is_cleanup_directory_name(fields[0])) return Err(fail("cleanup directory grammar"));
    std::optional<uint64_t> numbers[3];
    for (size_t i = 0; i < 3; ++i) {
      if (fields.size() > i + 1) numbers[i] = parse_decimal(fields[i + 1]);
      if (!numbers[i]) return Err(fail("cleanup number"));
    }
    if (*numbers[2] > 1) return Err(fail("cleanup retirement"));
    if (fields.size() < 5 || !is_cleanup_path_component(fields[4])) return Err(fail("cleanup file"));
    const std::optional<uint64_t> digest = fields.size() < 6 ? std::nullopt : parse_decimal(fields[5]);
    if (!digest) return Err(fail("cleanup digest"));
    if (fields.size() > 6) return Err(fail("cleanup fields"));

    const std::string dir(fields[0]);
    // The first line of a directory sets its device, inode and retire flag, and later lines must
    // repeat them. A file listed twice is refused even with an equal digest.
    auto [place, fresh] = by_dir.try_emplace(dir, CleanupEntry{dir, *numbers[0], *numbers[1], *numbers[2] == 1, {}});
    CleanupEntry& entry = place->second;
    const bool same_identity =
        fresh || (entry.device == *numbers[0] && entry.inode == *numbers[1] && entry.retire == (*numbers[2] == 1));
    if (!same_identity || !entry.files.emplace(std::string(fields[4]), *digest).second)
      return Err(fail("cleanup identity or duplicate"));
  }

  std::vector<CleanupEntry> entries;
  for (auto& [dir, entry] : by_dir) entries.push_back(std::move(entry));
  const Bytes canonical = encode_cleanup_intent(entries);
  // The encoder returns the framed record, so 8 bytes in front and 8 behind are left out to
  // compare payload with payload. This catches what the field checks let through: a leading '+' or
  // zero, lines out of order, a missing final line feed.
  const ByteView canonical_payload(canonical.data() + 8, canonical.size() - 16);
  if (!std::equal(canonical_payload.begin(), canonical_payload.end(), payload.begin(), payload.end()))
    return Err(fail("noncanonical cleanup"));
  return entries;
}

}  // namespace qe
