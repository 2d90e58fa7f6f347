// The Wendril object over a real engine: assembly, direct and durable sends,
// the cohort-scope check, run and its shutdown, and a pair of objects joined
// by the in-memory transport delivering to each other.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

#include <sys/resource.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/sleep.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/ingest/envelope_stages.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/attestation_waits.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/typed_handler.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace {

using namespace wendril_test;
using daskor::outbound::OutboundStatus;
using wendril::model::MessageType;
using wendril::model::WendrilError;
using wendril::runtime::LocalSigner;
using wendril::runtime::MemoryTransport;
using wendril::runtime::Wendril;
using wendril::runtime::WendrilConfig;
namespace cs = daskor::trace::cohort_scope;

common::json::Value inline_text(std::string text) {
  common::json::Object body;
  body.insert_or_assign("text", common::json::Value(std::move(text)));
  return common::json::Value(std::move(body));
}

class WendrilObject : public EngineFixture {
 protected:
  // The object over this engine with a sink for its transport, or the
  // build's refusal.
  common::Result<Wendril, WendrilError> built(WendrilConfig config) {
    return Wendril::builder()
        .directory(wendril::runtime::engine_verify_directory(cell_->directory()))
        .queue(queue_)
        .signer(seed_signer("sender", 1))
        .runtime(runtime())
        .transport(MemoryTransport::sink("mem"))
        .config(std::move(config))
        .build();
  }
};

TEST_F(WendrilObject, TheBuilderNamesTheFirstMissingPart) {
  auto signer = LocalSigner::from_seed_dir(dir_.path() / "none", "k");
  EXPECT_FALSE(signer);
  EXPECT_TRUE(signer.error().message().starts_with("config error: load_local_seed: ")) << signer.error().message();

  auto directory = wendril::runtime::engine_verify_directory(cell_->directory());
  auto real = seed_signer("sender", 1);
  auto with_config = [&](WendrilConfig c) {
    return Wendril::builder()
        .directory(directory)
        .queue(queue_)
        .signer(real)
        .runtime(runtime())
        .transport(MemoryTransport::sink("mem"))
        .config(std::move(c))
        .build();
  };
  struct Case {
    std::function<common::Result<Wendril, WendrilError>()> build;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[&] { return Wendril::builder().queue(queue_).signer(real).build(); }, "config error: directory not set"},
      {[&] { return Wendril::builder().directory(directory).signer(real).build(); },
       "config error: outbound queue not set"},
      {[&] { return Wendril::builder().directory(directory).queue(queue_).build(); },
       "config error: local signer not set"},
      {[&] { return Wendril::builder().directory(directory).queue(queue_).signer(real).runtime(runtime()).build(); },
       "config error: no transport configured"},
      {[&] {
         WendrilConfig c;
         c.event_channel_capacity = 0;
         return with_config(c);
       },
       "config error: event_channel_capacity must be at least 1"},
  };
  for (const auto& c : cases) {
    auto built = c.build();
    ASSERT_FALSE(built) << c.text;
    EXPECT_EQ(built.error().message(), c.text);
  }
  EXPECT_STREQ(wendril::runtime::wendril_version(), "2.2.2");
}

// A mesh transport as the object sees one: its identity, and a send that
// always succeeds.
class FixedMesh final : public wendril::runtime::MeshTransport {
 public:
  explicit FixedMesh(std::uint8_t fill) {
    destination_.fill(fill);
    keys_.fill(fill);
  }
  std::string id() const override { return "telvane"; }
  common::Task<wendril::runtime::SendResult> send(std::string, std::vector<std::uint8_t>) override {
    co_return wendril::runtime::SendAccepted{};
  }
  common::Task<common::Result<void, wendril::runtime::TransportError>> listen(wendril::runtime::InboundSender,
                                                                              common::WatchReceiver) override {
    co_return common::Result<void, wendril::runtime::TransportError>{};
  }
  const std::array<std::uint8_t, 16>& destination_hash() const noexcept override { return destination_; }
  const std::array<std::uint8_t, 64>& transport_public_key() const noexcept override { return keys_; }

 private:
  std::array<std::uint8_t, 16> destination_{};
  std::array<std::uint8_t, 64> keys_{};
};

// The mesh transport goes among the transports, in the order given, and is
// kept as the object's mesh transport, whose destination it answers.
TEST_F(WendrilObject, TheMeshTransportIsListedAndKept) {
  auto directory = wendril::runtime::engine_verify_directory(cell_->directory());
  auto builder = [&] {
    return Wendril::builder().directory(directory).queue(queue_).signer(seed_signer("sender", 1)).runtime(runtime());
  };
  auto mesh = std::make_shared<FixedMesh>(7);
  auto w = builder().telvane_transport(mesh).transport(MemoryTransport::sink("mem")).build();
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(w->transports().size(), 2u);
  EXPECT_EQ(w->transports()[0], mesh);
  EXPECT_EQ(w->transports()[1]->id(), "mem");
  EXPECT_EQ(w->telvane_transport(), mesh);
  EXPECT_EQ(w->telvane_dest_hash(), mesh->destination_hash());
  auto plain = builder().transport(MemoryTransport::sink("mem")).build();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->telvane_transport());
  EXPECT_FALSE(plain->telvane_dest_hash());
}

// A claim's size and lease are refused only where the dispatcher could not
// work with them: no rows, a row count beyond a signed 64-bit number, a
// lease that has run out at once or one its monotonic clock cannot count.
TEST_F(WendrilObject, TheDispatcherSettingsAreRefusedOnlyWhereTheyCannotWork) {
  auto build = [&](std::uint64_t batch, std::uint64_t lease, std::uint64_t inbound_budget = 1) {
    WendrilConfig c;
    c.dispatcher_batch_size = batch;
    c.dispatcher_claim_duration_seconds = lease;
    c.inbound_budget_bytes = inbound_budget;
    return built(std::move(c));
  };
  const struct {
    std::uint64_t batch, lease;
    const char* refusal;  // empty: built
  } cases[] = {
      {10'001, 30, ""},
      {std::uint64_t{1} << 62, 86'401, ""},
      {32, WendrilConfig::kMaxClaimLeaseSeconds, ""},
      {0, 30, "config error: dispatcher_batch_size must be 1 to 9223372036854775807, got 0"},
      {std::uint64_t{1} << 63, 30,
       "config error: dispatcher_batch_size must be 1 to 9223372036854775807, got 9223372036854775808"},
      {32, 0, "config error: dispatcher_claim_duration_seconds must be 1 to 6307200000, got 0"},
      {32, WendrilConfig::kMaxClaimLeaseSeconds + 1,
       "config error: dispatcher_claim_duration_seconds must be 1 to 6307200000, got 6307200001"},
  };
  // Dispatch that may hold no bytes could never take an envelope.
  auto no_budget = build(32, 30, 0);
  ASSERT_FALSE(no_budget);
  EXPECT_EQ(no_budget.error().message(), "config error: inbound_budget_bytes must be above 0");
  for (const auto& c : cases) {
    auto built = build(c.batch, c.lease);
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(built) << c.batch << " rows, " << c.lease << " s: " << built.error().message();
    } else {
      ASSERT_FALSE(built) << c.refusal;
      EXPECT_EQ(built.error().message(), c.refusal);
    }
  }
}

// The process's address space now, in bytes (VmSize).
std::size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// A replay window is given its storage as the object is built: under an
// address space that cannot hold it the build fails, naming the setting,
// where the receiver used to start and then refuse every text for the
// window's own memory; a window that fits is built and takes texts under the
// same limit.
TEST_F(WendrilObject, AReplayWindowThatCannotHaveItsStorageFailsTheBuild) {
#if VISTREL_SANITIZE
  GTEST_SKIP() << "AddressSanitizer's allocator ends the process on an allocation it cannot make instead of throwing";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto build = [&](std::uint64_t capacity) {
    WendrilConfig c;
    c.replay_cache_capacity = capacity;
    return built(std::move(c));
  };
  // 256 MiB beyond what the process holds: the 694 MB of a window of
  // 20,000,000 pairs cannot be had, the 3.8 MB of 100,000 can.
  auto under_a_limit = [&] {
    const rlim_t limit = address_space_in_use() + (rlim_t{256} << 20);
    struct rlimit bound {};
    bound.rlim_cur = bound.rlim_max = limit;
    if (setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(2);
    auto fits = build(100'000);
    auto too_large = build(20'000'000);
    if (!fits || too_large) std::_Exit(3);
    std::fprintf(stderr, "%s\n", too_large.error().message().c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(under_a_limit(), ::testing::ExitedWithCode(0),
              "config error: replay_cache_capacity 20000000: the replay window's storage \\([0-9]+ bytes\\) cannot be "
              "reserved; lower replay_cache_capacity or give the process more memory");
}

TEST_F(WendrilObject, TheStartupNoteIsKeptOnlyWhenShortAndNotBlank) {
  struct Case {
    std::string content;
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {{"  abc \n", "abc"},
                                   {std::string(300, 'x'), std::nullopt},
                                   {" \n\t", std::nullopt},
                                   {"", std::nullopt},
                                   {"\xff\xfe", std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir_.file("note" + std::to_string(n++));
    std::ofstream(path, std::ios::binary) << c.content;
    WendrilConfig config;
    config.startup_note_path = path;
    EXPECT_EQ(make_wendril(MemoryTransport::sink("mem"), config).startup_note(), c.note) << c.content;
  }
}

TEST_F(WendrilObject, ADirectSendDeliveredReportsItsOutcomeAsAValue) {
  auto transport = MemoryTransport::sink("mem");
  auto w = make_wendril(transport);
  auto sent = runtime()->block_on(w.send_envelope("peer", MessageType::InlineText, inline_text("hi"), {}));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->transport_id, "mem");
  EXPECT_EQ(transport->accepted(), 1u);
  auto metrics = w.metrics().snapshot();
  EXPECT_EQ(metrics.envelopes_sent_total.at("InlineText"), 1u);
  EXPECT_EQ(metrics.transport_bytes_out_total.at("mem"), sent->envelope_bytes);
  EXPECT_EQ(w.reachability()->peer_snapshot("peer").at("mem").successes, 1u);
}

TEST_F(WendrilObject, FailedDirectSendsAreErrorsThatLeaveTheirTraceInTheMetrics) {
  auto transport = MemoryTransport::sink("mem");
  auto w = make_wendril(transport);
  transport->refuse_next(wendril::runtime::Refusal{"rate_limited", "HTTP 429"});
  auto refused = runtime()->block_on(w.send_envelope("peer", MessageType::InlineText, inline_text("a"), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused by the receiver: rate_limited: HTTP 429");
  transport->fail_next(wendril::model::TransportError(wendril::model::transport_error::Timeout{1s}));
  auto timed_out = runtime()->block_on(w.send_envelope("peer", MessageType::InlineText, inline_text("b"), {}));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is<wendril::model::wendril_error::Transport>());
  auto metrics = w.metrics().snapshot();
  EXPECT_EQ(metrics.send_failures_total.at("mem:rate_limited"), 1u);
  EXPECT_EQ(metrics.send_failures_total.at("mem:timeout"), 1u);
  EXPECT_FALSE(metrics.envelopes_sent_total.contains("InlineText"));
  EXPECT_EQ(w.reachability()->peer_snapshot("peer").at("mem").last_error, "timeout");
}

// The in-memory sink, reporting as the mesh does: a send proves only that
// the bytes arrived; the receiver's attestation says that it took them.
class ArrivalOnly final : public wendril::runtime::Transport {
 public:
  std::shared_ptr<MemoryTransport> inner = MemoryTransport::sink("mem");
  std::string id() const override { return inner->id(); }
  common::Task<wendril::runtime::SendResult> send(std::string to, std::vector<std::uint8_t> bytes) override {
    return inner->send(std::move(to), std::move(bytes));
  }
  common::Task<common::Result<void, wendril::runtime::TransportError>> listen(wendril::runtime::InboundSender inbound,
                                                                              common::WatchReceiver shutdown) override {
    return inner->listen(std::move(inbound), std::move(shutdown));
  }
  bool proves_arrival_only() const override { return true; }
};

TEST_F(WendrilObject, OverATransportThatOnlyProvesArrivalATextIsSentOnceItsReceiverAttestsIt) {
  auto transport = std::make_shared<ArrivalOnly>();
  WendrilConfig config;
  config.durable_ack_timeout_seconds = 1;
  auto w = make_wendril(transport, config);
  auto send = [&](std::string text) {
    return runtime()->block_on(w.send_envelope("peer", MessageType::InlineText, inline_text(std::move(text)), {}));
  };

  // Attested by its receiver while it waits: sent.
  const auto hi = crypto::sha256(std::string(R"({"text":"hi"})"));
  auto sending = std::async(std::launch::async, [&] { return send("hi"); });
  ASSERT_TRUE(eventually([&] { return transport->inner->accepted() == 1; }));
  using Match = wendril::runtime::AttestationWaits::Match;
  EXPECT_EQ(w.attestation_waits().attest("other-peer", hi), Match::none);  // only its receiver's word counts
  EXPECT_EQ(w.attestation_waits().attest("peer", hi), Match::ended);
  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->body_sha256, hi);

  // Refused by its receiver: the caller hears the receiver's reason at once,
  // as an HTTPS receiver's 503 tells it.
  const auto nobody = crypto::sha256(std::string(R"({"text":"nobody"})"));
  auto refusing = std::async(std::launch::async, [&] { return send("nobody"); });
  ASSERT_TRUE(eventually([&] { return transport->inner->accepted() == 2; }));
  EXPECT_EQ(w.attestation_waits().refuse(
                "peer", nobody,
                wendril::runtime::Refusal{"no_consumer", "no handler or subscriber takes InlineText yet; retry later"}),
            Match::ended);
  auto refused = refusing.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refused by the receiver: no_consumer: no handler or subscriber takes InlineText yet; retry later");
  EXPECT_EQ(w.metrics().snapshot().send_failures_total.at("mem:no_consumer"), 1u);

  // A reason the peer made up, with control characters and a long text:
  // the caller hears it bounded and escaped, and it is counted under the
  // one label of every such reason, as the peer's reachability records it.
  const auto invented = crypto::sha256(std::string(R"({"text":"invented"})"));
  auto inventing = std::async(std::launch::async, [&] { return send("invented"); });
  ASSERT_TRUE(eventually([&] { return transport->inner->accepted() == 3; }));
  EXPECT_EQ(w.attestation_waits().refuse(
                "peer", invented, wendril::runtime::refusal_heard("bogus\r\n\x1b[2J", std::string(8000, 'x'))),
            Match::ended);
  auto refused_so = inventing.get();
  ASSERT_FALSE(refused_so);
  EXPECT_EQ(refused_so.error().message(), "refused by the receiver: unknown_reason: bogus\\r\\n\\u{1b}[2J: " +
                                              std::string(256, 'x') + "… (8000 bytes)");
  EXPECT_EQ(w.metrics().snapshot().send_failures_total.at("mem:unknown_reason"), 1u);
  EXPECT_EQ(w.reachability()->peer_snapshot("peer").at("mem").last_error, "unknown_reason");

  // Never attested: the caller hears that it may or may not have arrived;
  // the attestation that comes after that is late.
  auto lost = send("lost");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is<wendril::model::wendril_error::DestinationUnreachable>());
  EXPECT_EQ(lost.error().message(),
            "destination unreachable: no delivery attestation from peer within 1s: the text may or may not have "
            "arrived (an ephemeral text is not sent again; a durable one is retried until it is acknowledged)");
  EXPECT_EQ(w.metrics().snapshot().send_failures_total.at("mem:no_attestation"), 1u);
  EXPECT_EQ(w.attestation_waits().size(), 0u);
  EXPECT_EQ(w.attestation_waits().attest("peer", crypto::sha256(std::string(R"({"text":"lost"})"))), Match::late);

  // A transport that holds the send past the bound: the call still ends
  // within the bound, counted from the call.
  transport->inner->hold_sends(true);
  auto held_send = send("held");
  transport->inner->hold_sends(false);
  ASSERT_FALSE(held_send);
  EXPECT_EQ(held_send.error().message(),
            "destination unreachable: no delivery attestation from peer within 1s: the text may or may not have "
            "arrived (an ephemeral text is not sent again; a durable one is retried until it is acknowledged)");

  // With every place taken, a text is refused before anything is sent.
  std::vector<wendril::runtime::AttestationWaits::Place> held;
  while (auto place = w.attestation_waits().begin("peer", {})) held.push_back(std::move(*place));
  EXPECT_EQ(held.size(), wendril::runtime::kMaxAttestationWaits);
  const auto started = transport->inner->started();
  auto crowded = send("crowded");
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().message(),
            "config error: 4096 texts wait for their delivery attestation already; this one was not sent");
  EXPECT_EQ(transport->inner->started(), started);
}

// A send over such a transport that reports its transfer once the wait for
// the answer beside it is asleep, and so ends that wait: the call goes back
// to waiting for the answer, which its receiver gives just as that second
// wait is about to sleep. The call returns the answer at once, not when its
// bound runs out.
class ReleasedSend final : public wendril::runtime::Transport {
 public:
  std::atomic<bool> released{false};
  std::string id() const override { return "mem"; }
  common::Task<wendril::runtime::SendResult> send(std::string, std::vector<std::uint8_t>) override {
    while (!released.load()) co_await common::sleep_for(1ms);
    // Two turns of the sending task's strand, which the wait beside this
    // send shares: that wait, about to sleep when it released the send, is
    // asleep when the send reports.
    auto executor = co_await boost::asio::this_coro::executor;
    for (int turn = 0; turn < 2; ++turn) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return wendril::runtime::SendAccepted{};
  }
  common::Task<common::Result<void, wendril::runtime::TransportError>> listen(wendril::runtime::InboundSender,
                                                                              common::WatchReceiver) override {
    co_return common::Result<void, wendril::runtime::TransportError>{};
  }
  bool proves_arrival_only() const override { return true; }
};

TEST_F(WendrilObject, AnAnswerThatComesAsTheCallGoesBackToWaitingEndsTheCallAtOnce) {
  auto transport = std::make_shared<ReleasedSend>();
  WendrilConfig config;
  config.durable_ack_timeout_seconds = 120;
  auto w = make_wendril(transport, config);
  const auto hi = crypto::sha256(std::string(R"({"text":"hi"})"));
  std::atomic<int> sleeps{0};
  w.attestation_waits().before_each_sleep([&] {
    if (++sleeps == 1)
      transport->released = true;  // the transfer ends while this wait sleeps
    else if (sleeps == 2)
      (void)w.attestation_waits().attest("peer", hi);  // the answer, as the call waits again
  });
  auto sending = std::async(std::launch::async, [&] {
    return runtime()->block_on(w.send_envelope("peer", MessageType::InlineText, inline_text("hi"), {}));
  });
  ASSERT_EQ(sending.wait_for(60s), std::future_status::ready) << "the call waits out its bound";
  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->body_sha256, hi);
  EXPECT_EQ(sleeps.load(), 2);
}

TEST_F(WendrilObject, AnEnvelopeAboveTheSizeLimitNeverReachesTheTransport) {
  auto transport = MemoryTransport::sink("mem");
  WendrilConfig config;
  config.max_body_bytes = 400;
  auto w = make_wendril(transport, config);
  auto sent =
      runtime()->block_on(w.send_envelope("peer", MessageType::InlineText, inline_text(std::string(500, 'x')), {}));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().find("bytes exceeds max_body_bytes 400") != std::string::npos)
      << sent.error().message();
  EXPECT_EQ(transport->started(), 0u);
  EXPECT_TRUE(w.metrics().snapshot().send_failures_total.empty());
}

// Logs every hand-over before passing it on, so that the hand-over's span shows.
class LoggingTransport final : public wendril::runtime::Transport {
 public:
  explicit LoggingTransport(std::shared_ptr<MemoryTransport> inner) : inner_(std::move(inner)) {}
  std::string id() const override { return inner_->id(); }
  common::Task<wendril::runtime::SendResult> send(std::string to, std::vector<std::uint8_t> bytes) override {
    VLOG_DEBUG("test::transport", {{"bytes", bytes.size()}}, "handed over");
    co_return co_await inner_->send(std::move(to), std::move(bytes));
  }
  common::Task<common::Result<void, wendril::model::TransportError>> listen(wendril::runtime::InboundSender inbound,
                                                                            common::WatchReceiver shutdown) override {
    co_return co_await inner_->listen(std::move(inbound), std::move(shutdown));
  }

 private:
  std::shared_ptr<MemoryTransport> inner_;
};

// Each send runs in a span that names it, and the hand-over to the transport
// in a debug span of its own inside it; a filter that drops them changes
// nothing but the lines.
TEST_F(WendrilObject, SendsRunInSpansThatNameThem) {
  const std::string send =
      "wendril.send{destination_key_id=peer recipient_key_id=peer message_type=InlineText delivery_class=ephemeral "
      "signing_key_id=sender}";
  const std::string durable =
      "wendril.send_durable{destination_key_id=peer recipient_key_id=peer message_type=InlineText "
      "delivery_class=durable signing_key_id=sender}";
  struct Case {
    std::string filter;
    std::vector<std::string> spans;  // of the events in the order they are logged
  };
  const std::vector<Case> cases = {
      {"warn,wendril::wendril=debug,test::transport=debug",
       {send, send + ":transport.send{transport_id=mem recipient_key_id=peer bytes=BYTES}", send, durable}},
      {"warn,test::transport=debug", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto sink = MemoryTransport::sink("mem");
    WendrilConfig config;
    config.cohort_enforcement = wendril::runtime::CohortEnforcement::warn_only;  // logs inside the send
    auto w = make_wendril(std::make_shared<LoggingTransport>(sink), config);
    const daskor::trace::CohortScope scope = cs::Cohort{"c"};
    common::log::ScopedCapture capture(c.filter);
    sink->fail_next(wendril::model::TransportError(wendril::model::transport_error::Timeout{1s}));
    auto sent = runtime()->block_on(w.send_envelope("peer", MessageType::InlineText, inline_text("a"), scope));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is<wendril::model::wendril_error::Transport>());
    auto queued = runtime()->block_on(w.send_durable("peer", "b", scope));
    ASSERT_TRUE(queued) << queued.error().message();
    const auto events = capture.events();
    ASSERT_EQ(events.size(), c.spans.size());
    const std::vector<std::string> messages = {"cohort_scope recipient refusal bypassed (WarnOnly mode)",
                                               "handed over", "transport send error",
                                               "cohort_scope recipient refusal bypassed (WarnOnly mode)"};
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].message, messages[i]);
      std::string want = c.spans[i];
      if (const auto at = want.find("BYTES"); at != std::string::npos) want.replace(at, 5, *events[1].field("bytes"));
      EXPECT_EQ(spans_of(events[i]), want) << events[i].message;
    }
  }
}

// The speak pipeline rewrites the text only when every stage succeeds, and
// reports what its stages noted.
TEST_F(WendrilObject, TheSpeakPipelineRewritesTheTextAndReportsWhatItsStagesDid) {
  using Ran = common::Result<void, daskor::ingest::PipelineError>;
  auto upper = [](std::string& text, daskor::ingest::PipelineContext& context) -> Ran {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    context.stages.push_back("upper");
    context.fields_modified += 1;
    context.pii_scrubbed = true;
    return {};
  };
  auto refuses = [](std::string& text, daskor::ingest::PipelineContext& context) -> Ran {
    text = "changed";
    context.stages.push_back("refuses");
    return common::unexpected(daskor::ingest::PipelineError::StageRejected{"refuses", "no"});
  };
  struct Case {
    std::string name;
    wendril::runtime::SpeakPipeline pipeline;
    std::string text;   // after the step
    std::string error;  // empty: the step succeeded
    std::string event;  // the debug event's fields, empty: none
  };
  const std::vector<Case> cases = {
      {"none", {}, "hi", "", ""},
      {"rewrites", upper, "HI", "", "stages=\"[\\\"upper\\\"]\" fields_modified=1 pii_scrubbed=true"},
      {"fails", refuses, "hi", "daskor error: speak_pipeline: stage rejected envelope: refuses: no", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = make_wendril(MemoryTransport::sink("mem"), {}, "sender", 1, {}, c.pipeline);
    common::log::ScopedCapture capture("warn,wendril::wendril=debug");
    std::string text = "hi";
    auto ran = w.speak_pipeline(text);
    EXPECT_EQ(ran ? std::string() : ran.error().message(), c.error);
    EXPECT_EQ(text, c.text);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), c.event.empty() ? 0u : 1u);
    if (events.empty()) continue;
    EXPECT_EQ(events[0].level, common::log::Level::Debug);
    const std::string line = common::log::format_line(events[0]);
    EXPECT_EQ(line.substr(line.find(' ') + 1), "DEBUG wendril::wendril: speak_pipeline ran " + c.event);
  }
}

TEST_F(WendrilObject, TheRecipientCohortScopeIsEnforcedByMode) {
  struct Case {
    daskor::trace::CohortScope scope;
    std::string recipient;
    wendril::runtime::CohortEnforcement mode;
    bool passes;
  };
  const std::vector<Case> cases = {
      {cs::Public{}, "peer", wendril::runtime::CohortEnforcement::strict, true},
      {cs::SelfOnly{}, "sender", wendril::runtime::CohortEnforcement::strict, true},
      {cs::SelfOnly{}, "peer", wendril::runtime::CohortEnforcement::strict, false},
      // The peer declares nothing, so it counts as Public.
      {cs::Family{}, "peer", wendril::runtime::CohortEnforcement::strict, false},
      {cs::Cohort{"a"}, "peer", wendril::runtime::CohortEnforcement::warn_only, true},
      {cs::Cohort{"a"}, "peer", wendril::runtime::CohortEnforcement::off, true},
  };
  for (const auto& c : cases) {
    WendrilConfig config;
    config.cohort_enforcement = c.mode;
    auto w = make_wendril(MemoryTransport::sink("mem"), config);
    auto checked = runtime()->block_on(w.check_recipient_cohort_scope(c.recipient, c.scope));
    EXPECT_EQ(checked.has_value(), c.passes) << wendril::model::cohort_scope_debug(c.scope) << " to " << c.recipient;
    if (!checked) {
      EXPECT_TRUE(checked.error().message().starts_with("cohort_scope ")) << checked.error().message();
    }
  }
}

TEST_F(WendrilObject, ADurableSendQueuesTheSignedEnvelopeWithTheInlineTextRules) {
  auto w = make_wendril(MemoryTransport::sink("mem"));
  auto rx = w.event_bus()->subscribe(wendril::runtime::EventCategory::resources);
  auto queued = runtime()->block_on(w.send_durable("peer", "kept", {}));
  ASSERT_TRUE(queued) << queued.error().message();
  auto row = status(queued->queue_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, OutboundStatus::pending);
  EXPECT_TRUE(row->requires_ack);
  EXPECT_EQ(row->ack_timeout_seconds, 60);
  EXPECT_EQ(row->max_attempts, 20);
  EXPECT_EQ(row->ttl_seconds, 86400);
  EXPECT_EQ(row->wendril_schema_version, "1.0.0");
  EXPECT_EQ(row->message_type, "InlineText");
  EXPECT_EQ(row->body_size_bytes, static_cast<std::int32_t>(row->envelope_bytes.size()));
  auto envelope = wendril::model::read_envelope(
      std::string_view(reinterpret_cast<const char*>(row->envelope_bytes.data()), row->envelope_bytes.size()));
  ASSERT_TRUE(envelope);
  const auto digest = wendril::model::body_sha256(*envelope);
  EXPECT_EQ(row->body_sha256, std::vector<std::uint8_t>(digest.begin(), digest.end()));
  EXPECT_EQ(queued->body_sha256, digest);
  // The body names the message, so every attempt of it is the same message
  // to the receiver, and two equal texts are two messages.
  EXPECT_EQ(envelope->body,
            fmt::format(R"({{"message_id":"{}","text":"kept"}})", common::to_string(queued->message_id)));
  EXPECT_EQ(queued->message_id.version(), 4u);
  auto second = runtime()->block_on(w.send_durable("peer", "kept", {}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->body_sha256, queued->body_sha256);
  auto event = rx.try_receive();
  ASSERT_EQ(event.kind, wendril::runtime::EventBus::Channel::Received::Kind::value);
  EXPECT_EQ(event.value->resource_kind, "durable_queue_depth");
  EXPECT_EQ(event.value->measurement, 1.0);
}

TEST_F(WendrilObject, RunStopsEveryTaskOnTheSignalAndReturnsWithinItsGrace) {
  auto transport = MemoryTransport::sink("mem");
  transport->set_send_delay(300ms);  // the stop comes mid-send
  WendrilConfig config;
  config.shutdown_grace = 2s;
  auto w = make_wendril(transport, config);
  const auto id = enqueue(row_for(1));
  auto [stop, watching] = common::make_watch();
  auto ended = start(w.run(watching));
  ASSERT_TRUE(eventually([&] { return transport->started() >= 1u && transport->listening(); }));
  const auto asked = std::chrono::steady_clock::now();
  stop.send(true);
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s + 500ms);
  EXPECT_FALSE(transport->listening());
  // The send under way was finished and reported before the dispatcher stopped.
  EXPECT_TRUE(reaches(id, OutboundStatus::delivered));
  EXPECT_EQ(transport->accepted(), 1u);
}

// A stop said before run starts, or while it is still starting its tasks,
// ends the run and every task: none waits out a grace longer than the wait
// here. Repeated, as the start's order of events varies from run to run.
TEST_F(WendrilObject, AStopSentBeforeOrDuringTheStartEndsTheRun) {
  enum class When { before_run, at_spawn, once_listening };
  WendrilConfig config;
  config.shutdown_grace = 120s;
  for (When when : {When::before_run, When::at_spawn, When::once_listening}) {
    for (int round = 0; round < 20; ++round) {
      auto transport = MemoryTransport::sink("mem");
      auto w = make_wendril(transport, config);
      auto [stop, watching] = common::make_watch();
      if (when == When::before_run) stop.send(true);
      auto ended = start(w.run(watching));
      if (when == When::once_listening) {
        ASSERT_TRUE(eventually([&] { return transport->listening(); }));
      }
      if (when != When::before_run) stop.send(true);
      ASSERT_TRUE(eventually([&] { return ended->load(); })) << static_cast<int>(when) << " round " << round;
      EXPECT_FALSE(transport->listening());
    }
  }
}

// A stop said while envelopes pour in ends the run: the wait that sees the
// stop may lose its race to an envelope, and the stop must not be lost with it.
TEST_F(WendrilObject, AStopAmidInboundTrafficEndsTheRun) {
  WendrilConfig config;
  config.shutdown_grace = 120s;
  for (int round = 0; round < 10; ++round) {
    // Named, not bound: a lambda below captures them (clang 14 refuses a binding).
    auto peer_mine = MemoryTransport::pair("mem");
    auto& peer = std::get<0>(peer_mine);
    auto& mine = std::get<1>(peer_mine);
    auto w = make_wendril(mine, config);
    auto [stop, watching] = common::make_watch();
    auto ended = start(w.run(watching));
    ASSERT_TRUE(eventually([&] { return mine->listening(); }));
    auto flooding = std::make_shared<std::atomic<bool>>(true);
    (void)start([](std::shared_ptr<MemoryTransport> from, std::shared_ptr<std::atomic<bool>> on) -> common::Task<void> {
      while (*on) {
        // Once the listener is gone every send fails at once: give the runtime's threads a turn.
        std::string to = "sender";
        std::vector<std::uint8_t> bytes{'{', '}'};
        auto sent = co_await from->send(std::move(to), std::move(bytes));
        if (!sent) co_await common::sleep_for(1ms);
      }
    }(peer, flooding));
    ASSERT_TRUE(eventually([&] { return peer->accepted() >= 200u; }));
    stop.send(true);
    ASSERT_TRUE(eventually([&] { return ended->load(); })) << "round " << round;
    // A send caught in the stopped run's full channel may never return; the runtime's end takes it.
    *flooding = false;
  }
}

// Two objects joined by the in-memory pair deliver a direct and a durable
// send to each other through a dispatch hook of the test's own (signature
// against the sender's directory key, then the inline-text subscribers), so
// the durable row waits for an acknowledgement nobody sends; the real
// dispatch and its acknowledgement are test_inbound.cpp's.
TEST(WendrilPair, DeliversDirectAndDurableSends) {
  struct Engine : EngineFixture {
    void TestBody() override {}
  };
  Engine a_engine, b_engine;
  a_engine.SetUp();
  b_engine.SetUp();
  // Named, not bound: a lambda below captures them (clang 14 refuses a binding).
  auto a_transport_b_transport = MemoryTransport::pair("mem");
  auto& a_transport = std::get<0>(a_transport_b_transport);
  auto& b_transport = std::get<1>(a_transport_b_transport);

  auto stand_in = [](wendril::runtime::InboundEnvelope in, const Wendril& w) -> common::Task<void> {
    w.metrics().add_transport_bytes_in(in.transport_id, in.envelope_bytes.size());
    auto envelope = wendril::model::read_envelope(
        std::string_view(reinterpret_cast<const char*>(in.envelope_bytes.data()), in.envelope_bytes.size()));
    if (!envelope) co_return;
    auto canonical = wendril::model::canonical_bytes(*envelope);
    if (!canonical) co_return;
    auto verified = co_await w.directory()->verify_hybrid_via_directory(
        std::vector<std::uint8_t>(canonical->begin(), canonical->end()), envelope->signing_key_id, envelope->signature,
        envelope->signature_pqc, verification::HybridPolicy::ed25519_fallback(), std::nullopt);
    if (!verified) {
      w.metrics().record_verify_failure("signature_mismatch");
      co_return;
    }
    w.metrics().record_envelope_received(wendril::model::wire_name(envelope->message_type));
    auto body = common::json::parse(envelope->body);
    if (envelope->message_type == MessageType::InlineText && body && body->is_object())
      if (const auto* text = body->as_object().find("text"); text && text->is_string())
        w.inline_text_subscribers().deliver(envelope->signing_key_id, text->as_string());
  };

  WendrilConfig config;
  config.dispatcher_poll_interval = 20ms;
  auto a = a_engine.make_wendril(a_transport, config, "node-a", 1, stand_in);
  auto b = b_engine.make_wendril(b_transport, config, "node-b", 90, stand_in);
  const auto& a_signer = a.signer();
  const auto& b_signer = b.signer();
  // Each directory knows the other's key, and its own (the queue's rows name both).
  auto b64 = [](const std::shared_ptr<const LocalSigner>& s) {
    auto k = s->ed25519_public_key();
    return common::base64_encode(std::vector<std::uint8_t>(k.begin(), k.end()));
  };
  for (auto* e : {&a_engine, &b_engine}) {
    e->register_key("node-a", b64(a_signer));
    e->register_key("node-b", b64(b_signer));
  }
  // Named, not bound: a lambda below captures them (clang 14 refuses a binding).
  auto subscriber_id_texts = b.inline_text_subscribers().subscribe();
  auto& subscriber_id = std::get<0>(subscriber_id_texts);
  auto& texts = std::get<1>(subscriber_id_texts);
  EXPECT_EQ(subscriber_id, 1u);

  auto [a_stop, a_watch] = common::make_watch();
  auto [b_stop, b_watch] = common::make_watch();
  auto a_ended = a_engine.start(a.run(a_watch));
  auto b_ended = b_engine.start(b.run(b_watch));
  ASSERT_TRUE(eventually([&] { return a_transport->listening() && b_transport->listening(); }));

  auto direct =
      a_engine.runtime()->block_on(a.send_envelope("node-b", MessageType::InlineText, inline_text("direct"), {}));
  ASSERT_TRUE(direct) << direct.error().message();
  auto queued = a_engine.runtime()->block_on(a.send_durable("node-b", "durable", {}));
  ASSERT_TRUE(queued) << queued.error().message();

  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] {
    while (auto t = texts->try_next()) got.push_back(t->sender_key_id + ":" + t->text);
    return got.size() >= 2;
  }));
  // This stand-in dispatch takes no turn in its sender's order, and the two
  // envelopes are dispatched at once: either may reach the subscriber first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"node-a:direct", "node-a:durable"}));
  // Delivered to the peer; the row waits for the receiver's acknowledgement.
  EXPECT_TRUE(a_engine.reaches(queued->queue_id, OutboundStatus::awaiting_ack));
  EXPECT_EQ(b.metrics().snapshot().envelopes_received_total.at("InlineText"), 2u);

  a_stop.send(true);
  b_stop.send(true);
  EXPECT_TRUE(eventually([&] { return a_ended->load() && b_ended->load(); }));
  a_engine.TearDown();
  b_engine.TearDown();
}

}  // namespace

VISTREL_FRAME_DELETE_WARNING_ON
