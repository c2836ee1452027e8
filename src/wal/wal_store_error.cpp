// StoreError's factories from the log's error types: defined here, beside the
// types they wrap, so the store error in sys/ includes nothing above it.
#include <memory>

#include "quant/quantization_error.h"
#include "sys/store_error.h"
#include "wal/retained_record.h"
#include "wal/wal_errors.h"
#include "wal/wal_mutation_error.h"
#include "wal/wal_read.h"

namespace qe {
namespace {

template <class T>
std::shared_ptr<const Error> share(const T& error) {
  return std::make_shared<const T>(error);
}

}  // namespace

StoreError StoreError::wal(const WalReadError& s) { return wal(share(s)); }
StoreError StoreError::wal_recovery(const WalRecoveryError& s) { return wal_recovery(share(s)); }
StoreError StoreError::wal_record(uint64_t seq, const VisibleWalError& s) { return wal_record(seq, share(s)); }
StoreError StoreError::wal_mutation(uint64_t seq, uint16_t op, const WalMutationError& s) {
  return wal_mutation(seq, op, share(s));
}
StoreError StoreError::wal_vector(uint64_t seq, const QuantizationError& s) { return wal_vector(seq, share(s)); }
StoreError StoreError::wal_write(const WalWriterError& s) { return wal_write(share(s)); }
StoreError StoreError::wal_retire(const WalRetireError& s) { return wal_retire(share(s)); }

}  // namespace qe
