// qe_verify: the offline check of a store directory, its findings handed to
// the host in a word arena that qe_verify_result_free releases.
#include <cstring>
#include <string>
#include <vector>

#include "export_envelope.h"
#include "higher_error_status.h"
#include "qe.h"
#include "record_checks.h"
#include "result_arena.h"
#include "store/store_verify.h"

namespace qe {
namespace {

// Checks a store directory given by path, with no open handle, and reports what it found. Problems
// in the store are data here, not failure: the call still succeeds and lists them. Error statuses
// are left for bad arguments, a check that could not be carried out, or findings that could not be
// placed in the arena.
constexpr uint32_t kVerifyRequestPrefix = 24;
constexpr uint32_t kVerifyResultPrefix = 48;

std::vector<VerifyFindingRecord> finding_records(const VerifyReport& report) {
  std::vector<VerifyFindingRecord> records;
  records.reserve(report.findings.size());
  for (const VerifyFinding& f : report.findings) {
    VerifyFindingRecord r;
    r.kind = static_cast<uint32_t>(f.kind);
    // The flag tells a position of 0 from no position at all: both give value 0, but the first has
    // flags 1 and the second flags 0.
    r.flags = f.position ? 1u : 0u;
    r.value = f.position.value_or(0);
    r.subject = f.file;
    r.detail = f.message;
    records.push_back(std::move(r));
  }
  return records;
}

FfiOutcome run_verify(const qe_verify_request* request, qe_verify_result* result) {
  QE_TRY_VOID(check_request_record(request, kVerifyRequestPrefix));
  QE_TRY_VOID(check_output_record(result, kVerifyResultPrefix));
  QE_TRY(std::string path, copy_path_input(request->path, request->path_length));
  if (path.empty()) return invalid_argument("store path must not be empty");

  auto report = verify_store(os_file_system(), path);
  if (!report.ok()) return Err(map_store_path_error_to_status(report.error()));

  // Building the arena can fail, so it comes before the first assignment to the result. There is
  // one record per finding, which is why the count can be taken from the report below.
  QE_TRY(WordArena arena, build_verify_findings_arena(finding_records(report.value())));
  // Only the fields of the version-1 prefix after abi_size are written.
  result->abi_reserved = arena.generation;
  result->findings = static_cast<const qe_verify_finding*>(arena.address);
  result->finding_count = report.value().findings.size();
  result->manifest_generation = report.value().manifest_generation;
  result->manifest_segments_examined = report.value().segments_examined;
  result->wal_records_accepted = report.value().wal_records_accepted;
  return Ok{};
}

}  // namespace
}  // namespace qe

extern "C" QE_API qe_status qe_verify(const qe_verify_request* request, qe_verify_result* result) {
  return qe::run_global_export([&] { return qe::run_verify(request, result); });
}
