// The identity of an embedding epoch and the declaration it is computed
// from, as the manifest stores them in its epoch registry.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/bytes.h"

namespace qe {

// The pair of 64-bit fingerprints that names an epoch; ordered as unsigned
// numbers, embedding first.
struct EpochIdentity {
  uint64_t embedding = 0;
  uint64_t tokenizer = 0;

  friend bool operator==(const EpochIdentity&, const EpochIdentity&) = default;
  friend auto operator<=>(const EpochIdentity&, const EpochIdentity&) = default;
};

// One embedding model as declared; stored without interpretation, only the
// ranges of normalization (0, 1), runtime (1 to 3) and compute units (1 to 4)
// are checked.
struct ModelDescriptor {
  std::string model_id;       // UTF-8
  std::string model_version;  // UTF-8
  Bytes model_data;
  uint32_t dimensions = 0;
  uint16_t normalization = 0;
  std::string prompt_prefix;  // UTF-8
  uint32_t model_param = 0;
  uint16_t runtime = 1;
  uint16_t compute_units = 1;
  std::optional<std::string> os_build;  // UTF-8

  friend bool operator==(const ModelDescriptor&, const ModelDescriptor&) = default;
};

struct EpochDeclaration {
  ModelDescriptor first;
  ModelDescriptor second;
  Bytes declaration_bytes;

  friend bool operator==(const EpochDeclaration&, const EpochDeclaration&) = default;
};

// One declared epoch as the manifest's registry stores it.
struct EpochRegistryEntry {
  EpochDeclaration declaration;
  EpochIdentity identity;

  friend bool operator==(const EpochRegistryEntry&, const EpochRegistryEntry&) = default;
};

// The embedding half of a declaration's identity: XXH3-64 over "QEEMBEP2",
// both descriptors and the declaration bytes (every length a u32 saturated
// at 2^32 − 1, integers little-endian). Cannot fail.
[[nodiscard]] uint64_t compute_embedding_epoch_fingerprint(const EpochDeclaration& declaration);

}  // namespace qe
