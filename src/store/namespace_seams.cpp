/*
 * Holds one process-wide set of step pointers behind a mutex; a reader gets a copy made under the
 * lock, so it calls the steps without holding it.
 */
#include "store/namespace_seams.h"

#include <mutex>

namespace qe {
namespace {

std::mutex& seams_mutex() {
  static std::mutex mutex;
  return mutex;
}

NamespaceOpenSeams& installed_seams() {
  static NamespaceOpenSeams seams;
  return seams;
}

}  // namespace

void install_namespace_open_seams(const NamespaceOpenSeams& seams) {
  std::lock_guard<std::mutex> lock(seams_mutex());
  installed_seams() = seams;
}

NamespaceOpenSeams namespace_open_seams() {
  std::lock_guard<std::mutex> lock(seams_mutex());
  return installed_seams();
}

}  // namespace qe
