#include "kernels/dispatch.h"

#include <atomic>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernels/avx2.h"
#include "kernels/scalar.h"

namespace qe {
namespace {

constexpr KernelTable kScalarTable{
    int8_dot_scalar,      f32_dot_scalar,           f16_dot_scalar,
    hamming_scalar,       int8_dot_rows_scalar,     hamming_rows_scalar,
    bit4_int8_dot_scalar, bit4_int8_dot_raw_scalar, bit4_int8_dot_rows_scalar,
    bit4_score_rows_scalar, bit4_score_lanes_scalar, f32_neg_squared_l2_rows_scalar,
    kScalarBit4EncodeLoops,
    kKernelKindScalar,
    KernelArm::Scalar,
};

// The AVX2 family with software half conversion and the four-lane squared
// distances; avx2_table_for() puts in the forms further features allow.
constexpr KernelTable kAvx2Table{
    int8_dot_avx2,      f32_dot_avx2,           f16_dot_avx2_soft,
    hamming_avx2,       int8_dot_rows_avx2,     hamming_rows_avx2,
    bit4_int8_dot_avx2, bit4_int8_dot_raw_avx2, bit4_int8_dot_rows_avx2,
    bit4_score_rows_avx2, bit4_score_lanes_avx2, f32_neg_squared_l2_rows_avx2,
    kAvx2Bit4EncodeLoops,
    kKernelKindVectorDot,
    KernelArm::Avx2,
};

KernelTable avx2_table_for(const CpuFeatures& f) {
  KernelTable table = kAvx2Table;
  if (f.f16c) table.f16_dot = f16_dot_avx2_f16c;
  if (f.avx512) {
    table.f32_neg_squared_l2_rows = f32_neg_squared_l2_rows_avx512;
    table.bit4_encode.sort_breakpoints = bit4_sort_breakpoints_avx512;
  }
  return table;
}

// Readers test this with one acquire load; it goes from null to a complete
// table exactly once, under g_install_mutex.
std::atomic<const KernelTable*> g_installed{nullptr};
std::mutex g_install_mutex;

CpuFeatures probe_cpu_features() {
  CpuFeatures f;
  __builtin_cpu_init();
  // The runtime's checks include the operating system's saving of the
  // 256-bit register state.
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (f.avx2 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) f.f16c = (ecx & bit_F16C) != 0;
  // As for AVX2, the runtime's checks include the saving of the 512-bit
  // register state.
  f.avx512 = f.avx2 && f.fma && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return f;
}

const KernelTable& detected_table() {
  const KernelTable* avx2 = avx2_kernel_table();
  return avx2 ? *avx2 : kScalarTable;
}

const KernelTable& install(const KernelTable& candidate) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  const KernelTable* current = g_installed.load(std::memory_order_relaxed);
  if (current == nullptr) {
    current = &candidate;
    g_installed.store(current, std::memory_order_release);
  }
  return *current;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s) {
  while (*s) {
    const unsigned c = *s;
    size_t len;
    unsigned min;
    unsigned cp;
    if (c < 0x80) {
      ++s;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t i = 1; i < len; ++i) {
      if ((s[i] & 0xc0) != 0x80) return false;  // also stops at the terminator
      cp = (cp << 6) | (s[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    s += len;
  }
  return true;
}

}  // namespace

const char* kernel_arm_name(KernelArm arm) {
  switch (arm) {
    case KernelArm::Scalar: return "Scalar";
    case KernelArm::Neon: return "Neon";
    case KernelArm::Avx2: return "Avx2";
  }
  return "Unknown";
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = probe_cpu_features();
  return features;
}

const KernelTable& scalar_kernel_table() { return kScalarTable; }

const KernelTable* avx2_kernel_table() {
  const CpuFeatures& f = cpu_features();
  if (!f.avx2 || !f.fma) return nullptr;
  static const KernelTable table = avx2_table_for(f);
  return &table;
}

Result<std::optional<KernelArm>, KernelDispatchError> parse_kernel_request(const char* value) {
  if (value == nullptr) return std::optional<KernelArm>{};
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(value)))
    return Err(KernelDispatchError::not_unicode());
  if (std::strcmp(value, "scalar") == 0) return std::optional<KernelArm>{KernelArm::Scalar};
  if (std::strcmp(value, "neon") == 0) return std::optional<KernelArm>{KernelArm::Neon};
  if (std::strcmp(value, "avx2") == 0) return std::optional<KernelArm>{KernelArm::Avx2};
  return Err(KernelDispatchError::unknown_value(value));
}

Result<KernelArm, KernelDispatchError> select_distance_kernels() {
  QE_TRY(const std::optional<KernelArm> request, parse_kernel_request(std::getenv("QE_KERNEL")));
  const KernelTable* candidate = nullptr;
  if (!request) {
    candidate = &detected_table();
  } else if (*request == KernelArm::Scalar) {
    candidate = &kScalarTable;
  } else if (*request == KernelArm::Avx2) {
    candidate = avx2_kernel_table();
  }
  // There is no NEON family on this processor architecture.
  if (candidate == nullptr) return Err(KernelDispatchError::unsupported(*request));

  if (const KernelTable* current = g_installed.load(std::memory_order_acquire)) {
    if (current->arm != candidate->arm)
      return Err(KernelDispatchError::already_selected(current->arm, candidate->arm));
    return current->arm;
  }
  // When selections race, the first installation wins. A caller whose
  // family lost is refused exactly as if it had come second, rather than
  // being handed a family it did not ask for.
  const KernelTable& installed = install(*candidate);
  if (installed.arm != candidate->arm)
    return Err(KernelDispatchError::already_selected(installed.arm, candidate->arm));
  return installed.arm;
}

void ensure_distance_kernels() {
  if (g_installed.load(std::memory_order_acquire) != nullptr) return;
  install(detected_table());
}

const KernelTable& distance_kernels() {
  const KernelTable* t = g_installed.load(std::memory_order_acquire);
  if (t != nullptr) return *t;
  return install(detected_table());
}

const KernelTable* installed_distance_kernels() {
  return g_installed.load(std::memory_order_acquire);
}

}  // namespace qe
