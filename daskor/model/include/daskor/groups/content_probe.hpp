// Tells an external content body from an inline one by its "kind" member
// alone, before the body is read in full.
//
// Pure; reads the body for the call only. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace daskor::groups {

struct KindProbe {
  std::optional<std::string> kind;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<KindProbe>("KindProbe", field("kind", &KindProbe::kind));
    return r;
  }
  friend bool operator==(const KindProbe&, const KindProbe&) = default;
};

// True exactly when `body` reads as a KindProbe whose kind is "external"
// (byte for byte); any reading failure counts as not external.
bool is_external_content_body(std::string_view body);

}  // namespace daskor::groups

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::groups::KindProbe>;
