// HybridQueryError: the failure of hybrid execution and fusion. Most variants
// name the leg they concern ("vector" or "lexical").
#pragma once

#include <cstdint>
#include <string>

#include "fts/lexical_status.h"
#include "sys/error.h"

namespace qe {

enum class HybridLeg : uint8_t { Vector, Lexical };
const char* hybrid_leg_name(HybridLeg leg);

class HybridQueryError final : public Error {
 public:
  enum class Kind : uint8_t {
    FusionAlpha,       // alpha
    NonFiniteScore,    // leg, rank
    NegativeScore,     // leg, rank
    NotRescored,       // rank
    LegBounds,         // leg, detail
    DirectionChange,   // leg, rank
    MissingIdentity,   // leg, rank
    RepeatedIdentity,  // leg, rank
    DeadlineExpired,   // partial
    Cancelled,         // partial
    StoreClose,        // partial
    ThreadStart,       // leg, detail
    PanicContained,    // leg, detail
    LegFailed,         // leg, category, detail
  };

  Kind kind = Kind::FusionAlpha;
  HybridLeg leg = HybridLeg::Vector;
  double alpha = 0.0;
  uint64_t rank = 0;
  bool partial = false;
  std::string detail;
  LexicalFailureCategory category = LexicalFailureCategory::caller();

  static HybridQueryError fusion_alpha(double alpha);
  static HybridQueryError at_rank(Kind kind, HybridLeg leg, uint64_t rank);
  static HybridQueryError not_rescored(uint64_t rank);
  static HybridQueryError with_detail(Kind kind, HybridLeg leg, std::string detail);
  static HybridQueryError interrupted(Kind kind, bool partial);
  static HybridQueryError leg_failed(HybridLeg leg, LexicalFailureCategory category, std::string detail);

  std::string message() const override;
};

}  // namespace qe
