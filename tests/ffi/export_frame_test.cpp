// The frame rules every export shares, checked over all of them: where a
// failure is recorded, which exports take the handle's writer mutex, and how
// a stale or poisoned handle is refused. Every call passes null pointers, so
// each export fails in its own checks without touching a store.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "export_envelope.h"
#include "ffi_test_support.h"

namespace qe {
namespace {

using test::last_error;
using test::open_fake;

// Where a failure's message goes: to the handle's own slot, read with last_error(h), or to the
// process-wide one, read with last_error(0).
enum class Scope { Handle, ProcessWide };
// Whether the export has to get the handle's writer mutex before it runs.
enum class Access { Read, Mutating };

// Converts to whatever pointer an argument takes.
struct Any {
  // One value stands in for all the pointer arguments, whatever their types. The conversion
  // operator deduces T from the parameter it is passed to, so the lambdas in the table need no
  // casts.
  void* p;
  template <class T>
  operator T*() const {
    return static_cast<T*>(p);
  }
};

// `call` is a plain function pointer, which works because the lambdas capture nothing. Such a
// conversion needs the exact return type, so an export that does not return a 32-bit status does
// not fit the table as it stands.
struct ExportRow {
  const char* name;
  Scope scope;
  Access access;
  // Passes `p` for every pointer argument; the handle is ignored by the
  // process-wide exports.
  uint32_t (*call)(uint64_t handle, Any p);
};

// Short names keep the table rows narrow. Process-wide rows carry R because they have no handle
// and so no writer mutex to take; the mutex test skips them.
constexpr Scope H = Scope::Handle;
constexpr Scope P = Scope::ProcessWide;
constexpr Access R = Access::Read;
constexpr Access M = Access::Mutating;

// Every export but qe_abi_version, qe_error_code_name, qe_close and
// qe_last_error_message, which have tests of their own.
const std::vector<ExportRow>& export_rows() {
  // Built once, on first use. A new export needs a row here and new totals in
  // TheTableCoversEveryExport. A row with the wrong scope fails the sentinel test, and one with
  // the wrong access fails the mutex test.
  static const std::vector<ExportRow> rows = {
      {"qe_apply_retention", H, M, [](uint64_t h, Any p) { return qe_apply_retention(h, p, p); }},
      {"qe_await_physical_purge", H, M, [](uint64_t h, Any p) { return qe_await_physical_purge(h, p, p); }},
      {"qe_count", H, R, [](uint64_t h, Any p) { return qe_count(h, p, p); }},
      {"qe_count_grouped", H, R, [](uint64_t h, Any p) { return qe_count_grouped(h, p, p); }},
      {"qe_delete", H, M, [](uint64_t h, Any p) { return qe_delete(h, p, p); }},
      {"qe_delete_conditional", H, M,
       [](uint64_t h, Any p) { return qe_delete_conditional(h, p, p, p); }},
      {"qe_delete_where", H, M, [](uint64_t h, Any p) { return qe_delete_where(h, p, p); }},
      {"qe_drop_partition", H, M, [](uint64_t h, Any p) { return qe_drop_partition(h, p, p); }},
      {"qe_epoch_current", H, R, [](uint64_t h, Any p) { return qe_epoch_current(h, p); }},
      {"qe_epoch_drop", H, M, [](uint64_t h, Any p) { return qe_epoch_drop(h, p, p); }},
      {"qe_epoch_switch_alias", H, M, [](uint64_t h, Any p) { return qe_epoch_switch_alias(h, p, p); }},
      {"qe_get", H, R, [](uint64_t h, Any p) { return qe_get(h, p, p); }},
      {"qe_ingest", H, M, [](uint64_t h, Any p) { return qe_ingest(h, p, p); }},
      {"qe_maintain", H, M, [](uint64_t h, Any p) { return qe_maintain(h, p, p); }},
      {"qe_merge_sealed", H, M, [](uint64_t h, Any p) { return qe_merge_sealed(h, p, p); }},
      {"qe_open_migrations", H, R, [](uint64_t h, Any p) { return qe_open_migrations(h, p); }},
      {"qe_open_snapshot", H, R, [](uint64_t h, Any p) { return qe_open_snapshot(h, p); }},
      {"qe_purge", H, M, [](uint64_t h, Any p) { return qe_purge(h, p, p); }},
      {"qe_query", H, R, [](uint64_t h, Any p) { return qe_query(h, p, p); }},
      {"qe_query_filtered", H, R,
       [](uint64_t h, Any p) { return qe_query_filtered(h, p, p, 0, p, p); }},
      {"qe_query_with_snippets", H, R,
       [](uint64_t h, Any p) { return qe_query_with_snippets(h, p, 16, p, p); }},
      {"qe_reindex_text", H, M, [](uint64_t h, Any p) { return qe_reindex_text(h, p); }},
      {"qe_scan", H, R, [](uint64_t h, Any p) { return qe_scan(h, p, p); }},
      {"qe_scan_ordered", H, R, [](uint64_t h, Any p) { return qe_scan_ordered(h, p, p); }},
      {"qe_schema_column", H, R, [](uint64_t h, Any p) { return qe_schema_column(h, 0, p, 0, p); }},
      {"qe_seal", H, M, [](uint64_t h, Any p) { return qe_seal(h, p, p); }},
      {"qe_search", H, R, [](uint64_t h, Any p) { return qe_search(h, p, p); }},
      {"qe_search_filtered", H, R, [](uint64_t h, Any p) { return qe_search_filtered(h, p, p); }},
      {"qe_snapshot", H, R, [](uint64_t h, Any p) { return qe_snapshot(h, p, p); }},
      {"qe_state", H, R, [](uint64_t h, Any p) { return qe_state(h, p); }},
      {"qe_stats", H, R, [](uint64_t h, Any p) { return qe_stats(h, p); }},
      {"qe_upsert", H, M, [](uint64_t h, Any p) { return qe_upsert(h, p, p); }},
      {"qe_upsert_conditional", H, M,
       [](uint64_t h, Any p) { return qe_upsert_conditional(h, p, p, p); }},
      {"qe_warm_lexical", H, R, [](uint64_t h, Any p) { return qe_warm_lexical(h, p); }},

      {"qe_open", P, R, [](uint64_t, Any p) { return qe_open(p, p); }},
      {"qe_open_with_epoch", P, R, [](uint64_t, Any p) { return qe_open_with_epoch(p, p, p); }},
      {"qe_open_inspection", P, R, [](uint64_t, Any p) { return qe_open_inspection(p, 0, p); }},
      {"qe_namespace_open", P, R, [](uint64_t, Any p) { return qe_namespace_open(p, p); }},
      {"qe_namespace_open_with_tokenizer", P, R,
       [](uint64_t, Any p) { return qe_namespace_open_with_tokenizer(p, 0, p); }},
      {"qe_namespace_list", P, R, [](uint64_t, Any p) { return qe_namespace_list(p, p); }},
      {"qe_namespace_batch", P, R, [](uint64_t, Any p) { return qe_namespace_batch(p); }},
      {"qe_namespace_batch_live", P, R, [](uint64_t, Any p) { return qe_namespace_batch_live(p); }},
      {"qe_namespace_declare_cascade", P, R,
       [](uint64_t, Any p) { return qe_namespace_declare_cascade(p, p); }},
      {"qe_namespace_delete_cascade", P, R, [](uint64_t, Any p) { return qe_namespace_delete_cascade(p); }},
      {"qe_epoch_identity", P, R, [](uint64_t, Any p) { return qe_epoch_identity(p, p); }},
      {"qe_verify", P, R, [](uint64_t, Any p) { return qe_verify(p, p); }},
      {"qe_cancel_token_create", P, R, [](uint64_t, Any p) { return qe_cancel_token_create(p); }},
      {"qe_cancel_token_cancel", P, R, [](uint64_t, Any) { return qe_cancel_token_cancel(0); }},
      {"qe_cancel_token_free", P, R, [](uint64_t, Any) { return qe_cancel_token_free(0); }},
      {"qe_query_result_free", P, R, [](uint64_t, Any p) { return qe_query_result_free(p); }},
      {"qe_search_result_free", P, R, [](uint64_t, Any p) { return qe_search_result_free(p); }},
      {"qe_query_snippets_free", P, R, [](uint64_t, Any p) { return qe_query_snippets_free(p); }},
      {"qe_count_grouped_result_free", P, R, [](uint64_t, Any p) { return qe_count_grouped_result_free(p); }},
      {"qe_get_result_free", P, R, [](uint64_t, Any p) { return qe_get_result_free(p); }},
      {"qe_scan_result_free", P, R, [](uint64_t, Any p) { return qe_scan_result_free(p); }},
      {"qe_namespace_list_result_free", P, R, [](uint64_t, Any p) { return qe_namespace_list_result_free(p); }},
      {"qe_verify_result_free", P, R, [](uint64_t, Any p) { return qe_verify_result_free(p); }},
      {"qe_query_snippet_source_ranges", P, R,
       [](uint64_t, Any p) { return qe_query_snippet_source_ranges(p, 0, p); }},
  };
  return rows;
}

// The two texts differ, so a test can tell which of the two slots an export has written to and
// which it has left alone.
constexpr const char* kHandleSentinel = "earlier failure on the handle";
constexpr const char* kGlobalSentinel = "earlier process-wide failure";

// Puts a known message in both slots by failing on purpose through the same envelopes the exports
// use. It has to run again before each row, because the row before it has overwritten one of the
// slots. A failed ASSERT leaves only this function.
void plant_sentinels(uint64_t h) {
  ASSERT_EQ(run_handle_export(h, ExportAccess::Read,
                              [](ResolvedHandle&) -> FfiOutcome { return invalid_argument(kHandleSentinel); }),
            QE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(run_global_export([]() -> FfiOutcome { return invalid_argument(kGlobalSentinel); }),
            QE_ERR_INVALID_ARGUMENT);
}

TEST(ExportFrame, TheTableCoversEveryExport) {
  // 58 rows plus the four exports tested on their own make the 62.
  EXPECT_EQ(export_rows().size(), 58u);
  size_t mutating = 0, per_handle = 0;
  for (const ExportRow& row : export_rows()) {
    // Each comparison adds 1 when true, so the loop counts the mutating and the per-handle rows in
    // one pass. The fixed totals catch a row whose letter was changed by mistake.
    mutating += row.access == M;
    per_handle += row.scope == H;
  }
  EXPECT_EQ(mutating, 16u);
  EXPECT_EQ(per_handle, 34u);  // with qe_close, the 35 per-handle exports
}

TEST(ExportFrame, FailuresAreRecordedInTheExportsScope) {
  const uint64_t h = open_fake();
  for (const ExportRow& row : export_rows()) {
    plant_sentinels(h);
    const uint32_t status = row.call(h, Any{nullptr});
    EXPECT_NE(status, QE_OK) << row.name;
    // A null pointer has to be refused by a check. An export that ran into an exception would also
    // report a failure, but as a panic.
    EXPECT_NE(status, QE_ERR_PANIC) << row.name;
    // Both slots are checked for every row: the one in the export's scope must have changed and
    // the other must still hold its sentinel. A message recorded in both places would fail.
    if (row.scope == H) {
      EXPECT_NE(last_error(h), kHandleSentinel) << row.name;
      EXPECT_EQ(last_error(0), kGlobalSentinel) << row.name;
    } else {
      EXPECT_EQ(last_error(h), kHandleSentinel) << row.name;
      EXPECT_NE(last_error(0), kGlobalSentinel) << row.name;
    }
  }
  ASSERT_EQ(qe_close(h), QE_OK);
}

TEST(ExportFrame, MisalignedRecordsAreRefusedBeforeTheyAreRead) {
  // Zeroed memory at an address that is a multiple of 4 but not of 8: a
  // record read there would fail its size check instead.
  alignas(8) static uint8_t memory[4 + 65536] = {};
  // The buffer is 4 bytes longer than 64 KiB, so a full 64 KiB still lies behind this pointer and
  // an export that did read a record here would stay inside it.
  const Any misaligned{memory + 4};
  const uint64_t h = open_fake();
  for (const ExportRow& row : export_rows()) {
    const std::string name = row.name;
    // No pointer to check: the id is 0.
    if (name == "qe_cancel_token_cancel" || name == "qe_cancel_token_free") continue;
    const uint32_t status = row.call(h, misaligned);
    // The message is looked up where the export's scope puts it; handle 0 names the process-wide
    // slot.
    const std::string message = last_error(row.scope == H ? h : 0);
    EXPECT_EQ(status, QE_ERR_INVALID_ARGUMENT) << name << ": " << message;
    // The cascade rule is a 4-byte aligned record, so it is read and refused
    // by its size instead.
    const char* expected = name == "qe_namespace_declare_cascade" ? "abi_size" : "misaligned";
    EXPECT_NE(message.find(expected), std::string::npos) << name << ": " << message;
  }
  ASSERT_EQ(qe_close(h), QE_OK);
}

TEST(ExportFrame, EveryRecordIsHeldToTheSizeLimit) {
  alignas(8) static uint8_t memory[65536 + 8];
  const uint64_t h = open_fake();
  for (const ExportRow& row : export_rows()) {
    const std::string name = row.name;
    // Exports whose pointers name no record.
    if (name.rfind("qe_cancel_token_", 0) == 0 || name == "qe_open_inspection" || name == "qe_open_snapshot")
      continue;
    // Cleared for each row, so that nothing an earlier export may have written into the buffer
    // reaches the next one.
    std::memset(memory, 0, sizeof memory);
    // One byte over 64 KiB, the smallest size that must be refused. It goes into the first 4
    // bytes, where the records carry abi_size. As every pointer argument is the same buffer,
    // whichever record is checked first fails.
    const uint32_t too_large = 65537;
    std::memcpy(memory, &too_large, 4);
    const uint32_t status = row.call(h, Any{memory});
    const std::string message = last_error(row.scope == H ? h : 0);
    EXPECT_EQ(status, QE_ERR_INVALID_ARGUMENT) << name << ": " << message;
    // The whole text is compared, not just a part, so all these exports have to share one size
    // check or at least its wording.
    EXPECT_EQ(message, "abi_size exceeds the 64 KiB ABI limit") << name;
  }
  ASSERT_EQ(qe_close(h), QE_OK);
}

TEST(ExportFrame, OnlyTheMutatingExportsTryTheWriterMutex) {
  const uint64_t h = open_fake();
  auto resolved = resolve_handle(h);
  ASSERT_TRUE(resolved.ok());
  std::mutex& writer = resolved.value().writer_mutex->raw();
  // The exports below run on this same thread while the lock is held. They must therefore only try
  // the mutex: one that waited for it would hang the test.
  writer.lock();  // as if another mutating call were running
  for (const ExportRow& row : export_rows()) {
    if (row.scope != H) continue;
    const uint32_t status = row.call(h, Any{nullptr});
    if (row.access == M) {
      // The pointers are null here too, yet the answer is busy and not an invalid argument, so a
      // mutating export tries the mutex before it looks at its records.
      EXPECT_EQ(status, QE_ERR_BUSY) << row.name;
      EXPECT_EQ(last_error(h), "another FFI writer call is active on this handle") << row.name;
    } else {
      EXPECT_NE(status, QE_ERR_BUSY) << row.name;
    }
  }
  // Released before the handle is closed, and by the thread that locked it, as std::mutex
  // requires.
  writer.unlock();
  ASSERT_EQ(qe_close(h), QE_OK);
}

TEST(ExportFrame, StaleHandlesAreRefusedAndRecordedProcessWide) {
  const uint64_t stale = open_fake();
  ASSERT_EQ(qe_close(stale), QE_OK);
  const uint64_t live = open_fake();  // reuses the slot under the next generation
  // The low 32 bits of a handle are its slot, so 0x100000003 and 0x200000003 would share slot 3
  // and differ in generation. Without this check the test could pass on two unrelated slots and
  // prove nothing about reuse.
  ASSERT_EQ(static_cast<uint32_t>(live), static_cast<uint32_t>(stale));
  for (const ExportRow& row : export_rows()) {
    if (row.scope != H) continue;
    // The sentinel goes to the slot's new owner, because that is where a message would land if an
    // export used the slot without comparing the generation.
    plant_sentinels(live);
    const uint32_t status = row.call(stale, Any{nullptr});
    // Exports that check their records before the handle refuse the null
    // pointer first; the others refuse the handle.
    EXPECT_TRUE(status == QE_ERR_CLOSED || status == QE_ERR_INVALID_ARGUMENT) << row.name << " " << status;
    // Either way the message is recorded process-wide, since a stale handle no longer has a slot
    // of its own to keep it in.
    if (status == QE_ERR_CLOSED)
      EXPECT_EQ(last_error(0), "handle is closed or belongs to a stale generation") << row.name;
    else
      EXPECT_NE(last_error(0), kGlobalSentinel) << row.name;
    // The slot's new owner keeps its own message.
    EXPECT_EQ(last_error(live), kHandleSentinel) << row.name;
  }
  ASSERT_EQ(qe_close(live), QE_OK);
}

TEST(ExportFrame, PoisonedHandlesKeepTheFaultsMessage) {
  const uint64_t h = open_fake();
  // The envelope catches the exception, reports it as a panic and poisons the handle, keeping the
  // exception's text as the handle's message.
  ASSERT_EQ(run_handle_export(h, ExportAccess::Read,
                              [](ResolvedHandle&) -> FfiOutcome { throw std::runtime_error("fault text"); }),
            QE_ERR_PANIC);
  for (const ExportRow& row : export_rows()) {
    if (row.scope != H) continue;
    const uint32_t status = row.call(h, Any{nullptr});
    // As with stale handles, the order of checks differs between exports: some refuse the null
    // record before they look at the handle's state.
    EXPECT_TRUE(status == QE_ERR_POISONED || status == QE_ERR_INVALID_ARGUMENT) << row.name << " " << status;
    if (status == QE_ERR_POISONED) {
      EXPECT_EQ(last_error(h), "fault text") << row.name;
    } else {
      // A record failure is recorded on the slot like any other; put the
      // fault's text back for the next row.
      EXPECT_NE(last_error(h), "fault text") << row.name;
      // Without this, the next row that is refused as poisoned would find the argument error in
      // the slot and fail the comparison with the fault's text.
      record_caught_fault(true, h, "fault text");
    }
  }
  // Closing a poisoned handle reports the poisoning instead of QE_OK, so this test cannot end with
  // the same check as the others.
  EXPECT_EQ(qe_close(h), QE_ERR_POISONED);
}

}  // namespace
}  // namespace qe
