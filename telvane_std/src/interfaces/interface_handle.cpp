/*
 * Implements both ends of an interface: the handle a driver holds and the port its task holds,
 * joined by one shared pair of bounded channels. A packet being sent first pays for its airtime
 * when a budget is set, then goes straight to the connection's writer if both sides share a
 * strand, or else through the outgoing channel to the task. Received packets go the other way,
 * through the attached sink or the incoming channel, where an empty item marks the end. Closing a
 * channel is how either side learns that the other has gone. Beside this stand the traffic
 * counters, the online flag, the mesh clock, and a queue that passes finished handles from
 * listeners to whoever pops them.
 */
#include "telvane_std/interfaces/interface_handle.hpp"

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "interfaces/channels.hpp"
#include "telvane_core/loranode/radio.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace telvane_std::interfaces {

namespace asio = boost::asio;
using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::string InterfaceError::message() const { return common::case_message(*this); }

// --- counters ---

void InterfaceCounters::sample(Clock::time_point now) {
  // The mutex guards the rates and the baseline of the last sample, while the byte totals are
  // atomics that can grow meanwhile. Each total is loaded once, so the value used for the rate is
  // also the next baseline and no byte is counted twice or missed.
  std::lock_guard lock(mutex_);
  const std::chrono::duration<double> elapsed = now - last_sample_;
  // Two samples at the same instant would divide by zero. Returning before anything is stored
  // keeps the old baseline, so the next sample covers the whole span.
  if (elapsed.count() <= 0) return;
  const std::uint64_t rx = rx_bytes.load(std::memory_order_relaxed);
  const std::uint64_t tx = tx_bytes.load(std::memory_order_relaxed);
  const auto rate = [&](std::uint64_t current, std::uint64_t previous) {
    // Bits per second: 1000 more bytes over 2 seconds give 1000 * 8 / 2 = 4000. A total that went
    // down reports 0, because the unsigned difference would wrap to a huge number.
    return current < previous ? 0.0 : static_cast<double>(current - previous) * 8.0 / elapsed.count();
  };
  rates_.rx_bps = rate(rx, previous_rx_);
  rates_.tx_bps = rate(tx, previous_tx_);
  previous_rx_ = rx;
  previous_tx_ = tx;
  last_sample_ = now;
}

InterfaceCounters::Rates InterfaceCounters::rates() const {
  std::lock_guard lock(mutex_);
  return rates_;
}

InterfaceCounters::Clock::time_point InterfaceCounters::last_sample() const {
  std::lock_guard lock(mutex_);
  return last_sample_;
}

// --- shared state ---

// Waiters wait on a channel nobody sends on; closing it wakes them all, and
// stays closed, as the flag stays set.
struct InterfaceSharedState::Notifier {
  explicit Notifier(const asio::any_io_executor& executor) : signal(executor, 0) {}
  SignalChannel signal;
};

InterfaceSharedState::InterfaceSharedState(const asio::any_io_executor& executor, bool online)
    : online_(online), notifier_(std::make_unique<Notifier>(executor)) {
  // An interface that starts online needs its signal closed here: set_online closes it only on the
  // change from offline, which never comes for this one.
  if (online) notifier_->signal.close();
}
// Defined here because deleting the Notifier through its unique_ptr needs the complete type.
InterfaceSharedState::~InterfaceSharedState() = default;

void InterfaceSharedState::set_online() {
  // The flag is set before the signal closes. In the other order a woken waiter could still read
  // offline, and as a closed channel completes at once, it would spin until the flag changed. The
  // exchange lets only the first caller close.
  if (!online_.exchange(true, std::memory_order_acq_rel)) notifier_->signal.close();
}

common::Task<void> InterfaceSharedState::wait_online() {
  while (!online()) {
    boost::system::error_code ec;
    // The receive ends with an error when the signal closes, which is the expected wake-up;
    // redirect_error keeps it from being thrown. The loop then asks the flag again, so the error
    // itself is not looked at.
    co_await notifier_->signal.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// --- mesh clock ---

namespace {
std::once_flag epoch_once;
std::chrono::steady_clock::time_point epoch;
}  // namespace

void set_mesh_clock_epoch(std::chrono::steady_clock::time_point at) {
  // The first caller fixes the epoch for the whole process and later calls change nothing. To
  // choose the epoch, call this before anything reads the mesh clock, since a reading sets it too.
  std::call_once(epoch_once, [&] { epoch = at; });
}

std::uint64_t mesh_clock_ms() { return mesh_clock_ms_at(std::chrono::steady_clock::now()); }

std::uint64_t mesh_clock_ms_at(std::chrono::steady_clock::time_point now) {
  // Makes sure an epoch exists: if this is the first use, `now` becomes the epoch and the result
  // is 0. A time before the epoch also gives 0 instead of wrapping when made unsigned.
  set_mesh_clock_epoch(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// --- airtime ---

namespace {
// Airtimes are cut here before any arithmetic: no real packet comes near it,
// and the unusable settings' "never fits" value stays far from overflow.
constexpr std::uint64_t kAirtimeLimit = std::uint64_t{1} << 48;
std::int64_t clamp_cost(std::uint64_t airtime) { return static_cast<std::int64_t>(std::min(airtime, kAirtimeLimit)); }
}  // namespace

AirtimeCredit::AirtimeCredit(std::uint32_t reference, std::uint32_t bw, std::uint8_t sf, std::uint8_t cr)
    : reference_len(reference), bandwidth(bw), spreading_factor(sf), coding_rate(cr) {
  const std::uint64_t reference_ms = airtime_of(reference);
  // Settings no radio takes (a zero bandwidth) leave no budget at all.
  if (reference_ms >= kAirtimeLimit) return;
  // The balance may sink to one reference airtime below zero and rise to two above. With a
  // reference packet of 100 ms the floor is -100 and the cap 200, so 300 ms is the most one packet
  // can cost.
  floor_ms = -static_cast<std::int64_t>(reference_ms);
  cap_ms = 2 * static_cast<std::int64_t>(reference_ms);
}

std::uint64_t AirtimeCredit::airtime_of(std::uint32_t length) const {
  return telvane_core::loranode::airtime_ms(length, bandwidth, spreading_factor, coding_rate);
}

namespace {
// The balance as it would stand at `now_ms`, without storing it: one millisecond of credit per
// millisecond passed, up to the cap. A clock reading older than the last update adds nothing.
// Taking the smaller of elapsed time and room while both are unsigned keeps a very long pause from
// overflowing the signed sum.
std::int64_t credit_at(const AirtimeCredit& credit, std::uint64_t now_ms) {
  const std::uint64_t elapsed = now_ms > credit.last_update_ms ? now_ms - credit.last_update_ms : 0;
  const auto room = static_cast<std::uint64_t>(std::max<std::int64_t>(0, credit.cap_ms - credit.balance_ms));
  return credit.balance_ms + static_cast<std::int64_t>(std::min(elapsed, room));
}
}  // namespace

bool AirtimeCredit::admit(std::uint32_t length, std::uint64_t now_ms) {
  const std::int64_t cost = clamp_cost(airtime_of(length));
  if (cost > cap_ms - floor_ms) return false;  // more than the whole budget: never
  // With a floor of -100, a balance of 0 and a cost of 100, the packet goes and leaves -100.
  // Another of the same cost 50 ms later would leave -50 - 100 = -150 and is refused.
  const std::int64_t after = credit_at(*this, now_ms) - cost;
  if (after < floor_ms) return false;
  // Stored only on admission. A refusal leaves balance and time alone, so the credit earned since
  // the last update still counts at the next try.
  balance_ms = after;
  last_update_ms = now_ms;
  return true;
}

std::uint64_t AirtimeCredit::ready_at_ms(std::uint32_t length, std::uint64_t now_ms) const {
  // Counted from the floor, as admit does, so both agree on when a packet fits. In the example at
  // admit, the refused packet finds -50 + 100 = 50 available, lacks 50, and is ready 50 ms later.
  // The sum at the end stops at the largest value instead of wrapping.
  const std::int64_t available = credit_at(*this, now_ms) - floor_ms;
  const std::int64_t deficit = clamp_cost(airtime_of(length)) - available;
  if (deficit <= 0) return now_ms;
  const auto wait = static_cast<std::uint64_t>(deficit);
  return now_ms > std::numeric_limits<std::uint64_t>::max() - wait ? std::numeric_limits<std::uint64_t>::max()
                                                                   : now_ms + wait;
}

// --- channels ---

namespace detail {

InterfaceChannels::InterfaceChannels(const asio::any_io_executor& executor, std::size_t capacity,
                                     std::optional<asio::any_io_executor> strand)
    : outgoing(executor, capacity), incoming(executor, capacity), task_strand(std::move(strand)) {
  // Without a buffer, a try_send succeeds only while a receiver is waiting, so packets, wake-ups
  // and end marks sent without waiting would mostly be refused.
  if (capacity == 0) throw std::invalid_argument("an interface channel needs a capacity of at least 1");
}

InterfacePort::~InterfacePort() {
  // A port that was moved from holds no channels and has nothing to end.
  if (!channels_) return;
  channels_->outgoing.close();
  // A task that could not finish (cancelled at shutdown) still ends the
  // interface for the driver; the end mark has to win over queued packets then.
  if (!finished_ && !channels_->incoming.try_send(boost::system::error_code{}, std::optional<Bytes>{}))
    channels_->incoming.close();
}

// A packet handed back goes out before anything queued, which keeps the order. An empty result
// means either a wake-up or a closed channel; outgoing_closed tells them apart. The wake flag is a
// plain bool, so this and wake_outgoing must not run at the same time.
common::Task<std::optional<OutgoingPacket>> InterfacePort::next_outgoing() {
  if (held_) co_return std::exchange(held_, std::nullopt);
  // Forgets wake-ups asked for before this call. Their empty items may still be queued; the loop
  // takes them and, finding the flag clear, goes on waiting.
  wake_requested_ = false;
  for (;;) {
    boost::system::error_code ec;
    auto item = co_await channels_->outgoing.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    if (item) co_return item;
    if (wake_requested_) co_return std::nullopt;
  }
}

std::optional<OutgoingPacket> InterfacePort::try_next_outgoing() {
  if (held_) return std::exchange(held_, std::nullopt);
  std::optional<OutgoingPacket> out;
  // The handler runs inside try_receive, before it returns, so it may write to the local `out` by
  // reference.
  channels_->outgoing.try_receive([&](boost::system::error_code ec, std::optional<OutgoingPacket> item) {
    if (!ec && item) out = std::move(item);
  });
  return out;
}

void InterfacePort::wake_outgoing() {
  wake_requested_ = true;
  channels_->outgoing.try_send(boost::system::error_code{}, std::optional<OutgoingPacket>{});
}

bool InterfacePort::outgoing_closed() const { return !channels_->outgoing.is_open(); }

bool InterfacePort::try_deliver(Bytes& packet) {
  std::optional<Bytes> item(std::move(packet));
  // The channel moves from `item` only when it takes it.
  if (channels_->incoming.try_send(boost::system::error_code{}, std::move(item))) return true;
  packet = std::move(*item);
  return false;
}

common::Task<bool> InterfacePort::deliver(Bytes packet) {
  boost::system::error_code ec;
  // Tries without waiting first, and waits only when the channel is full but still open. If the
  // driver closes it during the wait, the send ends with an error and the answer is false.
  if (try_deliver(packet)) co_return true;
  if (!channels_->incoming.is_open()) co_return false;
  std::optional<Bytes> item(std::move(packet));
  co_await channels_->incoming.async_send(boost::system::error_code{}, std::move(item),
                                          asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

bool InterfacePort::driver_gone() const { return !channels_->incoming.is_open(); }

common::Task<void> InterfacePort::finish() {
  if (finished_) co_return;
  finished_ = true;
  // Closed before the end mark is sent, so the handle reports offline and refuses new packets
  // while the driver can still receive what was delivered.
  channels_->outgoing.close();
  boost::system::error_code ec;
  std::optional<Bytes> end;
  co_await channels_->incoming.async_send(boost::system::error_code{}, std::move(end),
                                          asio::redirect_error(asio::use_awaitable, ec));
}

NewInterface make_interface(const asio::any_io_executor& executor, InterfaceHandle::Settings settings,
                            std::size_t capacity, bool online, std::optional<asio::any_io_executor> task_strand) {
  auto channels = std::make_shared<InterfaceChannels>(executor, capacity, std::move(task_strand));
  auto counters = std::make_shared<InterfaceCounters>();
  auto state = std::make_shared<InterfaceSharedState>(executor, online);
  // Handle and port share the same channels, so whichever goes first leaves the other with valid,
  // closed ones.
  InterfaceHandle handle(std::move(settings), channels, counters, state);
  return NewInterface{std::move(handle), InterfacePort(channels), counters, state};
}

void spawn_task(common::Runtime& runtime, const std::optional<asio::any_io_executor>& task_strand,
                common::Task<void> task, common::SpawnOptions options) {
  if (task_strand)
    runtime.spawn_beside(*task_strand, std::move(task), std::move(options));
  else
    runtime.spawn(std::move(task), std::move(options));
}

}  // namespace detail

// --- handle ---

InterfaceHandle::InterfaceHandle(Settings settings, std::shared_ptr<detail::InterfaceChannels> channels,
                                 std::shared_ptr<InterfaceCounters> counters,
                                 std::shared_ptr<InterfaceSharedState> shared_state,
                                 std::shared_ptr<std::mutex> airtime_mutex, std::shared_ptr<AirtimeCredit> airtime)
    : settings_(std::move(settings)),
      channels_(std::move(channels)),
      counters_(std::move(counters)),
      shared_state_(std::move(shared_state)),
      airtime_mutex_(std::move(airtime_mutex)),
      airtime_(std::move(airtime)) {
  // This mutex is private to the handle. Handles that share one airtime budget must be given a
  // common mutex, or they would change the balance under different locks.
  if (airtime_ && !airtime_mutex_) airtime_mutex_ = std::make_shared<std::mutex>();
}

InterfaceHandle::InterfaceHandle(InterfaceHandle&&) noexcept = default;
// The interface held so far is closed first, so its task learns that the driver has gone. Without
// the self-assignment check, a handle assigned to itself would close its own channels.
InterfaceHandle& InterfaceHandle::operator=(InterfaceHandle&& other) noexcept {
  if (this != &other) {
    close();
    settings_ = std::move(other.settings_);
    channels_ = std::move(other.channels_);
    counters_ = std::move(other.counters_);
    shared_state_ = std::move(other.shared_state_);
    airtime_mutex_ = std::move(other.airtime_mutex_);
    airtime_ = std::move(other.airtime_);
    ended_ = other.ended_;
    attached_ = std::exchange(other.attached_, false);
    flush_pending_ = std::exchange(other.flush_pending_, false);
  }
  return *this;
}
InterfaceHandle::~InterfaceHandle() { close(); }

void InterfaceHandle::close() noexcept {
  if (!channels_) return;
  // Only an attached handle touches the sink: it does so on the task's strand.
  if (attached_) channels_->sink = nullptr;
  attached_ = false;
  channels_->outgoing.close();
  channels_->incoming.close();
  channels_.reset();
}

bool InterfaceHandle::is_online() const { return channels_ && channels_->outgoing.is_open(); }

tl::expected<void, InterfaceError> InterfaceHandle::send_with_priority(std::span<const std::uint8_t> data,
                                                                       bool high_priority) {
  Bytes copy(data.begin(), data.end());
  return send_with_priority(std::move(copy), high_priority);
}

// On refusal `data` still holds the packet, so the caller can keep it for a later try. A full
// channel and a spent airtime budget both answer BufferFull; Disconnected means that the handle
// was closed or its task has stopped taking packets.
tl::expected<void, InterfaceError> InterfaceHandle::send_with_priority(Bytes&& data, bool high_priority) {
  if (airtime_) {
    std::lock_guard lock(*airtime_mutex_);
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX));
    if (!airtime_->admit(length, mesh_clock_ms())) return tl::unexpected(InterfaceError(interface_error::BufferFull{}));
  }
  if (!channels_) return tl::unexpected(InterfaceError(interface_error::Disconnected{}));
  if (attached_ && channels_->writer && channels_->writer->stage(data)) {
    // The packet is only staged, and the caller has to call flush() after its burst to get it
    // written. Staging ignores the priority, since it succeeds only when nothing is ahead of the
    // packet.
    flush_pending_ = true;
    return {};
  }
  std::optional<OutgoingPacket> packet(OutgoingPacket{std::move(data), high_priority});
  // The channel moves from `packet` only when it takes it, and a closed one
  // takes nothing: whether the task has ended is asked only of a refusal,
  // so that a packet that goes takes the channel's lock once.
  if (channels_->outgoing.try_send(boost::system::error_code{}, std::move(packet))) return {};
  data = std::move(packet->data);
  if (!is_online()) return tl::unexpected(InterfaceError(interface_error::Disconnected{}));
  return tl::unexpected(InterfaceError(interface_error::BufferFull{}));
}

bool InterfaceHandle::attach_direct(const asio::any_io_executor& strand, DirectSink sink) {
  // Sink and writer are used without a lock, so they may be shared only when driver and task run
  // on the same strand. On false nothing has changed and packets keep using the channels.
  if (!channels_ || !channels_->task_strand || *channels_->task_strand != strand) return false;
  channels_->sink = std::move(sink);
  attached_ = true;
  return true;
}

void InterfaceHandle::flush() {
  if (!flush_pending_) return;
  flush_pending_ = false;
  // The connection may have withdrawn its writer since the packet was staged, so it is looked up
  // again.
  if (attached_ && channels_ && channels_->writer) channels_->writer->flush();
}

std::optional<std::uint64_t> InterfaceHandle::reference_airtime_ms() const {
  if (!airtime_) return std::nullopt;
  std::lock_guard lock(*airtime_mutex_);
  return airtime_->airtime_of(airtime_->reference_len);
}

std::uint64_t InterfaceHandle::ready_at_ms(std::uint32_t length, std::uint64_t now_ms) const {
  if (!airtime_) return now_ms;
  std::lock_guard lock(*airtime_mutex_);
  return airtime_->ready_at_ms(length, now_ms);
}

common::Task<std::optional<Bytes>> InterfaceHandle::receive() {
  if (ended_ || !channels_) co_return std::nullopt;
  boost::system::error_code ec;
  auto item = co_await channels_->incoming.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !item) {
    // The end is remembered because the task sends its mark once and leaves the incoming channel
    // open; another receive would wait for an item that never comes.
    ended_ = true;
    co_return std::nullopt;
  }
  co_return item;
}

InterfaceHandle::Polled InterfaceHandle::try_receive() {
  Polled polled;
  if (ended_ || !channels_) {
    polled.state = Polled::State::ended;
    return polled;
  }
  const bool taken =
      channels_->incoming.try_receive([&](boost::system::error_code ec, std::optional<Bytes> item) {
        if (ec || !item) {
          polled.state = Polled::State::ended;
          return;
        }
        polled.state = Polled::State::packet;
        polled.packet = std::move(*item);
      });
  // A closed channel with nothing queued takes no handler: that is the end too.
  if (!taken && !channels_->incoming.is_open()) polled.state = Polled::State::ended;
  // Shared with receive(), so that after the end was seen by either one, both answer at once.
  if (polled.state == Polled::State::ended) ended_ = true;
  return polled;
}

// --- handle queue ---

struct HandleQueue::Impl {
  Impl(const asio::any_io_executor& executor, std::size_t capacity) : handles(executor, capacity), closed(executor, 0) {
    if (capacity == 0) throw std::invalid_argument("a handle queue needs a capacity of at least 1");
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<InterfaceHandle>)> handles;
  SignalChannel closed;
};

// Held by shared pointer, so a lease may be given back after the queue itself is gone.
struct HandleQueue::Listeners {
  mutable std::mutex mutex;
  mutable std::condition_variable returned;
  std::size_t held = 0;
};

HandleQueue::HandleQueue(const asio::any_io_executor& executor, std::size_t capacity)
    : impl_(std::make_unique<Impl>(executor, capacity)), listeners_(std::make_shared<Listeners>()) {}

std::shared_ptr<void> HandleQueue::lease_listener() {
  {
    std::lock_guard lock(listeners_->mutex);
    ++listeners_->held;
  }
  // The lease points to nothing and exists for its deleter, which runs once when the last copy
  // goes, even for a null pointer. Testing a lease as a bool therefore gives false although it is
  // held.
  return std::shared_ptr<void>(nullptr, [listeners = listeners_](void*) {
    {
      std::lock_guard lock(listeners->mutex);
      --listeners->held;
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    listeners->returned.notify_all();
  });
}

bool HandleQueue::wait_listeners_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(listeners_->mutex);
  // True at once when no lease is held; false if some are still out when the time is up.
  return listeners_->returned.wait_for(lock, timeout, [&] { return listeners_->held == 0; });
}
HandleQueue::~HandleQueue() { close(); }

common::Task<bool> HandleQueue::push(InterfaceHandle handle) {
  boost::system::error_code ec;
  // The handle belongs to the queue from here on. If the queue is closed, the box is destroyed
  // with it, and the handle's destructor closes the interface.
  auto boxed = std::make_shared<InterfaceHandle>(std::move(handle));
  co_await impl_->handles.async_send(boost::system::error_code{}, std::move(boxed),
                                     asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

HandleQueue::TryPush HandleQueue::try_push(InterfaceHandle handle) {
  if (!impl_->handles.is_open()) return TryPush::closed;
  if (impl_->handles.try_send(boost::system::error_code{}, std::make_shared<InterfaceHandle>(std::move(handle))))
    return TryPush::pushed;
  // The queue may have been closed since the first check, so a refusal asks again before it is
  // called full. Either way the handle is not given back, and its interface closes with it.
  return impl_->handles.is_open() ? TryPush::full : TryPush::closed;
}

common::Task<std::optional<InterfaceHandle>> HandleQueue::pop() {
  boost::system::error_code ec;
  auto boxed = co_await impl_->handles.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !boxed) co_return std::nullopt;
  // The emptied handle left in the box has no channels, so destroying it does not close the
  // interface just handed out.
  co_return std::optional<InterfaceHandle>(std::move(*boxed));
}

common::Task<void> HandleQueue::wait_closed() {
  boost::system::error_code ec;
  while (impl_->closed.is_open()) co_await impl_->closed.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

void HandleQueue::close() {
  // The queue closes before the signal, so whoever wakes from wait_closed already finds is_open()
  // false.
  impl_->handles.close();
  impl_->closed.close();
}

bool HandleQueue::is_open() const { return impl_->handles.is_open(); }

}  // namespace telvane_std::interfaces

VISTREL_FRAME_DELETE_WARNING_ON
