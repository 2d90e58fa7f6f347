// Goals: a declarer's stated intent, scoped to the declarer, a cohort or the
// whole federation, always tied to one dimension of the meta-goal.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_uuid.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace daskor::groups {

enum class M1Dimension { sustainability, adaptivity, coherence, plurality, flourishing, justice, wonder };

}  // namespace daskor::groups

template <>
struct common::json::EnumNames<daskor::groups::M1Dimension> {
  using D = daskor::groups::M1Dimension;
  static constexpr std::array<std::pair<D, std::string_view>, 7> names{{
      {D::sustainability, "sustainability"},
      {D::adaptivity, "adaptivity"},
      {D::coherence, "coherence"},
      {D::plurality, "plurality"},
      {D::flourishing, "flourishing"},
      {D::justice, "justice"},
      {D::wonder, "wonder"},
  }};
};

namespace daskor::groups {

// The dimension whose wire name is exactly `text`; none for any other text.
std::optional<M1Dimension> m1_dimension_from_str(std::string_view text) noexcept;
// Its wire name.
std::string_view to_string(M1Dimension dimension) noexcept;

struct DeliberationRef {
  std::string artifact_type;
  std::string artifact_id;

  static const auto& json_record() {
    using namespace common::json;
    using D = DeliberationRef;
    static const auto r =
        record<D>("DeliberationRef", field("artifact_type", &D::artifact_type), field("artifact_id", &D::artifact_id));
    return r;
  }
  friend bool operator==(const DeliberationRef&, const DeliberationRef&) = default;
};

struct MetaGoalAlignment {
  M1Dimension dimension = M1Dimension::sustainability;
  std::string rationale;
  std::optional<DeliberationRef> deliberation_ref;

  static const auto& json_record() {
    using namespace common::json;
    using M = MetaGoalAlignment;
    static const auto r = record<M>("MetaGoalAlignment", field("dimension", &M::dimension),
                                    field("rationale", &M::rationale), field("deliberation_ref", &M::deliberation_ref));
    return r;
  }
  friend bool operator==(const MetaGoalAlignment&, const MetaGoalAlignment&) = default;
};

// The scopes of a goal, tagged by "kind".
struct SingleDeclarerScope {
  static const auto& json_record() {
    static const auto r = common::json::record<SingleDeclarerScope>("GoalScope::SingleDeclarer");
    return r;
  }
  friend bool operator==(const SingleDeclarerScope&, const SingleDeclarerScope&) = default;
};

struct CohortScope {
  std::string cohort_id;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<CohortScope>("GoalScope::Cohort", field("cohort_id", &CohortScope::cohort_id));
    return r;
  }
  friend bool operator==(const CohortScope&, const CohortScope&) = default;
};

struct FederationScope {
  static const auto& json_record() {
    static const auto r = common::json::record<FederationScope>("GoalScope::Federation");
    return r;
  }
  friend bool operator==(const FederationScope&, const FederationScope&) = default;
};

using GoalScope = std::variant<SingleDeclarerScope, CohortScope, FederationScope>;

}  // namespace daskor::groups

template <>
struct common::json::Tagged<daskor::groups::GoalScope> {
  static constexpr std::string_view name = "GoalScope";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> variants{"single_declarer", "cohort", "federation"};
};

namespace daskor::groups {

struct Goal {
  common::Uuid goal_id;
  std::string declared_by_key_id;
  common::UtcTime declared_at;
  std::string goal_text;  // verbatim; compare through collapse_whitespace
  GoalScope scope;
  MetaGoalAlignment meta_goal_alignment;
  std::optional<common::UtcTime> retired_at;

  static const auto& json_record() {
    using namespace common::json;
    using G = Goal;
    static const auto r =
        record<G>("Goal", field("goal_id", &G::goal_id), field("declared_by_key_id", &G::declared_by_key_id),
                  field("declared_at", &G::declared_at), field("goal_text", &G::goal_text), field("scope", &G::scope),
                  field("meta_goal_alignment", &G::meta_goal_alignment), field("retired_at", &G::retired_at));
    return r;
  }
  friend bool operator==(const Goal&, const Goal&) = default;
};

// The goal text with leading and trailing white space dropped and each inner
// run made one space; white space is space, tab, line feed, form feed and
// carriage return only.
std::string collapse_whitespace(std::string_view text);

// A goal carries no row hash of its own: this covers its whole JSON form.
std::string row_hash_goal(const Goal& goal);

}  // namespace daskor::groups

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::groups::DeliberationRef>;
extern template struct common::json::RecordCodec<daskor::groups::MetaGoalAlignment>;
extern template struct common::json::RecordCodec<daskor::groups::SingleDeclarerScope>;
extern template struct common::json::RecordCodec<daskor::groups::CohortScope>;
extern template struct common::json::RecordCodec<daskor::groups::FederationScope>;
extern template struct common::json::RecordCodec<daskor::groups::Goal>;
