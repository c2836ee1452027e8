// StagedDecision: the commit record of a namespace batch, held by the root's
// ".qe-namespaces" (magic "QENS0002") from the batch's commit point until
// every participant has accepted it: per participant name (in byte order)
// its staged manifest file name and its TransactionBinding, then the route
// table the root keeps afterwards, then an XXH3-64 of everything before it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "namespace/route_table.h"
#include "sys/bytes.h"
#include "sys/result.h"
#include "sys/store_error.h"
#include "wal/transaction_binding.h"

namespace qe {

struct StagedParticipant {
  std::string staged_manifest_name;
  TransactionBinding binding;
  friend bool operator==(const StagedParticipant&, const StagedParticipant&) = default;
};

struct StagedDecision {
  std::map<std::string, StagedParticipant> participants;  // by name bytes
  RouteTable next_routes;
  friend bool operator==(const StagedDecision&, const StagedDecision&) = default;
};

// At least 13 bytes beginning with ".qe-manifest-"; without its leading
// dots 1 to 255 bytes of the namespace-name alphabet; no "..".
[[nodiscard]] bool is_valid_staged_manifest_name(std::string_view name);

// The whole file; errors name ".qe-namespaces".
[[nodiscard]] Result<Bytes, StoreError> encode_staged_decision(const StagedDecision& decision);
// Accepts only the canonical encoding; errors name `path`.
[[nodiscard]] Result<StagedDecision, StoreError> decode_staged_decision(std::string_view path, ByteView bytes);

}  // namespace qe
