// How a namespace batch is named and how its participants are bound to
// their root: the 128-bit transaction id (process id, wall-clock
// nanoseconds, a process-wide counter), the participant identity (XXH3-128
// of "canonical root TAB name"), the transaction tag (XXH3-64 of the id's
// 16 little-endian bytes) and the file names formed from the id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

using TransactionId = unsigned __int128;

// High 64 bits: pid << 32 | nanoseconds >> 32; low 64 bits: nanoseconds << 32
// | counter (OR-ed in unreduced).
[[nodiscard]] TransactionId compose_transaction_id(uint32_t process_id, uint64_t nanoseconds, uint64_t counter);

// The process-wide batch counter (shared with transaction directory names):
// returns its value and adds one.
[[nodiscard]] uint64_t next_namespace_batch_counter();

// A new id from this process, the wall clock and the counter. A clock before
// the Unix epoch is Io(root, "transaction clock").
[[nodiscard]] Result<TransactionId, StoreError> make_transaction_id(std::string_view root);

// XXH3-128 of the canonical root, TAB, the name. A root that cannot be made
// canonical is Io(root, operating-system error).
[[nodiscard]] Result<unsigned __int128, StoreError> compute_participant_identity(std::string_view root,
                                                                                std::string_view name);
[[nodiscard]] unsigned __int128 participant_identity_of_text(std::string_view canonical_root, std::string_view name);

// XXH3-64 of the id's 16 bytes, low 64 bits first.
[[nodiscard]] uint64_t transaction_tag(TransactionId id);

// Shortest decimal text; ".qe-manifest-" and ".qe-accepted-" followed by it.
[[nodiscard]] std::string format_transaction_id(TransactionId id);
[[nodiscard]] std::string staged_manifest_file_name(TransactionId id);
[[nodiscard]] std::string acceptance_marker_file_name(TransactionId id);

// An unsigned decimal 128-bit number with an optional leading '+'; none for
// an empty text, a lone sign, any other character, or overflow.
[[nodiscard]] std::optional<TransactionId> parse_transaction_id(std::string_view text);

}  // namespace qe
