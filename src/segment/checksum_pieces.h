// The ChecksumTable body over regions given as consecutive pieces (a
// region's bytes are its pieces end to end), hashed without joining them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "segment/segment_error.h"
#include "segment/segment_format.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

struct ChecksumPieces {
  RegionKind kind{};
  std::span<const ByteView> pieces;
};

// One entry per 64 KiB chunk, regions in order: the bytes
// hash_checksum_table_chunks gives for the joined regions.
[[nodiscard]] Result<Bytes, SegmentError> hash_checksum_table_piece_chunks(std::span<const ChecksumPieces> regions);

// XXH3-64 of `length` bytes of `pieces` (end to end) from piece `piece`,
// byte `at`; both move past the bytes hashed. The pieces must hold them.
[[nodiscard]] uint64_t hash_piece_bytes(std::span<const ByteView> pieces, size_t& piece, uint64_t& at, uint64_t length);

}  // namespace qe
