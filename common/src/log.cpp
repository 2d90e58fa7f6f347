/*
 * Filters log events by target and level, adds the spans open on the calling task and passes each
 * event to the one installed sink; a separate registry keeps named counters. A textual spec is
 * parsed into a filter, whose most verbose level is mirrored in an atomic. The environment is read
 * once, before the filter is first consulted or replaced, so it cannot overwrite an explicit
 * choice later. emit does not consult the filter itself. Open spans form a linked list from the
 * innermost outwards, reached through the installed context or else the thread's own.
 */
#include "common/log.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <shared_mutex>

namespace common::log {
namespace {

struct Directive {
  std::string target;  // empty: the default
  Level level;
};

struct Filter {
  // The text as given, unusable directives included, so that filter_spec can return it and
  // set_filter can parse it again.
  std::string spec;
  Level default_level = Level::Warn;
  // Most specific (longest) target first.
  std::vector<Directive> targets;
};

// Process-wide logging state. filter_mutex guards filter and sink_mutex guards sink; no function
// here holds both at once, so there is no lock order to keep.
struct State {
  std::shared_mutex filter_mutex;
  Filter filter;
  std::mutex sink_mutex;
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  std::once_flag env_once;
};

State& state() {
  static State* s = new State();  // outlives every static that logs from a destructor
  return *s;
}

// The spans of the task whose step runs on this thread, installed by the
// runtime; outside tasks the thread's own.
thread_local SpanContext* installed = nullptr;
thread_local SpanContext thread_spans;

// Span::open keeps the address of this result, so a context must outlive the spans opened in it.
SpanContext& current_spans() noexcept { return installed != nullptr ? *installed : thread_spans; }

// The open spans as an event shows them, outermost first.
std::vector<SpanRecord> open_span_records() {
  std::vector<SpanRecord> records;
  for (const detail::SpanNode* n = current_spans().innermost; n != nullptr; n = n->parent) {
    SpanRecord& r = records.emplace_back();
    r.name = std::string(n->name);
    for (const Field& f : n->fields)
      if (f.recorded) r.fields.push_back(f);
  }
  // The walk starts at the innermost span, so the records are turned round to put the outermost
  // first.
  std::reverse(records.begin(), records.end());
  return records;
}

// Folds ASCII letters only, whatever the locale: 'W' (87) becomes 'w' (119), and bytes outside A
// to Z are compared as they are.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Colons are allowed so that a module path such as net::tls is one target.
bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
  });
}

// `target` is `prefix` or a module below it.
bool target_matches(std::string_view target, std::string_view prefix) {
  // With prefix "net", "net" and "net::tls" match, but "network" does not: what is left, "work",
  // does not start with "::".
  return target.starts_with(prefix) &&
         (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

// Returns false when some directive was unusable; the usable ones still count.
bool parse_filter(std::string_view spec, Filter& out) {
  // Start from a fresh filter, so that nothing from an earlier parse survives and the default is
  // Warn unless the spec names another. For example, "info,net=debug,net=off" yields default Info
  // and the single target net at Off.
  out = Filter{};
  out.spec = std::string(spec);
  bool ok = true;
  while (!spec.empty()) {
    const std::size_t comma = spec.find(',');
    const std::string_view item = trim(spec.substr(0, comma));
    // The last item has no comma. It must end the loop explicitly, because npos + 1 wraps to 0 and
    // would parse the same item again without end.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    // Stray commas, as in "warn,,net=info", are not counted as errors.
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first, so a target that is itself called "debug" can only
      // be given with '='. Of several bare levels the last one wins; a bare target lets everything
      // down to Trace through.
      if (auto level = parse_level(item)) {
        out.default_level = *level;
      } else if (valid_target(item)) {
        out.targets.push_back({std::string(item), Level::Trace});
      } else {
        ok = false;
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, eq));
    // Only the first '=' separates, so "net=info=x" looks for a level called "info=x" and is
    // rejected.
    const auto level = parse_level(trim(item.substr(eq + 1)));
    if (!level || !valid_target(target)) {
      ok = false;
      continue;
    }
    out.targets.push_back({std::string(target), *level});
  }
  // A later directive for the same target replaces an earlier one.
  std::vector<Directive> unique;
  for (auto& d : out.targets) {
    auto same = std::find_if(unique.begin(), unique.end(), [&](const Directive& u) { return u.target == d.target; });
    if (same != unique.end()) {
      same->level = d.level;
    } else {
      unique.push_back(std::move(d));
    }
  }
  // enabled_slow stops at the first match, so longer targets must come first: with
  // "net=warn,net::tls=trace", an event from net::tls has to meet its own directive before the one
  // for net.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  out.targets = std::move(unique);
  return ok;
}

// The upper bound on what enabled_slow can let through. Leaving out the targets would lose events:
// "warn,net=trace" has to give Trace, not Warn.
std::uint8_t most_verbose(const Filter& f) {
  auto max = static_cast<std::uint8_t>(f.default_level);
  for (const auto& d : f.targets) max = std::max(max, static_cast<std::uint8_t>(d.level));
  return max;
}

// Installs a filter; the caller holds the write lock.
void install(Filter f) {
  State& s = state();
  s.filter = std::move(f);
  // Relaxed order is enough because the atomic carries only the number; the filter itself is read
  // under filter_mutex.
  detail::max_level.store(most_verbose(s.filter), std::memory_order_relaxed);
}

// Concurrent first callers wait until the filter is installed. Call it without holding
// filter_mutex, since the first run takes the write lock, and never from inside the call_once
// body, which would wait for itself.
void ensure_env_read() {
  std::call_once(state().env_once, [] {
    const char* env = std::getenv("VISTREL_LOG");
    Filter f;
    const bool ok = parse_filter(env ? std::string_view(env) : std::string_view("warn"), f);
    {
      std::unique_lock lock(state().filter_mutex);
      install(std::move(f));
    }
    // env is not null here: the fallback "warn" parses without error, so a failure means the
    // variable was set. The message goes straight to stderr rather than through emit and the sink.
    if (!ok) std::fprintf(stderr, "VISTREL_LOG: ignoring unusable directives in \"%s\"\n", env);
  });
}

// Appends text with control characters, quotes and backslashes escaped, and
// each byte that starts no well-formed UTF-8 sequence as \xNN: a line is
// UTF-8 whatever bytes a field (a peer's text) holds.
void append_escaped(std::string& out, std::string_view text) {
  // The loop header has no increment: a well-formed multi-byte sequence advances by its whole
  // length, everything else by one byte at the bottom.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          char32_t cp = 0;
          const std::size_t n = utf8::decode_at(text, i, cp);
          if (n == 0) {
            // Only this one byte is escaped and decoding resumes at the next, so a stray 0xFF in
            // front of valid text becomes \xff and the text after it stays readable.
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.append(text.substr(i, n));
            i += n;
            continue;
          }
        }
    }
    ++i;
  }
}

// append_fields writes a value raw when this returns false, so whatever append_escaped would
// change must return true here. Blanks and '=' are included because they would blur where a field
// ends; an empty value shows as key="".
bool needs_quotes(std::string_view v) {
  bool beyond_ascii = false;
  // any_of stops at the first hit and may leave beyond_ascii unset, which does no harm because the
  // answer is then already true. UTF-8 validation is left for values that have high bytes and no
  // other reason for quotes.
  const bool plain_needs = v.empty() || std::any_of(v.begin(), v.end(), [&](char ch) {
                             const auto c = static_cast<unsigned char>(ch);
                             beyond_ascii = beyond_ascii || c >= 0x80;
                             return c <= 0x20 || c == 0x7F || c == '"' || c == '=' || c == '\\';
                           });
  return plain_needs || (beyond_ascii && !utf8::is_valid(v));
}

}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {{"off", Level::Off},     {"error", Level::Error},
                                                                  {"warn", Level::Warn},   {"info", Level::Info},
                                                                  {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : kNames) {
    if (iequals(text, name)) return level;
  }
  return std::nullopt;
}

namespace {
// The first recorded field with this name wins; a field that was declared but never recorded
// counts as absent. The pointer refers into the vector and is valid only while that is neither
// changed nor destroyed.
const std::string* field_named(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.recorded && f.name == name) return &f.value;
  }
  return nullptr;
}

// " key=value key2=\"a b\"": each field after a blank.
void append_fields(std::string& line, const std::vector<Field>& fields) {
  for (const auto& f : fields) {
    if (!f.recorded) continue;
    line += ' ';
    line += f.name;
    line += '=';
    if (needs_quotes(f.value)) {
      line += '"';
      append_escaped(line, f.value);
      line += '"';
    } else {
      line += f.value;
    }
  }
}
}  // namespace

const std::string* SpanRecord::field(std::string_view field_name) const { return field_named(fields, field_name); }

const std::string* Event::field(std::string_view name) const { return field_named(fields, name); }

const SpanRecord* Event::span(std::string_view name) const {
  // Searches from the innermost span outwards, so of two nested spans with the same name the inner
  // one is returned.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

// Builds one line without the newline, for example "<time> INFO conn{peer=a}:request: net: hello
// size=5". Spans run from outermost to innermost, joined by ':'; with no spans the target follows
// the level directly.
std::string format_line(const Event& event) {
  std::string line;
  line.reserve(64 + event.message.size());
  append_rfc3339_millis(line, event.time);
  line += ' ';
  line += to_string(event.level);
  line += ' ';
  for (std::size_t i = 0; i < event.spans.size(); ++i) {
    const SpanRecord& span = event.spans[i];
    if (i > 0) line += ':';
    append_escaped(line, span.name);
    if (!span.fields.empty()) {
      std::string fields;
      append_fields(fields, span.fields);
      line += '{';
      // Starting at position 1 needs a non-empty string. That holds for events built by emit,
      // because open_span_records keeps recorded fields only and each of them starts with a blank.
      line.append(fields, 1);  // without the first blank
      line += '}';
    }
  }
  if (!event.spans.empty()) line += ": ";
  line += event.target;
  line += ": ";
  append_escaped(line, event.message);
  append_fields(line, event.fields);
  return line;
}

void StderrSink::write(const Event& event) {
  std::string line = format_line(event);
  line += '\n';
  // One mutex for all StderrSink objects, so lines stay whole even when two sinks write at the
  // same time. The line is formatted before the lock is taken to keep the locked part short.
  static auto* write_mutex = new std::mutex();  // usable from static destructors
  std::lock_guard lock(*write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

// Returns a copy, so the caller can go through it while other threads keep logging.
std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// An empty target counts events of every target; contains has no such wildcard and compares the
// target exactly.
std::size_t CaptureSink::count(Level level, std::string_view target) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
    return e.level == level && (target.empty() || e.target == target);
  }));
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message_part) const {
  std::lock_guard lock(mutex_);
  return std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
    return e.level == level && e.target == target && e.message.find(message_part) != std::string::npos;
  });
}

// Returns the previous sink, so the caller can put it back, and if it is dropped its destructor
// runs outside the lock. A null sink makes emit discard events.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  State& s = state();
  std::lock_guard lock(s.sink_mutex);
  std::swap(s.sink, sink);
  return sink;
}

bool set_filter(std::string_view spec) {
  // Uses up the one-time environment read first; otherwise the first later query would trigger it
  // and replace this filter.
  ensure_env_read();
  Filter f;
  // Parsing happens before the lock is taken. The new filter is installed even when this is false,
  // with the directives that were usable.
  const bool ok = parse_filter(spec, f);
  std::unique_lock lock(state().filter_mutex);
  install(std::move(f));
  return ok;
}

std::string filter_spec() {
  ensure_env_read();
  std::shared_lock lock(state().filter_mutex);
  return state().filter.spec;
}

// Reads the variable again after the one-time read, so the environment's value also replaces a
// filter set explicitly in between.
void init_from_env() {
  ensure_env_read();
  const char* env = std::getenv("VISTREL_LOG");
  set_filter(env ? std::string_view(env) : std::string_view("warn"));
}

// 0xFF means that no filter has been installed yet; enabled_slow recognises it and reads the
// environment. install then replaces it with a real level.
std::atomic<std::uint8_t> detail::max_level{0xFF};

bool detail::enabled_slow(Level level, std::string_view target) {
  // Must come before the shared lock: the first read takes the same mutex for writing, and the
  // thread would block on itself.
  if (max_level.load(std::memory_order_relaxed) == 0xFF) ensure_env_read();
  State& s = state();
  std::shared_lock lock(s.filter_mutex);
  const Filter& f = s.filter;
  for (const auto& d : f.targets) {
    // The first match decides alone, even when it is stricter than the default: with
    // "info,net=error", a warning from net is dropped.
    if (target_matches(target, d.target)) return level <= d.level;
  }
  return level <= f.default_level;
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (level == Level::Off) return;
  std::shared_ptr<Sink> sink;
  {
    State& s = state();
    std::lock_guard lock(s.sink_mutex);
    // Holds a reference of its own so that write runs without sink_mutex. A slow sink then does
    // not block set_sink, and a sink being replaced stays alive until this event is written, so it
    // may still receive one after the swap.
    sink = s.sink;
  }
  if (!sink) return;
  Event event;
  event.level = level;
  event.target = std::string(target);
  event.message = std::move(message);
  event.fields = std::move(fields);
  std::erase_if(event.fields, [](const Field& f) { return !f.recorded; });
  event.spans = open_span_records();
  event.time = utc_now();
  sink->write(event);
}

// ---- spans ----------------------------------------------------------------------

void Span::open(std::initializer_list<Field> fields) {
  // A disabled span is never linked, and opening a span that is already open changes nothing.
  if (!enabled_ || context_ != nullptr) return;
  node_.fields.assign(fields.begin(), fields.end());
  // Whichever thread runs the task's later steps, the span stays with the
  // task's context.
  context_ = &current_spans();
  node_.parent = context_->innermost;
  // The list now holds the address of node_, so the Span must stay where it is in memory until
  // close unlinks it.
  context_->innermost = &node_;
}

// Requires an open that took effect, since context_ is dereferenced without a check. Only pointers
// change, so nothing can throw.
void Span::close() noexcept {
  // Spans close in the reverse order they opened, unless two branches of one
  // task opened them: then this one is unlinked from the middle.
  if (context_->innermost == &node_) {
    context_->innermost = node_.parent;
  } else {
    // If A opened first, then B, and A closes first, B is still innermost: B's parent changes from
    // A to A's parent, and B stays open.
    for (detail::SpanNode* n = context_->innermost; n != nullptr; n = n->parent) {
      if (n->parent == &node_) {
        n->parent = node_.parent;
        break;
      }
    }
  }
  context_ = nullptr;
}

// Fills a declared field, overwrites an earlier value or, for an unknown name, appends a new field
// at the end.
void detail::record_field(SpanNode& node, std::string_view field, std::string value) {
  for (Field& f : node.fields) {
    if (f.name == field) {
      f.value = std::move(value);
      f.recorded = true;
      return;
    }
  }
  Field& added = node.fields.emplace_back(field, empty);
  added.value = std::move(value);
  added.recorded = true;
}

detail::SpanNode* detail::open_span_node(std::string_view name) noexcept {
  for (SpanNode* n = current_spans().innermost; n != nullptr; n = n->parent)
    if (n->name == name) return n;
  return nullptr;
}

// Copies the open spans so that they can be shown after the originals have closed. Returns null
// when none are open, so callers must check. Values recorded in the originals later do not reach
// the copy.
std::shared_ptr<SpanSnapshot> SpanSnapshot::of_calling_task() {
  const detail::SpanNode* innermost = current_spans().innermost;
  if (innermost == nullptr) return nullptr;
  auto snapshot = std::make_shared<SpanSnapshot>();
  for (const detail::SpanNode* n = innermost; n != nullptr; n = n->parent) snapshot->nodes_.push_back(*n);
  std::reverse(snapshot->nodes_.begin(), snapshot->nodes_.end());
  // The copied parent pointers still lead to the original nodes. They are redirected only now,
  // when the vector is complete and in its final order, because growing or reversing it would make
  // them point to the wrong node.
  for (std::size_t i = 0; i < snapshot->nodes_.size(); ++i)
    snapshot->nodes_[i].parent = i == 0 ? nullptr : &snapshot->nodes_[i - 1];
  snapshot->context_.innermost = &snapshot->nodes_.back();
  return snapshot;
}

// Returns the context that was installed before, so the caller can restore it after the task's
// step; null brings back the thread's own spans.
SpanContext* detail::install_spans(SpanContext* context) noexcept { return std::exchange(installed, context); }

// Replaces the process-wide sink and filter, so events from other threads are captured too. Nested
// captures must end in reverse order, or an older one restores the wrong state.
ScopedCapture::ScopedCapture(std::string_view filter)
    : sink_(std::make_shared<CaptureSink>()), previous_filter_(filter_spec()) {
  previous_sink_ = set_sink(sink_);
  set_filter(filter);
}

ScopedCapture::~ScopedCapture() {
  set_filter(previous_filter_);
  set_sink(std::move(previous_sink_));
}

}  // namespace common::log

namespace common::metrics {
namespace {

struct Registry {
  std::mutex mutex;
  // std::map keeps nodes (and so the counters) in place and sorted by name.
  std::map<std::string, Counter, std::less<>> counters;
};

Registry& registry() {
  static Registry* r = new Registry();  // counters stay valid for static destructors
  return *r;
}

}  // namespace

// The reference stays valid after the lock is released, because no entry is ever erased here. The
// lookup by string_view allocates a string only when the name is new.
Counter& counter(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.counters.find(name);
  if (it == r.counters.end()) it = r.counters.try_emplace(std::string(name)).first;
  return it->second;
}

void increment(std::string_view name, std::uint64_t n) { counter(name).increment(n); }

// Unlike counter, a query for an unknown name returns 0 without creating an entry, so it does not
// show up in snapshot.
std::uint64_t value(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.counters.find(name);
  return it == r.counters.end() ? 0 : it->second.value();
}

// Sorted by name. increment adds after the registry lock is released, so the values need not all
// belong to the same instant.
std::vector<std::pair<std::string, std::uint64_t>> snapshot() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(r.counters.size());
  for (const auto& [name, c] : r.counters) out.emplace_back(name, c.value());
  return out;
}

}  // namespace common::metrics
