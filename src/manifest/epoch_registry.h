// The consistency rules between a manifest's epoch registry, its published
// alias and its segments' epoch tags.
#pragma once

#include "manifest/manifest.h"
#include "manifest/manifest_error.h"
#include "sys/result.h"

namespace qe {

// In order, first failure returned:
//  1. per entry: its stored embedding fingerprint matches its declaration,
//     then its identity pair is not a duplicate of an earlier entry's;
//  2. empty registry: no alias, and no segment carries an epoch;
//  3. otherwise: an alias naming an entry, and every segment carries an epoch
//     equal to some entry's embedding fingerprint.
[[nodiscard]] Result<void, ManifestError> build_epoch_registry(const Manifest& manifest);

}  // namespace qe
