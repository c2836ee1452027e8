// GraphBuildError: the error of the flat graph build, its resources, its
// checkpoint and the attachment of a graph region to a segment; and
// GraphProfileError, the build's reading of the store's vector space.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "sys/error.h"

namespace qe {

// Declarations are enough because the factories below take these types by reference; the code that
// copies them is in the source file. This keeps the lower layers' headers out of everything that
// includes this one.
class IoError;
class StoreError;
class SegmentError;
class QuantizationError;
class GraphNodeRegionError;

// The fingerprints print as 16 lower-case hex digits.
struct GraphProfileErrorVariants {
  // The store carries no epoch alias.
  struct Unstamped {
    // Static because the text depends on no stored value.
    static std::string message() {
      return "graph profile requires a persisted epoch registry, but the store is unstamped";
    }
  };
  // The alias names no registry entry.
  struct Absent {
    uint64_t embedding_fingerprint = 0, tokenizer_fingerprint = 0;
    std::string message() const;
  };
  // The two model descriptors disagree.
  struct UnrecognizedShape {
    // Both descriptors' dimensions and normalization are kept so that the message can show them
    // side by side. The metric in that message is fixed text, with no field behind it.
    uint64_t embedding_fingerprint = 0, tokenizer_fingerprint = 0;
    uint32_t document_dims = 0;
    bool document_normalized = false;
    uint32_t query_dims = 0;
    bool query_normalized = false;
    std::string message() const;
  };
  using Value = std::variant<Unstamped, Absent, UnrecognizedShape>;
};

// The factories return a bare alternative, and the inherited constructors turn it into this class.
class GraphProfileError final : public ErrorVariant<GraphProfileErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static GraphProfileError unstamped() { return Unstamped{}; }
  static GraphProfileError absent(uint64_t embedding_fingerprint, uint64_t tokenizer_fingerprint) {
    return Absent{embedding_fingerprint, tokenizer_fingerprint};
  }
  static GraphProfileError unrecognized_shape(uint64_t embedding_fingerprint, uint64_t tokenizer_fingerprint,
                                              uint32_t document_dims, bool document_normalized,
                                              uint32_t query_dims, bool query_normalized) {
    return UnrecognizedShape{embedding_fingerprint, tokenizer_fingerprint, document_dims, document_normalized,
                             query_dims, query_normalized};
  }
};

// The alternatives are of two kinds. Those based on WrapsError put a prefix before the text of a
// lower-level error, while the others carry their own numbers or text.
struct GraphBuildErrorVariants {
  struct MemoryAccounting : WrapsError<> {  // a StoreError
    std::string message() const { return "graph build memory accounting: " + inner(); }
  };
  // No colon after the prefix, unlike the other wrappers: the inner text carries on the sentence.
  struct Profile : WrapsError<> {  // a GraphProfileError
    std::string message() const { return "graph build " + inner(); }
  };
  // The path is the one the failing step worked on, which need not be the checkpoint itself:
  // write_checkpoint_file reports the temporary file for a failed write or sync, and the parent
  // directory for a failed directory sync.
  struct CheckpointIo : WrapsError<> {  // an IoError
    std::string path;
    std::string message() const { return "graph build checkpoint I/O " + path + ": " + inner(); }
  };
  // The text names the failed check, so phase byte 7 reads "graph build checkpoint is corrupt:
  // unknown phase 7".
  struct CheckpointCorrupt {
    std::string text;
    std::string message() const { return "graph build checkpoint is corrupt: " + text; }
  };
  // Separate from the cancel and deadline alternatives, so a caller can tell a used-up row budget
  // from an interruption.
  struct WorkBudgetExhausted {
    uint64_t rows = 0;
    std::string message() const {
      return "graph build work budget exhausted after " + std::to_string(rows) + " checkpointed rows";
    }
  };
  // Carries the tolerance along with the norm, so the message states the limit that was applied.
  // Its text is built in the source file, where the double formatter lives.
  struct AngularNorm {
    uint64_t row = 0;
    double squared_norm = 0.0, tolerance = 0.0;
    std::string message() const;
  };
  // This and the next two alternatives have the same shape but stay distinct types, so the reason
  // for the stop can be told from the variant and not just from its text.
  struct Cancelled {
    bool partial = false;
    std::string message() const {
      // The first literal is made a std::string because two character pointers cannot be added.
      return std::string("graph build was cancelled (partial=") + (partial ? "true" : "false") + ")";
    }
  };
  struct DeadlineExpired {
    bool partial = false;
    std::string message() const {
      return std::string("graph build deadline expired (partial=") + (partial ? "true" : "false") + ")";
    }
  };
  struct StoreClose {
    bool partial = false;
    std::string message() const {
      return std::string("store close cancelled graph build (partial=") + (partial ? "true" : "false") + ")";
    }
  };
  struct SegmentInput : WrapsError<> {  // a SegmentError
    std::string message() const { return "graph build segment input: " + inner(); }
  };
  struct Bit4Score : WrapsError<> {  // a QuantizationError
    std::string message() const { return "graph build Bit4 score: " + inner(); }
  };
  struct NodeBlocks : WrapsError<> {  // a GraphNodeRegionError
    std::string message() const { return "graph build node blocks: " + inner(); }
  };
  // Used for sizes that do not fit together: the checkpoint code returns it when a length
  // overflows or when the degrees and slots do not match the header.
  struct Geometry {
    std::string text;
    std::string message() const { return "graph build geometry: " + text; }
  };
  // Both numbers are kept for the text: node 12 with 10 rows reads "graph build node id 12 is
  // outside dense row count 10".
  struct NodeOutsideRows {
    uint32_t node = 0, row_count = 0;
    std::string message() const {
      return "graph build node id " + std::to_string(node) + " is outside dense row count " +
             std::to_string(row_count);
    }
  };
  using Value = std::variant<Geometry, MemoryAccounting, Profile, CheckpointIo, CheckpointCorrupt,
                             WorkBudgetExhausted, AngularNorm, Cancelled, DeadlineExpired, StoreClose, SegmentInput,
                             Bit4Score, NodeBlocks, NodeOutsideRows>;
};

// Callers create errors through these factories. The ones that wrap another error copy it, so a
// reference to a local error may be passed in.
class GraphBuildError final : public ErrorVariant<GraphBuildErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;
  static GraphBuildError memory_accounting(const StoreError& error);
  // Can be defined inline, unlike the other wrapping factories, because GraphProfileError is
  // complete at this point.
  static GraphBuildError profile(const GraphProfileError& error) {
    return Profile{{std::make_shared<const GraphProfileError>(error)}};
  }
  static GraphBuildError checkpoint_io(std::string path, const IoError& error);
  // Takes the text by value and moves it on, so a temporary string is not copied.
  static GraphBuildError checkpoint_corrupt(std::string text) { return CheckpointCorrupt{std::move(text)}; }
  static GraphBuildError work_budget_exhausted(uint64_t rows) { return WorkBudgetExhausted{rows}; }
  static GraphBuildError angular_norm(uint64_t row, double squared_norm, double tolerance) {
    return AngularNorm{row, squared_norm, tolerance};
  }
  static GraphBuildError cancelled(bool partial) { return Cancelled{partial}; }
  static GraphBuildError deadline_expired(bool partial) { return DeadlineExpired{partial}; }
  static GraphBuildError store_close(bool partial) { return StoreClose{partial}; }
  static GraphBuildError segment_input(const SegmentError& error);
  static GraphBuildError bit4_score(const QuantizationError& error);
  static GraphBuildError node_blocks(const GraphNodeRegionError& error);
  static GraphBuildError geometry(std::string text) { return Geometry{std::move(text)}; }
  static GraphBuildError node_outside_rows(uint32_t node, uint32_t row_count) {
    return NodeOutsideRows{node, row_count};
  }
};

// The checkpoint I/O variant, with a copy of the path.
[[nodiscard]] GraphBuildError make_checkpoint_io_error(std::string_view path, const IoError& error);

}  // namespace qe
