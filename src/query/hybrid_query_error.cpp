/*
 * Builds hybrid query errors from a kind, renders them as text and reads their fields back. The
 * three factories switch on the kind and return one alternative struct, which converts to
 * HybridQueryError; each alternative's message() fills its own template with its own fields. The
 * accessors visit the held alternative and choose at compile time by field name, so a new
 * alternative with a field called leg, rank or detail is picked up without an edit here.
 */
#include "query/hybrid_query_error.h"

#include <charconv>
#include <cmath>

#include "sys/template_text.h"

namespace qe {
namespace {

// Shortest round-trip decimal, never in exponent form; "NaN", "inf", "-inf".
std::string format_f64(double v) {
  // Handled before to_chars, which would spell it in lower case and could add a sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed form can be long: 5e-324 takes 326 characters, "0." then 323 zeros and the 5. The buffer
  // holds any finite double, so the result's error code is not read.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

using V = HybridQueryErrorVariants;

}  // namespace

// The pointer is to a string literal, so it never needs freeing. Any value other than Vector
// prints as "Lexical".
const char* hybrid_leg_name(HybridLeg leg) { return leg == HybridLeg::Vector ? "Vector" : "Lexical"; }

// A NaN alpha reads "fusion alpha NaN is outside 0..=1".
std::string V::FusionAlphaOutOfRange::message() const {
  return fill_template("fusion alpha {} is outside 0..=1", format_f64(alpha));
}
std::string V::NonFiniteScore::message() const {
  return fill_template("{} score at rank {} is non-finite", hybrid_leg_name(leg), rank);
}
std::string V::NegativeScore::message() const {
  return fill_template("{} score at rank {} is negative", hybrid_leg_name(leg), rank);
}
std::string V::NotExactlyRescored::message() const {
  return fill_template("vector score at rank {} was not exactly rescored", rank);
}
std::string V::InvalidLegBounds::message() const {
  return fill_template("{} leg bounds are invalid: {}", hybrid_leg_name(leg), detail);
}
std::string V::ScoreDirectionChanged::message() const {
  return fill_template("{} input changes score direction at rank {}", hybrid_leg_name(leg), rank);
}
std::string V::MissingDocumentIdentity::message() const {
  return fill_template("{} candidate at rank {} lacks a common document identity", hybrid_leg_name(leg), rank);
}
std::string V::RepeatedDocumentIdentity::message() const {
  return fill_template("{} candidate at rank {} repeats a common document identity", hybrid_leg_name(leg), rank);
}
std::string V::DeadlineExpired::message() const {
  return fill_template("hybrid query deadline expired (partial={})", partial);
}
std::string V::Cancelled::message() const { return fill_template("hybrid query was cancelled (partial={})", partial); }
std::string V::CloseCancelled::message() const {
  return fill_template("store close cancelled hybrid query (partial={})", partial);
}
std::string V::LegNotStarted::message() const {
  return fill_template("{} leg thread did not start: {}", hybrid_leg_name(leg), detail);
}
std::string V::LegPanicContained::message() const {
  return fill_template("{} leg panic was contained: {}", hybrid_leg_name(leg), detail);
}
std::string V::LegFailed::message() const {
  return fill_template("{} leg failed ({}): {}", hybrid_leg_name(leg), category.name(), detail);
}

// For NotRescored the leg argument is dropped, since that alternative has no leg field.
HybridQueryError HybridQueryError::at_rank(Kind kind, HybridLeg leg, uint64_t rank) {
  switch (kind) {
    case Kind::NonFiniteScore: return NonFiniteScore{leg, rank};
    case Kind::NegativeScore: return NegativeScore{leg, rank};
    case Kind::NotRescored: return NotExactlyRescored{rank};
    case Kind::DirectionChange: return ScoreDirectionChanged{leg, rank};
    case Kind::MissingIdentity: return MissingDocumentIdentity{leg, rank};
    // Takes RepeatedIdentity and also any kind that does not belong here, so a new ranked kind
    // needs its own case above.
    default: return RepeatedDocumentIdentity{leg, rank};
  }
}

HybridQueryError HybridQueryError::with_detail(Kind kind, HybridLeg leg, std::string detail) {
  switch (kind) {
    case Kind::LegBounds: return InvalidLegBounds{leg, std::move(detail)};
    case Kind::ThreadStart: return LegNotStarted{leg, std::move(detail)};
    case Kind::PanicContained: return LegPanicContained{leg, std::move(detail)};
    // A LegFailed kind lands here with the caller() category; leg_failed is the way to set another
    // one.
    default: return LegFailed{leg, LexicalFailureCategory::caller(), std::move(detail)};
  }
}

HybridQueryError HybridQueryError::interrupted(Kind kind, bool partial) {
  switch (kind) {
    case Kind::DeadlineExpired: return DeadlineExpired{partial};
    case Kind::Cancelled: return Cancelled{partial};
    // StoreClose has no case of its own and is served by this default.
    default: return CloseCancelled{partial};
  }
}

HybridLeg HybridQueryError::leg() const {
  return std::visit(
      [](const auto& v) {
        // The test depends on the type of v, so the branch not taken is discarded for alternatives
        // that have no such field.
        if constexpr (requires { v.leg; }) {
          return v.leg;
        } else {
          // NotExactlyRescored ends here too, which agrees with its message naming the vector
          // score.
          return HybridLeg::Vector;
        }
      },
      value);
}

uint64_t HybridQueryError::rank() const {
  return std::visit(
      [](const auto& v) -> uint64_t {
        if constexpr (requires { v.rank; }) {
          return v.rank;
        } else {
          // Zero is also a real rank, so only kind() tells a first-place failure from an error
          // without a rank.
          return 0;
        }
      },
      value);
}

std::string HybridQueryError::detail() const {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.detail; }) {
          return v.detail;
        } else {
          return {};
        }
      },
      value);
}

LexicalFailureCategory HybridQueryError::category() const {
  // Only LegFailed stores a category, so a type test is enough and no visit is needed.
  if (const auto* failed = as<LegFailed>()) return failed->category;
  return LexicalFailureCategory::caller();
}

}  // namespace qe
