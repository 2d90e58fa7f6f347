/*
 * Carries a binding's plain values to the Wendril object or its outbound queue, and turns their
 * failures into OperationErrors. Both sends first run the text through the speak pipeline, so a
 * text it refuses is neither sent nor queued. The acknowledgement calls are layered:
 * await_acknowledged_for repeats await_acknowledged in short steps, and that shares its reading of
 * a queue row with is_acknowledged. The coroutines take pointers and strings by value, so that
 * these live in the coroutine's frame while it is suspended. StallWarning holds only a schedule
 * and acts when the waiting caller looks at it.
 */
#include "wendril/host/calls.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"

#include "common/json.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/sas.hpp"
#include "wendril/model/wendril_error.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

namespace wendril::host {

namespace {

common::OperationError runtime_failure(std::string_view step, std::string_view text) {
  return common::OperationError::Failed{fmt::format("{}: {}", step, text)};
}
common::OperationError refusal(std::string text) { return common::OperationError::InvalidInput{std::move(text)}; }

// An object with the single key "text". Only the ephemeral send builds its body here; the durable
// send hands the bare text to send_durable.
common::json::Value inline_text_body(std::string text) {
  common::json::Object body;
  body.insert_or_assign("text", common::json::Value(std::move(text)));
  return common::json::Value(std::move(body));
}

// The text as the speak pipeline leaves it.
common::Result<std::string, common::OperationError> spoken(const runtime::Wendril& w, std::string text) {
  // Only the error of the result is read: the pipeline's output is `text` itself, changed in
  // place, which is why it is taken by value and returned.
  if (auto ran = w.speak_pipeline(text); !ran) return tl::unexpected(runtime_failure("speak_pipeline", ran.error().message()));
  return text;
}

}  // namespace

// Two lowercase digits per byte, so a 32-byte digest gives 64 characters; a size of 0 gives an
// empty text and reads no byte.
std::string hex_text(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first: 0x3C gives 3 and then 12, written "3c". parse_content_hash reads
    // the digits back in this order.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

common::Task<common::Result<std::string, common::OperationError>> send_inline_text(std::shared_ptr<const runtime::Wendril> w,
                                                                      std::string recipient_key_id, std::string text) {
  using R = common::Result<std::string, common::OperationError>;
  // `w` must not be null. The frame's copy of the pointer keeps the object alive until the send
  // has ended.
  auto said = spoken(*w, std::move(text));
  if (!said) co_return R(tl::unexpected(std::move(said.error())));
  auto sent = co_await w->send_envelope(std::move(recipient_key_id), model::MessageType::InlineText,
                                        inline_text_body(std::move(*said)), std::nullopt);
  if (!sent) co_return R(tl::unexpected(runtime_failure("send_inline_text", sent.error().message())));
  // The digest of the body that was signed and sent.
  co_return R(hex_text(sent->body_sha256.data(), sent->body_sha256.size()));
}

common::Task<common::Result<DurableSend, common::OperationError>> send_durable_inline_text(std::shared_ptr<const runtime::Wendril> w,
                                                                              std::string recipient_key_id,
                                                                              std::string text) {
  using R = common::Result<DurableSend, common::OperationError>;
  auto said = spoken(*w, std::move(text));
  if (!said) co_return R(tl::unexpected(std::move(said.error())));
  // Success means queued, not delivered: the queue id answered is what is_acknowledged and
  // await_acknowledged take to follow the row.
  auto queued = co_await w->send_durable(std::move(recipient_key_id), std::move(*said), std::nullopt);
  if (!queued) co_return R(tl::unexpected(runtime_failure("send_durable_inline_text", queued.error().message())));
  co_return R(DurableSend{std::move(queued->queue_id), hex_text(queued->body_sha256.data(), queued->body_sha256.size())});
}

namespace {

// A row its receiver refused for good is never acknowledged: that is a
// failure, which names the receiver's reason.
common::Result<bool, common::OperationError> acknowledged(
    const daskor::outbound::OutboundResult<std::optional<daskor::outbound::OutboundRow>>& row) {
  using daskor::outbound::OutboundStatus;
  // There are two layers to unwrap: the outer result says whether the queue could be read, the
  // inner optional whether it holds the row. The outer one has to be tested first.
  if (!row) return tl::unexpected(runtime_failure("outbound_status", row.error().message()));
  // A missing error class or detail is written as an empty text, so the refusal is reported even
  // when the row says nothing about its reason.
  if (row->has_value() && (*row)->status == OutboundStatus::failed)
    return tl::unexpected(runtime_failure(
        "refused for good by the receiver",
        fmt::format("{}: {}", (*row)->last_error_class.value_or(""), (*row)->last_error_detail.value_or(""))));
  return row->has_value() && (*row)->status == OutboundStatus::delivered;
}

}  // namespace

common::Task<common::Result<bool, common::OperationError>> is_acknowledged(std::shared_ptr<const daskor::engine::OutboundService> queue,
                                                              std::string queue_id) {
  // One read of the row, without waiting for a change.
  auto row = co_await queue->outbound_status(std::move(queue_id));
  co_return acknowledged(row);
}

namespace {

// Whether a row's last failure is its receiver's refusal, not one of the
// sender's own (a transport failure, a wait for the acknowledgement that ran out).
bool refused_by_receiver(std::string_view error_class) {
  // These two classes are ruled out by name, the transport kinds by the list below. Whatever is
  // left counts as the receiver's refusal, so a new class for a failure of the sender's own has to
  // be known to one of the two checks.
  if (error_class == "ack_timeout" || error_class == daskor::outbound::kAckUnverified) return false;
  const auto own = model::TransportError::all_kinds();
  return std::find(own.begin(), own.end(), error_class) == own.end();
}

}  // namespace

common::Task<common::Result<bool, common::OperationError>> await_acknowledged(
    std::shared_ptr<const daskor::engine::OutboundService> queue, std::string queue_id,
    std::chrono::milliseconds within, std::optional<std::chrono::milliseconds> whole_wait) {
  using daskor::outbound::OutboundStatus;
  auto row = co_await queue->await_delivered(std::move(queue_id), within);
  auto answer = acknowledged(row);
  // The order matters: `answer` is tested before it is dereferenced, and an answer with a value
  // means that `row` has one too, since acknowledged() fails on an unreadable row. Past this line
  // the row exists and is neither delivered nor failed.
  if (!whole_wait || !answer || *answer || !row->has_value()) co_return answer;
  // Not acknowledged in time: a row between attempts whose last one its
  // receiver refused (a key it does not hold yet, a clock out of step) says so.
  // So does one whose receiver answered with an acknowledgement that did not
  // verify here (its row's detail names the peer and the check).
  const auto& r = **row;
  // The error class is optional and dereferenced below; a row without one has no reason to report
  // and stays a plain false.
  if (r.status == OutboundStatus::delivered || !r.last_error_class) co_return answer;
  // Names the whole wait, not this step: for a limit of 120 ms whose last step took 20 ms, the
  // text says 120 ms.
  const std::string not_in_time = fmt::format("not acknowledged within {} ms", whole_wait->count());
  if (*r.last_error_class == daskor::outbound::kAckUnverified)
    co_return tl::unexpected(runtime_failure(not_in_time, fmt::format("the receiver {}", r.last_error_detail.value_or(""))));
  // After an "ack_timeout" or a transport failure the answer stays false: the receiver has refused
  // nothing.
  if ((r.status == OutboundStatus::pending || r.status == OutboundStatus::sending) &&
      refused_by_receiver(*r.last_error_class))
    co_return tl::unexpected(runtime_failure(
        not_in_time, fmt::format("the receiver refused the last attempt: {}: {}", *r.last_error_class,
                            r.last_error_detail.value_or(""))));
  co_return answer;
}

common::Task<common::Result<bool, common::OperationError>> await_acknowledged_for(
    std::shared_ptr<const daskor::engine::OutboundService> queue, std::string queue_id,
    std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // A steady clock, so that setting the system's time neither shortens nor stretches the wait.
  const auto start = Clock::now();
  // (In milliseconds from the start: the longest limit taken overflows the
  // clock's own unit as a deadline.)
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Capping `waited` at the limit keeps `left` from going below zero: 130 ms waited of 120
    // leaves 0, and a negative limit also leaves 0.
    const auto left = limit - std::min(waited, limit);
    // With a limit of 120 ms and steps that take just their length, the steps are 50, 50 and 20
    // ms; only the third equals what is left, so only it names the whole wait.
    const auto step = std::min(left, kAcknowledgementLookEvery);
    // A step that ran past the end (a busy runtime, a slow read) was not the
    // last: the next, of no length, is.
    const auto whole = step == left ? std::optional<std::chrono::milliseconds>(limit) : std::nullopt;
    // The queue and the id are copied, not moved, because the next round needs them again.
    auto acked = co_await await_acknowledged(queue, queue_id, step, whole);
    // A false ends the loop only on the last step; an error or an acknowledgement ends it on any
    // step.
    if (!acked || *acked || whole) co_return acked;
  }
}

common::Task<common::Result<runtime::WendrilMetricsSnapshot, common::OperationError>> metrics_snapshot(
    std::shared_ptr<const runtime::Wendril> w) {
  using R = common::Result<runtime::WendrilMetricsSnapshot, common::OperationError>;
  auto snapshot = co_await w->metrics_snapshot();
  if (!snapshot) co_return R(tl::unexpected(runtime_failure("metrics_snapshot", snapshot.error().message())));
  co_return R(std::move(*snapshot));
}

common::Task<common::Result<SasKeys, common::OperationError>> peer_sas_keys(std::shared_ptr<const runtime::Wendril> w,
                                                               std::string peer_key_id) {
  using R = common::Result<SasKeys, common::OperationError>;
  SasKeys keys;
  keys.local = w->signer()->ed25519_public_key();
  // The key id is not moved into the look-up, because the refusal below still names it.
  auto peer = co_await w->directory()->lookup_public_key(peer_key_id);
  if (!peer) co_return R(tl::unexpected(runtime_failure("directory lookup", peer.error().message())));
  // A look-up that worked but found no key is the caller's mistake (InvalidInput), unlike a
  // directory that could not be read (Failed).
  if (!*peer) co_return R(tl::unexpected(refusal(fmt::format("peer not found: {}", peer_key_id))));
  keys.peer = **peer;
  co_return R(keys);
}

common::Result<std::vector<std::string>, common::OperationError> sas_words(const SasKeys& keys, std::uint64_t words) {
  auto got = model::sas_words(keys.local, keys.peer, words);
  // Every failure of the model's function is reported as InvalidInput with its own text, without a
  // step's name before it.
  if (!got) return tl::unexpected(refusal(got.error().message()));
  return std::vector<std::string>(got->begin(), got->end());
}

common::Result<std::string, common::OperationError> sas_digits(const SasKeys& keys, std::uint64_t digits) {
  auto got = model::sas_digits(keys.local, keys.peer, digits);
  if (!got) return tl::unexpected(refusal(got.error().message()));
  return std::move(*got);
}

common::Result<std::array<std::uint8_t, 32>, common::OperationError> parse_content_hash(const std::string& hex) {
  // Counts bytes, not characters, and keeps the index 2 * i + 1 below (at most 63) inside the
  // text.
  if (hex.size() != 64)
    return tl::unexpected(
        refusal(fmt::format("sha256 must be a 64-char hex string, got {} chars", hex.size())));
  std::array<std::uint8_t, 32> out{};
  // Takes upper and lower case alike; -1 marks a character that is no hex digit.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    // The first bad character is the one named: in the pair for i = 3, a bad high digit is
    // position 6, and a bad low digit after a good high one is position 7.
    if (hi < 0 || lo < 0)
      return tl::unexpected(refusal(fmt::format("sha256 hex parse: Invalid character at position {}",
                                                  hi < 0 ? 2 * i : 2 * i + 1)));
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

common::Task<common::Result<runtime::FetchedContent, common::OperationError>> fetch_content(
    std::shared_ptr<const runtime::Wendril> w, std::string peer_key_id, std::array<std::uint8_t, 32> sha256,
    std::chrono::milliseconds timeout) {
  using R = common::Result<runtime::FetchedContent, common::OperationError>;
  auto got = co_await w->fetch_content(std::move(peer_key_id), sha256, timeout);
  if (!got) co_return R(tl::unexpected(runtime_failure("fetch_content", got.error().message())));
  co_return R(std::move(*got));
}

std::map<std::string, MediumReachability> peer_reachability(const runtime::Wendril& w, const std::string& key_id) {
  std::map<std::string, MediumReachability> out;
  // A medium that never succeeded has no last_ok_at, which becomes 0.
  for (const auto& [medium, summary] : w.reachability()->peer_snapshot(key_id))
    out[medium] = MediumReachability{summary.ratio(), summary.last_ok_at ? summary.last_ok_at->unix_millis() : 0};
  return out;
}

std::uint64_t stall_threshold_ms() {
  constexpr std::uint64_t kDefault = 5000;
  const char* value = std::getenv("WENDRIL_RUN_ASYNC_STALL_WARN_MS");
  if (value == nullptr) return kDefault;
  std::string_view text(value);
  // Only one plus sign is taken off: "+250" gives 250, while "++250" falls back to the default at
  // the second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently.
    // 18446744073709551615 is still accepted; one more in the last digit gives the default.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
    n = n * 10 + digit;
  }
  return n;
}

StallWarning::StallWarning(Clock::time_point start, std::chrono::milliseconds expected)
    : start_(start), due_(Clock::time_point::max()) {
  // A threshold past a century never comes, and would overflow the clock.
  constexpr std::uint64_t kNever = 100ull * 366 * 24 * 3600 * 1000;
  const std::uint64_t threshold = stall_threshold_ms();
  // Returning here leaves `due_` at the maximum set above, which is how the warning is switched
  // off. The setting is read once, so a later change does not touch a wait already begun.
  if (threshold == 0 || threshold > kNever) return;
  threshold_ = std::chrono::milliseconds(threshold);
  if (expected.count() < 0 || static_cast<std::uint64_t>(expected.count()) > kNever) return;
  // With 2000 ms expected and a threshold of 5000 ms, the first warning is due 7000 ms after the
  // start and the next at 12000. Both terms are capped by kNever, so their sum fits a 64-bit count
  // of nanoseconds.
  due_ = start_ + expected + threshold_;
}

void StallWarning::look(Clock::time_point now) {
  if (now < due_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  VLOG_WARN("wendril::ffi::python", {{"elapsed_ms", elapsed}, {"threshold_ms", threshold_.count()}},
            "wendril::run_async stalled — spawned task hasn't completed; the future or its substrate dep is "
            "wedged. Set WENDRIL_RUN_ASYNC_STALL_WARN_MS=0 to silence.");
  due_ += threshold_;
  // With a threshold of 5000 ms and a warning due at 5000, a look at 5200 makes the next due at
  // 10000; a look at 17000 finds 10000 already past and moves it to 22000, so the missed ones are
  // not made up for.
  if (due_ <= now) due_ = now + threshold_;
}

std::string quoted_text(std::string_view whole) {
  // A flood of a value is recognised by its start and its length.
  const std::string_view text = common::echo_prefix(whole);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Bytes of multi-byte UTF-8 characters match none of the cases and pass through unchanged.
      default: out += c;
    }
  }
  out += '"';
  // The note stands outside the closing quote, so it cannot be taken for part of the value, and it
  // counts the bytes before escaping.
  if (text.size() < whole.size()) out += fmt::format("… ({} bytes)", whole.size());
  return out;
}

std::int64_t unix_millis(const common::UtcTime& at) { return at.unix_millis(); }

std::string event_time_text(const common::UtcTime& at) {
  return common::format_rfc3339(at, common::ZoneSuffix::PlusZero);
}

}  // namespace wendril::host
