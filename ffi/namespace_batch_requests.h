// Decoding of the namespace batch records (qe_namespace_batch_request and
// its participant records), shared by qe_namespace_batch, the two cascade
// exports and the live batch. Every fault carries its message and status;
// the core never sees a raw record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ffi_error.h"
#include "namespace/batch_participant.h"
#include "qe.h"

namespace qe {

inline constexpr uint32_t kNamespaceBatchRequestPrefix = 48;
inline constexpr uint32_t kNamespaceParticipantPrefix = 120;
inline constexpr uint32_t kNamespaceBatchLiveRequestPrefix = 64;
inline constexpr uint64_t kMaxNamespaceParticipants = 128;

enum class NamespaceBatchMode : uint8_t { Plain = 0, DeleteCascade = 1, DeclareCascade = 2 };

struct DecodedNamespaceBatch {
  std::string root;
  std::vector<BatchParticipant> participants;  // request order
  uint64_t* generations = nullptr;
};

// The request record, the root, the participant count (2..128 for a plain
// batch, 1..128 for the cascade modes), the participant and output arrays,
// then every participant record in order.
[[nodiscard]] FfiResult<DecodedNamespaceBatch> decode_namespace_batch_request(
    const qe_namespace_batch_request* request, NamespaceBatchMode mode);

// The participant records in request order; the first failure ends it.
[[nodiscard]] FfiResult<std::vector<BatchParticipant>> decode_namespace_participants(
    const qe_namespace_participant* participants, uint64_t count);

// The root path: the buffer rules, no NUL byte, UTF-8 (may be empty; the
// caller says what an empty root means).
[[nodiscard]] FfiResult<std::string> decode_namespace_root(const char* root, uint64_t length);

}  // namespace qe
