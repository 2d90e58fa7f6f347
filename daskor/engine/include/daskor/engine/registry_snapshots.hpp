// The diagnostic snapshots of the engine's two registries (registries.hpp)
// as the host reads them: which consumers are attached, and which change-feed
// subscriptions exist. Neither touches the database.
//
//   std::string consumers = consumers_snapshot_json(engine.consumers().snapshot());
//   // {"capture":{"registered_at":"2026-01-01T00:00:00+00:00","substrates":["vistrel"]}}
//   std::string subscriptions = subscriptions_snapshot_json(engine.subscriptions().snapshot());
//   // {"10":"vistrel","9":"halvick"}
//
// Compact JSON with object members in ascending byte order of their names:
// consumers by name, and each entry's "registered_at" before "substrates";
// subscriptions by the decimal text of their ids (so "10" comes before "9").
// An empty registry gives "{}".
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/json.hpp"
#include "daskor/engine/registries.hpp"

namespace daskor::engine {

// One consumer's member of the snapshot: {"registered_at": RFC 3339 text
// with offset +00:00 and a fraction only when the instant has one,
// "substrates": the entry's families in its own order}.
common::json::Value consumer_snapshot_entry(const ConsumerRegistry::Entry& entry);
VISTREL_EXPORT std::string consumers_snapshot_json(const std::map<std::string, ConsumerRegistry::Entry>& consumers);

// Every id as decimal text (no sign, no leading zeros) with its family,
// ordered by that text.
std::map<std::string, std::string> subscription_snapshot(
    const std::map<std::uint64_t, std::string>& subscriptions);
VISTREL_EXPORT std::string subscriptions_snapshot_json(const std::map<std::uint64_t, std::string>& subscriptions);

}  // namespace daskor::engine
