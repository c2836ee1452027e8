// Shared helpers of the C-frame tests: a stand-in store behind handles, a
// reader of last-error messages and an epoch record.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "handle_registry.h"
#include "qe.h"

namespace qe::test {

class FakeStore final : public HandleStore {
 public:
  std::function<Result<void, StoreError>()> on_close = [] { return Result<void, StoreError>(Ok{}); };
  std::atomic<int> closes{0};
  bool record_only = false;

  Result<void, StoreError> close_store() override {
    ++closes;
    return on_close();
  }
  bool is_record_only_store() const override { return record_only; }
};

inline uint64_t open_fake(std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>()) {
  auto h = register_handle(std::move(store), std::nullopt);
  return h.ok() ? h.value() : 0;
}

// A filter record of one node, which it holds (so it is not copied: the
// record points into it).
struct OneNodeFilter {
  explicit OneNodeFilter(const qe_filter_node& leaf) : node(leaf) {
    record.abi_size = sizeof record;
    record.nodes = &node;
    record.node_count = 1;
  }
  OneNodeFilter(const OneNodeFilter&) = delete;
  OneNodeFilter& operator=(const OneNodeFilter&) = delete;
  qe_filter_node node;
  qe_filter record{};
};

inline std::string last_error(uint64_t handle) {
  alignas(8) size_t length = 0;
  if (qe_last_error_message(handle, nullptr, 0, &length) != QE_OK) return "<unreadable>";
  std::string text(length + 1, '\0');
  if (qe_last_error_message(handle, text.data(), text.size(), &length) != QE_OK) return "<unreadable>";
  text.resize(length);
  return text;
}

// An epoch record whose two models are `model`, of dimension `dims`.
inline qe_epoch_request epoch_record(const char* model, uint32_t dims = 4) {
  qe_epoch_request e{};
  e.abi_size = sizeof(e);
  for (qe_model_descriptor* d : {&e.document_model, &e.query_model}) {
    d->model_id = model;
    d->model_id_length = std::string_view(model).size();
    d->dims = dims;
    d->runtime = 1;
    d->compute_units = 1;
  }
  return e;
}

// A text query for `text` (which must outlive the request) asking k hits.
inline qe_query_request text_query_request(const std::string& text, uint64_t k) {
  qe_query_request r{};
  r.abi_size = sizeof r;
  r.text = text.data();
  r.text_len = text.size();
  r.k = k;
  return r;
}

}  // namespace qe::test
