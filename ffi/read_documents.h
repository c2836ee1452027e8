// What the read exports share: the include flags of a request, the store of
// a resolved handle, and stored documents turned into result-arena entries.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ffi_error.h"
#include "handle_registry.h"
#include "opened_store.h"
#include "query/stored_document.h"
#include "result_arena.h"
#include "segment/doc_id.h"

namespace qe {

class Store;

// The four include flags in this order, each 0 or 1 ("{} must be zero or
// one").
[[nodiscard]] FfiResult<uint8_t> decode_include_flags(uint32_t vector, uint32_t text, uint32_t metadata,
                                                      uint32_t attributes);
// The include set for the handle's store: a record-only store keeps no
// vectors, so the vector bit is dropped.
[[nodiscard]] uint8_t include_for_store(uint8_t include, const ResolvedHandle& resolved);

// An id in C form: the high 64 bits, then the low 64 bits, each a native word.
[[nodiscard]] std::array<uint8_t, 16> doc_id_c_form(const DocId& id);

[[nodiscard]] GetDocument to_get_document(StoredDocument&& document);

}  // namespace qe
