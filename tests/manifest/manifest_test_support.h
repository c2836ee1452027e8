// Builders shared by the manifest tests.
#pragma once

#include <string>

#include "manifest/epoch_identity.h"
#include "manifest/manifest.h"
#include "segment/file_frame.h"
#include "sys/bytes.h"

namespace qe::test {

// Fills the id with consecutive bytes from seed * 16, so seed 1 gives 16, 17 and so on. Seeds 0 to
// 15 give distinct ids; the cast wraps seed 16 back to the bytes of seed 0.
inline SegmentId segment_id(uint8_t seed) {
  SegmentId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(seed * 16 + i);
  return id;
}

// The codec test computes field offsets from the lengths of these strings, so a longer or shorter
// text here breaks its patches.
inline ModelDescriptor descriptor(std::string model, bool with_os_build) {
  ModelDescriptor d;
  d.model_id = std::move(model);
  d.model_version = "v1";
  d.model_data = {1, 2, 3};
  d.dimensions = 8;
  d.normalization = 1;
  d.prompt_prefix = "query: ";
  d.model_param = 7;
  d.runtime = 2;
  d.compute_units = 3;
  if (with_os_build) d.os_build = "24A335";
  return d;
}

// A registry entry whose stored embedding fingerprint matches its declaration.
inline EpochRegistryEntry registry_entry(std::string model, uint64_t tokenizer) {
  EpochRegistryEntry e;
  e.declaration.first = descriptor(model, true);
  e.declaration.second = descriptor(model + "-b", false);
  e.declaration.declaration_bytes = {'d', 'e', 'c'};
  // Has to follow the lines that fill the declaration, because the fingerprint is computed from
  // it.
  e.identity.embedding = compute_embedding_epoch_fingerprint(e.declaration);
  e.identity.tokenizer = tokenizer;
  return e;
}

inline SegmentMeta segment(uint8_t seed, std::optional<uint64_t> epoch = std::nullopt) {
  SegmentMeta s;
  s.id = segment_id(seed);
  s.row_count = 100 + seed;
  s.scheme = QuantizationScheme::Bit4;
  s.dims = 8;
  s.file_size = 65536 + seed;
  s.epoch_id = epoch;
  return s;
}

inline Manifest new_store_manifest() {
  Manifest m;
  m.generation = 1;
  m.absorbed_seq = 0;
  return m;
}

// The single-block frame around a hand-built payload.
inline Bytes reframe(const Bytes& payload) {
  // The checksums are computed over the payload as given, so a patched payload passes the frame
  // checks and reaches the payload parser.
  return encode_single_block_file(kFamilyManifest, 0, payload);
}

}  // namespace qe::test
