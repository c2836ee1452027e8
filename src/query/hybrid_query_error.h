// HybridQueryError: the failure of hybrid execution and fusion. Most variants
// name the leg they concern, printed "Vector" or "Lexical". Variants 8 to 13
// are the statuses the legs themselves report (LexicalStatus tags 8 to 13).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "fts/lexical_status.h"
#include "sys/error.h"

namespace qe {

// Vector is the zero value and the default of every leg field below, as well as what leg() gives
// for a variant without one.
enum class HybridLeg : uint8_t { Vector, Lexical };
const char* hybrid_leg_name(HybridLeg leg);

// The alternatives, their variant and its tags, handed to ErrorVariant as one parameter. The field
// names are part of the contract: leg(), rank() and detail() find fields by name, so renaming one
// in a struct still compiles but makes the accessor give the default.
struct HybridQueryErrorVariants {
  // Holds the rejected value itself, which no shared accessor returns; read it from the
  // alternative or from the message.
  struct FusionAlphaOutOfRange {
    double alpha = 0.0;
    std::string message() const;
  };
  struct NonFiniteScore {
    HybridLeg leg = HybridLeg::Vector;
    uint64_t rank = 0;
    std::string message() const;
  };
  struct NegativeScore {
    HybridLeg leg = HybridLeg::Vector;
    uint64_t rank = 0;
    std::string message() const;
  };
  // Has no leg because its message always speaks of the vector score.
  struct NotExactlyRescored {
    uint64_t rank = 0;
    std::string message() const;
  };
  struct InvalidLegBounds {
    HybridLeg leg = HybridLeg::Vector;
    std::string detail;
    std::string message() const;
  };
  struct ScoreDirectionChanged {
    HybridLeg leg = HybridLeg::Vector;
    uint64_t rank = 0;
    std::string message() const;
  };
  struct MissingDocumentIdentity {
    HybridLeg leg = HybridLeg::Vector;
    uint64_t rank = 0;
    std::string message() const;
  };
  struct RepeatedDocumentIdentity {
    HybridLeg leg = HybridLeg::Vector;
    uint64_t rank = 0;
    std::string message() const;
  };
  // This and the next two carry only the partial flag, so for them leg(), rank() and detail() all
  // give defaults. The flag appears in the message and has no accessor.
  struct DeadlineExpired {
    bool partial = false;
    std::string message() const;
  };
  struct Cancelled {
    bool partial = false;
    std::string message() const;
  };
  struct CloseCancelled {
    bool partial = false;
    std::string message() const;
  };
  struct LegNotStarted {
    HybridLeg leg = HybridLeg::Vector;
    std::string detail;
    std::string message() const;
  };
  struct LegPanicContained {
    HybridLeg leg = HybridLeg::Vector;
    std::string detail;
    std::string message() const;
  };
  // The one alternative with a category; its default equals what category() gives for the other
  // variants.
  struct LegFailed {
    HybridLeg leg = HybridLeg::Vector;
    LexicalFailureCategory category = LexicalFailureCategory::caller();
    std::string detail;
    std::string message() const;
  };
  using Value = std::variant<FusionAlphaOutOfRange, NonFiniteScore, NegativeScore, NotExactlyRescored,
                             InvalidLegBounds, ScoreDirectionChanged, MissingDocumentIdentity,
                             RepeatedDocumentIdentity, DeadlineExpired, Cancelled, CloseCancelled, LegNotStarted,
                             LegPanicContained, LegFailed>;
  // In variant order (the tag).
  enum class Kind : uint8_t {
    // Tag 0, matching the first alternative of Value. Adding, removing or moving an alternative
    // means the same change here, because kind() casts the index without a check.
    FusionAlpha,
    NonFiniteScore,
    NegativeScore,
    NotRescored,
    LegBounds,
    DirectionChange,
    MissingIdentity,
    RepeatedIdentity,
    DeadlineExpired,
    Cancelled,
    // Names the CloseCancelled alternative. Tags and structs are paired by position, not by name,
    // as with ThreadStart and LegNotStarted.
    StoreClose,
    ThreadStart,
    PanicContained,
    // Tag 13, the last alternative.
    LegFailed,
  };
};

class HybridQueryError final : public ErrorVariant<HybridQueryErrorVariants> {
 public:
  using ErrorVariant::ErrorVariant;

  static HybridQueryError fusion_alpha(double alpha) { return FusionAlphaOutOfRange{alpha}; }
  // Kinds 1, 2, 5, 6, 7 (a leg and a rank); 3 takes its rank alone.
  static HybridQueryError at_rank(Kind kind, HybridLeg leg, uint64_t rank);
  // Gives the same error as at_rank with NotRescored, without a leg that would be ignored.
  static HybridQueryError not_rescored(uint64_t rank) { return NotExactlyRescored{rank}; }
  // Kinds 4, 11, 12 (a leg and a text).
  static HybridQueryError with_detail(Kind kind, HybridLeg leg, std::string detail);
  // Kinds 8, 9, 10.
  static HybridQueryError interrupted(Kind kind, bool partial);
  // Unlike with_detail, which fixes the category to caller(), this keeps the one passed in.
  static HybridQueryError leg_failed(HybridLeg leg, LexicalFailureCategory category, std::string detail) {
    return LegFailed{leg, category, std::move(detail)};
  }

  // An error holding NegativeScore has index 2 and so gives Kind::NegativeScore. Check this before
  // trusting a default from the accessors below.
  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The fields the variants share; a variant without one gives its default.
  HybridLeg leg() const;
  uint64_t rank() const;
  // Returns a copy, so the text outlives the error.
  std::string detail() const;
  LexicalFailureCategory category() const;
};

}  // namespace qe
