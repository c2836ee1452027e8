/*
 * Serialises and parses the commit record of a batch as a magic, a participant count,
 * length-prefixed participant entries, a length-prefixed route table and a checksum. Decoding
 * checks the structure first and then passes the result through the encoder, so the encoder's
 * rules also decide which files can be read. Tightening one of them makes existing files that
 * break it undecodable.
 */
#include "namespace/staged_decision.h"

#include <algorithm>
#include <limits>
#include <set>

#include "namespace/namespace_files.h"
#include "namespace/namespace_name.h"
#include "namespace/namespace_record.h"
#include "sys/checksum.h"
#include "sys/utf8_check.h"

namespace qe {
namespace {

StoreError encode_error(std::string text) {
  return make_namespace_io_error_with_message(kRootNamespaceFileName, std::move(text));
}

// Reads fields front to back; running out is "truncated staged decision".
class DecisionReader {
 public:
  // The reader keeps views only, so the payload and the path must outlive it.
  DecisionReader(ByteView payload, std::string_view path) : bytes_(payload), path_(path) {}

  Result<ByteView, StoreError> take(size_t n) {
    // The position never passes the end, so this subtraction cannot wrap, whereas adding n to the
    // position might.
    if (bytes_.size() - at_ < n)
      return Err(make_namespace_io_error_with_message(path_, "truncated staged decision"));
    ByteView out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }
  Result<uint32_t, StoreError> u32() {
    QE_TRY(ByteView b, take(4));
    return load_u32(b.data());
  }
  Result<std::string, StoreError> text16() {
    QE_TRY(ByteView len, take(2));
    QE_TRY(ByteView b, take(load_u16(len.data())));
    if (!is_valid_utf8(b)) return Err(make_namespace_io_error_with_message(path_, "selection UTF-8"));
    return std::string(b.begin(), b.end());
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  ByteView bytes_;
  std::string_view path_;
  size_t at_ = 0;
};

}  // namespace

bool is_valid_staged_manifest_name(std::string_view name) {
  if (name.size() < kStagedManifestPrefix.size() || name.substr(0, kStagedManifestPrefix.size()) != kStagedManifestPrefix)
    return false;
  if (name.find("..") != std::string_view::npos) return false;
  // Only the part after the leading dot has to satisfy the namespace name rules: ".qe-manifest-7"
  // is checked as "qe-manifest-7".
  std::string_view rest = name;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  return is_valid_namespace_name(rest);
}

Result<Bytes, StoreError> encode_staged_decision(const StagedDecision& decision) {
  Bytes out(kStagedDecisionMagic.begin(), kStagedDecisionMagic.end());
  const size_t count = decision.participants.size();
  if (count > std::numeric_limits<uint32_t>::max()) return Err(encode_error("participant count"));
  if (count == 0) return Err(encode_error("empty staged decision"));
  append_u32(out, static_cast<uint32_t>(count));

  const TransactionBinding* first = nullptr;
  // Detects two different names that claim the same participant identity, which the map of names
  // cannot notice.
  std::set<unsigned __int128> identities;
  for (const auto& [name, participant] : decision.participants) {
    const TransactionBinding& binding = participant.binding;
    const bool same_transaction = first == nullptr || binding.transaction_id == first->transaction_id;
    // The first participant sets the transaction id, and each later one must carry the same id.
    if (!is_valid_namespace_name(name) || !is_valid_staged_manifest_name(participant.staged_manifest_name) ||
        !same_transaction || !identities.insert(binding.participant_identity).second)
      return Err(encode_error("staged participant identity or manifest"));
    if (first == nullptr) first = &binding;
    // Lengths are stored in 16 bits, so a longer text would be truncated by the casts below.
    if (name.size() > 0xFFFF || participant.staged_manifest_name.size() > 0xFFFF)
      return Err(encode_error("selection length"));
    append_u16(out, static_cast<uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    append_u16(out, static_cast<uint16_t>(participant.staged_manifest_name.size()));
    out.insert(out.end(), participant.staged_manifest_name.begin(), participant.staged_manifest_name.end());
    if (!is_valid_transaction_binding(binding)) return Err(encode_error("transaction binding"));
    const auto encoded = encode_transaction_binding(binding);
    out.insert(out.end(), encoded.begin(), encoded.end());
  }

  // The table is embedded as a complete record with its own magic and checksum, which lets
  // decode_route_table read it unchanged.
  const Bytes routes = encode_route_table(decision.next_routes);
  if (routes.size() > std::numeric_limits<uint32_t>::max()) return Err(encode_error("route table length"));
  append_u32(out, static_cast<uint32_t>(routes.size()));
  append_bytes(out, routes);
  // The checksum covers everything written so far, magic included, and is computed before the
  // append makes the buffer grow.
  append_u64(out, xxh3_64(out.data(), out.size()));
  if (out.size() > kNamespaceRecordMaxBytes) return Err(encode_error("staged decision too large"));
  return out;
}

Result<StagedDecision, StoreError> decode_staged_decision(std::string_view path, ByteView bytes) {
  // The size limits are tested first, so the checksum is not loaded from a buffer below the
  // minimum size.
  if (bytes.size() > kNamespaceRecordMaxBytes || bytes.size() < kNamespaceRecordMinBytes ||
      load_u64(bytes.data() + bytes.size() - 8) != xxh3_64(bytes.data(), bytes.size() - 8))
    return Err(make_namespace_io_error_with_message(path, "staged checksum/version"));

  // Drops the 8-byte magic and the 8-byte checksum, so a 100-byte file leaves 84 bytes to read.
  // The magic is not tested here; a wrong one fails the canonical comparison at the end.
  DecisionReader reader(bytes.subspan(8, bytes.size() - 16), path);
  StagedDecision decision;
  QE_TRY(uint32_t count, reader.u32());
  // The count reserves no memory, so an overstated one just runs the reader out of bytes.
  for (uint32_t i = 0; i < count; ++i) {
    QE_TRY(std::string name, reader.text16());
    QE_TRY(std::string manifest_name, reader.text16());
    QE_TRY(ByteView binding_bytes, reader.take(kTransactionBindingBytes));
    auto binding = decode_transaction_binding(binding_bytes);
    if (!binding.ok() || !is_valid_transaction_binding(binding.value()))
      return Err(make_namespace_io_error_with_message(path, "transaction binding"));
    if (!decision.participants.emplace(std::move(name), StagedParticipant{std::move(manifest_name), binding.value()})
             .second)
      return Err(make_namespace_io_error_with_message(path, "duplicate participant"));
  }
  QE_TRY(uint32_t routes_length, reader.u32());
  QE_TRY(ByteView routes, reader.take(routes_length));
  QE_TRY(decision.next_routes, decode_route_table(path, routes));
  if (!reader.done()) return Err(make_namespace_io_error_with_message(path, "noncanonical staged decision"));

  // Encoding again refuses what the parsing above lets through, such as a count of zero, mixed
  // transaction ids or participants out of name order.
  QE_TRY(Bytes canonical, encode_staged_decision(decision));
  if (!std::equal(canonical.begin(), canonical.end(), bytes.begin(), bytes.end()))
    return Err(make_namespace_io_error_with_message(path, "noncanonical staged decision"));
  return decision;
}

}  // namespace qe
