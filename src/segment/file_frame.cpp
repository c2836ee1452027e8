/*
 * Frames and verifies binary files, and decides which format versions are accepted. The header
 * parser checks magic, family and version, taking the version window from a static table; the
 * single-block reader builds on it and adds length and checksum tests. The encoder writes the same
 * layout from the same table, so its output for a listed family is readable as long as the current
 * version lies in that family's window. Failures come back as error values that name the artifact
 * and the check that failed.
 */
#include "segment/file_frame.h"

#include <cstring>

#include "sys/checksum.h"

namespace qe {

namespace {

// id, current, minimum, maximum for families 1..19.
constexpr FormatFamily kRegistry[] = {
    {1, 1, 1, 1},  {2, 1, 1, 1},  {3, 1, 1, 1},  {4, 1, 1, 1},  {5, 1, 1, 1},
    {6, 1, 1, 1},  {7, 1, 1, 1},  {8, 1, 1, 1},  {9, 1, 1, 1},  {10, 2, 2, 2},
    {11, 1, 1, 1}, {12, 1, 1, 1}, {13, 1, 1, 1}, {14, 1, 1, 1}, {15, 1, 1, 1},
    {16, 1, 1, 1}, {17, 1, 1, 1}, {18, 1, 1, 1}, {19, 1, 1, 1},
};

// Gives decimal values, as in "[1, 2, 3]", so bytes that are not printable can still be shown in
// an error message.
std::string bracketed_bytes(const uint8_t* p, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(p[i]);
  }
  return out + "]";
}

// The stored checksum is reported as expected and the computed one as actual, in the text and in
// the attached values alike; swapping the arguments would mislead whoever reads either.
FormatError checksum_error(std::string_view artifact, FormatCheck check, uint64_t stored,
                           uint64_t computed) {
  return FormatError(std::string(artifact), check,
                     "expected " + format_checksum(stored) + ", computed " + format_checksum(computed),
                     ChecksumMismatch{stored, computed});
}

// True when `width` bytes starting at `offset` lie inside a buffer of `size`.
bool field_fits(size_t size, uint64_t offset, size_t width) {
  // Written as a subtraction because offset + width could wrap for a huge offset. The first test
  // must come first, or size - offset would itself wrap. With size 40, offset 32 fits 8 bytes,
  // while offset 36 leaves 4 and fails.
  return offset <= size && size - offset >= width;
}

}  // namespace

std::optional<FormatFamily> format_family_entry(uint16_t family) {
  // Entries are found by position, so the table must stay sorted by id without gaps: family 10 is
  // read from index 9. Id 0 is refused first because it has no slot before index 0.
  if (family == 0 || family > std::size(kRegistry)) return std::nullopt;
  return kRegistry[family - 1];
}

Result<FormatFamily, FormatRegistryError> lookup_format_family(uint16_t family, uint16_t version) {
  auto entry = format_family_entry(family);
  if (!entry) return Err(FormatRegistryError::unknown_family(family));
  // Both bounds are inclusive. Family 10 accepts 2..=2, so version 1 is refused there although
  // most other families accept exactly that.
  if (version < entry->minimum || version > entry->maximum) {
    return Err(FormatRegistryError::unsupported_version(family, version, entry->minimum, entry->maximum));
  }
  return *entry;
}

Result<void, FormatRegistryError> check_quantization_scheme(uint16_t scheme) {
  switch (scheme) {
    case 0:
    case 1:
    case 2:
    case 4:
      return Ok{};
    // Retired ids get an error of their own, so a caller can tell data in a withdrawn scheme from
    // an id that was never assigned here.
    case 3:
    case 5:
      return Err(FormatRegistryError::retired_scheme(scheme));
    default:
      return Err(FormatRegistryError::unknown_scheme(scheme));
  }
}

std::string_view format_check_name(FormatCheck check) {
  switch (check) {
    case FormatCheck::Length: return "Length";
    case FormatCheck::Magic: return "Magic";
    case FormatCheck::Family: return "Family";
    case FormatCheck::Version: return "Version";
    case FormatCheck::HeaderLength: return "HeaderLength";
    case FormatCheck::FileLength: return "FileLength";
    case FormatCheck::BlockLength: return "BlockLength";
    case FormatCheck::BlockChecksum: return "BlockChecksum";
    case FormatCheck::FileChecksum: return "FileChecksum";
    case FormatCheck::ObjectIdentity: return "ObjectIdentity";
  }
  // Reached for a value outside the enumerators, which a cast can produce. The switch has no
  // default, so compilers that warn about unhandled enumerators can point out a new one.
  return "Unknown";
}

FormatError::FormatError(std::string artifact_, FormatCheck check_, std::string detail_, FormatValues values_,
                         std::optional<VersionRange> version_range_)
    : artifact(std::move(artifact_)),
      check(check_),
      detail(std::move(detail_)),
      values(values_),
      version_range(version_range_) {}

std::string FormatError::message() const {
  return "artifact " + artifact + " failed " + std::string(format_check_name(check)) + ": " + detail;
}

Result<uint16_t, FormatError> read_u16_field_at(std::string_view artifact, ByteView bytes, uint64_t offset) {
  if (!field_fits(bytes.size(), offset, 2)) {
    return Err(FormatError(std::string(artifact), FormatCheck::Length, "missing u16 at " + std::to_string(offset)));
  }
  return load_u16(bytes.data() + offset);
}

Result<uint32_t, FormatError> read_u32_field_at(std::string_view artifact, ByteView bytes, uint64_t offset) {
  if (!field_fits(bytes.size(), offset, 4)) {
    return Err(FormatError(std::string(artifact), FormatCheck::Length, "missing u32 at " + std::to_string(offset)));
  }
  return load_u32(bytes.data() + offset);
}

Result<uint64_t, FormatError> read_u64_field_at(std::string_view artifact, ByteView bytes, uint64_t offset) {
  if (!field_fits(bytes.size(), offset, 8)) {
    return Err(FormatError(std::string(artifact), FormatCheck::Length, "missing u64 at " + std::to_string(offset)));
  }
  return load_u64(bytes.data() + offset);
}

Result<CommonFileHeader, FormatError> parse_common_file_header(std::string_view artifact, uint16_t expected_family,
                                                               ByteView bytes) {
  const std::string name(artifact);
  // This length test comes before every load below, which read fixed offsets within the first 32
  // bytes without checking again.
  if (bytes.size() < kCommonFileHeaderLen) {
    return Err(FormatError(name, FormatCheck::Length,
                           "need " + std::to_string(kCommonFileHeaderLen) + " header bytes, got " +
                               std::to_string(bytes.size())));
  }
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kCommonFileMagic.data(), kCommonFileMagic.size()) != 0) {
    return Err(FormatError(name, FormatCheck::Magic,
                           "expected " + bracketed_bytes(kCommonFileMagic.data(), 8) + ", got " +
                               bracketed_bytes(p, 8)));
  }
  CommonFileHeader header;
  std::memcpy(header.magic.data(), p, 8);
  header.family = load_u16(p + 8);
  if (header.family != expected_family) {
    return Err(FormatError(name, FormatCheck::Family,
                           "expected " + std::to_string(expected_family) + ", got " + std::to_string(header.family),
                           FamilyMismatch{expected_family, header.family}));
  }
  header.version = load_u16(p + 10);
  // The expected family equals the header's by now, so either could be looked up.
  auto entry = lookup_format_family(expected_family, header.version);
  if (!entry.ok()) {
    const FormatRegistryError& reg = entry.error();
    // The range is filled for a version outside the window and stays empty when the family itself
    // is unknown, which lets callers tell the two apart although both report the Version check.
    std::optional<VersionRange> range;
    if (const auto* v = reg.as<FormatRegistryError::UnsupportedVersion>()) {
      range = VersionRange{header.version, v->minimum, v->maximum};
    }
    return Err(FormatError(name, FormatCheck::Version, reg.message(), std::monostate{}, range));
  }
  header.flags = load_u32(p + 12);
  header.header_length = load_u64(p + 16);
  header.file_length = load_u64(p + 24);
  // Only a lower bound is enforced here, so formats with longer headers pass. The declared file
  // length is returned without being compared to the buffer, which may hold just the start of a
  // file.
  if (header.header_length < kCommonFileHeaderLen) {
    return Err(FormatError(name, FormatCheck::HeaderLength,
                           "header length " + std::to_string(header.header_length) + " is below " +
                               std::to_string(kCommonFileHeaderLen)));
  }
  return header;
}

Result<SingleBlockFile, FormatError> read_single_block_file(std::string_view artifact, uint16_t expected_family,
                                                            ByteView bytes) {
  QE_TRY(CommonFileHeader header, parse_common_file_header(artifact, expected_family, bytes));
  const std::string name(artifact);
  const uint64_t n = bytes.size();
  if (header.file_length != n) {
    return Err(FormatError(name, FormatCheck::FileLength,
                           "declared " + std::to_string(header.file_length) + ", actual " + std::to_string(n)));
  }
  if (header.header_length != kSingleBlockHeaderLen) {
    return Err(FormatError(name, FormatCheck::HeaderLength,
                           "single-block header must be " + std::to_string(kSingleBlockHeaderLen) + ", got " +
                               std::to_string(header.header_length)));
  }
  // n >= 32 here (the header parsed), so the trailer lies inside the buffer.
  const uint64_t trailer_at = n - 8;
  // The trailer covers everything before itself, so damage to the length field or the payload
  // checksum already shows up here, before either is used.
  const uint64_t stored_file = load_u64(bytes.data() + trailer_at);
  const uint64_t computed_file = xxh3_64(bytes.data(), trailer_at);
  if (stored_file != computed_file) {
    return Err(checksum_error(artifact, FormatCheck::FileChecksum, stored_file, computed_file));
  }
  // A file of 32 to 39 bytes has a full header but no room for this field, hence the checked
  // reader.
  QE_TRY(uint64_t payload_len, read_u64_field_at(artifact, bytes, 32));
  if (payload_len > UINT64_MAX - 40) return Err(FormatError(name, FormatCheck::BlockLength, "block end overflow"));
  // The sum below adds 48: 32 header bytes, 8 for the length and 8 for the payload checksum. The
  // guards keep it from wrapping to a value that could match the trailer's position.
  if (payload_len > UINT64_MAX - 48) {
    return Err(FormatError(name, FormatCheck::BlockLength, "checksum end overflow"));
  }
  const uint64_t block_end = payload_len + 48;
  // Equality leaves no gap and no overlap: a 100-byte payload needs a 156-byte file, with block
  // end and trailer both at 148. This also proves that the slice and the checksum load below stay
  // inside the buffer.
  if (block_end != trailer_at) {
    return Err(FormatError(name, FormatCheck::BlockLength,
                           "framed block ends at " + std::to_string(block_end) + ", trailer starts at " +
                               std::to_string(trailer_at)));
  }
  const ByteView payload = bytes.subspan(40, payload_len);
  const uint64_t stored_block = load_u64(bytes.data() + 40 + payload_len);
  const uint64_t computed_block = xxh3_64(payload);
  if (stored_block != computed_block) {
    return Err(checksum_error(artifact, FormatCheck::BlockChecksum, stored_block, computed_block));
  }
  // The payload borrows from `bytes`, so that buffer must outlive the result.
  return SingleBlockFile{header, payload};
}

Bytes encode_single_block_file(uint16_t family, uint32_t flags, ByteView payload) {
  const auto entry = format_family_entry(family);
  // A family missing from the table is written as version 1, and parse_common_file_header will
  // refuse such a file.
  const uint16_t version = entry ? entry->current : 1;
  // The total is needed up front because the header, written first, declares it.
  const uint64_t total = payload.size() + kSingleBlockOverhead;
  // Built from the magic, then reserved: inserting the magic into an empty
  // reserved vector trips GCC 12's -Wstringop-overflow at -O3.
  Bytes out(kCommonFileMagic.begin(), kCommonFileMagic.end());
  out.reserve(total);
  append_u16(out, family);
  append_u16(out, version);
  append_u32(out, flags);
  append_u64(out, kSingleBlockHeaderLen);
  append_u64(out, total);
  append_u64(out, payload.size());
  append_bytes(out, payload);
  append_u64(out, xxh3_64(payload));
  // The hash is computed before the append changes `out`, so it covers header, length, payload and
  // payload checksum but not itself. It must stay the last write.
  append_u64(out, xxh3_64(out.data(), out.size()));
  return out;
}

}  // namespace qe
