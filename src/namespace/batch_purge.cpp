/*
 * Keeps one process-wide function pointer, null until installed; release and acquire make the
 * installer's earlier writes visible to its readers.
 */
#include "namespace/batch_purge.h"

#include <atomic>

namespace qe {
namespace {

std::atomic<BatchPurgeRunner> installed_runner{nullptr};

}  // namespace

void install_batch_purge_runner(BatchPurgeRunner runner) { installed_runner.store(runner, std::memory_order_release); }

BatchPurgeRunner batch_purge_runner() { return installed_runner.load(std::memory_order_acquire); }

}  // namespace qe
