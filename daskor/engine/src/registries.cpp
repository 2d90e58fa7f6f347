/*
 * Keeps two bounded, mutex-guarded registries: named consumers with the substrates they use, and
 * numbered subscriptions that receive change events. Both refuse unknown substrate names before
 * taking their lock and report refusals as RegistryError values instead of throwing. Closing
 * belongs to the consumer registry, where it shares the lock with registration, so the two cannot
 * interleave. Publishing copies the matching subscribers under the lock and calls them after
 * letting it go, which leaves callbacks free to use the registry themselves.
 */
#include "daskor/engine/registries.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/log.hpp"

namespace daskor::engine {

namespace {
constexpr std::string_view kRegistriesLogTarget = "daskor::ffi::python";
}  // namespace

bool is_known_substrate(std::string_view name) noexcept {
  return std::find(kKnownSubstrates.begin(), kKnownSubstrates.end(), name) != kKnownSubstrates.end();
}

std::string RegistryErrorCases::EmptyConsumerName::message() const { return "consumer name must be non-empty"; }
std::string RegistryErrorCases::ConsumerNameTooLong::message() const {
  return fmt::format("consumer name too long ({} bytes, max {})", length, kMaxConsumerNameBytes);
}
std::string RegistryErrorCases::UnknownSubstrate::message() const {
  // The message lists the whole accepted set, so it follows kKnownSubstrates when a name is added
  // there.
  const std::vector<std::string> known(kKnownSubstrates.begin(), kKnownSubstrates.end());
  return fmt::format("unknown substrate family {} — must be one of {}", common::debug_quoted(name),
                     common::debug_quoted_list(known));
}
std::string RegistryErrorCases::EngineClosed::message() const { return "register_consumer on a closed engine"; }
std::string RegistryErrorCases::ConsumersFull::message() const {
  return fmt::format(
      "consumer registry full ({}) — a consumer is likely leaking registrations without deregister_consumer()",
      kMaxConsumers);
}
std::string RegistryErrorCases::PublishTooDeep::message() const {
  return fmt::format(
      "change-feed publish nested {} deep — a subscriber publishes from its own callback; refusing to go deeper",
      kMaxPublishDepth);
}

std::string RegistryErrorCases::SubscriptionsFull::message() const {
  return fmt::format(
      "subscription registry full ({}) — a consumer is likely leaking subscriptions without unsubscribe()",
      kMaxSubscriptions);
}
std::string RegistryErrorCases::ConsumersStillRegistered::message() const {
  return fmt::format(
      "close() refused — {} consumer(s) still registered: [{}]. Each adapter must deregister_consumer() on teardown, "
      "or pass force=True to close anyway.",
      names.size(), fmt::join(names, ", "));
}

std::string RegistryError::message() const { return common::case_message(*this); }

common::Result<void, RegistryError> check_substrates(const std::vector<std::string>& names) {
  // The first unknown name ends the check, so the error reports one name even if several are
  // wrong. An empty list passes.
  for (const auto& name : names)
    if (!is_known_substrate(name)) return common::make_unexpected(RegistryError(RegistryError::UnknownSubstrate{name}));
  return {};
}

common::Result<void, RegistryError> ConsumerRegistry::register_consumer(const std::string& name,
                                                                        std::vector<std::string> substrates) {
  if (name.empty()) return common::make_unexpected(RegistryError(RegistryError::EmptyConsumerName{}));
  // The limit counts bytes, not characters: a name in a multi-byte encoding reaches it with fewer
  // visible letters.
  if (name.size() > kMaxConsumerNameBytes)
    return common::make_unexpected(RegistryError(RegistryError::ConsumerNameTooLong{name.size()}));
  if (auto checked = check_substrates(substrates); !checked) return checked;
  // std::unique drops only neighbouring duplicates, so the sort has to come first: {b, a, b}
  // becomes {a, b, b} and then {a, b}. Stored lists are therefore in order and free of repeats.
  std::sort(substrates.begin(), substrates.end());
  substrates.erase(std::unique(substrates.begin(), substrates.end()), substrates.end());

  std::lock_guard lock(mutex_);
  // Checked under the lock that close() holds while setting the flag, so a registration either
  // lands before the close, where an unforced close sees it, or is refused.
  if (closed()) return common::make_unexpected(RegistryError(RegistryError::EngineClosed{}));
  // The limit applies to new names alone. A name already present may register again in a full
  // registry, which replaces its substrates and its registration time without adding an entry.
  if (!entries_.contains(name) && entries_.size() >= kMaxConsumers)
    return common::make_unexpected(RegistryError(RegistryError::ConsumersFull{}));
  entries_.insert_or_assign(name, Entry{std::move(substrates), common::utc_now()});
  return {};
}

bool ConsumerRegistry::deregister_consumer(const std::string& name) {
  std::lock_guard lock(mutex_);
  return entries_.erase(name) > 0;
}

std::map<std::string, ConsumerRegistry::Entry> ConsumerRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the guard unlocks, so the caller can walk it while other threads go on
  // registering.
  return entries_;
}

std::optional<std::string> ConsumerRegistry::substrate_owner(std::string_view substrate) const {
  std::lock_guard lock(mutex_);
  // The map is in byte order, so the first match is the smallest name.
  for (const auto& [name, entry] : entries_)
    if (std::find(entry.substrates.begin(), entry.substrates.end(), substrate) != entry.substrates.end()) return name;
  return std::nullopt;
}

std::size_t ConsumerRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

common::Result<void, RegistryError> ConsumerRegistry::close(bool force) {
  std::lock_guard lock(mutex_);
  // A refused close leaves the registry open and unchanged, so it can be tried again once the
  // consumers are gone. A forced close skips the test and leaves the remaining entries in place.
  if (!force && !entries_.empty()) {
    RegistryError::ConsumersStillRegistered refusal;
    for (const auto& entry : entries_) refusal.names.push_back(entry.first);
    return common::make_unexpected(RegistryError(std::move(refusal)));
  }
  closed_.store(true, std::memory_order_release);
  return {};
}

common::Result<std::uint64_t, RegistryError> SubscriptionRegistry::subscribe(
    std::string substrate, std::shared_ptr<ChangeSubscriber> subscriber) {
  if (!is_known_substrate(substrate))
    return common::make_unexpected(RegistryError(RegistryError::UnknownSubstrate{std::move(substrate)}));
  std::lock_guard lock(mutex_);
  // The limit is tested before an id is drawn, so a refused subscription uses none up.
  if (subscriptions_.size() >= kMaxSubscriptions)
    return common::make_unexpected(RegistryError(RegistryError::SubscriptionsFull{}));
  // Ids only count upwards and are not handed out again after a removal, so a late or repeated
  // unsubscribe cannot hit somebody else's subscription.
  const std::uint64_t id = next_id_++;
  subscriptions_.emplace(id, Subscription{std::move(substrate), std::move(subscriber)});
  return id;
}

bool SubscriptionRegistry::unsubscribe(std::uint64_t id) {
  std::shared_ptr<ChangeSubscriber> removed;  // released after the lock
  std::lock_guard lock(mutex_);
  auto found = subscriptions_.find(id);
  if (found == subscriptions_.end()) return false;
  // Moving the pointer out keeps the erase below from destroying the subscriber under the lock.
  // Locals die in reverse order, so the guard unlocks first, and a subscriber whose destructor
  // calls back into this registry does not deadlock.
  removed = std::move(found->second.subscriber);
  subscriptions_.erase(found);
  return true;
}

common::Result<std::size_t, RegistryError> SubscriptionRegistry::publish(std::string_view substrate,
                                                                         std::string_view event_json) {
  if (!is_known_substrate(substrate))
    return common::make_unexpected(RegistryError(RegistryError::UnknownSubstrate{std::string(substrate)}));
  // Publishes nest on the thread that calls the subscribers.
  static thread_local int depth = 0;
  // The counter belongs to the thread and is shared by all registries on it. With a limit of 3,
  // publishes entered at depths 0, 1 and 2 run and a fourth nested one is refused. The test stands
  // before the increment, so a refusal leaves the count as it was.
  if (depth >= kMaxPublishDepth) return common::make_unexpected(RegistryError(RegistryError::PublishTooDeep{}));
  ++depth;
  // Undoes the increment on every way out, including an exception; otherwise the thread would
  // slowly lose its allowance.
  struct Leave {
    ~Leave() { --depth; }
  } leave;
  // Shared pointers keep the subscribers alive through the calls even if one of them is
  // unsubscribed meanwhile. Such a subscriber may still receive this event after its unsubscribe
  // has returned.
  std::vector<std::shared_ptr<ChangeSubscriber>> snapshot;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, subscription] : subscriptions_)
      if (subscription.substrate == substrate) snapshot.push_back(subscription.subscriber);
  }
  // No lock is held here, so a callback may subscribe, unsubscribe or publish. A reported failure
  // is logged and the remaining subscribers still get the event.
  for (const auto& subscriber : snapshot) {
    if (auto failure = subscriber->notify(substrate, event_json))
      VLOG_WARN(kRegistriesLogTarget, {{"substrate", substrate}, {"error", *failure}},
                "change-feed subscriber callback raised; continuing");
  }
  // Counts the subscribers called, including those that reported a failure; zero means that nobody
  // listens to this substrate.
  return snapshot.size();
}

std::map<std::uint64_t, std::string> SubscriptionRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  std::map<std::uint64_t, std::string> out;
  for (const auto& [id, subscription] : subscriptions_) out.emplace(id, subscription.substrate);
  return out;
}

std::size_t SubscriptionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

}  // namespace daskor::engine
