// What the fuzz targets of the C interface share: the input reader, records
// in buffers as long as any accepted abi size, the status checks, and the
// store they run against (a namespace store with six attribute columns and
// 4-dimensional vectors).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qe.h"

namespace qe_fuzz {

constexpr uint32_t kDims = 4;
// The largest record size the interface accepts: every request and result
// lies at the start of a zeroed buffer this long, so a record that claims
// any accepted size is readable to its end.
constexpr size_t kRecordRoom = 64 * 1024;

inline const char* const kStrings[] = {"red", "green", "blue", "", "grün"};

[[noreturn]] inline void fail(const char* what, uint32_t status, uint64_t handle = 0) {
  char message[512] = {};
  size_t length = 0;
  qe_last_error_message(handle, message, sizeof message, &length);
  std::fprintf(stderr, "fuzz: %s (status %u %s): %s\n", what, status, qe_error_code_name(status), message);
  std::abort();
}

// The input, read front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  T raw() {
    T value{};
    const size_t n = std::min(sizeof value, size_ - at_);
    if (n != 0) std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : raw<uint8_t>() % n; }
  bool chance() { return (raw<uint8_t>() & 1) != 0; }
  // The first of `usual` most of the time (so that random inputs also get
  // past the checks to the work), another of them most of the rest, else
  // raw bits.
  template <class T>
  T pick(std::initializer_list<T> usual) {
    const uint8_t selector = raw<uint8_t>();
    if (selector < 200) return usual.begin()[0];
    if (selector < 250) return usual.begin()[selector % usual.size()];
    return raw<T>();
  }
  // Up to `limit` of the input's next bytes, as they are.
  std::string_view bytes(size_t limit) {
    const size_t n = std::min(limit, static_cast<size_t>(below(64)));
    const size_t take = std::min(n, size_ - at_);
    std::string_view out(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A zeroed, aligned buffer holding one record at its start.
template <class T>
struct Record {
  Record() : bytes(kRecordRoom / sizeof(uint64_t), 0) {}
  T& get() { return *reinterpret_cast<T*>(bytes.data()); }
  std::vector<uint64_t> bytes;
};

template <class T>
uint32_t abi_size(Input& in) {
  return in.pick<uint32_t>(
      {sizeof(T), 0, 8, sizeof(T) - 8, sizeof(T) + 8, static_cast<uint32_t>(kRecordRoom),
       static_cast<uint32_t>(kRecordRoom + 1)});
}

// The statuses a call on a healthy store may never give: each means a fault.
inline bool fault_status(qe_status s) {
  switch (s) {
    case QE_ERR_POISONED:
    case QE_ERR_PANIC:
    case QE_ERR_IO:
    case QE_ERR_CORRUPT:
    case QE_ERR_SYNCHRONIZATION:
    case QE_ERR_INTERNAL:
      return true;
    default:
      return std::strcmp(qe_error_code_name(s), "QE_ERR_UNKNOWN") == 0;
  }
}

// Aborts on a fault status, and on a refusal without a message.
inline void check_status(const char* call, uint64_t handle, qe_status s) {
  if (fault_status(s)) fail(call, s, handle);
  if (s == QE_OK) return;
  size_t length = 0;
  if (qe_last_error_message(handle, nullptr, 0, &length) != QE_OK || length == 0) fail("refusal without a message", s);
}

// A fresh directory under the system's temporary one.
inline std::string make_scratch_root(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Opens (the first time: creates) the store "docs" under `root`: columns
// 1 num (I64), 2 real (F64), 3 tag (dictionary string), 4 label (raw
// string), 5 flag (Bool), 6 big (U64), all nullable.
inline uint64_t open_fuzz_store(const std::string& root) {
  const qe_attribute_declaration attributes[] = {{1, 0, "num", 3, 2, 1},  {2, 0, "real", 4, 3, 1},
                                                 {3, 0, "tag", 3, 5, 1},  {4, 0, "label", 5, 6, 1},
                                                 {5, 0, "flag", 4, 4, 1}, {6, 0, "big", 3, 1, 1}};
  qe_namespace_schema schema{};
  schema.abi_size = sizeof schema;
  schema.attributes = attributes;
  schema.attribute_count = std::size(attributes);
  schema.has_vector_space = 1;
  schema.dimensions = kDims;
  qe_namespace_open_request request{};
  request.abi_size = sizeof request;
  request.namespace_root = root.c_str();
  request.namespace_root_length = root.size();
  request.namespace_name = "docs";
  request.namespace_name_length = 4;
  request.open.abi_size = sizeof request.open;
  request.open.memory_budget = UINT64_MAX;
  request.open.temporary_memory_budget = UINT64_MAX;
  request.schema = &schema;
  uint64_t handle = 0;
  if (const qe_status s = qe_namespace_open(&request, &handle); s != QE_OK) fail("store open", s);
  return handle;
}

inline void seal_fuzz_store(uint64_t handle) {
  qe_seal_request request{sizeof(qe_seal_request), 0, 0};
  qe_seal_result result{sizeof(qe_seal_result), 0, 0};
  if (const qe_status s = qe_seal(handle, &request, &result); s != QE_OK) fail("seal", s, handle);
}

}  // namespace qe_fuzz
