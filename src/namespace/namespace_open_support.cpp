#include "namespace/namespace_open_support.h"

#include "namespace/root_locks.h"
#include "store/namespace_seams.h"

namespace qe {

void install_namespace_open_support() {
  NamespaceOpenSeams seams;
  seams.lock_root_for_reading = &lock_namespace_root_for_reading;
  seams.refuse_retired = &refuse_retired_store_directory;
  install_namespace_open_seams(seams);
}

namespace {
[[maybe_unused]] const bool g_installed_at_load = (install_namespace_open_support(), true);
}  // namespace

}  // namespace qe
