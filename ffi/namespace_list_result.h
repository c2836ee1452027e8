// What qe_namespace_list hands back: the status of a failed listing, and the
// result record filled from the names.
#pragma once

#include <string>
#include <vector>

#include "ffi_error.h"
#include "namespace/namespace_listing.h"
#include "qe.h"

namespace qe {

// "namespace I/O {}: {}" is QE_ERR_IO; refused allocations are
// QE_ERR_OUT_OF_MEMORY with their own messages; an unreadable route table
// keeps its store error's message and status.
[[nodiscard]] FfiError namespace_listing_status(const NamespaceListingError& error);

// One word arena: the 16-byte entries, then every name's bytes back to back
// without gaps, registered as a result allocation. An empty list allocates
// and registers nothing: null entries, count 0, generation 0.
[[nodiscard]] FfiOutcome fill_namespace_list_result(const std::vector<std::string>& names,
                                                    qe_namespace_list_result* result);

}  // namespace qe
