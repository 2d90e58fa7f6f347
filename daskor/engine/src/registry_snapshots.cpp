/*
 * Renders copies of the two registries as JSON text for callers outside the engine. The functions
 * work on maps already taken by the registries' snapshot() methods, so they need no lock and
 * describe the moment of that copy. Consumers become an object keyed by name, subscriptions an
 * object keyed by id.
 */
#include "daskor/engine/registry_snapshots.hpp"

#include <utility>

#include "common/time.hpp"

namespace daskor::engine {

common::json::Value consumer_snapshot_entry(const ConsumerRegistry::Entry& entry) {
  common::json::Array substrates;
  substrates.reserve(entry.substrates.size());
  for (const std::string& substrate : entry.substrates) substrates.emplace_back(substrate);
  // The substrates keep the order of the entry, which registration has sorted.
  return common::json::Value(
      common::json::Object{{"registered_at", common::format_rfc3339(entry.registered_at, common::ZoneSuffix::PlusZero)},
                           {"substrates", std::move(substrates)}});
}

std::string consumers_snapshot_json(const std::map<std::string, ConsumerRegistry::Entry>& consumers) {
  common::json::Object snapshot;
  snapshot.reserve(consumers.size());
  for (const auto& [name, entry] : consumers) snapshot.insert_or_assign(name, consumer_snapshot_entry(entry));
  return common::json::to_string(common::json::Value(std::move(snapshot)));
}

// JSON member names must be strings, so the ids become decimal text. This map then orders them as
// text and not as numbers: 10 comes before 2. Distinct ids give distinct texts, so no entry is
// lost.
std::map<std::string, std::string> subscription_snapshot(const std::map<std::uint64_t, std::string>& subscriptions) {
  std::map<std::string, std::string> by_text;
  for (const auto& [id, substrate] : subscriptions) by_text.emplace(std::to_string(id), substrate);
  return by_text;
}

std::string subscriptions_snapshot_json(const std::map<std::uint64_t, std::string>& subscriptions) {
  common::json::Object snapshot;
  for (auto& [id, substrate] : subscription_snapshot(subscriptions))
    snapshot.insert_or_assign(id, common::json::Value(substrate));
  return common::json::to_string(common::json::Value(std::move(snapshot)));
}

}  // namespace daskor::engine
