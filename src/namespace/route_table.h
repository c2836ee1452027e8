// RouteTable: which namespace names live in a transaction directory of the
// root instead of directly under it. The payload of ".qe-namespaces"
// between batches and of a transaction directory's "intent.qe": one line
// per entry, "name TAB route LF", in ascending byte order of the names;
// a route is a transaction directory name, '/', and the name again.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sys/bytes.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// Name -> route, ordered by the names' bytes.
using RouteTable = std::map<std::string, std::string>;

// The whole framed file ("QENS0001", the lines, the checksum).
[[nodiscard]] Bytes encode_route_table(const RouteTable& table);
// Accepts only the canonical encoding; `path` names the file in errors.
[[nodiscard]] Result<RouteTable, StoreError> decode_route_table(std::string_view path, ByteView bytes);

}  // namespace qe
