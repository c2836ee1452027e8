/*
 * Tests the checks that records and buffers from the C interface pass before use. A record is
 * judged by its pointer, then abi_size, then abi_reserved, and the first fault found gives the
 * message, so many cases plant several faults at once and expect the earlier one. Input copies
 * likewise report an impossible size before a null pointer, which lets the tests pair huge counts
 * with null. The message_of overloads turn either result type into comparable text, with "ok" for
 * success.
 */
#include "record_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace qe {
namespace {

// The eight-byte head of an ABI record followed by filler, 72 bytes in all. The alignment of 8
// makes an address that is off by 4 misaligned, and the body reaches past the 40-byte prefix used
// further down.
struct alignas(8) Record {
  uint32_t abi_size;
  uint32_t abi_reserved;
  uint8_t body[64];
};

std::string message_of(const FfiOutcome& r) { return r.ok() ? "ok" : r.error().text(); }
template <class T>
std::string message_of(const FfiResult<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

TEST(RecordChecks, CheckOrderTable) {
  alignas(8) unsigned char raw[96] = {};
  auto* misaligned = raw + 4;
  // Every field wrong at once: the first check in order wins.
  uint32_t bad_head[2] = {70000, 1};
  // memcpy fills the head without accessing a misaligned Record.
  std::memcpy(misaligned, bad_head, 8);
  // Each record also carries the faults that rank below its own: 70000 is over 65536 and 8 is
  // under the prefix of 32, and both have abi_reserved 1 as well.
  Record wrong_size{70000, 1, {}};
  Record small{8, 1, {}};
  Record reserved{32, 1, {}};
  Record good{32, 0, {}};

  struct Case {
    const void* record;
    const char* request_message;
    const char* output_message;
  };
  const Case cases[] = {
      {nullptr, "request pointer is null", "output pointer is null"},
      {misaligned, "request pointer is misaligned", "output pointer is misaligned"},
      {&wrong_size, "abi_size exceeds the 64 KiB ABI limit", "abi_size exceeds the 64 KiB ABI limit"},
      {&small, "abi_size is smaller than the ABI v1 prefix", "abi_size is smaller than the ABI v1 prefix"},
      {&reserved, "abi_reserved must be zero", "abi_reserved must be zero"},
      {&good, "ok", "ok"},
  };
  for (const Case& c : cases) {
    auto req = check_request_record(c.record, 32);
    EXPECT_EQ(message_of(req), c.request_message);
    if (!req.ok()) {
      EXPECT_EQ(req.error().status(), QE_ERR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(message_of(check_output_record(c.record, 32)), c.output_message);
  }
}

TEST(RecordChecks, AbiSizeBounds) {
  // 65536 is the largest size accepted, although r itself has only 72 bytes: abi_size is a claim
  // that is compared with the limits.
  Record r{65536, 0, {}};
  EXPECT_TRUE(check_request_record(&r, 32).ok());
  r.abi_size = 65537;
  EXPECT_EQ(message_of(check_request_record(&r, 32)), "abi_size exceeds the 64 KiB ABI limit");
  r.abi_size = 0;
  EXPECT_EQ(message_of(check_request_record(&r, 32)), "abi_size is smaller than the ABI v1 prefix");
  r.abi_size = 31;
  EXPECT_EQ(message_of(check_request_record(&r, 32)), "abi_size is smaller than the ABI v1 prefix");
  r.abi_size = 72;  // larger than the prefix: accepted, the rest is ignored
  std::memset(r.body, 0xAB, sizeof(r.body));
  EXPECT_TRUE(check_request_record(&r, 32).ok());
}

TEST(RecordChecks, ResultRecordIsClearedOnlyWithinItsPrefix) {
  Record r{72, 0, {}};
  std::memset(r.body, 0xCD, sizeof(r.body));
  // The head takes 8 bytes, so a 40-byte prefix ends after body[31].
  ASSERT_TRUE(check_and_clear_result_record(&r, 40).ok());
  EXPECT_EQ(r.abi_size, 72u);
  EXPECT_EQ(r.body[31], 0);     // byte 39: inside the prefix
  EXPECT_EQ(r.body[32], 0xCD);  // byte 40: the caller's, untouched
  r.abi_reserved = 3;
  EXPECT_EQ(message_of(check_and_clear_result_record(&r, 40)), "abi_reserved must be zero");
  // A refused record stays as it came; clearing before checking would have lost the 3.
  EXPECT_EQ(r.abi_reserved, 3u);
}

TEST(RecordChecks, BooleanFlags) {
  EXPECT_FALSE(decode_zero_or_one_flag(0, "include_vector").value());
  EXPECT_TRUE(decode_zero_or_one_flag(1, "include_vector").value());
  EXPECT_EQ(message_of(decode_zero_or_one_flag(2, "include_vector")), "include_vector must be zero or one");
}

TEST(RecordChecks, TextAndPathCopies) {
  EXPECT_EQ(copy_utf8_input_text(nullptr, 0, "text").value(), "");
  EXPECT_EQ(message_of(copy_utf8_input_text(nullptr, 1, "text")), "nonempty input buffer pointer is null");
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  const char bad[] = {'\xC3', '\x28'};
  EXPECT_EQ(message_of(copy_utf8_input_text(bad, 2, "metadata")), "metadata is not valid UTF-8");
  EXPECT_EQ(copy_utf8_input_text("h\xC3\xA9llo", 6, "text").value(), "h\xC3\xA9llo");
  EXPECT_EQ(message_of(copy_utf8_input_text(nullptr, (uint64_t{1} << 63), "text")), kOversizeInputMessage);
  // These bytes would encode U+D800, a surrogate, which UTF-8 forbids.
  const char surrogate[] = {'\xED', '\xA0', '\x80'};
  EXPECT_FALSE(copy_utf8_input_text(surrogate, 3, "text").ok());

  const char with_nul[] = {'a', '\0', 'b'};
  EXPECT_EQ(message_of(copy_path_input(with_nul, 3)), "path contains an interior NUL byte");
  // Both faults are present, and the NUL is reported ahead of the bad UTF-8.
  const char nul_and_bad[] = {'\xC3', '\0'};
  EXPECT_EQ(message_of(copy_path_input(nul_and_bad, 2)), "path contains an interior NUL byte");
  EXPECT_EQ(message_of(copy_path_input(bad, 2)), "path is not valid UTF-8");
  EXPECT_EQ(copy_path_input("/tmp/store", 10).value(), "/tmp/store");
}

TEST(RecordChecks, FloatBuffersAndArraysCheckSizeBeforePointer) {
  // The count's byte size overflows: reported before the null pointer.
  EXPECT_EQ(message_of(copy_f32_input_buffer(nullptr, 4611686018427387904ull)),
            "element count overflows address space");
  // 2^61 floats need 2^63 bytes, which fits in 64 bits but is over the input limit; the 2^62
  // floats above need 2^64 and overflow.
  EXPECT_EQ(message_of(copy_f32_input_buffer(nullptr, 2305843009213693952ull)), kOversizeInputMessage);
  EXPECT_EQ(message_of(copy_f32_input_buffer(nullptr, 2)), "nonempty input buffer pointer is null");
  alignas(4) unsigned char raw[16] = {};
  EXPECT_EQ(message_of(copy_f32_input_buffer(raw + 1, 2)), "input buffer pointer is misaligned");
  const float values[] = {1.5f, -0.0f};
  auto copied = copy_f32_input_buffer(values, 2);
  ASSERT_TRUE(copied.ok());
  // -0.0 compares equal to 0.0, so only the sign bit shows that it survived the copy.
  EXPECT_TRUE(std::signbit(copied.value()[1]));
  EXPECT_TRUE(copy_f32_input_buffer(nullptr, 0).value().empty());

  EXPECT_EQ(message_of(copy_record_array(nullptr, UINT64_MAX / 8, 16, 16)),
            "element count overflows address space");
  // 2^59 elements of 16 bytes make 2^63 bytes: no overflow, but oversize.
  EXPECT_EQ(message_of(copy_record_array(nullptr, uint64_t{1} << 59, 16, 16)), kOversizeInputMessage);
  EXPECT_TRUE(copy_record_array(nullptr, 0, 16, 16).ok());
  EXPECT_EQ(message_of(copy_record_array(nullptr, 1, 16, 16)), "nonempty input buffer pointer is null");

  Record elements[3] = {{72, 0, {}}, {72, 0, {}}, {72, 0, {}}};
  EXPECT_TRUE(copy_record_array(elements, 3, sizeof(Record), 40).ok());
  EXPECT_EQ(message_of(copy_record_array(reinterpret_cast<unsigned char*>(elements) + 4, 3, sizeof(Record), 40)),
            "input buffer pointer is misaligned");
  elements[1].abi_reserved = 9;
  elements[2].abi_size = 8;
  // Elements are checked in array order, so the reserved field of element 1 is reported although
  // element 2 has a bad size.
  EXPECT_EQ(message_of(copy_record_array(elements, 3, sizeof(Record), 40)), "abi_reserved must be zero");
}

TEST(RecordChecks, FallibleResultCopies) {
  const float v[] = {1, 2, 3};
  EXPECT_EQ(try_copy_vector_for_get(v).value().size(), 3u);
  const uint8_t bytes[] = {1, 2};
  EXPECT_EQ(try_copy_bytes_with_component(bytes, "get text").value().size(), 2u);
  // The failure shape, as the result builders report it.
  const StoreError e = StoreError::allocation_failed("get vector", 12);
  EXPECT_EQ(e.message(), "store get vector allocator rejected 12 bytes");
  EXPECT_EQ(e.variant_status(), QE_ERR_OUT_OF_MEMORY);
}

}  // namespace
}  // namespace qe
