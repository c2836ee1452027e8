#include "query/hybrid_query_error.h"

#include <charconv>
#include <cmath>

#include "sys/template_text.h"

namespace qe {
namespace {

// Shortest round-trip decimal, never in exponent form; "NaN", "inf", "-inf".
std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

HybridQueryError make(HybridQueryError::Kind kind) {
  HybridQueryError e;
  e.kind = kind;
  return e;
}

}  // namespace

const char* hybrid_leg_name(HybridLeg leg) { return leg == HybridLeg::Vector ? "vector" : "lexical"; }

HybridQueryError HybridQueryError::fusion_alpha(double alpha) {
  auto e = make(Kind::FusionAlpha);
  e.alpha = alpha;
  return e;
}
HybridQueryError HybridQueryError::at_rank(Kind kind, HybridLeg leg, uint64_t rank) {
  auto e = make(kind);
  e.leg = leg;
  e.rank = rank;
  return e;
}
HybridQueryError HybridQueryError::not_rescored(uint64_t rank) {
  return at_rank(Kind::NotRescored, HybridLeg::Vector, rank);
}
HybridQueryError HybridQueryError::with_detail(Kind kind, HybridLeg leg, std::string detail) {
  auto e = make(kind);
  e.leg = leg;
  e.detail = std::move(detail);
  return e;
}
HybridQueryError HybridQueryError::interrupted(Kind kind, bool partial) {
  auto e = make(kind);
  e.partial = partial;
  return e;
}
HybridQueryError HybridQueryError::leg_failed(HybridLeg leg, LexicalFailureCategory category,
                                              std::string detail) {
  auto e = with_detail(Kind::LegFailed, leg, std::move(detail));
  e.category = category;
  return e;
}

std::string HybridQueryError::message() const {
  const char* name = hybrid_leg_name(leg);
  switch (kind) {
    case Kind::FusionAlpha:
      return fill_template("fusion alpha {} is outside 0..=1", format_f64(alpha));
    case Kind::NonFiniteScore:
      return fill_template("{} score at rank {} is non-finite", name, rank);
    case Kind::NegativeScore:
      return fill_template("{} score at rank {} is negative", name, rank);
    case Kind::NotRescored:
      return fill_template("vector score at rank {} was not exactly rescored", rank);
    case Kind::LegBounds:
      return fill_template("{} leg bounds are invalid: {}", name, detail);
    case Kind::DirectionChange:
      return fill_template("{} input changes score direction at rank {}", name, rank);
    case Kind::MissingIdentity:
      return fill_template("{} candidate at rank {} lacks a common document identity", name, rank);
    case Kind::RepeatedIdentity:
      return fill_template("{} candidate at rank {} repeats a common document identity", name, rank);
    case Kind::DeadlineExpired:
      return fill_template("hybrid query deadline expired (partial={})", partial);
    case Kind::Cancelled:
      return fill_template("hybrid query was cancelled (partial={})", partial);
    case Kind::StoreClose:
      return fill_template("store close cancelled hybrid query (partial={})", partial);
    case Kind::ThreadStart:
      return fill_template("{} leg thread did not start: {}", name, detail);
    case Kind::PanicContained:
      return fill_template("{} leg panic was contained: {}", name, detail);
    case Kind::LegFailed:
      return fill_template("{} leg failed ({}): {}", name, category.name(), detail);
  }
  return "hybrid query error";
}

}  // namespace qe
