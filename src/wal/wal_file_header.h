// The 40-byte header of "wal.qe": the common file header (family 11, header
// length 40, file length 0) extended by the base sequence of the first frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "segment/file_frame.h"
#include "sys/bytes.h"
#include "sys/error.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint64_t kWalFileHeaderBytes = 40;
inline constexpr std::string_view kWalArtifact = "WAL";

class WalFileHeaderError : public Error {
 public:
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

  std::string message() const override;

  Kind kind = Kind::Missing;
  // Truncated: needed, available. WrongFamily, InvalidHeaderLength:
  // expected, actual. NonZeroFileLength: actual.
  uint64_t needed = 0;
  uint64_t available = 0;
  uint64_t expected = 0;
  uint64_t actual = 0;
  std::array<uint8_t, 8> expected_magic{};  // WrongMagic
  std::array<uint8_t, 8> actual_magic{};    // WrongMagic
  // UnsupportedVersion
  uint16_t family = 0;
  uint16_t version = 0;
  uint16_t minimum = 0;
  uint16_t maximum = 0;
  FormatCheck check = FormatCheck::Length;  // InvalidSharedHeader
};

// The 40 header bytes for a log whose first frame takes `base_sequence`.
[[nodiscard]] std::array<uint8_t, 40> encode_wal_file_header(uint64_t base_sequence);

// Checks the header at the start of a whole-file buffer and returns the base
// sequence. The flags are not examined.
[[nodiscard]] Result<uint64_t, WalFileHeaderError> read_wal_file_header(ByteView file);

}  // namespace qe
