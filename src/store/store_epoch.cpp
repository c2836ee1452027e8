/*
 * Turns a declared epoch into the pair of fingerprints that identifies it, words the difference
 * between two such pairs, and keeps a store's pair in a slot that is read without a lock. The
 * embedding half is computed from the declaration, while the tokenizer half is carried along as
 * declared. In the slot, store and read are two sides of one sequence-counter protocol, so their
 * memory orders have to be changed together.
 */
#include "store/store_epoch.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

namespace qe {
namespace {

std::string hex16(uint64_t v) {
  // Sixteen digits and the terminating zero fill the buffer exactly; 255 becomes fourteen zeros
  // followed by ff.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

}  // namespace

EpochIdentity epoch_identity_of_declaration(const DeclaredEpoch& declared) {
  return EpochIdentity{compute_embedding_epoch_fingerprint(declared.declaration),
                       declared.tokenizer_identity};
}

EpochRegistryEntry into_epoch_registry_entry(DeclaredEpoch declared) {
  // Taken before the declaration is moved out below; afterwards the fingerprint would be that of a
  // moved-from value.
  const EpochIdentity identity = epoch_identity_of_declaration(declared);
  return EpochRegistryEntry{std::move(declared.declaration), identity};
}

DeclaredEpoch make_fixed_epoch_identity(std::string_view model_name, uint32_t dimensions,
                                        uint16_t normalization) {
  ModelDescriptor descriptor;
  descriptor.model_id = std::string(model_name);
  descriptor.model_version = std::string("1");  // assigning the literal trips GCC 12's -Wrestrict
  descriptor.dimensions = dimensions;
  descriptor.normalization = normalization;
  descriptor.model_param = 0;
  descriptor.runtime = 3;
  descriptor.compute_units = 1;
  DeclaredEpoch declared;
  declared.declaration.first = descriptor;
  declared.declaration.second = descriptor;
  declared.tokenizer_identity = compute_tokenizer_fingerprint(builtin_tokenizer_config(0));
  return declared;
}

Result<TokenizerConfig, std::string> resolve_tokenizer_profile_for_epoch(uint64_t tokenizer_identity) {
  auto profile = builtin_tokenizer_profile(tokenizer_identity);
  if (!profile) return Err(std::string("unsupported tokenizer epoch"));
  return builtin_tokenizer_config(*profile);
}

std::string EpochIdentityMismatch::message() const {
  const bool embedding_differs = expected.embedding != declared.embedding;
  const bool tokenizer_differs = expected.tokenizer != declared.tokenizer;
  if (embedding_differs && tokenizer_differs)
    return "embedding and tokenizer epochs differ: expected (" + hex16(expected.embedding) + ", " +
           hex16(expected.tokenizer) + "), declared (" + hex16(declared.embedding) + ", " +
           hex16(declared.tokenizer) + ")";
  if (embedding_differs)
    return "embedding epoch differs: expected " + hex16(expected.embedding) + ", declared " +
           hex16(declared.embedding);
  if (tokenizer_differs)
    return "tokenizer epoch differs: expected " + hex16(expected.tokenizer) + ", declared " +
           hex16(declared.tokenizer);
  return "embedding and tokenizer epochs match";
}

std::optional<EpochIdentity> StampedEpochIdentity::read() const {
  for (;;) {
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    // An odd count means a store is under way, so the reader yields and starts over, however often
    // that takes.
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    const uint8_t present = present_.load(std::memory_order_relaxed);
    const uint64_t embedding = embedding_.load(std::memory_order_relaxed);
    const uint64_t tokenizer = tokenizer_.load(std::memory_order_relaxed);
    // Keeps the relaxed field reads ahead of the second look at the counter. If that went from 4
    // to 6 meanwhile, the halves may stem from different writes and are discarded.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != before) continue;
    // Presence has its own flag, so a stored pair of zeros differs from no identity.
    if (present == 0) return std::nullopt;
    return EpochIdentity{embedding, tokenizer};
  }
}

void StampedEpochIdentity::store(std::optional<EpochIdentity> identity) {
  const uint64_t start = sequence_.load(std::memory_order_relaxed);
  sequence_.store(start + 1, std::memory_order_relaxed);
  // Orders the odd count before the field writes: a reader that sees a new field also sees the
  // counter moved, and retries.
  std::atomic_thread_fence(std::memory_order_release);
  present_.store(identity ? 1 : 0, std::memory_order_relaxed);
  embedding_.store(identity ? identity->embedding : 0, std::memory_order_relaxed);
  tokenizer_.store(identity ? identity->tokenizer : 0, std::memory_order_relaxed);
  sequence_.store(start + 2, std::memory_order_release);
}

}  // namespace qe
