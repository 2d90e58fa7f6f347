// What a DirectoryService holds, for the engine's sources that define its
// members: the directory's rows and the rules installed over them.
//
// Ownership: shared by every copy of one service. Thread-safety: the rows are
// safe from any thread; the gate is read and replaced under its mutex, the
// schema resolver through its slot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/engine/axis_schemas.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/trust_gate.hpp"
#include "daskor/rules/record_texts.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/federation/store_directory.hpp"

namespace daskor::engine {

struct DirectoryService::Parts {
  // The store's directory: its writes take the service's admissions and say
  // whether they stored the row.
  std::shared_ptr<store::federation::StoreDirectory> rows;
  // The engine's own key, which a replacement may not take from it; none
  // for a service without an identity of its own.
  std::optional<OwnKey> own_key;
  mutable SchemaResolverSlot axis_schemas;
  mutable std::shared_mutex gate_mutex;  // held only while the gate is copied or replaced
  mutable std::optional<AdmissionGate> gate;

  std::optional<AdmissionGate> current_gate() const {
    std::shared_lock lock(gate_mutex);
    return gate;
  }

  // The listeners of on_key_row_replaced, by subscription.
  using KeyRowListener = std::function<void(const std::string&)>;
  mutable std::mutex listeners_mutex;  // held only while the map changes or is copied
  mutable std::map<std::uint64_t, std::shared_ptr<const KeyRowListener>> key_row_listeners;
  mutable std::uint64_t next_listener = 0;

  // Tells every listener, each outside the mutex.
  void tell_key_row_replaced(const std::string& key_id) const {
    std::vector<std::shared_ptr<const KeyRowListener>> listeners;
    {
      std::lock_guard lock(listeners_mutex);
      for (const auto& [id, listener] : key_row_listeners) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) (*listener)(key_id);
  }
};

// Why a record's texts may not be stored (rules/record_texts.hpp), as the
// directory refuses it: TextRefused. Every write of the service asks it
// first, before any other rule and before anything is read or written.
template <class Record>
std::optional<FederationError> texts_refused(const Record& record) {
  if (auto refusal = rules::record_text_refusal(record))
    return FederationError(FederationError::TextRefused{std::move(*refusal)});
  return std::nullopt;
}

// The installed gate's judgement of a signed write's `writer_key_id`
// (DirectoryService::admit_writer), over the gate as copied when asked.
common::Task<common::Result<void, FederationError>> gate_admits(std::optional<AdmissionGate> gate,
                                                                std::string writer_key_id);

}  // namespace daskor::engine
