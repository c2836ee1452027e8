// The phonetic code of a term or of a query text: up to four characters from
// A F H J K L M N P R S T W X and the digit 0 (for TH), so that words that
// sound alike share a code. Only ASCII letters count; everything else is
// dropped before coding. An empty code means the text has nothing to code.
#pragma once

#include <string>
#include <string_view>

#include "fts/control.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

inline constexpr size_t kPhoneticCodeMaxLength = 4;

// One counted step per byte examined and one per coding step.
[[nodiscard]] Result<std::string, InterruptReason> encode_phonetic(std::string_view text, StopCountdown& countdown);

}  // namespace qe
