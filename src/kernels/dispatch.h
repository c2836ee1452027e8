// The process-wide distance-kernel table and its one-time selection.
//
// Every distance computation goes through one KernelTable, filled once per
// process with the scalar reference kernels or the AVX2 family. Opening a
// store calls select_distance_kernels() first, honouring QE_KERNEL ("scalar",
// "neon" or "avx2"; unset means detect). Code that needs a kernel before any
// open installs the detected table lazily (ensure_distance_kernels()). Once
// installed the table never changes; a later selection of another family
// fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kernels/kernel_signatures.h"
#include "sys/error.h"
#include "sys/result.h"

namespace qe {

enum class KernelArm : uint8_t { Scalar = 0, Neon = 1, Avx2 = 2 };

// "Scalar", "Neon", "Avx2": how messages name a family.
const char* kernel_arm_name(KernelArm arm);

// The installed table's kind byte.
inline constexpr uint8_t kKernelKindScalar = 0;
// Reserved for a vector family without integer dot-product support.
inline constexpr uint8_t kKernelKindVector = 1;
// A vector family with every slot, Bit4 scoring included, vectorized.
inline constexpr uint8_t kKernelKindVectorDot = 2;

struct KernelTable {
  Int8DotFn int8_dot;                   // slot 0
  F32DotFn f32_dot;                     // slot 1
  F16DotFn f16_dot;                     // slot 2
  HammingFn hamming;                    // slot 3
  Int8DotRowsFn int8_dot_rows;          // slot 4
  HammingRowsFn hamming_rows;           // slot 5
  Bit4Int8DotFn bit4_int8_dot;          // slot 6
  Bit4Int8DotRawFn bit4_int8_dot_raw;   // slot 7
  Bit4Int8DotRowsFn bit4_int8_dot_rows; // slot 8
  Bit4ScoreRowsFn bit4_score_rows;      // slot 9
  Bit4ScoreLanesFn bit4_score_lanes;    // slot 10
  F32NegSquaredL2RowsFn f32_neg_squared_l2_rows;  // slot 11
  Bit4EncodeLoops bit4_encode;          // slot 12
  uint8_t kind;
  KernelArm arm;
};

// Processor features that decide the family, probed once per process.
struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512 = false;  // AVX-512F and AVX-512VL, with the 512-bit state saved
};
const CpuFeatures& cpu_features();

struct KernelDispatchErrorVariants {
  struct UnknownValue {
    std::string value;  // as read
    std::string message() const { return "unknown QE_KERNEL value " + value + "; expected scalar, neon, or avx2"; }
  };
  struct NotUnicode {
    static std::string message() { return "QE_KERNEL is not valid Unicode"; }
  };
  struct Unsupported {
    KernelArm requested = KernelArm::Scalar;
    std::string message() const {
      return std::string("forced kernel arm ") + kernel_arm_name(requested) + " is unsupported on this CPU";
    }
  };
  struct AlreadySelected {
    KernelArm installed = KernelArm::Scalar, requested = KernelArm::Scalar;
    std::string message() const {
      return std::string("kernel dispatch already selected ") + kernel_arm_name(installed) + "; cannot force " +
             kernel_arm_name(requested);
    }
  };
  using Value = std::variant<UnknownValue, NotUnicode, Unsupported, AlreadySelected>;
};

class KernelDispatchError final : public ErrorVariant<KernelDispatchErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static KernelDispatchError unknown_value(std::string value) { return UnknownValue{std::move(value)}; }
  static KernelDispatchError not_unicode() { return NotUnicode{}; }
  static KernelDispatchError unsupported(KernelArm requested) { return Unsupported{requested}; }
  static KernelDispatchError already_selected(KernelArm installed, KernelArm requested) {
    return AlreadySelected{installed, requested};
  }
};

// Reads the QE_KERNEL value (nullptr when unset): the requested family, or
// nullopt for a detect request. Exact byte comparison, no trimming.
[[nodiscard]] Result<std::optional<KernelArm>, KernelDispatchError> parse_kernel_request(
    const char* value);

// Store open: installs the table if none is, and returns the installed family.
[[nodiscard]] Result<KernelArm, KernelDispatchError> select_distance_kernels();

// Installs the detected table when none is installed; otherwise nothing.
void ensure_distance_kernels();

// The installed table (installing the detected one first if needed).
const KernelTable& distance_kernels();

// The installed table, or nullptr before any installation.
const KernelTable* installed_distance_kernels();

// The two families, independent of the installed table (for tests and
// benchmarks). avx2_kernel_table() is nullptr when the processor lacks
// AVX2 or FMA; its slots take the forms the processor's further features
// allow (F16C halves, AVX-512 squared distances).
const KernelTable& scalar_kernel_table();
const KernelTable* avx2_kernel_table();

}  // namespace qe
