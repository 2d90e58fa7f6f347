// Pieces of the trace writes: the signing keys in force, for the diagnostics
// of an unknown one, and the features a batch stores with its rows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/time.hpp"
#include "daskor/ingest/ingest_backend.hpp"

namespace daskor::store::detail {

// The keys in force at `now` among `rows`, by key_id.
inline ingest::SignerKeySample sample_in_force(const ingest::SignerKeyRows& rows, std::size_t limit,
                                               const common::UtcTime& now) {
  ingest::SignerKeySample sample;
  for (const auto& [id, key] : rows) {
    if (!ingest::signer_key_in_force(key, now)) continue;
    ++sample.count;
    if (sample.key_ids.size() < limit) sample.key_ids.push_back(id);
  }
  return sample;
}

// The features of a batch's records as the rows store them: each record's
// text, and the text each (agent, trace, thought) gets. Of records sharing a
// key the last wins, as its write-back would come last. Refers into the
// records, which must outlive it.
class BatchFeatureTexts {
 public:
  using Key = std::tuple<std::string_view, std::string_view, std::string_view>;

  explicit BatchFeatureTexts(const std::vector<ingest::ExtractedFeatures>& records) {
    texts_.reserve(records.size());
    for (const ingest::ExtractedFeatures& r : records) texts_.push_back(r.features.to_json_text());
    for (std::size_t i = 0; i < records.size(); ++i)
      by_key_.insert_or_assign(Key{records[i].agent_id_hash, records[i].trace_id, records[i].thought_id}, i);
  }

  // In record order.
  const std::vector<std::string>& texts() const noexcept { return texts_; }
  // The text the rows of this agent, trace and thought get; none if the batch
  // has no record of them.
  const std::string* of(std::string_view agent_id_hash, std::string_view trace_id, std::string_view thought_id) const {
    const auto index = index_of(agent_id_hash, trace_id, thought_id);
    return index ? &texts_[*index] : nullptr;
  }
  // The same as a position in texts().
  std::optional<std::size_t> index_of(std::string_view agent_id_hash, std::string_view trace_id,
                                      std::string_view thought_id) const {
    const auto found = by_key_.find(Key{agent_id_hash, trace_id, thought_id});
    return found == by_key_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }
  // Each key once, with the position of its text in texts(), in key order.
  const std::map<Key, std::size_t>& keys() const noexcept { return by_key_; }

 private:
  std::vector<std::string> texts_;
  std::map<Key, std::size_t> by_key_;  // the index of the key's last record
};

}  // namespace daskor::store::detail
