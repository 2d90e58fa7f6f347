#pragma once
// A passive detector of probing: for senders whose key the directory does
// not hold in force (judged afresh for every envelope, so a key registered
// later makes its sender known), it keeps a sliding window of
// their recent envelopes and scores the window's shape (how varied the message types are, whether the
// gaps look like independent arrivals, how the count compares with the
// sender's own history). A score past its threshold becomes a detection
// event of kind "unconsented_external_probe", stored through the engine's
// detection-event service (the sink), or a warning log without one. It never drops, delays or alters an envelope.
//
// Bounded: at most `max_senders` senders are remembered (classes, windows
// and baselines; the least recently seen goes first) and a window holds at
// most kProbeWindowMaxEntries envelopes, however fast a sender sends.
//
// Inbound dispatch consults it for every envelope its classification asked
// the directory about, whether or not verification then refused it (it
// refuses exactly the senders the observer watches), and hands it the class
// that same signer lookup found, so that an envelope costs the directory one
// lookup; a sender the directory does not hold costs no signature work.
//
// Thread-safety: every member from any thread; the state's lock is never
// held across the directory lookup or the sink call.
#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/export.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "wendril/model/message_type.hpp"
#include "wendril/runtime/config.hpp"

namespace daskor::engine {
class DetectionEventService;
}

namespace wendril::runtime {

class VerifyDirectory;

inline constexpr std::size_t kProbeWindowMaxEntries = 4096;
inline constexpr std::size_t kProbeMaxSenders = 10000;
inline constexpr std::uint32_t kProbeMaxVerdictsPerMinute = 60;

struct ProbeEntry {
  std::string transport_id;
  common::UtcTime at;
  model::MessageType message_type = model::MessageType::AccordEventsBatch;
};

struct ProbeVerdict {
  std::string subject_key_id;
  double shape_entropy = 0;
  double rate_zscore = 0;
  double ks_pvalue = 0;
  std::array<double, 16> features_16{};
  common::UtcTime window_start;
  common::UtcTime window_end;
  std::uint32_t message_count = 0;
};

enum class SenderClass : std::uint8_t { Known, External };

// The window's measures, exposed for their tests.
double message_type_entropy(const std::deque<ProbeEntry>& window);
void message_type_histogram(const std::deque<ProbeEntry>& window, std::array<double, 12>& slots);
double interval_scores(const std::deque<ProbeEntry>& window);

class ProbePatternObserver {
 public:
  ProbePatternObserver(std::shared_ptr<VerifyDirectory> directory, ProbePatternConfig params,
                       std::string signing_key_id = "wendril::probe-pattern-observer",
                       std::shared_ptr<const daskor::engine::DetectionEventService> sink = nullptr,
                       std::size_t max_senders = kProbeMaxSenders);

  // Looks the key up and notes the class.
  common::Task<SenderClass> sender_class(std::string key_id);
  // Notes a class found by a lookup made for the same envelope elsewhere.
  void note_class(const std::string& key_id, SenderClass cls);
  void observe(const std::string& key_id, const std::string& transport_id, model::MessageType type);
  std::optional<ProbeVerdict> evaluate(const std::string& key_id);
  common::Task<void> emit_verdict(ProbeVerdict verdict);
  // What inbound dispatch runs for each envelope: observe and evaluate an
  // external sender, and emit its verdict unless one was emitted for it
  // within the window, or kProbeMaxVerdictsPerMinute were emitted in the
  // last minute (then the verdict is only counted): a peer that keeps
  // probing, or makes up new keys, cannot fill the detection table. `known`:
  // the sender's class as a lookup for this envelope found it; none looks
  // the key up.
  common::Task<void> consider(std::string key_id, std::string transport_id, model::MessageType type,
                              std::optional<SenderClass> known = std::nullopt);
  // Verdicts held back by those two bounds.
  std::uint64_t suppressed_verdicts() const;

  std::size_t tracked_senders() const;

 private:
  struct Sender {
    std::optional<SenderClass> cls;
    std::deque<ProbeEntry> window;
    std::optional<common::UtcTime> last_verdict;
    double mean = 0.0;
    double variance = 1.0;
    bool has_baseline = false;
    std::list<std::string>::iterator recency;
  };
  Sender& touch(const std::string& key_id);  // under mutex_
  void prune(Sender& s, const common::UtcTime& cutoff);
  common::UtcTime cutoff_of(const common::UtcTime& now) const;

  std::string tenant_id_ = "default";
  std::string signing_key_id_;
  ProbePatternConfig params_;
  std::shared_ptr<VerifyDirectory> directory_;
  std::shared_ptr<const daskor::engine::DetectionEventService> sink_;
  std::size_t max_senders_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Sender> senders_;
  std::list<std::string> recency_;  // least recently seen first
  std::int64_t minute_ = 0;         // the minute verdicts_in_minute_ counts
  std::uint32_t verdicts_in_minute_ = 0;
  std::uint64_t suppressed_ = 0;
};

}  // namespace wendril::runtime
