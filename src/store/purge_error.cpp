/*
 * Builds purge errors and turns them into text and an underlying cause. The factories start from
 * unit(), which sets only the kind, and then fill the fields that kind uses. message() and cause()
 * pick what to read by the kind, so kind and fields must be set together.
 */
#include "store/purge_error.h"

#include "sys/template_text.h"

namespace qe {

// Enough by itself only for a kind without data, such as AlreadyPending.
PurgeError PurgeError::unit(Kind kind) {
  PurgeError e;
  e.kind = kind;
  return e;
}
PurgeError PurgeError::from_store(StoreError error) {
  auto e = unit(Kind::Store);
  e.store = std::move(error);
  return e;
}
PurgeError PurgeError::wrap(Kind kind, std::shared_ptr<const Error> source) {
  auto e = unit(kind);
  e.source = std::move(source);
  return e;
}
PurgeError PurgeError::temporary_budget(uint64_t segment_bytes, uint64_t needed, uint64_t available) {
  auto e = unit(Kind::TemporaryBudget);
  e.segment_bytes = segment_bytes;
  e.needed = needed;
  e.available = available;
  return e;
}
PurgeError PurgeError::unknown_token(uint64_t token) {
  auto e = unit(Kind::UnknownToken);
  e.token = token;
  return e;
}
PurgeError PurgeError::intent_decode(std::string detail) {
  auto e = unit(Kind::IntentDecode);
  e.detail = std::move(detail);
  return e;
}
PurgeError PurgeError::wal_rewrite_drop(uint64_t seq) {
  auto e = unit(Kind::WalRewriteDrop);
  e.seq = seq;
  return e;
}

std::string PurgeError::message() const {
  // Without a source this is empty, and the texts that use it end after their prefix.
  const std::string inner = source ? source->message() : std::string();
  switch (kind) {
    case Kind::Store:
      // The store's text goes out without a purge prefix.
      return store ? store->message() : std::string();
    case Kind::TemporaryBudget:
      return fill_template("purge segment of {} bytes needs more than {} temporary bytes, only {} available",
                           segment_bytes, needed, available);
    case Kind::AlreadyPending:
      return "a physical purge is already pending";
    case Kind::UnknownToken:
      return fill_template("purge token {} is unknown", token);
    case Kind::Intent:
      return fill_template("purge intent: {}", inner);
    case Kind::IntentDecode:
      return fill_template("purge intent decode failed: {}", detail);
    case Kind::WalPayload:
      return fill_template("purge WAL payload: {}", inner);
    case Kind::WalRewriteDrop:
      return fill_template("purge WAL rewrite would drop acknowledged WAL sequence {}", seq);
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return "purge error";
}

const Error* PurgeError::cause() const {
  // The pointer is borrowed: use it only while this error lives.
  if (kind == Kind::Store) return store ? &*store : nullptr;
  return source.get();
}

}  // namespace qe
