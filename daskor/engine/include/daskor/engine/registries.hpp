// Two small registries through which the in-process adapters that share one
// engine coordinate (a capture service, a node service, a graph store):
//
//   - ConsumerRegistry: who is attached, and which substrate families (groups
//     of tables) each declares as its own. close() refuses while anyone is
//     registered unless forced, so teardown cannot pull the engine from under
//     an attached adapter. It also holds the engine's closed flag, which is
//     written under the registry's lock: a registration and a close never
//     cross.
//   - SubscriptionRegistry: a change feed. An adapter announces a change to a
//     substrate family; every subscriber of that family hears it at once, on
//     the publisher's thread.
//
// Ownership is advisory: no write of the engine consults it.
//
// Thread-safety: every member may be called from any thread. Each registry has
// one mutex, held only for its map operation or snapshot; subscribers are
// called after it is released, so a subscriber may itself subscribe,
// unsubscribe or publish.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/time.hpp"

namespace daskor::engine {

// The substrate families, in their fixed order. Names compare byte for byte.
inline constexpr std::array<std::string_view, 5> kKnownSubstrates = {"vistrel", "vistrel_secrets", "vistrel_derived",
                                                                     "brakkel", "halvick"};
VISTREL_EXPORT bool is_known_substrate(std::string_view name) noexcept;

inline constexpr std::size_t kMaxConsumers = 64;
inline constexpr std::size_t kMaxConsumerNameBytes = 256;
inline constexpr std::size_t kMaxSubscriptions = 256;
// How deep publishes may nest on one thread (a subscriber that publishes from
// its callback, which publishes again ...). Each level is a C stack frame of
// the host's interpreter and ours; past this the publish is refused, where
// unbounded it would overflow the stack.
inline constexpr int kMaxPublishDepth = 8;

struct RegistryErrorCases {
  struct EmptyConsumerName {
    static constexpr std::string_view kind = "registry_empty_consumer_name";
    std::string message() const;
  };
  struct ConsumerNameTooLong {
    static constexpr std::string_view kind = "registry_consumer_name_too_long";
    std::size_t length = 0;
    std::string message() const;
  };
  struct UnknownSubstrate {
    static constexpr std::string_view kind = "registry_unknown_substrate";
    std::string name;
    std::string message() const;
  };
  struct EngineClosed {
    static constexpr std::string_view kind = "registry_engine_closed";
    std::string message() const;
  };
  struct ConsumersFull {
    static constexpr std::string_view kind = "registry_consumers_full";
    std::string message() const;
  };
  struct SubscriptionsFull {
    static constexpr std::string_view kind = "registry_subscriptions_full";
    std::string message() const;
  };
  // A subscriber's callback published again, kMaxPublishDepth deep.
  struct PublishTooDeep {
    static constexpr std::string_view kind = "registry_publish_too_deep";
    std::string message() const;
  };
  // close() without force while consumers are registered.
  struct ConsumersStillRegistered {
    static constexpr std::string_view kind = "registry_consumers_still_registered";
    std::vector<std::string> names;  // in byte order
    std::string message() const;
  };
};

class VISTREL_EXPORT RegistryError
    : public RegistryErrorCases,
      public common::ErrorCases<RegistryErrorCases::EmptyConsumerName, RegistryErrorCases::ConsumerNameTooLong,
                                RegistryErrorCases::UnknownSubstrate, RegistryErrorCases::EngineClosed,
                                RegistryErrorCases::ConsumersFull, RegistryErrorCases::SubscriptionsFull,
                                RegistryErrorCases::PublishTooDeep, RegistryErrorCases::ConsumersStillRegistered> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The first name that is not a known substrate family, refused.
common::Result<void, RegistryError> check_substrates(const std::vector<std::string>& names);

class VISTREL_EXPORT ConsumerRegistry {
 public:
  struct Entry {
    std::vector<std::string> substrates;  // known families, byte order, no duplicates
    common::UtcTime registered_at;
  };

  // Checks the name (non-empty, at most 256 bytes) and the families, then
  // stores or replaces the entry. Refuses a new name when 64 are registered,
  // and any registration once the engine is closed.
  common::Result<void, RegistryError> register_consumer(const std::string& name, std::vector<std::string> substrates);
  // True when the name was registered.
  bool deregister_consumer(const std::string& name);
  std::map<std::string, Entry> snapshot() const;
  // The smallest name (byte order) among the consumers declaring `substrate`.
  std::optional<std::string> substrate_owner(std::string_view substrate) const;
  std::size_t size() const;

  // Sets the closed flag, unless consumers are registered and `force` is false.
  common::Result<void, RegistryError> close(bool force);
  // Read without the lock (one atomic load).
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::atomic<bool> closed_{false};
};

// A subscriber of the change feed. notify returns the failure's text when the
// subscriber failed; the feed logs it and goes on.
class ChangeSubscriber {
 public:
  virtual ~ChangeSubscriber() = default;
  virtual std::optional<std::string> notify(std::string_view substrate, std::string_view event_json) = 0;
};

class VISTREL_EXPORT SubscriptionRegistry {
 public:
  // The new subscription's id; ids are never handed out twice. The substrate
  // must be a known family.
  common::Result<std::uint64_t, RegistryError> subscribe(std::string substrate,
                                                         std::shared_ptr<ChangeSubscriber> subscriber);
  // True when the id was subscribed.
  bool unsubscribe(std::uint64_t id);
  // Calls every subscriber of exactly `substrate`, in ascending id order, as
  // subscribed when the call began. A failing subscriber is logged (WARN,
  // "change-feed subscriber callback raised; continuing") and skipped.
  // Returns how many were called, the failed ones included. A publish from a
  // subscriber's callback nested kMaxPublishDepth deep on this thread is
  // refused (PublishTooDeep) before any subscriber is called.
  common::Result<std::size_t, RegistryError> publish(std::string_view substrate, std::string_view event_json);
  // Every id with its family.
  std::map<std::uint64_t, std::string> snapshot() const;
  std::size_t size() const;

 private:
  struct Subscription {
    std::string substrate;
    std::shared_ptr<ChangeSubscriber> subscriber;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Subscription> subscriptions_;
  std::uint64_t next_id_ = 1;
};

}  // namespace daskor::engine
