/*
 * Converts a route table to and from lines of text framed as a namespace record. The encoder
 * checks nothing, while the decoder validates each line and then encodes its result again, so a
 * change to the encoder's output also changes which existing files are accepted.
 */
#include "namespace/route_table.h"

#include <algorithm>

#include "namespace/namespace_name.h"
#include "namespace/namespace_record.h"
#include "sys/utf8_check.h"

namespace qe {

Bytes encode_route_table(const RouteTable& table) {
  Bytes text;
  for (const auto& [name, route] : table) {
    text.insert(text.end(), name.begin(), name.end());
    text.push_back('\t');
    text.insert(text.end(), route.begin(), route.end());
    text.push_back('\n');
  }
  return encode_namespace_record(text);
}

Result<RouteTable, StoreError> decode_route_table(std::string_view path, ByteView bytes) {
  QE_TRY(Bytes payload, decode_namespace_record(path, bytes));
  if (!is_valid_utf8(payload)) return Err(make_namespace_io_error_with_message(path, "namespace record UTF-8"));
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());

  RouteTable table;
  size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline is clamped to the end of the text and still parsed; the
    // canonical comparison below then refuses it.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return Err(make_namespace_io_error_with_message(path, "namespace route"));
    const std::string_view name = line.substr(0, tab);
    const std::string_view route = line.substr(tab + 1);
    const size_t slash = route.find('/');
    if (slash == std::string_view::npos)
      return Err(make_namespace_io_error_with_message(path, "namespace destination"));
    const std::string_view directory = route.substr(0, slash);
    const std::string_view rest = route.substr(slash + 1);
    // The name must reappear after the slash, so "users" may lead to ".qe-batch-x/users" but not
    // to ".qe-batch-x/orders".
    if (!is_valid_namespace_name(name) || rest != name || !is_valid_transaction_directory_name(directory) ||
        table.count(std::string(name)) != 0)
      return Err(make_namespace_io_error_with_message(path, "invalid or duplicate namespace route"));
    table.emplace(std::string(name), std::string(route));
  }

  // The map sorts its entries, so a file listing "b" before "a" parses but encodes differently and
  // fails here.
  const Bytes canonical = encode_route_table(table);
  if (!std::equal(canonical.begin(), canonical.end(), bytes.begin(), bytes.end()))
    return Err(make_namespace_io_error_with_message(path, "noncanonical namespace record"));
  return table;
}

}  // namespace qe
