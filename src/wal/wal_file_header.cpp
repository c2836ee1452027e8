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

}  // namespace

std::string WalFileHeaderErrorVariants::WrongMagic::message() const {
  return "WAL magic expected " + format_magic(expected_magic) + ", got " + format_magic(actual_magic);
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
  using E = WalFileHeaderError;
  if (file.empty()) return Err(E(E::Missing{}));
  if (file.size() < kWalFileHeaderBytes) return Err(E(E::Truncated{kWalFileHeaderBytes, file.size()}));
  auto parsed = parse_common_file_header(kWalArtifact, kFamilyWal, file);
  if (!parsed.ok()) {
    const FormatError& f = parsed.error();
    switch (f.check) {
      case FormatCheck::Magic: {
        E::WrongMagic e{kCommonFileMagic, {}};
        std::memcpy(e.actual_magic.data(), file.data(), 8);
        return Err(E(e));
      }
      case FormatCheck::Family: return Err(E(E::WrongFamily{kFamilyWal, load_u16(file.data() + 8)}));
      case FormatCheck::Version: {
        const auto entry = format_family_entry(kFamilyWal);
        return Err(E(E::UnsupportedVersion{kFamilyWal, load_u16(file.data() + 10),
                                           f.version_range ? f.version_range->minimum : entry->minimum,
                                           f.version_range ? f.version_range->maximum : entry->maximum}));
      }
      case FormatCheck::HeaderLength:
        return Err(E(E::InvalidHeaderLength{kWalFileHeaderBytes, load_u64(file.data() + 16)}));
      default: return Err(E(E::InvalidSharedHeader{f.check}));
    }
  }
  const CommonFileHeader& header = parsed.value();
  if (header.header_length != kWalFileHeaderBytes) {
    return Err(E(E::InvalidHeaderLength{kWalFileHeaderBytes, header.header_length}));
  }
  if (header.file_length != 0) return Err(E(E::NonZeroFileLength{header.file_length}));
  // The flags word (offset 12) is written as 0 and deliberately not judged:
  // the common header of every store file leaves it to later writers for
  // features older readers may ignore, so refusing non-zero flags would
  // make this reader reject files the format says it accepts. It is not
  // covered by a checksum either; a damaged flags word changes nothing
  // this reader does.
  return load_u64(file.data() + 32);
}

}  // namespace qe
