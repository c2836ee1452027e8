/*
 * Checks namespace and transaction directory names without allocating; no name passes both checks,
 * since one needs a leading letter or digit and the other a leading dot.
 */
#include "namespace/namespace_name.h"

#include "namespace/namespace_files.h"

namespace qe {
namespace {

// Explicit ranges keep the result independent of the locale, and non-ASCII bytes fail.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool is_valid_namespace_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (!is_ascii_alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool names_transaction_directory(std::string_view component) {
  return component.size() >= kTransactionDirectoryPrefix.size() &&
         component.substr(0, kTransactionDirectoryPrefix.size()) == kTransactionDirectoryPrefix;
}

bool is_valid_transaction_directory_name(std::string_view name) {
  if (!names_transaction_directory(name)) return false;
  // A slash fails here, so an accepted name is always a single path component.
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '.' && c != '-') return false;
  return name.find("..") == std::string_view::npos;
}

}  // namespace qe
