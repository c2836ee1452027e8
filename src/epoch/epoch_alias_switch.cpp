/*
 * Moves a store's published alias to another epoch once both epochs are shown to hold the same
 * live document versions. The transition supplies the manifest that is checked, edited and
 * committed, and each refusal returns before that commit. After it the order is fixed: install the
 * new generation, drain readers of the replaced snapshot, then stamp the target identity on the
 * store.
 */
#include "epoch/epoch_alias_switch.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "epoch/epoch_identity_multiset.h"
#include "epoch/epoch_transition.h"
#include "store/manifest_commit.h"
#include "store/read_view.h"
#include "store/snapshot_mapping.h"
#include "tier/maintenance_publication.h"

namespace qe {
namespace {

EpochSwitchError store_failure(StoreError error) { return EpochSwitchError::from_store(std::move(error)); }

// Both halves of the identity must match one registry entry, so a known embedding paired with
// another tokenizer is not registered.
bool registered(const Manifest& manifest, EpochIdentity identity) {
  return std::any_of(manifest.epochs.begin(), manifest.epochs.end(),
                     [&](const EpochRegistryEntry& e) { return e.identity == identity; });
}

// Looks at the embedding half only, since segments carry no tokenizer here. A segment without an
// epoch id never matches, even for embedding 0.
bool has_segments_of(const Manifest& manifest, uint64_t embedding) {
  return std::any_of(manifest.segments.begin(), manifest.segments.end(),
                     [&](const SegmentMeta& s) { return s.epoch_id == std::optional<uint64_t>(embedding); });
}

}  // namespace

Result<EpochSwitchOutcome, EpochSwitchError> switch_epoch_alias(Store& store, EpochIdentity target) {
  QE_TRY(std::unique_ptr<EpochTransition> transition, begin_epoch_transition(store, "epoch transition"));
  Manifest& manifest = transition->manifest;
  const EpochSwitchError no_set = EpochSwitchError::no_retained_set(target.embedding, target.tokenizer);
  if (!manifest.published_alias) return Err(no_set);
  const EpochIdentity previous = *manifest.published_alias;
  // Switching to the current alias succeeds without a commit. With an active generation of 7 and a
  // manifest at 5 it reports 7.
  if (previous == target)
    return EpochSwitchOutcome{std::max(store.active_generation, manifest.generation), previous, target, false};
  if (!has_segments_of(manifest, target.embedding) || !registered(manifest, target)) return Err(no_set);

  auto generation = next_epoch_generation(store, manifest);
  if (!generation.ok()) return Err(store_failure(generation.error()));
  manifest.published_alias = target;
  manifest.generation = generation.value();
  // The published epoch's rows are those of the snapshot published now; the
  // target's are mapped as the new manifest lists them (and unmapped again:
  // the publication maps the committed manifest anew).
  auto published = store.published_snapshot();
  if (!published.ok()) return Err(store_failure(published.error()));
  // This reference is held past the install so that the old snapshot can still be drained
  // afterwards.
  StoreSnapshotRef replaced = std::move(published).value();
  {
    auto mapped = map_segment_into_snapshot(*store.file_system, store.path, manifest, store.accountant);
    if (!mapped.ok()) return Err(store_failure(mapped.error()));
    std::span<const std::shared_ptr<SealedSegment>> old_segments;
    // Without a snapshot or its segment list the span stays empty, so the published side counts no
    // rows and any live target row is unexpected.
    if (replaced && replaced->segments) old_segments = replaced->segments->segments;
    QE_TRY(IdentityMultiset published_rows, collect_live_identities_for_epoch(old_segments, previous.embedding));
    QE_TRY(IdentityMultiset target_rows,
           collect_live_identities_for_epoch(mapped.value().segments->segments, target.embedding));
    // One direction alone would miss surplus rows. If the published epoch holds A twice and B
    // once, and the target holds A and C once each, missing is 2 and unexpected is 1.
    const uint64_t missing = count_missing_identities(published_rows, target_rows);
    const uint64_t unexpected = count_missing_identities(target_rows, published_rows);
    if (missing != 0 || unexpected != 0)
      return Err(EpochSwitchError::incomplete(target.embedding, target.tokenizer, missing, unexpected));
  }

  auto committed = commit_store_manifest(store, manifest);
  if (!committed.ok()) return Err(store_failure(committed.error()));
  auto installed = install_committed_generation(store, manifest.generation);
  if (!installed.ok()) return Err(store_failure(installed.error()));
  // Our reference is the last one the store kept: the drain waits for the
  // readers that pinned the old snapshot.
  auto drained = replaced ? drain_snapshot_readers(replaced, store.close_timeout) : Result<void, StoreError>(Ok{});
  replaced.reset();
  // The stamp comes before the drain result is looked at, because the new alias is already
  // committed and installed whether or not the readers left in time.
  store.stamped_identity.store(target);
  if (!drained.ok()) return Err(store_failure(drained.error()));
  return EpochSwitchOutcome{manifest.generation, previous, target, true};
}

}  // namespace qe
