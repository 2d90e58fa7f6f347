#pragma once

// Structured logging and named counters.
//
//   VLOG_WARN("daskor::engine", "refused write for {}", key_id);
//   VLOG_INFO("wendril::transport", {{"peer", peer}, {"bytes", n}}, "sent");
//
// The level check runs before any argument is formatted; a level that no
// filter directive enables costs one relaxed atomic load. The filter comes
// from VISTREL_LOG ("warn", "daskor=debug,wendril::transport=trace"; default
// "warn"). Values that must never reach a log are wrapped in Secret<T>, which
// formats as "[redacted]".

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/export.hpp"
#include "common/time.hpp"

namespace common {

// Holds a value that must not be shown: formatting prints "[redacted]".
template <class T>
class Secret {
 public:
  explicit Secret(T value) : value_(std::move(value)) {}
  const T& expose() const { return value_; }
  T& expose() { return value_; }

 private:
  T value_;
};

// A stand-in to log where a secret would be.
struct Redacted {};
inline constexpr Redacted redacted{};

inline constexpr std::string_view kRedactedText = "[redacted]";

namespace log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF").
std::string_view to_string(Level level);
// "error", "warn", "info", "debug", "trace", "off" in any case.
std::optional<Level> parse_level(std::string_view text);

struct Field {
  std::string name;
  std::string value;

  template <class T>
  Field(std::string_view field_name, const T& field_value) : name(field_name), value(fmt::format("{}", field_value)) {}
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  UtcTime time;

  // Value of the first field so named, or nullptr.
  const std::string* field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; implementations serialise themselves.
  virtual void write(const Event& event) = 0;
};

// One line per event on stderr:
//   2024-03-01T10:00:00.000Z WARN daskor::engine: message key=value key2="a b"
class StderrSink final : public Sink {
 public:
  void write(const Event& event) override;
};

// The stderr line without its line feed. Line breaks and other control
// characters in the message and values are escaped so one event stays one line.
std::string format_line(const Event& event);

// Records events so tests can look at them.
class CaptureSink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  void clear();
  // Events at `level` whose target is `target` (any target when empty).
  std::size_t count(Level level, std::string_view target = {}) const;
  // True when some event at `level` for `target` has `message_part` in its message.
  bool contains(Level level, std::string_view target, std::string_view message_part) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Replaces the process-wide sink and returns the previous one (the stderr sink
// until first replaced). nullptr drops every event.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Replaces the filter. Directives are separated by commas: a level alone sets
// the default, "target=level" sets it for a module path and those below it
// ("daskor" covers "daskor::engine"), a bare target enables everything for it.
// The most specific target wins. Bad directives are skipped; returns false
// when there was one.
bool set_filter(std::string_view spec);
// The filter text in force.
std::string filter_spec();
// Re-reads VISTREL_LOG (done on first use anyway).
void init_from_env();

namespace detail {
// The most verbose level any directive enables; 0xFF until the filter is read.
// Defined in libvistrel, not inline here: an inline variable is defined again
// in every binary that reads it, and a Python module (which exports nothing but
// its init function) would then check against a copy nobody ever sets.
extern VISTREL_EXPORT std::atomic<std::uint8_t> max_level;
VISTREL_EXPORT bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > detail::max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

// Sends one event to the sink without checking the filter.
VISTREL_EXPORT void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

namespace detail {
template <class... Args>
void emit_formatted(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void emit_formatted(Level level, std::string_view target, std::initializer_list<Field> fields,
                    fmt::format_string<Args...> format, Args&&... args) {
  emit(level, target, fmt::format(format, std::forward<Args>(args)...), std::vector<Field>(fields));
}
}  // namespace detail

// Installs a capturing sink and a filter for the scope, then restores both.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  std::vector<Event> events() const { return sink_->events(); }
  std::size_t count(Level level, std::string_view target = {}) const { return sink_->count(level, target); }
  bool contains(Level level, std::string_view target, std::string_view message_part) const {
    return sink_->contains(level, target, message_part);
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_sink_;
  std::string previous_filter_;
};

}  // namespace log

// Named counters such as "daskor_refused_write_scope_total". A counter is
// made on first use and lives for the process; hot paths keep the reference:
//   static auto& refused = common::metrics::counter("daskor_refused_write_scope_total");
//   refused.increment();
namespace metrics {

class Counter {
 public:
  void increment(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

Counter& counter(std::string_view name);
void increment(std::string_view name, std::uint64_t n = 1);
// 0 for a counter never touched.
std::uint64_t value(std::string_view name);
// Every counter, sorted by name.
std::vector<std::pair<std::string, std::uint64_t>> snapshot();

}  // namespace metrics
}  // namespace common

#define VLOG(level, target, ...)                                             \
  do {                                                                       \
    if (::common::log::enabled((level), (target)))                           \
      ::common::log::detail::emit_formatted((level), (target), __VA_ARGS__); \
  } while (0)

#define VLOG_ERROR(target, ...) VLOG(::common::log::Level::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG(::common::log::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG(::common::log::Level::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG(::common::log::Level::Debug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) VLOG(::common::log::Level::Trace, target, __VA_ARGS__)

template <class T>
struct fmt::formatter<common::Secret<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::Secret<T>&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(common::kRedactedText, ctx);
  }
};

template <>
struct fmt::formatter<common::Redacted> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::Redacted&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(common::kRedactedText, ctx);
  }
};

template <>
struct fmt::formatter<common::log::Level> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(common::log::Level level, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(common::log::to_string(level), ctx);
  }
};
