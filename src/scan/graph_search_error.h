// GraphSearchError: the error of every graph-search step. Wrapped errors
// print their own messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "quant/quantization_error.h"
#include "scan/graph_search_counters.h"
#include "scan/rescore_error.h"
#include "scan/scan_error.h"
#include "sys/error.h"
#include "sys/template_text.h"

namespace qe {

// Carries the failure of a graph-search step as one of a closed set of alternatives, each a small
// struct holding its own data and building its own message. Some alternatives wrap a lower layer's
// error, by shared pointer or by value, and pass on its text; the rest format text from their own
// fields. The factories of GraphSearchError fill in an alternative and convert it to the error,
// and kind() turns the position of the held alternative into an enum value. That works only while
// Value and Kind list the same names in the same order.
struct GraphSearchErrorVariants {
  // A lower error held through a pointer prints its own message.
  struct Wrapped : WrapsError<> {
    // A null source is allowed and gives the fixed text instead of being dereferenced.
    std::string message() const { return source ? source->message() : std::string("graph search error"); }
  };
  struct Geometry {
    std::string text;
    std::string message() const { return "graph search geometry is invalid: " + text; }
  };
  // Adds no members, but must stay a type of its own: Profile, NodeRegion and Width hold the same
  // data, and only their distinct types give them different positions in Value and so different
  // kinds.
  struct Profile : Wrapped {};     // a graph profile error
  struct NodeRegion : Wrapped {};  // a graph node region error
  struct Quantization : HoldsError<QuantizationError> {
    std::string message() const { return error.message(); }
  };
  struct Gather : HoldsError<GatherError> {
    std::string message() const { return error.message(); }
  };
  struct Width : Wrapped {};  // a graph search width error
  struct Rescore : HoldsError<RescoreError> {
    std::string message() const { return error.message(); }
  };
  struct FilteredRetention {
    uint64_t retained = 0, k = 0;
    // Not part of the message; code that wants them has to read them from this alternative.
    GraphSearchCounters counters;  // the search's counters
    std::string message() const {
      return fill_template("filtered graph search retained {} candidates for requested k={}", retained, k);
    }
  };
  struct Message {
    std::string text;
    std::string message() const { return text; }
  };
  struct VisitedCap {
    uint64_t visited = 0, cap = 0;
    std::string message() const {
      return fill_template("graph search visited {} nodes, exceeding the fail-closed cap {}", visited, cap);
    }
  };
  struct Cancelled {
    bool partial = false;
    std::string message() const { return fill_template("graph search was cancelled (partial={})", partial); }
  };
  struct DeadlineExpired {
    bool partial = false;
    std::string message() const { return fill_template("graph search deadline expired (partial={})", partial); }
  };
  struct StoreClosing {
    bool partial = false;
    std::string message() const {
      return fill_template("store close cancelled graph search (partial={})", partial);
    }
  };
  struct Scan : HoldsError<ScanError> {
    std::string message() const { return error.message(); }
  };
  using Value = std::variant<Geometry, Profile, NodeRegion, Quantization, Gather, Width, Rescore, FilteredRetention,
                             Message, VisitedCap, Cancelled, DeadlineExpired, StoreClosing, Scan>;
  // Each enumerator's number is an index into Value: Width is 5 in both lists. An alternative
  // inserted in one list alone would shift every later kind, so change both together.
  enum class Kind : uint8_t {
    Geometry,
    Profile,
    NodeRegion,
    Quantization,
    Gather,
    Width,
    Rescore,
    FilteredRetention,
    Message,
    VisitedCap,
    Cancelled,
    DeadlineExpired,
    StoreClosing,
    Scan,
  };
};

class GraphSearchError final : public ErrorVariant<GraphSearchErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static GraphSearchError geometry(std::string text) { return Geometry{std::move(text)}; }
  static GraphSearchError message_text(std::string text) { return Message{std::move(text)}; }
  // The braces follow the nested bases: Profile, then Wrapped, then WrapsError, whose first member
  // takes the pointer.
  static GraphSearchError profile(std::shared_ptr<const Error> source) { return Profile{{{std::move(source)}}}; }
  static GraphSearchError node_region(std::shared_ptr<const Error> source) {
    return NodeRegion{{{std::move(source)}}};
  }
  static GraphSearchError width(std::shared_ptr<const Error> source) { return Width{{{std::move(source)}}}; }
  static GraphSearchError from_quantization(QuantizationError error) { return Quantization{std::move(error)}; }
  static GraphSearchError from_gather(GatherError error) { return Gather{std::move(error)}; }
  static GraphSearchError from_rescore(RescoreError error) { return Rescore{std::move(error)}; }
  static GraphSearchError from_scan(ScanError error) { return Scan{std::move(error)}; }
  // The counters are copied into the error, so the caller's object need not outlive it; leaving
  // them out stores a default set.
  static GraphSearchError filtered_retention(uint64_t retained, uint64_t k, const GraphSearchCounters& counters = {}) {
    return FilteredRetention{retained, k, counters};
  }
  static GraphSearchError visited_cap(uint64_t visited, uint64_t cap) { return VisitedCap{visited, cap}; }
  static GraphSearchError cancelled(bool partial) { return Cancelled{partial}; }
  static GraphSearchError deadline_expired(bool partial) { return DeadlineExpired{partial}; }
  static GraphSearchError store_closing(bool partial) { return StoreClosing{partial}; }
  // Casts the index unchecked, so it relies on the matching order of Value and Kind: a held Scan
  // has index 13, which is Kind::Scan.
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

}  // namespace qe
