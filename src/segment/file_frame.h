// The common frame of every persistent store file: the 32-byte header that
// opens segment files, the log, the manifest and the purge intent; the format
// registry that says which versions of each family a reader accepts; the
// single-block frame (header, one checksummed payload, whole-file trailer);
// and FormatError, the error of every framing check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sys/bytes.h"
#include "sys/error.h"
#include "sys/result.h"

namespace qe {

// "VEZOVEZI": the first eight bytes of every framed file.
inline constexpr std::array<uint8_t, 8> kCommonFileMagic = {'V', 'E', 'Z', 'O', 'V', 'E', 'Z', 'I'};
inline constexpr size_t kCommonFileHeaderLen = 32;
// Single-block frame: header (32) + payload length (8) + payload + payload
// checksum (8) + whole-file checksum (8).
inline constexpr size_t kSingleBlockHeaderLen = 32;
inline constexpr size_t kSingleBlockOverhead = 56;

// Family ids of the files and regions that carry a version.
inline constexpr uint16_t kFamilySegmentFile = 2;
inline constexpr uint16_t kFamilyVectorCodes = 3;
inline constexpr uint16_t kFamilyVectorFactors = 4;
inline constexpr uint16_t kFamilyVectorRescore = 5;
inline constexpr uint16_t kFamilyColumns = 6;
inline constexpr uint16_t kFamilyAlive = 7;
inline constexpr uint16_t kFamilyPostings = 8;
inline constexpr uint16_t kFamilyChecksumTable = 9;
inline constexpr uint16_t kFamilyManifest = 10;
inline constexpr uint16_t kFamilyWal = 11;
inline constexpr uint16_t kFamilyGraphNodeBlocks = 12;
inline constexpr uint16_t kFamilyDocumentVersions = 13;
inline constexpr uint16_t kFamilyStoredMetadata = 14;
inline constexpr uint16_t kFamilyPurgeIntent = 15;
inline constexpr uint16_t kFamilyStoredText = 16;

// The parsed 32-byte header, fields in file order.
struct CommonFileHeader {
  std::array<uint8_t, 8> magic{};
  uint16_t family = 0;
  uint16_t version = 0;
  uint32_t flags = 0;
  uint64_t header_length = 0;
  uint64_t file_length = 0;

  bool operator==(const CommonFileHeader&) const = default;
};

// One registry entry: the version writers put into new files (current) and
// the window a reader accepts (minimum..=maximum).
struct FormatFamily {
  uint16_t id = 0;
  uint16_t current = 0;
  uint16_t minimum = 0;
  uint16_t maximum = 0;

  bool operator==(const FormatFamily&) const = default;
};

struct FormatRegistryErrorVariants {
  struct UnknownFamily {
    uint16_t family = 0;
    std::string message() const { return "unknown format family " + std::to_string(family); }
  };
  struct UnsupportedVersion {
    uint16_t family = 0, version = 0, minimum = 0, maximum = 0;
    std::string message() const {
      return "format family " + std::to_string(family) + " version " + std::to_string(version) +
             " is outside accepted range " + std::to_string(minimum) + "..=" + std::to_string(maximum);
    }
  };
  struct RetiredScheme {
    uint16_t scheme = 0;
    std::string message() const {
      return "quantization scheme id " + std::to_string(scheme) + " is permanently retired";
    }
  };
  struct UnknownScheme {
    uint16_t scheme = 0;
    std::string message() const { return "unknown quantization scheme " + std::to_string(scheme); }
  };
  using Value = std::variant<UnknownFamily, UnsupportedVersion, RetiredScheme, UnknownScheme>;
};

class FormatRegistryError final : public ErrorVariant<FormatRegistryErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static FormatRegistryError unknown_family(uint16_t family) { return UnknownFamily{family}; }
  static FormatRegistryError unsupported_version(uint16_t family, uint16_t version, uint16_t minimum,
                                                 uint16_t maximum) {
    return UnsupportedVersion{family, version, minimum, maximum};
  }
  static FormatRegistryError retired_scheme(uint16_t scheme) { return RetiredScheme{scheme}; }
  static FormatRegistryError unknown_scheme(uint16_t scheme) { return UnknownScheme{scheme}; }
};

// The registry entry for `family` when `version` lies in its window.
[[nodiscard]] Result<FormatFamily, FormatRegistryError> lookup_format_family(uint16_t family,
                                                                             uint16_t version);
// The registry entry of a known family regardless of version (nullopt for ids
// 0 and above 19); writers take the current version from it.
[[nodiscard]] std::optional<FormatFamily> format_family_entry(uint16_t family);
// Scheme ids 0, 1, 2 and 4 are live; 3 and 5 are retired; above 5 unknown.
[[nodiscard]] Result<void, FormatRegistryError> check_quantization_scheme(uint16_t scheme);

enum class FormatCheck : uint8_t {
  Length = 0,
  Magic = 1,
  Family = 2,
  Version = 3,
  HeaderLength = 4,
  FileLength = 5,
  BlockLength = 6,
  BlockChecksum = 7,
  FileChecksum = 8,
  ObjectIdentity = 9,
};
[[nodiscard]] std::string_view format_check_name(FormatCheck check);

// Values a FormatError carries beside its text.
struct FamilyMismatch {
  uint16_t expected = 0;
  uint16_t actual = 0;
  bool operator==(const FamilyMismatch&) const = default;
};
struct ChecksumMismatch {
  uint64_t expected = 0;  // the stored checksum
  uint64_t actual = 0;    // the computed checksum
  bool operator==(const ChecksumMismatch&) const = default;
};
using FormatValues = std::variant<std::monostate, FamilyMismatch, ChecksumMismatch>;

// Set when a version check failed against the registry; the C boundary tells
// "too new" (found > maximum) from "unsupported" by it.
struct VersionRange {
  uint16_t found = 0;
  uint16_t minimum = 0;
  uint16_t maximum = 0;
  bool operator==(const VersionRange&) const = default;
};

class FormatError final : public Error {
 public:
  FormatError(std::string artifact, FormatCheck check, std::string detail, FormatValues values = {},
              std::optional<VersionRange> version_range = std::nullopt);

  // "artifact {} failed {}: {}"
  std::string message() const override;

  std::string artifact;
  FormatCheck check;
  std::string detail;
  FormatValues values;
  std::optional<VersionRange> version_range;
};

// Parses and checks the first 32 bytes: length, magic, family, version window
// and header length (>= 32). Flags are returned unjudged.
[[nodiscard]] Result<CommonFileHeader, FormatError> parse_common_file_header(std::string_view artifact,
                                                                             uint16_t expected_family,
                                                                             ByteView bytes);

// A single-block file: the payload is a view into the caller's buffer.
struct SingleBlockFile {
  CommonFileHeader header;
  ByteView payload;
};

// Checks header, declared length, header length 32, the whole-file trailer,
// then the payload frame and its checksum, in that order.
[[nodiscard]] Result<SingleBlockFile, FormatError> read_single_block_file(std::string_view artifact,
                                                                          uint16_t expected_family,
                                                                          ByteView bytes);

// Frames `payload` as a single-block file of `family` at the family's current
// version (P + 56 bytes). Every caller passes flags 0.
[[nodiscard]] Bytes encode_single_block_file(uint16_t family, uint32_t flags, ByteView payload);

// Little-endian field readers that fail with FormatError Length
// ("missing u16 at {}", ...) when the field does not fit in `bytes`.
[[nodiscard]] Result<uint16_t, FormatError> read_u16_field_at(std::string_view artifact, ByteView bytes,
                                                              uint64_t offset);
[[nodiscard]] Result<uint32_t, FormatError> read_u32_field_at(std::string_view artifact, ByteView bytes,
                                                              uint64_t offset);
[[nodiscard]] Result<uint64_t, FormatError> read_u64_field_at(std::string_view artifact, ByteView bytes,
                                                              uint64_t offset);

}  // namespace qe
