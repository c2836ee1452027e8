/*
 * Checks that a manifest's epochs, published alias and segment tags agree, without changing the
 * manifest. One pass over the entries verifies each stored fingerprint and fills two lookup sets,
 * against which the alias and the segments are then tested. The manifest codec calls it both
 * before encoding and after decoding.
 */
#include "manifest/epoch_registry.h"

#include <set>

#include "sys/bytes.h"

namespace qe {

Result<void, ManifestError> build_epoch_registry(const Manifest& manifest) {
  std::set<EpochIdentity> identities;
  // Segments carry just the embedding half of an identity, so they need a set of their own.
  std::set<uint64_t> embeddings;
  for (const EpochRegistryEntry& entry : manifest.epochs) {
    const uint64_t computed = compute_embedding_epoch_fingerprint(entry.declaration);
    if (computed != entry.identity.embedding) {
      return Err(ManifestError::decode("persisted embedding epoch id " +
                                       format_hex64(entry.identity.embedding) +
                                       " does not match complete identity " +
                                       format_hex64(computed)));
    }
    // Only the full pair must be unique: (5, 1) and (5, 2) may stand together, while a second (5,
    // 1) is refused.
    if (!identities.insert(entry.identity).second) {
      return Err(ManifestError::decode("duplicate epoch registry identity (" +
                                       format_hex64(entry.identity.embedding) + ", " +
                                       format_hex64(entry.identity.tokenizer) + ")"));
    }
    embeddings.insert(entry.identity.embedding);
  }

  if (manifest.epochs.empty()) {
    if (manifest.published_alias) {
      return Err(ManifestError::unknown_epoch_alias(*manifest.published_alias));
    }
    for (const SegmentMeta& segment : manifest.segments) {
      if (segment.epoch_id) {
        return Err(ManifestError::unknown_segment_epoch(segment.id, *segment.epoch_id));
      }
    }
    return Ok{};
  }

  if (!manifest.published_alias) {
    return Err(ManifestError::decode("non-empty epoch registry has no published alias"));
  }
  // The alias must match both halves; an entry sharing only its embedding fingerprint is not
  // enough.
  if (!identities.contains(*manifest.published_alias)) {
    return Err(ManifestError::unknown_epoch_alias(*manifest.published_alias));
  }
  for (const SegmentMeta& segment : manifest.segments) {
    if (!segment.epoch_id) {
      return Err(ManifestError::decode("segment " + segment.id.hex() +
                                       " has no embedding epoch tag"));
    }
    if (!embeddings.contains(*segment.epoch_id)) {
      return Err(ManifestError::unknown_segment_epoch(segment.id, *segment.epoch_id));
    }
  }
  return Ok{};
}

}  // namespace qe
