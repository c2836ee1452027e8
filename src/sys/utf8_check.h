// The one UTF-8 validator of the library: reports where and how a byte
// string stops being UTF-8, in the two forms the log and manifest messages
// print. Overlong forms, surrogates and code points above U+10FFFF are
// invalid everywhere (log payloads, manifests, stored text, analyzer input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sys/bytes.h"

namespace qe {

struct Utf8Failure {
  size_t valid_up_to = 0;  // index of the first byte of the bad sequence
  // Length of the invalid sequence (1 to 3); none when the input ends inside
  // a sequence that was valid so far.
  std::optional<size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string describe() const;
};

// None when `bytes` is valid UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF are invalid), else the first failure.
[[nodiscard]] std::optional<Utf8Failure> find_utf8_failure(ByteView bytes);

inline bool is_valid_utf8(ByteView bytes) { return !find_utf8_failure(bytes).has_value(); }

// Length of the longest valid prefix; equals len when all of it is valid.
[[nodiscard]] inline size_t utf8_valid_up_to(const uint8_t* data, size_t len) {
  const auto failure = find_utf8_failure(ByteView(data, len));
  return failure ? failure->valid_up_to : len;
}

}  // namespace qe
