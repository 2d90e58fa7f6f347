#include "postgres/postgres_connection.hpp"

#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"

namespace daskor::db {

namespace {

constexpr std::string_view kPgConnectionLogTarget = "daskor::store::postgres";

// libpq ends its messages with a line feed.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<std::string> field(const PGresult* result, int code) {
  const char* value = PQresultErrorField(result, code);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void receive_notice(void* arg, const PGresult* result) {
  auto* state = static_cast<PgConnection::Notices*>(arg);
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0))
    state->fatal_seen = true;
  // Notices are the server talking to a person (IF NOT EXISTS ... skipping);
  // they are kept out of stderr and go to the log instead.
  VLOG_DEBUG(kPgConnectionLogTarget, {{"severity", severity ? severity : ""}}, "server notice: {}",
             trimmed(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)));
}

constexpr std::array<std::string_view, 6> kSslModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};

// --- Finding a DSN's password ------------------------------------------------

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A URI ("scheme://user:password@host/..."); libpq takes only the
// postgresql and postgres schemes, but a DSN of another scheme shown in an
// error hides its password the same way.
bool is_uri(std::string_view dsn) {
  const std::size_t marker = dsn.find("://");
  if (marker == std::string_view::npos || marker == 0) return false;
  return std::all_of(dsn.begin(), dsn.begin() + static_cast<std::ptrdiff_t>(marker), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

// Where the password values sit in the DSN's text.
std::vector<Span> password_spans(std::string_view dsn) {
  std::vector<Span> spans;
  if (is_uri(dsn)) {
    const std::size_t start = dsn.find("://") + 3;
    // As libpq reads it: user information ends at the first "@" before any "/".
    std::size_t p = start;
    while (p < dsn.size() && dsn[p] != '@' && dsn[p] != '/') ++p;
    if (p < dsn.size() && dsn[p] == '@') {
      const std::size_t colon = dsn.substr(start, p - start).find(':');
      if (colon != std::string_view::npos) spans.push_back({start + colon + 1, p});
    }
    const std::size_t query = dsn.find('?', start);
    if (query != std::string_view::npos) {
      std::size_t at = query + 1;
      while (at <= dsn.size()) {
        std::size_t amp = dsn.find('&', at);
        if (amp == std::string_view::npos) amp = dsn.size();
        const std::string_view item = dsn.substr(at, amp - at);
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos && percent_decoded(item.substr(0, eq)) == "password")
          spans.push_back({at + eq + 1, amp});
        at = amp + 1;
      }
    }
    return spans;
  }
  // keyword = value pairs; a value is bare or single-quoted with backslash escapes.
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < dsn.size() && (dsn[i] == ' ' || dsn[i] == '\t' || dsn[i] == '\n' || dsn[i] == '\r')) ++i;
  };
  while (i < dsn.size()) {
    skip_blanks();
    const std::size_t key_begin = i;
    while (i < dsn.size() && dsn[i] != '=' && dsn[i] != ' ' && dsn[i] != '\t' && dsn[i] != '\n' && dsn[i] != '\r') ++i;
    const std::string_view key = dsn.substr(key_begin, i - key_begin);
    skip_blanks();
    if (i >= dsn.size() || dsn[i] != '=') break;
    ++i;
    skip_blanks();
    Span value{i, i};
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      value.begin = i;
      while (i < dsn.size() && dsn[i] != '\'') i += (dsn[i] == '\\' && i + 1 < dsn.size()) ? 2 : 1;
      value.end = std::min(i, dsn.size());
      if (i < dsn.size()) ++i;
    } else {
      while (i < dsn.size() && dsn[i] != ' ' && dsn[i] != '\t' && dsn[i] != '\n' && dsn[i] != '\r')
        i += (dsn[i] == '\\' && i + 1 < dsn.size()) ? 2 : 1;
      value.end = std::min(i, dsn.size());
    }
    if (key == "password") spans.push_back(value);
  }
  return spans;
}

}  // namespace

// --- Errors ------------------------------------------------------------------

std::string PgErrorCases::Server::message() const {
  std::string out = fmt::format("{}: {}", severity, primary);
  if (detail) fmt::format_to(std::back_inserter(out), "\nDETAIL: {}", *detail);
  if (hint) fmt::format_to(std::back_inserter(out), "\nHINT: {}", *hint);
  return out;
}
std::string PgErrorCases::RowCount::message() const {
  return fmt::format("query returned {} rows, expected {}", got, expected);
}
std::string PgErrorCases::UnknownColumn::message() const { return fmt::format("invalid column `{}`", column); }
std::string PgErrorCases::Conversion::message() const {
  return fmt::format("error deserializing column {}: {}", column, detail);
}

std::string PgErrorCases::Value::message() const { return fmt::format("{} decode: {}", column, detail); }

std::string PgErrorCases::NulInText::message() const {
  return fmt::format("text parameter ${} holds a NUL byte, which PostgreSQL text cannot hold", parameter);
}

std::string PgError::message() const { return common::case_message(*this); }

std::optional<std::string> PgError::sqlstate() const {
  if (const auto* s = get_if<Server>()) return s->sqlstate;
  return std::nullopt;
}

// --- Parameters --------------------------------------------------------------

PgParam::PgParam(std::int64_t value, unsigned type) : value_(std::to_string(value)), type_(type) {}

PgParam::PgParam(bool value) : value_(value ? "true" : "false"), type_(pg_type::kBool) {}

PgParam::PgParam(double value) : type_(pg_type::kFloat8) {
  if (std::isnan(value)) {
    value_ = "NaN";
  } else if (std::isinf(value)) {
    value_ = value > 0 ? "Infinity" : "-Infinity";
  } else {
    value_ = fmt::format("{}", value);  // shortest text that reads back as the same double
  }
}

PgParam::PgParam(std::span<const std::uint8_t> bytes)
    : value_(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
      type_(pg_type::kBytea),
      binary_(true) {}

PgParam PgParam::typed(std::string_view text, unsigned type) {
  PgParam p{text};
  p.type_ = type;
  return p;
}

PgParam PgParam::timestamptz(const common::UtcTime& t) {
  return typed(common::format_rfc3339(t), pg_type::kTimestamptz);
}

// --- Results -----------------------------------------------------------------

void PgResult::Clear::operator()(pg_result* r) const noexcept { PQclear(r); }

int PgResult::row_count() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }
int PgResult::column_count() const noexcept { return result_ ? PQnfields(result_.get()) : 0; }

std::int64_t PgResult::affected_rows() const noexcept {
  if (!result_) return 0;
  const char* text = PQcmdTuples(result_.get());
  std::int64_t n = 0;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), n);
  return n;
}

PgResultOr<int> PgRow::resolve(PgColumn column) const {
  const PGresult* r = result_->handle();
  if (column.name()) {
    // PQfnumber would fold case and strip quotes; names here are exact.
    for (int i = 0; i < PQnfields(r); ++i) {
      if (*column.name() == PQfname(r, i)) return i;
    }
    return common::make_unexpected(PgError(PgError::UnknownColumn{std::string(*column.name())}));
  }
  if (column.index() < 0 || column.index() >= PQnfields(r))
    return common::make_unexpected(PgError(PgError::UnknownColumn{std::to_string(column.index())}));
  return column.index();
}

int PgRow::column_count() const noexcept { return PQnfields(result_->handle()); }

std::string_view PgRow::column_name(int index) const noexcept {
  const char* name = PQfname(result_->handle(), index);
  return name ? std::string_view(name) : std::string_view();
}

unsigned PgRow::column_type(int index) const noexcept { return PQftype(result_->handle(), index); }

std::string PgRow::column_label(int index) const {
  const char* name = PQfname(result_->handle(), index);
  return name ? name : std::to_string(index);
}

PgResultOr<std::optional<std::string_view>> PgRow::raw(PgColumn column, int& index) const {
  auto at = resolve(column);
  if (!at) return common::make_unexpected(std::move(at).error());
  index = *at;
  const PGresult* r = result_->handle();
  if (PQgetisnull(r, row_, index)) return std::optional<std::string_view>();
  return std::optional<std::string_view>(
      std::string_view(PQgetvalue(r, row_, index), static_cast<std::size_t>(PQgetlength(r, row_, index))));
}

bool PgRow::is_null(PgColumn column) const {
  auto at = resolve(column);
  return !at || PQgetisnull(result_->handle(), row_, *at);
}

namespace {

template <class T>
PgResultOr<T> required(PgResultOr<std::optional<T>> value, const std::string& column) {
  if (!value) return common::make_unexpected(std::move(value).error());
  if (!*value) return common::make_unexpected(PgError(PgError::Conversion{column, "unexpected NULL"}));
  return std::move(**value);
}

template <class I>
PgResultOr<std::optional<I>> parse_integer(std::optional<std::string_view> text, const std::string& column) {
  if (!text) return std::optional<I>();
  I value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size())
    return common::make_unexpected(
        PgError(PgError::Conversion{column, fmt::format("{} is not a {}-bit integer", *text, sizeof(I) * 8)}));
  return std::optional<I>(value);
}

}  // namespace

PgResultOr<std::optional<std::string>> PgRow::optional_text(PgColumn column) const {
  int index = 0;
  auto value = raw(column, index);
  if (!value) return common::make_unexpected(std::move(value).error());
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**value));
}

PgResultOr<std::string> PgRow::text(PgColumn column) const {
  auto at = resolve(column);
  if (!at) return common::make_unexpected(std::move(at).error());
  return required(optional_text(*at), column_label(*at));
}

PgResultOr<std::optional<std::int64_t>> PgRow::optional_int64(PgColumn column) const {
  int index = 0;
  auto value = raw(column, index);
  if (!value) return common::make_unexpected(std::move(value).error());
  return parse_integer<std::int64_t>(*value, column_label(index));
}

PgResultOr<std::int64_t> PgRow::int64(PgColumn column) const {
  auto at = resolve(column);
  if (!at) return common::make_unexpected(std::move(at).error());
  return required(optional_int64(*at), column_label(*at));
}

PgResultOr<std::int32_t> PgRow::int32(PgColumn column) const {
  int index = 0;
  auto value = raw(column, index);
  if (!value) return common::make_unexpected(std::move(value).error());
  return required(parse_integer<std::int32_t>(*value, column_label(index)), column_label(index));
}

PgResultOr<bool> PgRow::boolean(PgColumn column) const {
  int index = 0;
  auto value = raw(column, index);
  if (!value) return common::make_unexpected(std::move(value).error());
  if (!*value) return common::make_unexpected(PgError(PgError::Conversion{column_label(index), "unexpected NULL"}));
  if (**value == "t") return true;
  if (**value == "f") return false;
  return common::make_unexpected(
      PgError(PgError::Conversion{column_label(index), fmt::format("{} is not a boolean", **value)}));
}

PgResultOr<double> PgRow::float64(PgColumn column) const {
  int index = 0;
  auto value = raw(column, index);
  if (!value) return common::make_unexpected(std::move(value).error());
  if (!*value) return common::make_unexpected(PgError(PgError::Conversion{column_label(index), "unexpected NULL"}));
  const std::string_view text = **value;
  if (text == "NaN") return std::nan("");
  if (text == "Infinity") return HUGE_VAL;
  if (text == "-Infinity") return -HUGE_VAL;
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size())
    return common::make_unexpected(
        PgError(PgError::Conversion{column_label(index), fmt::format("{} is not a number", text)}));
  return d;
}

PgResultOr<std::optional<std::vector<std::uint8_t>>> PgRow::optional_bytea(PgColumn column) const {
  int index = 0;
  auto value = raw(column, index);
  if (!value) return common::make_unexpected(std::move(value).error());
  if (!*value) return std::optional<std::vector<std::uint8_t>>();
  // Text results carry bytea in the server's output form (hex or escape);
  // libpq reads both. The value is NUL-terminated by libpq.
  std::size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>((*value)->data()), &length);
  if (bytes == nullptr)
    return common::make_unexpected(PgError(PgError::Conversion{column_label(index), "not a bytea value"}));
  std::vector<std::uint8_t> out(bytes, bytes + length);
  PQfreemem(bytes);
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

PgResultOr<std::vector<std::uint8_t>> PgRow::bytea(PgColumn column) const {
  auto at = resolve(column);
  if (!at) return common::make_unexpected(std::move(at).error());
  return required(optional_bytea(*at), column_label(*at));
}

// --- Connection --------------------------------------------------------------

void PgConnection::Finish::operator()(pg_conn* c) const noexcept { PQfinish(c); }

namespace {

// libpq's parse of `text`: null and its error text (trimmed) on failure.
std::pair<PQconninfoOption*, std::string> parse_conninfo(const std::string& text) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  std::string message;
  if (options == nullptr) message = error ? trimmed(error) : std::string("out of memory");
  if (error) PQfreemem(error);
  return {options, std::move(message)};
}

}  // namespace

PgResultOr<void> PgConnection::check_dsn(std::string_view dsn) {
  // libpq quotes the token it cannot read, which may be the password. The
  // texts are therefore made from the DSN with its password taken out (not
  // by finding the password in them afterwards, which a short password
  // defeats); the DSN itself is parsed only once that has passed, and a
  // failure then lies in the password, which is not shown.
  auto [shown, shown_error] = parse_conninfo(redacted_postgres_dsn(dsn));
  if (shown == nullptr) return common::make_unexpected(PgError(PgError::Dsn{std::move(shown_error)}));
  PQconninfoFree(shown);
  auto [options, error] = parse_conninfo(std::string(dsn));
  if (options == nullptr)
    return common::make_unexpected(
        PgError(PgError::Dsn{"the connection string's password does not parse (its text is not shown)"}));
  std::optional<std::string> bad_sslmode;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && std::strcmp(o->keyword, "sslmode") == 0) {
      const std::string_view mode = o->val;
      if (std::find(kSslModes.begin(), kSslModes.end(), mode) == kSslModes.end()) bad_sslmode = std::string(mode);
    }
  }
  PQconninfoFree(options);
  // libpq itself would only say so when connecting.
  if (bad_sslmode)
    return common::make_unexpected(
        PgError(PgError::Dsn{fmt::format("invalid sslmode value: {}", common::debug_quoted(*bad_sslmode))}));
  return {};
}

namespace {

// What libpq is given for a connect: the DSN whole, and the defaults it
// overrides.
struct ConnectParams {
  std::string dsn;
  std::string timeout_text;
  bool timeout_from_environment = false;
};

PGconn* libpq_connect(const ConnectParams& p) {
  // Earlier keywords are defaults that the expanded DSN overrides. Without a
  // limit of its own (the DSN's connect_timeout, else PGCONNECT_TIMEOUT) a
  // connect to a host that never answers would wait as long as the kernel
  // keeps retrying.
  const char* keywords[] = {"client_encoding", p.timeout_from_environment ? "dbname" : "connect_timeout",
                            p.timeout_from_environment ? nullptr : "dbname", nullptr};
  const char* values[] = {"UTF8", p.timeout_from_environment ? p.dsn.c_str() : p.timeout_text.c_str(),
                          p.timeout_from_environment ? nullptr : p.dsn.c_str(), nullptr};
  return PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
}

// How often a connect whose caller may give up asks whether it has.
constexpr std::chrono::milliseconds kGivenUpPoll{50};

// What a connect's thread shares with its caller.
struct ConnectAttempt {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;       // `made` is the caller's
  bool abandoned = false;  // the caller gave up: the thread closes what it makes
  PGconn* made = nullptr;
  std::atomic<bool> ended{false};  // the thread has nothing left to run
};

// The threads of the connects their callers gave up on. libpq's connect
// cannot be interrupted, so such a thread runs on until its connect ends
// (within the connect's timeout) and closes what it made. None is detached:
// one still inside libpq while the process exits would run on through the
// exit handlers of libpq's libraries (OpenSSL's frees what the password
// exchange and TLS use), and crash there. Each is joined by a later
// hand-over once it has ended, and those still running when the process
// exits are waited for by an exit handler registered after OpenSSL's, which
// therefore runs before it. The exit waits at most the longest of their
// connects' timeouts. A child process made by fork() has none of these
// threads: it forgets them, so that its own exit waits for nothing.
// Thread-safety: every member may be called from any thread.
class GivenUpConnects {
 public:
  static GivenUpConnects& instance() {
    // Never destroyed: a connect given up on while the exit handlers run
    // still finds it (and is joined at once).
    static GivenUpConnects* const connects = [] {
      (void)OPENSSL_init_crypto(0, nullptr);  // its exit handler registered first, so that it runs after ours
      auto* made = new GivenUpConnects;
      if (std::atexit([] { instance().join_all(); }) != 0) made->exiting_ = true;  // no handler: each joined at once
      // Held across a fork, so that the child's copy is in no other thread's hands.
      (void)::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                             [] { instance().forget_in_child(); });
      return made;
    }();
    return *connects;
  }

  // Takes a thread whose caller gave up, and joins those that have ended.
  void hand_over(std::thread thread, std::shared_ptr<const ConnectAttempt> attempt) {
    std::vector<Running> ended;
    {
      std::lock_guard lock(mutex_);
      if (!exiting_) {
        const auto still = std::partition(running_.begin(), running_.end(), [](const Running& r) {
          return !r.attempt->ended.load(std::memory_order_acquire);
        });
        std::move(still, running_.end(), std::back_inserter(ended));
        running_.erase(still, running_.end());
        running_.push_back({std::move(thread), std::move(attempt)});
      } else {
        ended.push_back({std::move(thread), std::move(attempt)});
      }
    }
    for (auto& r : ended) r.thread.join();
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<const ConnectAttempt> attempt;
  };

  // In a child made by fork(), with the mutex held by the forking thread:
  // the threads are the parent's, none of them runs here.
  void forget_in_child() {
    for (auto& r : running_) r.thread.detach();
    running_.clear();
    mutex_.unlock();
  }

  void join_all() {
    std::vector<Running> all;
    {
      std::lock_guard lock(mutex_);
      exiting_ = true;
      all.swap(running_);
    }
    for (auto& r : all) r.thread.join();
  }

  std::mutex mutex_;
  std::vector<Running> running_;
  bool exiting_ = false;
};

// A connect on a thread of its own, so that its caller can stop waiting:
// libpq's connect cannot be interrupted. Nullopt once `given_up` answered
// true; the thread then closes whatever its connect makes.
std::optional<PGconn*> connect_unless_given_up(ConnectParams params, const GivenUp& given_up) {
  auto shared = std::make_shared<ConnectAttempt>();
  std::thread worker([shared, params = std::move(params)] {
    PGconn* made = libpq_connect(params);
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->abandoned) {
        shared->made = std::exchange(made, nullptr);
        shared->done = true;
      }
    }
    shared->done_cv.notify_all();
    if (made != nullptr) PQfinish(made);  // given up on: nobody takes it
    shared->ended.store(true, std::memory_order_release);
  });
  common::name_thread(worker, "pg-connect");
  for (;;) {
    {
      std::unique_lock lock(shared->mutex);
      if (shared->done_cv.wait_for(lock, kGivenUpPoll, [&] { return shared->done; })) break;
    }
    if (!given_up()) continue;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->done) break;
      shared->abandoned = true;
    }
    GivenUpConnects::instance().hand_over(std::move(worker), std::move(shared));
    return std::nullopt;
  }
  worker.join();
  return shared->made;
}

}  // namespace

PgResultOr<PgConnection> PgConnection::connect(std::string_view dsn, std::chrono::seconds default_timeout,
                                               const GivenUp& given_up) {
  if (auto checked = check_dsn(dsn); !checked) return common::make_unexpected(std::move(checked).error());
  ConnectParams params{std::string(dsn),
                       // 0 would be libpq's wait without end.
                       std::to_string(std::max<std::chrono::seconds::rep>(default_timeout.count(), 1)),
                       std::getenv("PGCONNECT_TIMEOUT") != nullptr};
  PGconn* raw = nullptr;
  if (!given_up) {
    raw = libpq_connect(params);
  } else if (auto made = connect_unless_given_up(std::move(params), given_up)) {
    raw = *made;
  } else {
    return common::make_unexpected(PgError(PgError::Client{"given up by the caller before the server answered"}));
  }
  if (raw == nullptr) return common::make_unexpected(PgError(PgError::Client{"out of memory"}));
  PgConnection connection(raw);
  // libpq's connect texts name hosts, ports, users and databases, never the password.
  if (PQstatus(raw) != CONNECTION_OK)
    return common::make_unexpected(PgError(PgError::Client{trimmed(PQerrorMessage(raw))}));
  PQsetNoticeReceiver(raw, receive_notice, connection.notices_.get());
  return connection;
}

PgError PgConnection::error_of(const pg_result* result) const {
  if (result != nullptr) {
    if (auto state = field(result, PG_DIAG_SQLSTATE)) {
      auto severity = field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
      if (!severity) severity = field(result, PG_DIAG_SEVERITY);
      return PgError::Server{std::move(*state), severity.value_or("ERROR"),
                             field(result, PG_DIAG_MESSAGE_PRIMARY).value_or(""), field(result, PG_DIAG_MESSAGE_DETAIL),
                             field(result, PG_DIAG_MESSAGE_HINT)};
    }
    std::string text = trimmed(PQresultErrorMessage(result));
    if (!text.empty()) return PgError::Client{std::move(text)};
  }
  std::string text = trimmed(PQerrorMessage(connection_.get()));
  return PgError::Client{text.empty() ? std::string("connection closed") : std::move(text)};
}

namespace {

// Every statement with parameters passes here before libpq sees it.
PgResultOr<void> refuse_nul_in_text(std::span<const PgParam> params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const PgParam& p = params[i];
    if (!p.binary() && p.value() && p.value()->find('\0') != std::string::npos)
      return common::make_unexpected(PgError(PgError::NulInText{i + 1}));
  }
  return {};
}

}  // namespace

PgResultOr<PgResult> PgConnection::run(std::string_view sql, std::span<const PgParam> params) {
  if (auto clean = refuse_nul_in_text(params); !clean) return common::make_unexpected(std::move(clean).error());
  const std::string statement(sql);
  std::vector<Oid> types(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const PgParam& p = params[i];
    types[i] = p.type();
    values[i] = p.value() ? p.value()->data() : nullptr;
    lengths[i] = p.value() ? static_cast<int>(p.value()->size()) : 0;
    formats[i] = p.binary() ? 1 : 0;
  }
  return checked(PgResult(PQexecParams(connection_.get(), statement.c_str(), static_cast<int>(params.size()),
                                       types.data(), values.data(), lengths.data(), formats.data(),
                                       /*resultFormat=*/0)));
}

PgResultOr<PgResult> PgConnection::checked(PgResult result) const {
  const ExecStatusType status = result.handle() ? PQresultStatus(result.handle()) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    return common::make_unexpected(error_of(result.handle()));
  return result;
}

PgResultOr<PgResult> PgConnection::query_prepared(std::string_view name, std::string_view sql,
                                                  std::span<const PgParam> params) {
  if (auto clean = refuse_nul_in_text(params); !clean) return common::make_unexpected(std::move(clean).error());
  const std::string statement_name(name);
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const PgParam& p = params[i];
    values[i] = p.value() ? p.value()->data() : nullptr;
    lengths[i] = p.value() ? static_cast<int>(p.value()->size()) : 0;
    formats[i] = p.binary() ? 1 : 0;
  }
  if (std::find(prepared_.begin(), prepared_.end(), statement_name) == prepared_.end()) {
    const std::string statement(sql);
    std::vector<Oid> types(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) types[i] = params[i].type();
    auto prepared = checked(PgResult(PQprepare(connection_.get(), statement_name.c_str(), statement.c_str(),
                                               static_cast<int>(params.size()), types.data())));
    if (!prepared) return common::make_unexpected(std::move(prepared).error());
    prepared_.push_back(statement_name);
  }
  auto result =
      checked(PgResult(PQexecPrepared(connection_.get(), statement_name.c_str(), static_cast<int>(params.size()),
                                      values.data(), lengths.data(), formats.data(), /*resultFormat=*/0)));
  // Gone from the server (a DISCARD or DEALLOCATE by someone else): prepared
  // again on the next run.
  if (!result && result.error().sqlstate() == std::optional<std::string>("26000"))
    prepared_.erase(std::find(prepared_.begin(), prepared_.end(), statement_name));
  return result;
}

PgResultOr<void> PgConnection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  PgResult result(PQexec(connection_.get(), text.c_str()));
  const ExecStatusType status = result.handle() ? PQresultStatus(result.handle()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
    return common::make_unexpected(error_of(result.handle()));
  return {};
}

PgResultOr<std::int64_t> PgConnection::execute(std::string_view sql, std::span<const PgParam> params) {
  auto result = run(sql, params);
  if (!result) return common::make_unexpected(std::move(result).error());
  return result->affected_rows();
}

PgResultOr<PgResult> PgConnection::query(std::string_view sql, std::span<const PgParam> params) {
  return run(sql, params);
}

PgResultOr<PgResult> PgConnection::query_one(std::string_view sql, std::span<const PgParam> params) {
  auto result = run(sql, params);
  if (result && result->row_count() != 1)
    return common::make_unexpected(PgError(PgError::RowCount{1, static_cast<std::size_t>(result->row_count())}));
  return result;
}

PgResultOr<PgTransaction> PgConnection::begin() {
  if (auto begun = execute_batch("BEGIN"); !begun) return common::make_unexpected(std::move(begun).error());
  return PgTransaction(*this);
}

PgResultOr<void> PgConnection::commit() {
  PgResult result(PQexec(connection_.get(), "COMMIT"));
  const ExecStatusType status = result.handle() ? PQresultStatus(result.handle()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK) {
    PgError error = error_of(result.handle());
    rollback_quietly();
    return common::make_unexpected(std::move(error));
  }
  // The server answers COMMIT of a failed transaction with ROLLBACK.
  if (std::strcmp(PQcmdStatus(const_cast<pg_result*>(result.handle())) /* libpq takes it non-const */, "ROLLBACK") == 0)
    return common::make_unexpected(
        PgError(PgError::Client{"COMMIT rolled the transaction back: a statement in it had failed"}));
  return {};
}

void PgConnection::rollback_quietly() noexcept {
  if (!connection_) return;
  const PGTransactionStatusType t = PQtransactionStatus(connection_.get());
  if (t == PQTRANS_INTRANS || t == PQTRANS_INERROR) PQclear(PQexec(connection_.get(), "ROLLBACK"));
}

bool PgConnection::is_broken() const noexcept {
  return !connection_ || PQstatus(connection_.get()) != CONNECTION_OK || notices_->fatal_seen;
}

bool PgConnection::is_idle() const noexcept {
  return !is_broken() && PQtransactionStatus(connection_.get()) == PQTRANS_IDLE;
}

bool PgConnection::server_closed() noexcept {
  if (is_broken()) return true;
  PGconn* c = connection_.get();
  // A few rounds: the server's last words and its closing of the socket may
  // arrive apart.
  for (int round = 0; round < 4; ++round) {
    pollfd p{PQsocket(c), POLLIN, 0};
    if (p.fd < 0) return true;
    const int ready = ::poll(&p, 1, 0);
    if (ready <= 0) break;  // nothing waiting (or interrupted: look again next time)
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return true;
    if (PQconsumeInput(c) == 0) return true;  // end of stream: libpq marks it bad
    // Lets libpq process what arrived: an error while idle reaches the notice
    // receiver, a notification waits in its queue.
    (void)PQisBusy(c);
    while (PGnotify* n = PQnotifies(c)) PQfreemem(n);
    if (is_broken()) return true;
  }
  return is_broken();
}

std::string PgConnection::failure_text() const { return connection_ ? trimmed(PQerrorMessage(connection_.get())) : ""; }

int PgConnection::backend_pid() const noexcept { return connection_ ? PQbackendPID(connection_.get()) : 0; }

// --- Transaction -------------------------------------------------------------

PgTransaction::~PgTransaction() {
  if (connection_ != nullptr) connection_->rollback_quietly();
}

PgResultOr<void> PgTransaction::commit() {
  PgConnection* c = std::exchange(connection_, nullptr);
  if (c == nullptr) return common::make_unexpected(PgError(PgError::Client{"transaction already ended"}));
  return c->commit();
}

// --- Migration runner adapter --------------------------------------------------

namespace {

template <class T>
common::Result<T, DatabaseFailure> as_pg_database_result(PgResultOr<T> r) {
  if (!r) return common::make_unexpected(r.error().as_database_failure());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

common::Result<void, DatabaseFailure> PgMigrationConnection::execute_batch(std::string_view sql) {
  return as_pg_database_result(connection_.execute_batch(sql));
}

common::Result<std::vector<HistoryRow>, DatabaseFailure> PgMigrationConnection::read_history(std::string_view table) {
  auto result =
      connection_.query(fmt::format("SELECT version, name, applied_on, checksum FROM {} ORDER BY version ASC", table));
  if (!result) return common::make_unexpected(result.error().as_database_failure());
  std::vector<HistoryRow> rows;
  rows.reserve(static_cast<std::size_t>(result->row_count()));
  for (const PgRow row : result->rows()) {
    auto version = row.int32("version");
    auto name = row.text("name");
    auto applied_on = row.text("applied_on");
    auto checksum = row.text("checksum");
    for (const PgError* e : {version ? nullptr : &version.error(), name ? nullptr : &name.error(),
                             applied_on ? nullptr : &applied_on.error(), checksum ? nullptr : &checksum.error()}) {
      if (e != nullptr) return common::make_unexpected(e->as_database_failure());
    }
    rows.push_back(HistoryRow{*version, std::move(*name), std::move(*applied_on), std::move(*checksum)});
  }
  return rows;
}

common::Result<void, DatabaseFailure> PgMigrationConnection::begin() {
  return as_pg_database_result(connection_.execute_batch("BEGIN"));
}

common::Result<void, DatabaseFailure> PgMigrationConnection::commit() {
  return as_pg_database_result(connection_.commit());
}

common::Result<void, DatabaseFailure> PgMigrationConnection::rollback() {
  connection_.rollback_quietly();
  return {};
}

common::Result<void, DatabaseFailure> PgMigrationConnection::insert_history(std::string_view table,
                                                                            const HistoryRow& row) {
  const std::string sql =
      fmt::format("INSERT INTO {} (version, name, applied_on, checksum) VALUES ($1, $2, $3, $4)", table);
  auto inserted = connection_.execute(
      sql, {PgParam(row.version), PgParam(row.name), PgParam(row.applied_on), PgParam(row.checksum)});
  if (!inserted) return common::make_unexpected(inserted.error().as_database_failure());
  return {};
}

// --- Redaction -----------------------------------------------------------------

std::string redacted_postgres_dsn(std::string_view dsn) {
  std::string out;
  std::size_t at = 0;
  for (const Span& s : password_spans(dsn)) {
    out.append(dsn.substr(at, s.begin - at)).append(common::kRedactedText);
    at = s.end;
  }
  out.append(dsn.substr(at));
  return out;
}

}  // namespace daskor::db
