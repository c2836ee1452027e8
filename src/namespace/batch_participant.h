// BatchParticipant: one store's share of a namespace batch, as the request
// decoder hands it to the batch: its namespace name, the options it would be
// opened with, its upserts (each carrying its revision condition), its
// deletes by id and its predicate delete, and, for a live batch, the open
// store of the caller's handle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "segment/doc_id.h"
#include "store/batch_staging.h"
#include "store/open_options.h"
#include "store/store.h"
#include "store/write_document.h"

namespace qe {

struct BatchParticipant {
  std::string name;
  OpenOptions options;
  std::vector<WriteDocument> documents;
  std::vector<DocId> delete_ids;
  // The compiled delete filter as the staging evaluates it.
  std::optional<StagedPredicateDelete> delete_filter;
  std::shared_ptr<Store> store;

  bool deletes() const { return !delete_ids.empty() || delete_filter.has_value(); }
};

}  // namespace qe
