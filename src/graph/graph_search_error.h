// GraphSearchError: the error of every graph-search step. Wrapped errors
// print their own messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "graph/graph_search_counters.h"
#include "quant/quantization_error.h"
#include "scan/rescore_error.h"
#include "scan/scan_error.h"
#include "sys/error.h"

namespace qe {

class GraphSearchError final : public Error {
 public:
  enum class Kind : uint8_t {
    Geometry,           // text
    Profile,            // source (graph profile error)
    NodeRegion,         // source (graph node region error)
    Quantization,       // quantization
    Gather,             // gather
    Width,              // source (width error)
    Rescore,            // rescore
    FilteredRetention,  // retained, k
    Message,            // text
    VisitedCap,         // visited, cap
    Cancelled,          // partial
    DeadlineExpired,    // partial
    StoreClosing,       // partial
    Scan,               // scan
  };

  Kind kind = Kind::Message;
  std::string text;
  uint64_t retained = 0, k = 0;
  uint64_t visited = 0, cap = 0;
  bool partial = false;
  GraphSearchCounters counters;  // FilteredRetention: the search's counters
  std::optional<QuantizationError> quantization;
  std::optional<GatherError> gather;
  std::optional<RescoreError> rescore;
  std::optional<ScanError> scan;
  std::shared_ptr<const Error> source;  // Profile, NodeRegion, Width

  static GraphSearchError geometry(std::string text);
  static GraphSearchError message_text(std::string text);
  static GraphSearchError wrap(Kind kind, std::shared_ptr<const Error> source);
  static GraphSearchError from_quantization(QuantizationError error);
  static GraphSearchError from_gather(GatherError error);
  static GraphSearchError from_rescore(RescoreError error);
  static GraphSearchError from_scan(ScanError error);
  static GraphSearchError filtered_retention(uint64_t retained, uint64_t k,
                                             const GraphSearchCounters& counters = {});
  static GraphSearchError visited_cap(uint64_t visited, uint64_t cap);
  static GraphSearchError cancelled(bool partial);
  static GraphSearchError deadline_expired(bool partial);
  static GraphSearchError store_closing(bool partial);

  std::string message() const override;
  const Error* cause() const override;
};

}  // namespace qe
