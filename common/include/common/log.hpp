#pragma once

// Structured logging, spans and named counters.
//
//   VLOG_WARN("daskor::engine", "refused write for {}", key_id);
//   VLOG_INFO("wendril::transport", {{"peer", peer}, {"bytes", n}}, "sent");
//
// The level check runs before any argument is formatted; a level that no
// filter directive enables costs one relaxed atomic load. The filter comes
// from VISTREL_LOG ("warn", "daskor=debug,wendril::transport=trace"; default
// "warn"). Values that must never reach a log are wrapped in Secret<T>, which
// formats as "[redacted]".
//
// A span names one stretch of work (one envelope's dispatch, one send) and
// gives every event logged inside it its fields, outermost span first:
//
//   VSPAN_INFO(span, "wendril::wendril", "wendril.send",
//              {{"recipient_key_id", id}, {"signing_key_id", common::log::empty}});
//   span.record("signing_key_id", key);                       // learnt later
//   common::log::record_in("wendril.send", "outcome", "ok");  // from code without the handle
//
// A span is open from its VSPAN to the end of the enclosing scope and
// belongs to the task that opened it (common::Runtime): it goes with the task
// across every suspension, whichever thread resumes it, and the events of
// other tasks running on the same threads meanwhile do not see it. A lane job
// the task awaits sees a copy of the task's spans as they were when the job
// was submitted. Outside any task a span belongs to the calling thread and
// must close before the code that opened it suspends. Branches that one task
// runs at once (awaitable operators) share the task's spans, so open spans in
// one of them only.
//
// A span whose level the filter drops costs what a dropped VLOG costs: its
// fields are not evaluated, nothing is allocated, and neither the span nor
// any record into it changes anything.
//
// Ownership: an event copies its target, message and fields, and a span its
// fields (values are formatted when recorded), so nothing logged borrows the
// caller's values; a span keeps its name as given (the literal VSPAN names) and
// lives on the stack of the code that opened it. The process-wide sink is held
// by shared_ptr, and set_sink hands the previous one back; counters live for
// the whole process. Thread-safety: logging, spans, set_filter, set_sink and
// the counters may be used from any thread; a sink serialises its own writes; a
// span handle is used by the task that opened it.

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

// The value of a span field named when the span opens and recorded later;
// the field is not shown until then.
struct Empty {};
inline constexpr Empty empty{};

struct Field {
  std::string name;
  std::string value;
  bool recorded = true;  // false: named with `empty`, no value yet

  template <class T>
  Field(std::string_view field_name, const T& field_value) : name(field_name), value(fmt::format("{}", field_value)) {}
  Field(std::string_view field_name, const Empty&) : name(field_name), recorded(false) {}
};

// A span as an event shows it: its name and its recorded fields, in the
// order they were named (fields recorded without being named come last).
struct SpanRecord {
  std::string name;
  std::vector<Field> fields;

  const std::string* field(std::string_view name) const;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<SpanRecord> spans;  // open where the event was logged, outermost first
  UtcTime time;

  // Value of the first field so named, or nullptr.
  const std::string* field(std::string_view name) const;
  // The innermost open span so named, or nullptr.
  const SpanRecord* span(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; implementations serialise themselves.
  virtual void write(const Event& event) = 0;
};

// One line per event on stderr:
//   2024-03-01T10:00:00.000Z WARN daskor::engine: message key=value key2="a b"
// with the open spans after the level:
//   2024-03-01T10:00:00.000Z WARN wendril.send{recipient_key_id=p}:transport.send{bytes=9}: wendril::wendril: message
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

namespace detail {
// One open span, linked to the span it was opened in.
struct SpanNode {
  std::string_view name;
  std::vector<Field> fields;
  SpanNode* parent = nullptr;
};
// Sets the field's value; a field never named is added after the named ones.
void record_field(SpanNode& node, std::string_view field, std::string value);
// The innermost span so named open on the calling thread's task, or nullptr.
SpanNode* open_span_node(std::string_view name) noexcept;
}  // namespace detail

// The spans open in one task (or on one thread outside any task), innermost
// first through the nodes' links. Whoever makes one keeps it for as long as a
// span may be open in it or a thread may show it: the runtime keeps a task's
// until the runtime itself goes. Changed only by the steps of the task it
// belongs to, one at a time.
class SpanContext {
 public:
  SpanContext() = default;
  SpanContext(const SpanContext&) = delete;
  SpanContext& operator=(const SpanContext&) = delete;

  detail::SpanNode* innermost = nullptr;
};

// A span of the calling task, made by VSPAN: open once `open` ran (only when
// `is_enabled()`), closed when the object goes. Neither copied nor moved: its
// task links to it where it is.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name) noexcept
      : enabled_(::common::log::enabled(level, target)) {
    node_.name = name;
  }
  ~Span() {
    if (context_ != nullptr) close();
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool is_enabled() const noexcept { return enabled_; }
  bool is_open() const noexcept { return context_ != nullptr; }

  // Opens the span in the calling task with its fields in this order; an
  // `empty` value names a field recorded later. Once, and only when enabled.
  void open(std::initializer_list<Field> fields = {});

  // Sets the field's value (a field never named comes after the named ones).
  // Nothing, and nothing formatted, while the span is not open.
  template <class T>
  void record(std::string_view field, const T& value) {
    if (context_ != nullptr) detail::record_field(node_, field, fmt::format("{}", value));
  }

 private:
  void close() noexcept;

  detail::SpanNode node_;
  SpanContext* context_ = nullptr;
  bool enabled_;
};

// Records into the innermost open span named `span` of the calling task, for
// code that learns a field without a handle on the span; nothing, and nothing
// formatted, when no such span is open (its level filtered out, or never
// opened here).
template <class T>
void record_in(std::string_view span, std::string_view field, const T& value) {
  if (detail::SpanNode* open = detail::open_span_node(span))
    detail::record_field(*open, field, fmt::format("{}", value));
}

// A copy of the spans open in the calling task, for work it hands to another
// thread: events there show the spans as they were when copied.
class SpanSnapshot {
 public:
  SpanSnapshot() = default;
  SpanSnapshot(const SpanSnapshot&) = delete;
  SpanSnapshot& operator=(const SpanSnapshot&) = delete;

  // Null, without allocating, when no span is open.
  static std::shared_ptr<SpanSnapshot> of_calling_task();
  // What a thread installs to show the copy (detail::ShowSpans).
  SpanContext* context() noexcept { return &context_; }

 private:
  std::vector<detail::SpanNode> nodes_;  // outermost first, each linked to the one before
  SpanContext context_;
};

namespace detail {
// Installs the spans that events on this thread show: those of the task whose
// step runs here (the runtime installs them around every step), or null for
// the thread's own. Returns what was installed before, to be put back after.
SpanContext* install_spans(SpanContext* context) noexcept;

// Installs a context for a scope.
class ShowSpans {
 public:
  explicit ShowSpans(SpanContext* context) noexcept : previous_(install_spans(context)) {}
  ~ShowSpans() { install_spans(previous_); }
  ShowSpans(const ShowSpans&) = delete;
  ShowSpans& operator=(const ShowSpans&) = delete;

 private:
  SpanContext* previous_;
};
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

// Opens span `var` for the rest of the scope; the fields (a braced list of
// {"name", value}) are evaluated only when the span's level is enabled.
#define VSPAN(var, level, target, name, ...)        \
  ::common::log::Span var((level), (target), (name)); \
  if (var.is_enabled()) var.open(__VA_ARGS__)

#define VSPAN_INFO(var, target, name, ...) VSPAN(var, ::common::log::Level::Info, target, name, __VA_ARGS__)
#define VSPAN_DEBUG(var, target, name, ...) VSPAN(var, ::common::log::Level::Debug, target, name, __VA_ARGS__)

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
