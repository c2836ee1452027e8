// Runs a fuzz target without libFuzzer over fixed inputs: the empty input,
// every one-byte input (each selector a target switches on) and a few
// thousand pseudo-random inputs of growing length from a fixed seed. Built
// with every test build, so the targets keep compiling and their checks run
// under the sanitizers on each CI run; the fuzzer itself explores further.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main() {
  LLVMFuzzerTestOneInput(nullptr, 0);
  for (int b = 0; b < 256; ++b) {
    const uint8_t one = static_cast<uint8_t>(b);
    LLVMFuzzerTestOneInput(&one, 1);
  }
  std::mt19937_64 rng(20261216);
  std::vector<uint8_t> input;
  constexpr int kInputs = 3000;
  for (int i = 0; i < kInputs; ++i) {
    input.resize(1 + rng() % (16 + i));
    for (uint8_t& byte : input) byte = static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%d inputs ran\n", kInputs + 257);
  return 0;
}
