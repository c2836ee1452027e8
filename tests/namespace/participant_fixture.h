// A namespace root with one participant store "a" whose log holds prepared
// transaction-bound records and whose staged manifest is in place, and the
// pieces to commit the root's staged decision for it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manifest/manifest_codec.h"
#include "namespace/namespace_open_support.h"
#include "namespace/root_namespace_file.h"
#include "namespace/staged_decision.h"
#include "namespace/transaction_identity.h"
#include "namespace_test_support.h"
#include "store/store.h"
#include "store/write_document.h"
#include "sys/checksum.h"
#include "wal/transaction_binding.h"
#include "wal/wal_payload.h"
#include "wal/wal_writer.h"

namespace qe::namespace_test {

inline DocId doc(uint64_t n) { return doc_id_from_halves(0, n); }

// One prepared member: a document (kind 7) or a delete of ids (kind 2).
struct Member {
  uint16_t kind = kWalKindDocument;
  uint64_t id = 0;
  std::vector<uint64_t> deleted;
};

class ParticipantFixture : public ::testing::Test {
 protected:
  static constexpr TransactionId kTx = (TransactionId{99} << 96) | 12345;

  void SetUp() override {
    install_namespace_open_support();
    root_ = dir_.at("root");
    store_ = root_ + "/a";
    std::filesystem::create_directories(root_);
  }

  Result<std::unique_ptr<Store>, StoreError> open(bool writable = true) {
    OpenOptions options;
    if (!writable) options.access_mode = AccessMode::ReadOnly;
    return open_store(store_, options, shared_os_file_system(), create_system_clock());
  }

  static Bytes inner_payload(const Member& member) {
    if (member.kind == kWalKindDelete) {
      std::vector<DocId> ids;
      for (uint64_t id : member.deleted) ids.push_back(doc(id));
      return encode_wal_delete_payload(ids).value();
    }
    DocumentRecord record;
    record.id = doc(member.id);
    record.revision = 1;
    record.vector = {1.0f, 0.0f};
    return encode_wal_document_payload(record).value();
  }

  // Opens the store, appends `members` as one prepared group (after
  // `plain_before` plain documents), closes it, and writes the staged
  // manifest, which claims to have absorbed the log up to `staged_absorbed`.
  // `logged` members reach the log (fewer makes the range short).
  TransactionBinding prepare(const std::vector<Member>& members, size_t logged = SIZE_MAX, int plain_before = 0,
                             uint64_t staged_absorbed = 0) {
    auto opened = open();
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<Store> store = std::move(opened).value();
    for (int i = 0; i < plain_before; ++i) {
      WalPayloadRecord plain{kWalKindDocument, inner_payload(Member{kWalKindDocument, 1000u + i, {}})};
      EXPECT_TRUE(append_wal_batch(*store->wal_writer, std::span(&plain, 1)).ok());
    }
    const uint64_t first = store->wal_writer->durable_mirror.load() + 1;
    binding_ = TransactionBinding{kTx, compute_participant_identity(root_, "a").value(), first,
                                  first + members.size() - 1, 0, 7};
    Manifest staged;
    staged.generation = binding_.staged_manifest_generation;
    staged.schema = store->schema;
    staged.absorbed_seq = staged_absorbed;
    staged_bytes_ = encode_manifest_payload(staged).value();
    binding_.staged_manifest_digest = xxh3_64(staged_bytes_);
    write_bytes(store_ + "/" + staged_manifest_file_name(kTx), staged_bytes_);

    std::vector<WalPayloadRecord> records;
    for (size_t i = 0; i < members.size() && i < logged; ++i) {
      auto bound = encode_bound_wal_record(binding_, static_cast<uint32_t>(i), static_cast<uint32_t>(members.size()),
                                           members[i].kind, inner_payload(members[i]));
      EXPECT_TRUE(bound.ok());
      records.push_back({kWalKindTransactionBound, std::move(bound).value()});
    }
    if (!records.empty()) {
      EXPECT_TRUE(append_wal_batch(*store->wal_writer, records).ok());
    }
    EXPECT_TRUE(store->close_store().ok());
    return binding_;
  }

  StagedParticipant entry() const { return StagedParticipant{staged_manifest_file_name(kTx), binding_}; }

  void commit_decision() {
    StagedDecision decision;
    decision.participants.emplace("a", entry());
    ASSERT_TRUE(commit_root_namespace_file(os_file_system(), root_, encode_staged_decision(decision).value()).ok());
  }
  void settle_root() {
    ASSERT_TRUE(commit_root_namespace_file(os_file_system(), root_, encode_route_table({})).ok());
  }
  std::string marker_path() const { return store_ + "/" + acceptance_marker_file_name(kTx); }

  ScratchDir dir_;
  std::string root_;
  std::string store_;
  TransactionBinding binding_;
  Bytes staged_bytes_;
};

}  // namespace qe::namespace_test
