/*
 * Computes the 64-bit embedding fingerprint of an epoch declaration by streaming its fields
 * through XXH3. The result is compared with fingerprints persisted in manifests, so changing the
 * field order, a width or the leading tag makes stored epochs fail that check.
 */
#include "manifest/epoch_identity.h"

#include <algorithm>
#include <limits>

#include "sys/checksum.h"

namespace qe {

namespace {

class FingerprintWriter {
 public:
  void raw(const void* data, size_t len) { stream_.update(data, len); }
  void u8(uint8_t v) { raw(&v, 1); }
  void u16(uint16_t v) {
    uint8_t b[2];
    store_u16(b, v);
    raw(b, 2);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    store_u32(b, v);
    raw(b, 4);
  }
  // The length saturates; the bytes are hashed whole.
  void prefixed(const void* data, size_t len) {
    u32(static_cast<uint32_t>(std::min<uint64_t>(len, std::numeric_limits<uint32_t>::max())));
    raw(data, len);
  }
  void prefixed(const std::string& s) { prefixed(s.data(), s.size()); }
  void prefixed(const Bytes& b) { prefixed(b.data(), b.size()); }
  uint64_t digest() const { return stream_.digest(); }

 private:
  Xxh3Stream stream_;
};

void hash_descriptor(FingerprintWriter& w, const ModelDescriptor& d) {
  w.prefixed(d.model_id);
  w.prefixed(d.model_version);
  w.prefixed(d.model_data);
  w.u32(d.dimensions);
  w.u16(d.normalization);
  w.prefixed(d.prompt_prefix);
  w.u32(d.model_param);
  w.u16(d.runtime);
  w.u16(d.compute_units);
  // The presence byte separates an absent build (0) from an empty one (1, then length 0).
  w.u8(d.os_build ? 1 : 0);
  if (d.os_build) w.prefixed(*d.os_build);
}

}  // namespace

uint64_t compute_embedding_epoch_fingerprint(const EpochDeclaration& declaration) {
  FingerprintWriter w;
  // Exactly 8 bytes, with neither a length prefix nor the terminating null.
  w.raw("QEEMBEP2", 8);
  hash_descriptor(w, declaration.first);
  hash_descriptor(w, declaration.second);
  w.prefixed(declaration.declaration_bytes);
  return w.digest();
}

}  // namespace qe
