// The namespace name grammar shared by every namespace operation: 1 to 255
// bytes; the first an ASCII digit or letter; every further byte an ASCII
// digit, letter, '.', '_' or '-'. Names are compared byte by byte.
#pragma once

#include <string_view>

namespace qe {

[[nodiscard]] bool is_valid_namespace_name(std::string_view name);

// A transaction directory name as a route's directory part: at least 10
// bytes, beginning with ".qe-batch-", only ASCII digits, letters, '.' and
// '-', and no "..".
[[nodiscard]] bool is_valid_transaction_directory_name(std::string_view name);

// Whether a path component names a transaction directory for root finding:
// at least 10 bytes and beginning with ".qe-batch-" (UTF-8 is checked by the
// caller).
[[nodiscard]] bool names_transaction_directory(std::string_view component);

}  // namespace qe
