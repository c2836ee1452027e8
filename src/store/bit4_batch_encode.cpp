#include "store/bit4_batch_encode.h"

#include <algorithm>
#include <thread>

#include "kernels/dispatch.h"
#include "quant/bits4/controlled.h"
#include "sys/chunks_ahead.h"

namespace qe {
namespace {

// Below this many vector values per thread (a few milliseconds of
// encoding), starting and joining a thread costs more than it saves,
// the more so on a busy machine.
constexpr uint64_t kValuesPerThread = 32 * 1024;
constexpr uint64_t kMaxThreads = 8;

}  // namespace

Bit4BatchCodes Bit4BatchCodes::with_room(std::span<const WriteDocument> documents, uint64_t dims) {
  Bit4BatchCodes batch;
  const uint64_t n = documents.size();
  if (dims == 0 || n < 2) return batch;
  batch.dims_ = dims;
  batch.codes_.assign(n * bit4_code_bytes(dims), 0);
  batch.prepared_.resize(n);
  batch.ready_.assign(n, 0);
  return batch;
}

void Bit4BatchCodes::encode_range(std::span<const WriteDocument> documents, uint64_t first, uint64_t last) {
  if (dims_ == 0) return;
  const uint64_t stride = bit4_code_bytes(dims_);
  const Bit4EncodeLoops& loops = distance_kernels().bit4_encode;
  for (uint64_t i = first; i < last && i < ready_.size(); ++i) {
    const std::vector<float>& vector = documents[i].record.vector;
    if (vector.size() != dims_) continue;
    std::span<uint8_t> out(codes_.data() + i * stride, stride);
    auto factors = encode_bit4_controlled(vector, out, loops);
    if (!factors.ok()) continue;
    prepared_[i] = PreparedBit4Code{out, factors.value()};
    ready_[i] = 1;
  }
}

Bit4BatchCodes encode_bit4_batch(std::span<const WriteDocument> documents, uint64_t dims) {
  Bit4BatchCodes batch = Bit4BatchCodes::with_room(documents, dims);
  const uint64_t n = documents.size();
  if (dims == 0 || n < 2) return batch;
  // Fewer values than two threads' worth are still encoded ahead, on this
  // thread: back to back, the encoder's working memory and branches stay
  // warm, where between rows the lexical map's work would have evicted
  // them. The processors this thread may run on (a system call) are asked
  // for only when a batch is large enough to share out: threads beyond
  // them would only take turns with this one.
  const uint64_t wanted = std::min({kMaxThreads, n, n * dims / kValuesPerThread});
  const uint64_t threads = wanted <= 1 ? 1 : std::min<uint64_t>(wanted, usable_processors());
  auto encode_range = [&](uint64_t first, uint64_t last) { batch.encode_range(documents, first, last); };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  const uint64_t per = (n + threads - 1) / threads;
  for (uint64_t t = 1; t < threads; ++t) {
    const uint64_t first = std::min(n, t * per);
    const uint64_t last = std::min(n, first + per);
    try {
      workers.emplace_back(encode_range, first, last);
    } catch (...) {
      encode_range(first, last);  // no thread to spare: this one does it
    }
  }
  encode_range(0, std::min(n, per));
  for (std::thread& worker : workers) worker.join();
  return batch;
}

}  // namespace qe
