#include "postgres/postgres_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace daskor::db {

std::string PgPoolErrorCases::Config::message() const { return fmt::format("Config: {}", text); }
std::string PgPoolErrorCases::Build::message() const { return fmt::format("Build: {}", text); }
std::string PgPoolErrorCases::Create::message() const {
  return fmt::format("Error occurred while creating a new object: {}", error.message());
}
std::string PgPoolErrorCases::Closed::message() const { return "Pool has been closed"; }

std::string PgPoolError::message() const { return common::case_message(*this); }

// --- CPUs available ------------------------------------------------------------

namespace {

std::vector<std::string> split(std::string_view s, char by) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = s.find(by, at);
    out.emplace_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::optional<std::string> read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long long> to_number(std::string_view s) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whole CPUs that a quota of `quota` per `period` allows, at least 1.
std::size_t cpus_of_quota(long long quota, long long period) {
  return static_cast<std::size_t>(std::max<long long>(1, quota / period));
}

struct Mount {
  std::string root;   // the part of the hierarchy mounted there
  std::string point;  // where
};

// The mount of the cgroup2 hierarchy, or of the v1 hierarchy with the cpu
// controller.
std::optional<Mount> cgroup_mount(bool v2) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional fields] - fstype source super-options
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (v2 && tail[0] == "cgroup2") return Mount{head[3], head[4]};
    if (!v2 && tail[0] == "cgroup") {
      const auto options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") != options.end()) return Mount{head[3], head[4]};
    }
  }
  return std::nullopt;
}

// This process's group in the hierarchy (v2: the "0::" line; v1: the line
// whose controllers include cpu).
std::optional<std::string> cgroup_path(bool v2) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const auto controllers = split(line.substr(first + 1, second - first - 1), ',');
    const std::string path = line.substr(second + 1);
    if (v2 && id == "0" && line.substr(first + 1, second - first - 1).empty()) return path;
    if (!v2 && std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end()) return path;
  }
  return std::nullopt;
}

// The group's folders from its own up to the mount point.
std::vector<std::string> group_folders(const Mount& mount, std::string path) {
  if (mount.root != "/" && path.starts_with(mount.root)) path = path.substr(mount.root.size());
  std::vector<std::string> folders;
  for (;;) {
    folders.push_back(mount.point + (path == "/" ? "" : path));
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return folders;
}

std::optional<std::size_t> cgroup_cpu_limit() {
  std::optional<std::size_t> limit;
  auto tighten = [&](std::size_t cpus) { limit = limit ? std::min(*limit, cpus) : cpus; };
  if (auto mount = cgroup_mount(true); mount) {
    if (auto path = cgroup_path(true)) {
      for (const auto& folder : group_folders(*mount, *path)) {
        auto line = read_line(folder + "/cpu.max");  // "max 100000" or "200000 100000"
        if (!line) continue;
        const auto parts = split(*line, ' ');
        if (parts.size() != 2 || parts[0] == "max") continue;
        const auto quota = to_number(parts[0]);
        const auto period = to_number(parts[1]);
        if (quota && period && *quota > 0 && *period > 0) tighten(cpus_of_quota(*quota, *period));
      }
    }
  }
  if (auto mount = cgroup_mount(false); mount) {
    if (auto path = cgroup_path(false)) {
      for (const auto& folder : group_folders(*mount, *path)) {
        const auto quota_line = read_line(folder + "/cpu.cfs_quota_us");
        const auto period_line = read_line(folder + "/cpu.cfs_period_us");
        if (!quota_line || !period_line) continue;
        const auto quota = to_number(*quota_line);
        const auto period = to_number(*period_line);
        if (quota && period && *quota > 0 && *period > 0) tighten(cpus_of_quota(*quota, *period));
      }
    }
  }
  return limit;
}

}  // namespace

std::size_t available_cpus() {
  std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (const auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
  return std::max<std::size_t>(1, cpus);
}

std::size_t default_pool_size() { return 2 * available_cpus(); }

// --- The pool's shared state ---------------------------------------------------

namespace detail {

// What a request receives: a connection, the right to open one (a place in
// the pool reserved for it), or the news that the pool is closed.
struct Grant {
  enum class Kind { Connection, Create, Closed, Cancelled };
  Kind kind = Kind::Closed;
  std::unique_ptr<PgConnection> connection;
};

// A request waiting in line; completed exactly once.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(Grant grant) = 0;
};

template <class Handler>
class WaiterFor final : public Waiter {
 public:
  explicit WaiterFor(Handler&& handler) : handler_(std::move(handler)) {}
  // The awaiting task resumes on its own executor, never inside the caller.
  void complete(Grant grant) override {
    auto executor = boost::asio::get_associated_executor(handler_);
    boost::asio::post(executor, [handler = std::move(handler_), grant = std::move(grant)]() mutable {
      std::move(handler)(std::move(grant));
    });
  }

 private:
  Handler handler_;
};

class PgPoolCore {
 public:
  PgPoolCore(std::string dsn, std::size_t max_size) : dsn_(std::move(dsn)), max_size_(max_size) {}

  const std::string& dsn() const noexcept { return dsn_; }
  std::size_t max_size() const noexcept { return max_size_; }

  // An immediate grant, or nullopt when the request has to wait. Caller holds mutex_.
  std::optional<Grant> take_locked() {
    if (closed_) return Grant{Grant::Kind::Closed, nullptr};
    if (!idle_.empty()) {
      auto c = std::move(idle_.front());  // the longest idle first
      idle_.pop_front();
      return Grant{Grant::Kind::Connection, std::move(c)};
    }
    if (size_ < max_size_) {
      ++size_;
      return Grant{Grant::Kind::Create, nullptr};
    }
    return std::nullopt;
  }

  std::optional<Grant> take() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

  // Queues `make_waiter()` unless a grant is available at once.
  template <class MakeWaiter>
  std::optional<Grant> take_or_wait(MakeWaiter make_waiter) {
    std::lock_guard lock(mutex_);
    auto ready = take_locked();
    if (!ready) waiters_.push_back(make_waiter());
    return ready;
  }

  // A waiter whose task is cancelled leaves the line, unless it has been
  // served already (then its task resumes with what it was given).
  void cancel(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it == waiters_.end()) return;
      waiters_.erase(it);
    }
    waiter->complete(Grant{Grant::Kind::Cancelled, nullptr});
  }

  // A connection comes back from its user.
  void give_back(std::unique_ptr<PgConnection> connection) {
    if (!connection->is_idle()) {
      discard(std::move(connection));
      return;
    }
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        --size_;
      } else if (!waiters_.empty()) {
        next = std::move(waiters_.front());
        waiters_.pop_front();
      } else {
        idle_.push_back(std::move(connection));
      }
    }
    if (next) next->complete(Grant{Grant::Kind::Connection, std::move(connection)});
    // Otherwise `connection` is empty, or closed here, outside the lock.
  }

  // Closes a connection that must not be reused; its place goes to the first
  // waiter, who opens a new one.
  void discard(std::unique_ptr<PgConnection> connection) {
    {
      std::lock_guard lock(mutex_);
      ++discarded_;
    }
    connection.reset();
    release_place();
  }

  // A place that a connection held (or that a failed open reserved) is free.
  void release_place() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && !waiters_.empty()) {
        next = std::move(waiters_.front());
        waiters_.pop_front();
      } else {
        --size_;
      }
    }
    if (next) next->complete(Grant{Grant::Kind::Create, nullptr});
  }

  // A connection found dead when taken: closed, its place kept for a new one.
  void replace_dead(std::unique_ptr<PgConnection> connection) {
    {
      std::lock_guard lock(mutex_);
      ++discarded_;
    }
    connection.reset();
  }

  void opened() {
    std::lock_guard lock(mutex_);
    ++opened_;
  }

  void close() {
    std::deque<std::unique_ptr<PgConnection>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      idle.swap(idle_);
      waiters.swap(waiters_);
      size_ -= idle.size();
    }
    idle.clear();
    for (auto& w : waiters) w->complete(Grant{Grant::Kind::Closed, nullptr});
  }

  PgPoolStatus status() const {
    std::lock_guard lock(mutex_);
    return PgPoolStatus{max_size_, size_, idle_.size(), waiters_.size(), opened_, discarded_};
  }

 private:
  const std::string dsn_;
  const std::size_t max_size_;

  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<PgConnection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t size_ = 0;  // open, being opened or handed out
  bool closed_ = false;
  std::uint64_t opened_ = 0;
  std::uint64_t discarded_ = 0;
};

void PgPoolReturn::operator()(PgConnection* connection) const noexcept {
  std::unique_ptr<PgConnection> owned(connection);
  if (core) core->give_back(std::move(owned));
}

}  // namespace detail

// --- Pool and lease --------------------------------------------------------------

namespace {

using detail::Grant;

// Takes a waiter out of the line when its task is cancelled.
class CancelWaiter {
 public:
  CancelWaiter(std::weak_ptr<detail::PgPoolCore> core, std::weak_ptr<detail::Waiter> waiter)
      : core_(std::move(core)), waiter_(std::move(waiter)) {}
  void operator()(boost::asio::cancellation_type_t) {
    auto core = core_.lock();
    auto waiter = waiter_.lock();
    if (core && waiter) core->cancel(waiter);
  }

 private:
  std::weak_ptr<detail::PgPoolCore> core_;
  std::weak_ptr<detail::Waiter> waiter_;
};

// Waits in line for a grant; the line is first come, first served.
common::Task<Grant> wait_for_grant(std::shared_ptr<detail::PgPoolCore> core) {
  // Named before the co_await (see common/task.hpp on g++ 12).
  auto initiate = [core](auto handler) {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<detail::WaiterFor<Handler>>(std::move(handler));
    // Connected before the waiter joins the line, so that a cancellation
    // never races its service for the slot.
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(core, waiter);
    // Freed between the first look and now: completed like a waiter.
    if (auto ready = core->take_or_wait([&] { return waiter; })) waiter->complete(std::move(*ready));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Grant)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace

void PgLease::discard() noexcept {
  if (!held_) return;
  auto core = held_.get_deleter().core;
  std::unique_ptr<PgConnection> connection(held_.release());
  if (core) core->discard(std::move(connection));
}

PgPool::PgPool(Private, std::shared_ptr<detail::PgPoolCore> core, std::shared_ptr<common::BlockingLane> lane)
    : core_(std::move(core)), lane_(std::move(lane)) {}

PgPool::~PgPool() { close(); }

common::Result<std::shared_ptr<PgPool>, PgPoolError> PgPool::create(std::shared_ptr<common::Runtime> runtime,
                                                                    std::string dsn, PgPoolOptions options) {
  if (auto checked = PgConnection::check_dsn(dsn); !checked)
    return common::make_unexpected(PgPoolError(PgPoolError::Config{checked.error().message()}));
  if (!runtime) return common::make_unexpected(PgPoolError(PgPoolError::Build{"No runtime specified"}));
  const std::size_t size = options.max_size != 0 ? options.max_size : default_pool_size();
  // A thread per connection and one for the migration connection; a job
  // waits in the queue only while its connection's thread finishes another.
  std::shared_ptr<common::BlockingLane> lane;
  try {
    lane = runtime->make_lane("postgres", {.threads = size + 1, .queue_capacity = size + 1});
  } catch (const std::exception& e) {
    return common::make_unexpected(PgPoolError(PgPoolError::Build{e.what()}));
  }
  auto core = std::make_shared<detail::PgPoolCore>(std::move(dsn), size);
  return std::make_shared<PgPool>(Private{}, std::move(core), std::move(lane));
}

common::Task<common::Result<PgLease, PgPoolError>> PgPool::get() {
  auto core = core_;
  auto lane = lane_;
  auto grant = core->take();
  if (!grant) grant = co_await wait_for_grant(core);

  if (grant->kind == Grant::Kind::Cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if (grant->kind == Grant::Kind::Closed) co_return common::make_unexpected(PgPoolError(PgPoolError::Closed{}));
  if (grant->kind == Grant::Kind::Connection) {
    if (!grant->connection->server_closed())
      co_return PgLease(PgLease::Held(grant->connection.release(), detail::PgPoolReturn{core}), lane);
    // Closed by the server while idle: replaced by a new one in the same place.
    core->replace_dead(std::move(grant->connection));
  }

  // Named before the co_await: g++ 12 mishandles a capturing lambda created
  // inside a co_await expression.
  auto connect = [dsn = core->dsn()] { return PgConnection::connect(dsn); };
  auto connected = co_await lane->run(std::move(connect));
  if (!connected) {
    core->release_place();
    co_return common::make_unexpected(PgPoolError(PgPoolError::Create{std::move(connected).error()}));
  }
  core->opened();
  co_return PgLease(PgLease::Held(new PgConnection(std::move(*connected)), detail::PgPoolReturn{core}), lane);
}

PgPoolStatus PgPool::status() const { return core_->status(); }

std::size_t PgPool::max_size() const noexcept { return core_->max_size(); }

void PgPool::close() { core_->close(); }

}  // namespace daskor::db
