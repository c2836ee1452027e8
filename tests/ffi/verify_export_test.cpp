/*
 * Exercises qe_verify and qe_verify_result_free through the C interface, against a temporary
 * directory whose files the tests write by hand. A test fills a request that borrows the path,
 * prepares a zeroed result with its size set, makes the call, and checks the findings or the
 * status together with the text from last_error(0). Findings and their texts share one arena owned
 * by the result, so they have to be read before the release. The refusal tests start from valid
 * records and spoil them, which ties each message to its cause.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "ffi_test_support.h"
#include "qe.h"

namespace qe {
namespace {

using test::last_error;
namespace stdfs = std::filesystem;

// SetUp gives each test its own empty directory, so the findings a test sees come only from files
// it wrote itself.
class VerifyExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string;
    // dir_ takes the finished name only after the call has succeeded.
    std::string pattern = (stdfs::temp_directory_path() / "qe-verify-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  // The request borrows the characters of path, so the string passed in must outlive the request;
  // a temporary would leave r.path dangling.
  qe_verify_request request_for(const std::string& path) const {
    qe_verify_request r{};
    r.abi_size = sizeof(r);
    r.path = path.data();
    r.path_length = path.size();
    return r;
  }
  // The caller must set abi_size before the call, and abi_reserved has to be zero on entry, which
  // the value initialisation provides.
  static qe_verify_result fresh_result() {
    qe_verify_result r{};
    r.abi_size = sizeof(r);
    return r;
  }
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // the next call to qe_verify.
  void write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }

  std::string dir_;
};

// Builds the string from the explicit length, so the comparison does not depend on a terminating
// NUL in the arena.
std::string text(const char* p, uint64_t n) { return std::string(p, static_cast<size_t>(n)); }

TEST_F(VerifyExportTest, FindingsArenaIsFilledAndReleasedOnce) {
  // A segment file beside neither a manifest nor a log, and a purge intent
  // that does not decode: two findings, in the order they were found.
  write_file("segment-000102030405060708090a0b0c0d0e0f.qseg", "not a segment");
  write_file("purge.qe", "garbage");
  qe_verify_request request = request_for(dir_);
  qe_verify_result result = fresh_result();
  // A fatal assertion, because the checks below dereference result.findings.
  ASSERT_EQ(qe_verify(&request, &result), QE_OK) << last_error(0);

  EXPECT_EQ(result.abi_size, sizeof(result));
  EXPECT_NE(result.abi_reserved, 0u);  // the arena's generation
  ASSERT_EQ(result.finding_count, 2u);
  ASSERT_NE(result.findings, nullptr);
  EXPECT_EQ(result.manifest_generation, 0u);
  EXPECT_EQ(result.manifest_segments_examined, 0u);
  EXPECT_EQ(result.wal_records_accepted, 0u);

  const qe_verify_finding& consistency = result.findings[0];
  EXPECT_EQ(consistency.kind, 0u + 1u);
  EXPECT_EQ(consistency.flags, 0u);
  EXPECT_EQ(consistency.value, 0u);
  EXPECT_EQ(text(consistency.subject, consistency.subject_length), "manifest.qe");
  EXPECT_EQ(text(consistency.detail, consistency.detail_length),
            "segment files exist but neither a manifest nor a WAL holds their rows");
  const qe_verify_finding& purge = result.findings[1];
  EXPECT_EQ(purge.kind, 13u + 1u);
  EXPECT_EQ(text(purge.subject, purge.subject_length), "purge.qe");
  // Only the prefix is pinned; the wording after it can change without breaking this test.
  EXPECT_TRUE(text(purge.detail, purge.detail_length).starts_with("purge intent: "));
  // The texts follow the 48-byte records in the same arena.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(consistency.subject),
            reinterpret_cast<const uint8_t*>(result.findings) + 2 * 48);

  // The references consistency and purge point into the arena, so their last use must come before
  // this call.
  ASSERT_EQ(qe_verify_result_free(&result), QE_OK) << last_error(0);
  // Release keeps abi_size while clearing the other fields checked here, so the record is still
  // well formed for the second release below.
  EXPECT_EQ(result.abi_size, sizeof(result));
  EXPECT_EQ(result.findings, nullptr);
  EXPECT_EQ(result.finding_count, 0u);
  EXPECT_EQ(result.manifest_generation, 0u);
  // The zeroed record releases again as empty; a stale copy is refused.
  EXPECT_EQ(qe_verify_result_free(&result), QE_OK);
}

TEST_F(VerifyExportTest, StaleCopyIsRefusedAfterRelease) {
  write_file("segment-000102030405060708090a0b0c0d0e0f.qseg", "x");
  qe_verify_request request = request_for(dir_);
  qe_verify_result result = fresh_result();
  ASSERT_EQ(qe_verify(&request, &result), QE_OK);
  // A plain struct copy shares the findings pointer and the generation. Releasing result cannot
  // clear the fields of copy, so the refusal has to come from what the library knows about the
  // arena.
  qe_verify_result copy = result;
  ASSERT_EQ(qe_verify_result_free(&result), QE_OK);
  EXPECT_EQ(qe_verify_result_free(&copy), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "result was already freed or was not allocated by this ABI");
}

// An empty directory counts as healthy. With no findings there is no arena, so the pointer and
// generation stay zero, and releasing such a result still succeeds.
TEST_F(VerifyExportTest, HealthyDirectoryGivesAnEmptyResult) {
  qe_verify_request request = request_for(dir_);
  qe_verify_result result = fresh_result();
  ASSERT_EQ(qe_verify(&request, &result), QE_OK) << last_error(0);
  EXPECT_EQ(result.findings, nullptr);
  EXPECT_EQ(result.finding_count, 0u);
  EXPECT_EQ(result.abi_reserved, 0u);
  EXPECT_EQ(qe_verify_result_free(&result), QE_OK);
}

TEST_F(VerifyExportTest, RecordAndPathChecks) {
  const std::string good = dir_;
  // The explicit length of 3 keeps the embedded NUL; building from the bare literal would stop
  // after the first character.
  const std::string with_nul = std::string("a\0b", 3);
  const std::string bad_utf8 = "\xff\xfe";
  // damage edits records that start out valid, and the two flags replace a record's address with
  // null. In the oversize case the length is 2^63 while the buffer holds only a short path, so the
  // length must be refused before the path is read. A null path with length 0 is reported as
  // empty, but with a nonzero length as a null buffer.
  struct Case {
    const char* name;
    std::function<void(qe_verify_request&, qe_verify_result&)> damage;
    bool null_request = false;
    bool null_result = false;
    uint32_t status;
    std::string message;
  } cases[] = {
      {"null request", {}, true, false, QE_ERR_INVALID_ARGUMENT, "request pointer is null"},
      {"short request", [](auto& r, auto&) { r.abi_size = 16; }, false, false, QE_ERR_INVALID_ARGUMENT,
       "abi_size is smaller than the ABI v1 prefix"},
      {"huge request", [](auto& r, auto&) { r.abi_size = 65537; }, false, false, QE_ERR_INVALID_ARGUMENT,
       "abi_size exceeds the 64 KiB ABI limit"},
      {"reserved request", [](auto& r, auto&) { r.abi_reserved = 1; }, false, false, QE_ERR_INVALID_ARGUMENT,
       "abi_reserved must be zero"},
      {"null result", {}, false, true, QE_ERR_INVALID_ARGUMENT, "output pointer is null"},
      {"short result", [](auto&, auto& o) { o.abi_size = 40; }, false, false, QE_ERR_INVALID_ARGUMENT,
       "abi_size is smaller than the ABI v1 prefix"},
      {"reserved result", [](auto&, auto& o) { o.abi_reserved = 3; }, false, false, QE_ERR_INVALID_ARGUMENT,
       "abi_reserved must be zero"},
      {"oversize path", [](auto& r, auto&) { r.path_length = uint64_t{1} << 63; }, false, false,
       QE_ERR_INVALID_ARGUMENT, "input buffer exceeds the largest slice that memory can hold"},
      {"empty path", [](auto& r, auto&) { r.path = nullptr, r.path_length = 0; }, false, false,
       QE_ERR_INVALID_ARGUMENT, "store path must not be empty"},
      {"null path", [](auto& r, auto&) { r.path = nullptr; }, false, false, QE_ERR_INVALID_ARGUMENT,
       "nonempty input buffer pointer is null"},
      {"nul byte", [&](auto& r, auto&) { r.path = with_nul.data(), r.path_length = 3; }, false, false,
       QE_ERR_INVALID_ARGUMENT, "path contains an interior NUL byte"},
      {"not utf-8", [&](auto& r, auto&) { r.path = bad_utf8.data(), r.path_length = 2; }, false, false,
       QE_ERR_INVALID_ARGUMENT, "path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are rebuilt for each case, so damage from one case cannot reach the next.
    qe_verify_request request = request_for(good);
    qe_verify_result result = fresh_result();
    // The null cases carry an empty std::function, and calling one would throw.
    if (c.damage) c.damage(request, result);
    const uint32_t status =
        qe_verify(c.null_request ? nullptr : &request, c.null_result ? nullptr : &result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(last_error(0), c.message);
    EXPECT_EQ(result.findings, nullptr);
  }

  // Misaligned records.
  alignas(8) uint8_t buffer[80] = {};
  qe_verify_request request = request_for(good);
  // The copy starts 4 bytes into an 8-byte aligned buffer. Its contents are a valid request, so
  // only the address can be the reason for refusal.
  std::memcpy(buffer + 4, &request, sizeof(request));
  qe_verify_result result = fresh_result();
  EXPECT_EQ(qe_verify(reinterpret_cast<const qe_verify_request*>(buffer + 4), &result), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "request pointer is misaligned");
  // The aligned request is used here so that the call gets as far as the output pointer check.
  EXPECT_EQ(qe_verify(&request, reinterpret_cast<qe_verify_result*>(buffer + 4)), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "output pointer is misaligned");
}

TEST_F(VerifyExportTest, DirectoryFailuresMapToStatuses) {
  write_file("plain", "x");
  const std::string plain = dir_ + "/plain";
  const std::string missing = dir_ + "/missing";
  // One result serves both failing calls; the second reaches the path check, so the first left the
  // record acceptable as input.
  qe_verify_result result = fresh_result();

  qe_verify_request request = request_for(plain);
  EXPECT_EQ(qe_verify(&request, &result), QE_ERR_IO);
  EXPECT_EQ(last_error(0), "store path " + plain + " is not a directory");

  request = request_for(missing);
  EXPECT_EQ(qe_verify(&request, &result), QE_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(0), "store path " + missing + " does not exist");
  EXPECT_EQ(result.findings, nullptr);
  EXPECT_EQ(result.finding_count, 0u);
}

}  // namespace
}  // namespace qe
