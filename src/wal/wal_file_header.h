// The 40-byte header of "wal.qe": the common file header (family 11, header
// length 40, file length 0) extended by the base sequence of the first frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "segment/file_frame.h"
#include "sys/bytes.h"
#include "sys/error.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint64_t kWalFileHeaderBytes = 40;
inline constexpr std::string_view kWalArtifact = "WAL";

struct WalFileHeaderErrorVariants {
  struct Missing {
    static std::string message() { return "WAL file header is missing"; }
  };
  struct Truncated {
    uint64_t needed = 0, available = 0;
    std::string message() const {
      return "WAL file header needs " + std::to_string(needed) + " bytes, got " + std::to_string(available);
    }
  };
  struct WrongMagic {
    std::array<uint8_t, 8> expected_magic{}, actual_magic{};
    std::string message() const;
  };
  struct WrongFamily {
    uint64_t expected = 0, actual = 0;
    std::string message() const {
      return "WAL family expected " + std::to_string(expected) + ", got " + std::to_string(actual);
    }
  };
  struct UnsupportedVersion {
    uint16_t family = 0, version = 0, minimum = 0, maximum = 0;
    std::string message() const {
      return "WAL family " + std::to_string(family) + " version " + std::to_string(version) +
             " is outside accepted range " + std::to_string(minimum) + "..=" + std::to_string(maximum);
    }
  };
  struct InvalidHeaderLength {
    uint64_t expected = 0, actual = 0;
    std::string message() const {
      return "WAL header length expected " + std::to_string(expected) + ", got " + std::to_string(actual);
    }
  };
  struct NonZeroFileLength {
    uint64_t actual = 0;
    std::string message() const { return "WAL file length must be zero, got " + std::to_string(actual); }
  };
  struct InvalidSharedHeader {
    FormatCheck check = FormatCheck::Length;
    std::string message() const { return "WAL shared header failed " + std::string(format_check_name(check)); }
  };
  using Value = std::variant<Missing, Truncated, WrongMagic, WrongFamily, UnsupportedVersion, InvalidHeaderLength,
                             NonZeroFileLength, InvalidSharedHeader>;
  // The variants in order, for tables of expected failures.
  enum class Kind : uint8_t {
    Missing,
    Truncated,
    WrongMagic,
    WrongFamily,
    UnsupportedVersion,
    InvalidHeaderLength,
    NonZeroFileLength,
    InvalidSharedHeader,
  };
};

class WalFileHeaderError final : public ErrorVariant<WalFileHeaderErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

// The 40 header bytes for a log whose first frame takes `base_sequence`.
[[nodiscard]] std::array<uint8_t, 40> encode_wal_file_header(uint64_t base_sequence);

// Checks the header at the start of a whole-file buffer and returns the base
// sequence. The flags are not examined.
[[nodiscard]] Result<uint64_t, WalFileHeaderError> read_wal_file_header(ByteView file);

}  // namespace qe
