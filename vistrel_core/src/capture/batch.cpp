/*
 * Turns signed traces into the JSON text of one batch envelope, and keeps private copies of
 * batches in a folder when one is set. build_batch checks each trace as it goes and returns either
 * the whole envelope or an error, not a partial batch. LocalCopies::write draws a number from the
 * shared atomic next_seq_, tries to create that file exclusively and, when the name is taken,
 * rescans the folder to jump ahead. A copy that cannot be made ends in a log warning, so callers
 * carry on without it.
 */
#include "vistrel_core/capture/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/log.hpp"
#include "vistrel_core/capture/seal.hpp"

namespace vistrel_core::capture {

namespace json = common::json;

std::string BatchErrorCases::Empty::message() const { return "cannot build a batch with zero traces"; }
std::string BatchErrorCases::Unsigned::message() const {
  return fmt::format("trace {} is unsigned (seal + sign before batching)", trace_id);
}
std::string BatchErrorCases::Serialize::message() const { return fmt::format("serialize batch: {}", text); }
std::string BatchError::message() const { return common::case_message(*this); }

tl::expected<std::string, BatchError> build_batch(std::span<const CaptureTrace> traces, const BatchContext& context) {
  if (traces.empty()) return tl::unexpected(BatchError(BatchError::Empty{}));
  json::Array events;
  events.reserve(traces.size());
  for (const auto& trace : traces) {
    // Both the signature and its key id must be present; one trace lacking either fails the batch
    // for all the others.
    if (!trace.signature || !trace.signature_key_id)
      return tl::unexpected(BatchError(BatchError::Unsigned{trace.trace_id}));
    json::Value object = trace_canonical_object(trace);
    // insert_or_assign makes the trace's own signature win over a key of that name already in the
    // canonical object.
    object.as_object().insert_or_assign("signature", json::Value(*trace.signature));
    object.as_object().insert_or_assign("signature_key_id", json::Value(*trace.signature_key_id));
    events.push_back(json::Value(json::Object{
        {"event_type", json::Value("complete_trace")},
        {"trace_level", json::Value(context.trace_level)},
        {"trace", std::move(object)},
    }));
  }
  // The envelope and each event take trace_level from the same context, so the two levels agree
  // whatever level a trace itself carries.
  json::Object envelope{
      {"events", json::Value(std::move(events))},
      {"batch_timestamp", json::Value(context.batch_timestamp)},
      {"consent_timestamp", json::Value(context.consent_timestamp)},
      {"trace_level", json::Value(context.trace_level)},
      {"trace_schema_version", json::Value(context.trace_schema_version)},
  };
  // Without metadata the key is left out altogether; it is not written as null.
  if (context.correlation_metadata) envelope.insert_or_assign("correlation_metadata", *context.correlation_metadata);
  // The in-memory writer cannot fail; BatchError::Serialize stays for writers that can.
  return json::to_string(json::Value(std::move(envelope)));
}

std::string timestamp_now() { return common::format_rfc3339(common::utc_now(), common::ZoneSuffix::PlusZero); }

// A field that is set to an empty string is still written; only unset fields are skipped. With
// none set the result is nullopt, not an empty object.
std::optional<json::Value> correlation_json(const daskor::trace::CorrelationMetadata& m) {
  json::Object object;
  const auto put = [&](const char* name, const std::optional<std::string>& value) {
    if (value) object.insert_or_assign(name, json::Value(*value));
  };
  put("deployment_region", m.deployment_region);
  put("deployment_type", m.deployment_type);
  put("agent_role", m.agent_role);
  put("agent_template", m.agent_template);
  put("user_location", m.user_location);
  put("user_timezone", m.user_timezone);
  put("user_latitude", m.user_latitude);
  put("user_longitude", m.user_longitude);
  if (object.empty()) return std::nullopt;
  return json::Value(std::move(object));
}

namespace {

constexpr std::string_view kCopyPrefix = "vistrel-batch-";
constexpr std::string_view kCopySuffix = ".json";
// A folder that other writers keep filling faster than this many tries is
// given up on for this copy.
constexpr int kMaxCreateTries = 64;

// The number a copy's file name carries; none for any other name.
std::optional<std::uint64_t> copy_number(std::string_view name) {
  if (!name.starts_with(kCopyPrefix) || !name.ends_with(kCopySuffix)) return std::nullopt;
  // "vistrel-batch-00000012.json" has 27 characters; less 14 for the prefix and 5 for the suffix,
  // that leaves the 8 digits "00000012", read as 12.
  const std::string_view digits = name.substr(kCopyPrefix.size(), name.size() - kCopyPrefix.size() - kCopySuffix.size());
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Rejects a name with no digits, a number too large for 64 bits, and trailing characters such as
  // "12a", where parsing stops before the end.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Moves `next` past every copy `folder` holds now.
void skip_taken_numbers(const std::filesystem::path& folder, std::atomic<std::uint64_t>& next) {
  const std::uint64_t free = first_free_copy_number(folder);
  // The counter only moves forward. If the folder gives 8 and the counter is at 3, it becomes 8;
  // if another thread has already brought it to 10, it stays. A failed exchange reloads `seen`, so
  // the test is repeated on the current value.
  std::uint64_t seen = next.load();
  while (seen < free && !next.compare_exchange_weak(seen, free)) {
  }
}

enum class Created { written, taken, failed };

// The batch into a new file at `path`, readable by its owner alone; a name
// already there, a symbolic link included, is left alone ("taken").
Created write_new_private_file(const std::filesystem::path& path, std::string_view bytes, std::string& reason) {
  // O_EXCL makes the existence check and the creation one step, so two processes cannot both
  // obtain the same name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // `reason` is left untouched here, so the text the caller preset is what gets logged if every
    // try finds its name taken.
    if (errno == EEXIST) return Created::taken;
    reason = std::strerror(errno);
    return Created::failed;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      ::close(fd);
      return Created::failed;
    }
    // A write may accept fewer bytes than asked; the loop goes on from the first unwritten byte.
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only at close, so the copy counts as written only after
  // close succeeds.
  if (::close(fd) != 0) {
    reason = std::strerror(errno);
    return Created::failed;
  }
  return Created::written;
}

}  // namespace

// One past the highest number in use, not the first gap: copies 0, 1 and 5 give 6. A folder that
// is empty or cannot be opened gives 0. UINT64_MAX is ignored because adding one would wrap to 0.
std::uint64_t first_free_copy_number(const std::filesystem::path& folder) {
  std::uint64_t next = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (auto n = copy_number(it->path().filename().native()); n && *n != UINT64_MAX) next = std::max(next, *n + 1);
  return next;
}

// Needs folder_ to be set. Eight digits is a minimum width: larger numbers make longer names,
// which copy_number reads just as well.
std::filesystem::path LocalCopies::path_for(std::uint64_t seq) const {
  return *folder_ / fmt::format("{}{:08}{}", kCopyPrefix, seq, kCopySuffix);
}

void LocalCopies::write(std::string_view trace_id, std::string_view batch) {
  if (!folder_) return;
  std::uint64_t seq = 0;
  std::filesystem::path path;
  std::string reason = "every free number was taken by other writers meanwhile";
  for (int attempt = 0; attempt < kMaxCreateTries; ++attempt) {
    // The atomic increment gives concurrent callers different numbers. A number is spent even when
    // its file is not made, so gaps in the sequence are normal.
    seq = next_seq_.fetch_add(1);
    path = path_for(seq);
    const Created created = write_new_private_file(path, batch, reason);
    if (created == Created::written) return;
    // Only a taken name is worth another number; other failures, such as a full disk, end the
    // attempts at once.
    if (created == Created::failed) break;
    // Another writer (a process before this one, or beside it) holds the name.
    skip_taken_numbers(*folder_, next_seq_);
  }
  VLOG_WARN(site_.target, {{"trace_id", trace_id}, {"seq", seq}, {"path", path.string()}},
            "tee write failed (best-effort; persist continues): {}{}", reason, site_.message_suffix);
}

}  // namespace vistrel_core::capture
