// Installs the namespace steps into the store's open sequence (root locks,
// retired directories, adoption of committed transactions, the staged
// manifest of the first snapshot, the adopted transactions of the replay).
#pragma once

namespace qe {

// Idempotent; the shared library also installs it when it loads.
void install_namespace_open_support();

}  // namespace qe
