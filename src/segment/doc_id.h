// The 16-byte document id. Id128 attribute values have the same form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qe {

inline constexpr size_t kDocIdSize = 16;

// Raw bytes, compared as unsigned byte strings (memcmp order), which is the
// order segment files sort document ids in.
using DocId = std::array<uint8_t, kDocIdSize>;

}  // namespace qe
