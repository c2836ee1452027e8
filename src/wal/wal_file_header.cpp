#include "wal/wal_file_header.h"

#include <cstring>

namespace qe {

namespace {

std::string format_magic(const std::array<uint8_t, 8>& magic) {
  std::string out = "[";
  for (size_t i = 0; i < magic.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(magic[i]);
  }
  return out + "]";
}

WalFileHeaderError header_error(WalFileHeaderError::Kind kind) {
  WalFileHeaderError e;
  e.kind = kind;
  return e;
}

}  // namespace

std::string WalFileHeaderError::message() const {
  switch (kind) {
    case Kind::Missing: return "WAL file header is missing";
    case Kind::Truncated:
      return "WAL file header needs " + std::to_string(needed) + " bytes, got " +
             std::to_string(available);
    case Kind::WrongMagic:
      return "WAL magic expected " + format_magic(expected_magic) + ", got " +
             format_magic(actual_magic);
    case Kind::WrongFamily:
      return "WAL family expected " + std::to_string(expected) + ", got " + std::to_string(actual);
    case Kind::UnsupportedVersion:
      return "WAL family " + std::to_string(family) + " version " + std::to_string(version) +
             " is outside accepted range " + std::to_string(minimum) + "..=" +
             std::to_string(maximum);
    case Kind::InvalidHeaderLength:
      return "WAL header length expected " + std::to_string(expected) + ", got " +
             std::to_string(actual);
    case Kind::NonZeroFileLength:
      return "WAL file length must be zero, got " + std::to_string(actual);
    case Kind::InvalidSharedHeader:
      return "WAL shared header failed " + std::string(format_check_name(check));
  }
  return "WAL file header is invalid";
}

std::array<uint8_t, 40> encode_wal_file_header(uint64_t base_sequence) {
  std::array<uint8_t, 40> h{};
  std::memcpy(h.data(), kCommonFileMagic.data(), kCommonFileMagic.size());
  store_u16(h.data() + 8, kFamilyWal);
  store_u16(h.data() + 10, format_family_entry(kFamilyWal)->current);
  store_u32(h.data() + 12, 0);
  store_u64(h.data() + 16, kWalFileHeaderBytes);
  store_u64(h.data() + 24, 0);  // the log never records its own length
  store_u64(h.data() + 32, base_sequence);
  return h;
}

Result<uint64_t, WalFileHeaderError> read_wal_file_header(ByteView file) {
  using Kind = WalFileHeaderError::Kind;
  if (file.empty()) return Err(header_error(Kind::Missing));
  if (file.size() < kWalFileHeaderBytes) {
    auto e = header_error(Kind::Truncated);
    e.needed = kWalFileHeaderBytes;
    e.available = file.size();
    return Err(e);
  }
  auto parsed = parse_common_file_header(kWalArtifact, kFamilyWal, file);
  if (!parsed.ok()) {
    const FormatError& f = parsed.error();
    switch (f.check) {
      case FormatCheck::Magic: {
        auto e = header_error(Kind::WrongMagic);
        e.expected_magic = kCommonFileMagic;
        std::memcpy(e.actual_magic.data(), file.data(), 8);
        return Err(e);
      }
      case FormatCheck::Family: {
        auto e = header_error(Kind::WrongFamily);
        e.expected = kFamilyWal;
        e.actual = load_u16(file.data() + 8);
        return Err(e);
      }
      case FormatCheck::Version: {
        auto e = header_error(Kind::UnsupportedVersion);
        const auto entry = format_family_entry(kFamilyWal);
        e.family = kFamilyWal;
        e.version = load_u16(file.data() + 10);
        e.minimum = f.version_range ? f.version_range->minimum : entry->minimum;
        e.maximum = f.version_range ? f.version_range->maximum : entry->maximum;
        return Err(e);
      }
      case FormatCheck::HeaderLength: {
        auto e = header_error(Kind::InvalidHeaderLength);
        e.expected = kWalFileHeaderBytes;
        e.actual = load_u64(file.data() + 16);
        return Err(e);
      }
      default: {
        auto e = header_error(Kind::InvalidSharedHeader);
        e.check = f.check;
        return Err(e);
      }
    }
  }
  const CommonFileHeader& header = parsed.value();
  if (header.header_length != kWalFileHeaderBytes) {
    auto e = header_error(Kind::InvalidHeaderLength);
    e.expected = kWalFileHeaderBytes;
    e.actual = header.header_length;
    return Err(e);
  }
  if (header.file_length != 0) {
    auto e = header_error(Kind::NonZeroFileLength);
    e.actual = header.file_length;
    return Err(e);
  }
  // The flags word (offset 12) is written as 0 and deliberately not judged:
  // the common header of every store file leaves it to later writers for
  // features older readers may ignore, so refusing non-zero flags would
  // make this reader reject files the format says it accepts. It is not
  // covered by a checksum either; a damaged flags word changes nothing
  // this reader does.
  return load_u64(file.data() + 32);
}

}  // namespace qe
