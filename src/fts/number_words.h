// English number words: numbers spelled out (no spaces or hyphens) and runs
// of number words evaluated, so that «21» and «twenty one» meet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qe {

enum class NumberWordGroup : uint8_t { Unit, Tens, Scale, Connector };

struct NumberWord {
  std::string_view word;
  uint64_t value;
  NumberWordGroup group;
};

inline constexpr size_t kNumberWordCount = 32;
// Values are spelled and produced only below this bound.
inline constexpr uint64_t kNumberWordLimit = 1'000'000'000'000ull;

// The 32 number words, units, then tens, then scales.
[[nodiscard]] std::span<const NumberWord> number_words();

// The entry of a term in the number-word table; "and" gives a Connector
// entry of value 0. Nothing for any other term.
[[nodiscard]] std::optional<NumberWord> lookup_number_word(std::string_view term);

// Byte length of the spelled form of value; nothing when value >= 10^12.
[[nodiscard]] std::optional<size_t> spell_number_length(uint64_t value);

// Appends the spelled form («onehundredfive»); false (out untouched) when
// value >= 10^12.
[[nodiscard]] bool spell_number(uint64_t value, std::string& out);

// One word of a run: its group and value.
struct NumberRunEntry {
  NumberWordGroup group;
  uint64_t value;
};

// Value of a run of number words, or nothing when the run does not evaluate
// (starts or ends with "and", opens with a scale of a thousand or more,
// overflows, or reaches 10^12).
[[nodiscard]] std::optional<uint64_t> evaluate_number_run(std::span<const NumberRunEntry> run);

}  // namespace qe
