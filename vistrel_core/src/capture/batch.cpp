#include "vistrel_core/capture/batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    if (!trace.signature || !trace.signature_key_id)
      return tl::unexpected(BatchError(BatchError::Unsigned{trace.trace_id}));
    json::Value object = trace_canonical_object(trace);
    object.as_object().insert_or_assign("signature", json::Value(*trace.signature));
    object.as_object().insert_or_assign("signature_key_id", json::Value(*trace.signature_key_id));
    events.push_back(json::Value(json::Object{
        {"event_type", json::Value("complete_trace")},
        {"trace_level", json::Value(context.trace_level)},
        {"trace", std::move(object)},
    }));
  }
  json::Object envelope{
      {"events", json::Value(std::move(events))},
      {"batch_timestamp", json::Value(context.batch_timestamp)},
      {"consent_timestamp", json::Value(context.consent_timestamp)},
      {"trace_level", json::Value(context.trace_level)},
      {"trace_schema_version", json::Value(context.trace_schema_version)},
  };
  if (context.correlation_metadata) envelope.insert_or_assign("correlation_metadata", *context.correlation_metadata);
  // The in-memory writer cannot fail; BatchError::Serialize stays for writers that can.
  return json::to_string(json::Value(std::move(envelope)));
}

std::string timestamp_now() { return common::format_rfc3339(common::utc_now(), common::ZoneSuffix::PlusZero); }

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

std::filesystem::path LocalCopies::path_for(std::uint64_t seq) const {
  return *folder_ / fmt::format("vistrel-batch-{:08}.json", seq);
}

namespace {

// The batch into `path`: a whole batch is what the engine stores, so the copy
// is readable by its owner alone; an existing file keeps its (narrower or
// equal) mode, and a symbolic link is never followed.
tl::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string reason = std::strerror(errno);
      ::close(fd);
      return tl::unexpected(std::move(reason));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

void LocalCopies::write(std::string_view trace_id, std::string_view batch) {
  if (!folder_) return;
  const std::uint64_t seq = next_seq_.fetch_add(1);
  const auto path = path_for(seq);
  auto written = write_private_file(path, batch);
  if (written) return;
  VLOG_WARN(site_.target, {{"trace_id", trace_id}, {"seq", seq}, {"path", path.string()}},
            "tee write failed (best-effort; persist continues): {}{}", written.error(), site_.message_suffix);
}

}  // namespace vistrel_core::capture
