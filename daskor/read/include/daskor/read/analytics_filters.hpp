// The filters of the corpus-level statistics. Unlike the paging filters both
// demand a time window. Read only.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/record.hpp"
#include "daskor/read/time_window.hpp"

namespace daskor::read {

// The traces whose corpus shape is reported. `time_window` is required and
// may not be null; the array form must give all four elements.
struct CorpusShapeFilter {
  TimeWindow time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;

  static const auto& json_record() {
    using namespace common::json;
    using F = CorpusShapeFilter;
    static const auto r = record<F>("CorpusShapeFilter", field("time_window", &F::time_window),
                                    field("agent_id_hash", &F::agent_id_hash).required_in_array(),
                                    field("agent_name", &F::agent_name).required_in_array(),
                                    field("deployment_domain", &F::deployment_domain).required_in_array());
    return r;
  }
  friend bool operator==(const CorpusShapeFilter&, const CorpusShapeFilter&) = default;
};

// The traces over which repository statistics are computed. An empty list
// restricts nothing; values within a list are OR-ed, the fields AND-ed. A
// missing list reads as empty and a missing flag as false, but null is refused
// for every field. The array form needs only the window. The whole filter,
// lists in their given order, keys the statistics cache.
struct RepositoryFilter {
  TimeWindow window;
  std::vector<std::string> agent_id_hashes;
  std::vector<std::string> deployment_domains;
  std::vector<std::string> cohort_scope_in;
  std::vector<TaskClass> task_classes;
  bool fragility_only = false;

  static const auto& json_record() {
    using namespace common::json;
    using F = RepositoryFilter;
    static const auto r = record<F>("RepositoryFilter", field("window", &F::window),
                                    field("agent_id_hashes", &F::agent_id_hashes).with_default({}),
                                    field("deployment_domains", &F::deployment_domains).with_default({}),
                                    field("cohort_scope_in", &F::cohort_scope_in).with_default({}),
                                    field("task_classes", &F::task_classes).with_default({}),
                                    field("fragility_only", &F::fragility_only).with_default(false));
    return r;
  }
  friend bool operator==(const RepositoryFilter&, const RepositoryFilter&) = default;
};

}  // namespace daskor::read

// The JSON codecs of these records are compiled once, in the library.
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::CorpusShapeFilter>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::RepositoryFilter>;
