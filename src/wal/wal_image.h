// A complete log file image: the header and one frame per record with
// consecutive sequences from the base. The log rewrites write it whole.
#pragma once

#include <cstdint>
#include <vector>

#include "sys/bytes.h"
#include "sys/result.h"
#include "wal/wal_errors.h"
#include "wal/wal_payload.h"

namespace qe {

// Fails with Record for a payload of 2^32 bytes or more, and with
// SequenceExhausted when a record would take the sequence 2^64 − 1 (no record
// ever does, so that "next sequence" always exists).
[[nodiscard]] Result<Bytes, WalWriterError> encode_wal_file_image(
    uint64_t base_sequence, const std::vector<WalPayloadRecord>& records);

}  // namespace qe
