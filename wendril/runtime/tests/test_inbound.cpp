// Inbound dispatch over a real engine: hostile envelopes refused with their
// text and nothing stored, queued or handed on; the replay window's rule;
// the accord-carrier gate; and two Wendril objects joined in memory, whose
// durable sends end acknowledged.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/wakeup.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/ops/derived.hpp"
#include "daskor/engine/transport_services.hpp"
#include "postgres_fixture.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/model/announcement.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/inbound.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/outbound.hpp"
#include "wendril/runtime/probe_observer.hpp"

namespace {

using namespace wendril_test;
using daskor::outbound::OutboundStatus;
using wendril::model::MessageType;
using wendril::model::WendrilEnvelope;
using wendril::runtime::DispatchOutcome;
using wendril::runtime::MemoryTransport;
using wendril::runtime::ReplayWindow;
using wendril::runtime::Wendril;
using wendril::runtime::WendrilConfig;
using End = DispatchOutcome::End;

std::shared_ptr<const wendril::model::KeyPairSigner> key_pair(const std::string& id, std::uint8_t first,
                                                              bool with_pqc) {
  const auto ed = engine_test::seed_bytes(32, first);
  const auto pq = engine_test::seed_bytes(32, static_cast<std::uint8_t>(first + 100));
  std::optional<std::span<const std::uint8_t>> pqc;
  if (with_pqc) pqc = std::span<const std::uint8_t>(pq);
  auto s = wendril::model::KeyPairSigner::from_seeds(id, ed, pqc);
  EXPECT_TRUE(s) << s.error();
  return *s;
}

std::string b64(std::span<const std::uint8_t> bytes) { return common::base64_encode(bytes); }

// An announcement body; `signatures` as (key id, signer) pairs, a null signer
// writing a signature over other bytes.
std::string announcement_text(wendril::model::FederationPriority priority,
                              const std::vector<std::pair<std::string, const wendril::model::KeyPairSigner*>>& sigs) {
  wendril::model::FederationAnnouncement a;
  a.priority = priority;
  a.title = "t";
  a.body = "b";
  a.authority_class = wendril::model::AuthorityClass::root_wa;
  a.expires_at = common::UtcTime::from_unix_seconds(1'900'000'000);
  const auto bytes = wendril::model::accord_signing_bytes(a);
  common::json::Array signatures;
  for (const auto& [key_id, signer] : sigs) {
    auto sig = signer ? signer->sign_ed25519(bytes) : key_pair("x", 9, false)->sign_ed25519(bytes);
    common::json::Object s;
    s.insert_or_assign("key_id", common::json::Value(key_id));
    s.insert_or_assign("signature_ed25519_base64", common::json::Value(b64(*sig)));
    signatures.push_back(common::json::Value(std::move(s)));
  }
  return fmt::format(R"({{"priority":"{}","kind":"deprecation","title":"t","body":"b","authority_class":"root_wa",)"
                     R"("expires_at":"2030-03-17T17:46:40Z","evidence_refs":[],"accord_signatures":{}}})",
                     wendril::model::wire_name(priority),
                     common::json::to_string(common::json::Value(std::move(signatures))));
}

// The receiving node "node-b" over this engine, fed by dispatch_inbound
// directly; "node-a" signs with both halves and the directory holds both.
class Inbound : public EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    a_ = key_pair("node-a", 3, true);
    register_signer(*a_, "node-a");
    WendrilConfig config;
    config.max_body_bytes = 65536;
    config.max_content_body_bytes = 64;
    config.replay_cache_capacity = 16;
    w_.emplace(make_wendril(sink_, config, "node-b", 40));
    auto k = w_->signer()->ed25519_public_key();
    register_key("node-b", b64(k));
    w_->handlers().register_handler(MessageType::InlineText, counting());
    w_->handlers().register_handler(MessageType::FederationAnnouncement, counting());
    w_->handlers().register_handler(MessageType::ContentMiss, counting());
    subscription_ = w_->inline_text_subscribers().subscribe().second;
  }

  wendril::runtime::ErasedHandler counting() {
    return [this](WendrilEnvelope, wendril::runtime::InboundContext context,
                  Wendril) -> common::Task<wendril::runtime::HandlerResult> {
      ++handled_;
      last_context_ = std::move(context);
      co_return std::vector<std::uint8_t>{};
    };
  }
  void register_signer(const wendril::model::KeyPairSigner& s, const std::string& key_id,
                       std::string identity_type = "temporary", std::optional<common::UtcTime> until = {}) {
    auto record = store_test::contract_key(key_id, std::move(identity_type));
    const auto ed = s.ed25519_public_key();
    record.pubkey_ed25519_base64 = b64(ed);
    if (s.has_pqc()) record.pubkey_ml_dsa_65_base64 = b64(s.mldsa65_public_key());
    record.valid_until = until;
    auto put = runtime()->block_on(cell_->directory().put_public_key(record));
    ASSERT_TRUE(put) << put.error().message();
  }

  WendrilEnvelope envelope(MessageType type, std::string body_text, common::UtcTime sent_at = common::utc_now()) {
    WendrilEnvelope e =
        wendril::model::build_envelope_at(type, "node-a", "node-b", common::json::Value(nullptr), std::nullopt, sent_at,
                                          *wendril::model::random_uuid_v4_bytes());
    e.body = std::move(body_text);
    return e;
  }
  std::string signed_by(const wendril::model::EnvelopeSigner& s, WendrilEnvelope e) {
    EXPECT_TRUE(wendril::model::sign_envelope(s, e));
    return wendril::model::write_envelope(e);
  }
  // The object again over `directory`, with the same signer, queue and transport.
  void rebuild_with(std::shared_ptr<wendril::runtime::VerifyDirectory> directory, WendrilConfig config = {}) {
    auto built = Wendril::builder()
                     .directory(std::move(directory))
                     .queue(queue_)
                     .signer(w_->signer())
                     .runtime(runtime())
                     .transport(sink_)
                     .config(std::move(config))
                     .build();
    ASSERT_TRUE(built) << built.error().message();
    w_.emplace(std::move(*built));
  }
  DispatchOutcome dispatch(const std::string& bytes) {
    return runtime()->block_on(wendril::runtime::dispatch_inbound(
        *w_, "mem", std::vector<std::uint8_t>(bytes.begin(), bytes.end()), common::utc_now()));
  }
  // The outcome and the verdict a transport would answer from.
  struct Judged {
    DispatchOutcome outcome;
    std::optional<wendril::runtime::DispatchVerdict::Kind> kind;
    std::string code;
  };
  // `back`, when given, is the way back its transport gave (as the mesh's
  // link); `declined_by`, the key the transport proved, whose sender said it
  // waits on the answer alone.
  // `said`: the sender said it waits on that answer, proven or not.
  Judged judge(const std::string& bytes, std::shared_ptr<wendril::runtime::AnswerRoute> back,
               std::optional<std::string> declined_by = std::nullopt, bool said = false) {
    auto verdict = std::make_shared<wendril::runtime::DispatchVerdict>();
    const auto awaited = verdict->awaited();
    auto outcome = runtime()->block_on(wendril::runtime::dispatch_inbound(
        *w_, "mem", std::vector<std::uint8_t>(bytes.begin(), bytes.end()), common::utc_now(), std::move(verdict),
        nullptr, std::move(back), std::move(declined_by), said || declined_by.has_value()));
    return {std::move(outcome), awaited.kind(), awaited.code()};
  }
  Judged judge(const std::string& bytes, std::optional<std::string> declined_by = std::nullopt) {
    return judge(bytes, nullptr, std::move(declined_by));
  }
  std::uint64_t replays_counted() const {
    const auto failures = w_->metrics().snapshot().verify_failures_total;
    auto it = failures.find("replay_detected");
    return it == failures.end() ? 0 : it->second;
  }
  // Row `n` from node-b to `destination`, sent and waiting for its
  // acknowledgement: its id, and the body digest an answer names.
  std::pair<std::string, wendril::model::Digest32> awaiting_row(int n, const std::string& destination) {
    auto request = row_for(n, 5, true);
    request.sender_key_id = "node-b";
    request.destination_key_id = destination;
    const std::string id = enqueue(request);
    EXPECT_TRUE(runtime()->block_on(queue().claim_pending_outbound(1, 30, "test")));
    EXPECT_TRUE(runtime()->block_on(queue().mark_transport_delivered(id, "mem")));
    wendril::model::Digest32 digest{};
    std::copy(request.body_sha256.begin(), request.body_sha256.end(), digest.begin());
    return {id, digest};
  }
  // A durable row of node-b's to node-a, claimed, whose send its
  // dispatcher has yet to report: still in sending, its body in flight.
  struct InFlight {
    std::string queue_id;
    std::vector<std::uint8_t> body_sha256;
    wendril::model::Digest32 answered{};
  };
  InFlight in_flight_row(int n) {
    auto request = row_for(n, 5, true);
    request.sender_key_id = "node-b";
    request.destination_key_id = "node-a";
    InFlight out{enqueue(request), request.body_sha256};
    auto claimed = runtime()->block_on(queue().claim_pending_outbound(1, 30, "test"));
    EXPECT_TRUE(claimed && claimed->size() == 1);
    w_->sends_in_flight()->add(out.body_sha256);
    std::copy(out.body_sha256.begin(), out.body_sha256.end(), out.answered.begin());
    return out;
  }
  std::vector<daskor::outbound::OutboundRow> rows() {
    auto listed = runtime()->block_on(queue().list_outbound({}, 100));
    EXPECT_TRUE(listed) << listed.error().message();
    return listed ? *listed : std::vector<daskor::outbound::OutboundRow>{};
  }

  std::shared_ptr<MemoryTransport> sink_ = MemoryTransport::sink("mem");
  std::shared_ptr<const wendril::model::KeyPairSigner> a_;
  std::optional<Wendril> w_;
  std::shared_ptr<wendril::runtime::InlineTextStream> subscription_;
  std::atomic<int> handled_{0};  // handlers of texts run on tasks of their own
  std::optional<wendril::runtime::InboundContext> last_context_;
};

void hostile_envelopes_are_refused_and_change_nothing(Inbound& t) {
  // With the dispatch span filtered out, dispatch refuses all the same.
  common::log::ScopedCapture capture("warn");
  const auto now = common::utc_now();
  const std::string good = t.signed_by(*t.a_, t.envelope(MessageType::InlineText, R"({"text":"hi"})"));
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const auto stranger = key_pair("stranger", 50, true);
  const auto lapsed = key_pair("lapsed", 51, true);
  t.register_signer(*lapsed, "lapsed", "temporary", *now.plus(-std::chrono::hours(1)));
  auto from = [&](const wendril::model::KeyPairSigner& s, const std::string& id) {
    auto e = t.envelope(MessageType::InlineText, R"({"text":"hi"})");
    e.signing_key_id = id;
    return t.signed_by(s, e);
  };
  auto broken_pqc = [&] {
    auto e = t.envelope(MessageType::InlineText, R"({"text":"hi"})");
    EXPECT_TRUE(wendril::model::sign_envelope(*t.a_, e));
    (*e.signature_pqc)[10] = (*e.signature_pqc)[10] == 'A' ? 'B' : 'A';
    return wendril::model::write_envelope(e);
  };
  auto misaddressed = t.envelope(MessageType::InlineText, R"({"text":"hi"})");
  misaddressed.destination_key_id = "Node-b";
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // A body that cannot even be made into signed bytes: a signer the
  // directory does not hold, or holds no longer, is refused before it is read.
  auto deep_from = [&](const std::string& id) {
    auto e = t.envelope(MessageType::InlineText, deep);
    e.signing_key_id = id;
    return wendril::model::write_envelope(e);
  };

  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
    std::string text;  // the start of the refusal's text
  };
  const std::vector<Case> cases = {
      {"too large", std::string(65537, ' '), "body_too_large", "body too large: 65537 > 65536"},
      {"not JSON", "hello", "schema_invalid", "schema invalid: envelope parse: "},
      {"too deep outside the body",
       replace(good, R"({"wendril_schema_version")", R"({"x":)" + deep + R"(,"wendril_schema_version")"),
       "schema_invalid", "schema invalid: envelope parse: recursion limit exceeded"},
      // The body's own depth is judged when it is read for the signature.
      {"body too deep to verify", wendril::model::write_envelope(t.envelope(MessageType::InlineText, deep)),
       "canonicalization_failed", "canonicalization failed: recursion limit exceeded"},
      {"duplicate member",
       replace(good, R"("signing_key_id":"node-a")", R"("signing_key_id":"node-a","signing_key_id":"node-a")"),
       "schema_invalid", "schema invalid: envelope parse: duplicate field `signing_key_id`"},
      {"wrong destination", t.signed_by(*t.a_, misaddressed), "misrouted", "misrouted: destination_key_id mismatch"},
      {"sent_at too old",
       t.signed_by(*t.a_,
                   t.envelope(MessageType::InlineText, R"({"text":"hi"})", *now.plus(-std::chrono::seconds(302)))),
       "sent_at_out_of_window", "sent_at -30"},
      {"sent_at too far ahead",
       t.signed_by(*t.a_,
                   t.envelope(MessageType::InlineText, R"({"text":"hi"})", *now.plus(std::chrono::seconds(302)))),
       "sent_at_out_of_window", "sent_at 30"},
      {"sent_at in the year 9999",
       t.signed_by(*t.a_, t.envelope(MessageType::InlineText, R"({"text":"hi"})",
                                     common::UtcTime::from_unix_seconds(253'402'300'799))),
       "sent_at_out_of_window", "sent_at 25"},
      {"unknown key", from(*stranger, "stranger"), "unknown_key", "unknown signing key: stranger"},
      {"expired key", from(*lapsed, "lapsed"), "signature_mismatch",
       "signature verification failed: crypto: key lapsed has expired"},
      {"unknown key, body too deep to verify", deep_from("stranger"), "unknown_key", "unknown signing key: stranger"},
      {"expired key, body too deep to verify", deep_from("lapsed"), "signature_mismatch",
       "signature verification failed: crypto: key lapsed has expired"},
      {"signed by another key", from(*stranger, "node-a"), "signature_mismatch", "signature verification failed: "},
      {"broken ML-DSA-65 half", broken_pqc(), "signature_mismatch", "signature verification failed: "},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [outcome, kind, code] = t.judge(c.bytes);
    // The transport can tell the sender why; the envelope as it stands is refused.
    EXPECT_EQ(kind, wendril::runtime::DispatchVerdict::Kind::refused);
    EXPECT_EQ(code, c.reason);
    EXPECT_EQ(outcome.end, End::refused);
    ASSERT_TRUE(outcome.refusal);
    EXPECT_EQ(outcome.refusal->reason(), c.reason);
    EXPECT_TRUE(outcome.refusal->message().starts_with(c.text)) << outcome.refusal->message();
    EXPECT_FALSE(outcome.refusal->for_now());
  }
  EXPECT_EQ(t.handled_.load(), 0);
  EXPECT_FALSE(t.subscription_->try_next());
  EXPECT_TRUE(t.rows().empty());
  EXPECT_EQ(t.w_->verifier()->replay_entries(), 0u);  // nothing refused is remembered
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const auto metrics = t.w_->metrics().snapshot();
  EXPECT_EQ(metrics.transport_bytes_in_total.at("mem") > 65537u, true);
  EXPECT_EQ(metrics.verify_failures_total.at("schema_invalid"), 3u);
  EXPECT_EQ(metrics.verify_failures_total.at("canonicalization_failed"), 1u);
  EXPECT_FALSE(metrics.envelopes_received_total.contains("InlineText"));
  // Logged at ERROR at most once a second (the others at DEBUG, filtered out here).
  std::size_t rejected = 0;
  for (const auto& e : capture.events()) {
    if (e.message != "verify rejected") continue;
    ++rejected;
    EXPECT_TRUE(e.spans.empty());
  }
  EXPECT_GE(rejected, 1u);
  EXPECT_LE(rejected, static_cast<std::size_t>(seconds.count()) + 1);
}

TEST_F(Inbound, HostileEnvelopesAreRefusedAndChangeNothing) { hostile_envelopes_are_refused_and_change_nothing(*this); }
using InboundPostgres = OnPostgres<Inbound>;
TEST_F(InboundPostgres, HostileEnvelopesAreRefusedAndChangeNothing) {
  hostile_envelopes_are_refused_and_change_nothing(*this);
}

// A pair is remembered only once its signature held: a forgery seen first
// cannot make the genuine envelope a replay; the genuine one, once seen, is.
TEST_F(Inbound, AHandlerIsToldWhoSignedTheEnvelopeAndHowItArrived) {
  auto e = envelope(MessageType::FederationAnnouncement,
                    announcement_text(wendril::model::FederationPriority::advisory, {}));
  const auto bytes = signed_by(*a_, e);
  const auto arrival = common::UtcTime::from_unix_seconds(common::utc_now().unix_seconds() - 7);
  auto outcome = runtime()->block_on(
      wendril::runtime::dispatch_inbound(*w_, "mem-7", std::vector<std::uint8_t>(bytes.begin(), bytes.end()), arrival));
  ASSERT_EQ(outcome.end, End::delivered);
  ASSERT_TRUE(last_context_);
  EXPECT_EQ(last_context_->sender_key_id, "node-a");
  EXPECT_EQ(last_context_->transport_id, "mem-7");
  EXPECT_EQ(last_context_->body_hash, wendril::model::body_sha256(e));
  EXPECT_EQ(last_context_->arrival, arrival);
  EXPECT_EQ(last_context_->verification.name(), "hybrid_verified");
}

TEST_F(Inbound, ReplaysAreRefusedOnlyAfterTheGenuineEnvelope) {
  auto feed = w_->subscribe_feed();
  // (A type that is acknowledged: an ephemeral text is not.)
  auto genuine = envelope(MessageType::ContentMiss, R"({"text":"once"})");
  auto forged = genuine;
  forged.body = R"({"text":"forged"})";
  const std::string forged_bytes = signed_by(*key_pair("forger", 60, true), forged);
  const std::string genuine_bytes = signed_by(*a_, genuine);
  EXPECT_EQ(dispatch(forged_bytes).refusal->reason(), "signature_mismatch");
  const auto acks_before = sink_->accepted();
  auto first = dispatch(genuine_bytes);
  EXPECT_EQ(first.end, End::delivered);
  EXPECT_TRUE(first.acknowledged);
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == acks_before + 1; }));
  // A repeat is refused; its acknowledgement goes again (the first was
  // evidently lost), the envelope reaches nobody.
  auto again = dispatch(genuine_bytes);
  ASSERT_TRUE(again.refusal);
  EXPECT_EQ(again.refusal->message(), "replay detected within window");
  EXPECT_TRUE(again.acknowledged);
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == acks_before + 2; }));
  EXPECT_EQ(handled_.load(), 1);
  // The repeat of an envelope nobody took is refused and not acknowledged.
  const std::string unhandled = signed_by(*a_, envelope(MessageType::ContentFetch, R"({"sha256":[]})"));
  EXPECT_EQ(dispatch(unhandled).end, End::no_handler);
  auto unanswered = dispatch(unhandled);
  ASSERT_TRUE(unanswered.refusal);
  EXPECT_EQ(unanswered.refusal->reason(), "replay_detected");
  EXPECT_FALSE(unanswered.acknowledged);
  EXPECT_EQ(sink_->accepted(), acks_before + 2);
  EXPECT_EQ(handled_.load(), 1);
  // The feed saw each verified envelope once, and nothing refused.
  auto item = feed.try_receive();
  ASSERT_EQ(item.kind, decltype(item)::Kind::value);
  EXPECT_EQ(item.value->signing_key_id, "node-a");
  EXPECT_EQ(item.value->body_sha256, wendril::model::body_sha256(genuine));
  auto next = feed.try_receive();  // the unhandled fetch, once; no repeat
  ASSERT_EQ(next.kind, decltype(item)::Kind::value);
  EXPECT_EQ(next.value->message_type, MessageType::ContentFetch);
  EXPECT_EQ(feed.try_receive().kind, decltype(item)::Kind::empty);
}

// Pairs live until their sent_at plus the skew, whatever their order; a
// window full of live pairs refuses the newcomer and forgets none.
TEST(ReplayWindowRule, LivePairsAreNeverForgotten) {
  ReplayWindow window(2);
  const auto t0 = common::UtcTime::from_unix_seconds(1'800'000'000);
  auto at = [&](int s) { return *t0.plus(std::chrono::seconds(s)); };
  const wendril::model::Nonce n1{1}, n2{2}, n3{3};
  EXPECT_EQ(window.record("k", n1, at(0), at(600)), ReplayWindow::Answer::fresh);
  EXPECT_EQ(window.record("k", n2, at(1), at(300)), ReplayWindow::Answer::fresh);
  EXPECT_EQ(window.record("other", n1, at(2), at(300)), ReplayWindow::Answer::full);
  EXPECT_EQ(window.record("k", n1, at(2), at(900)), ReplayWindow::Answer::replay);
  EXPECT_TRUE(window.seen("k", n2, at(300)));   // expiry instant itself: still live
  EXPECT_FALSE(window.seen("k", n2, at(301)));  // the younger entry went first
  EXPECT_TRUE(window.seen("k", n1, at(301)));
  EXPECT_EQ(window.record("k", n3, at(301), at(700)), ReplayWindow::Answer::fresh);
  EXPECT_FALSE(window.seen("k", n1, at(601)));
  EXPECT_EQ(window.size(), 1u);
}

// A pair whose expiry the window's clock has passed is not taken, whatever
// instant its own dispatch judges by: the window may have forgotten that
// same pair already (another dispatch, judging by a later instant, expired
// it while this one checked its signature), and would take its replay.
TEST(ReplayWindowRule, APairThePastWindowMayHaveForgottenIsNotTaken) {
  ReplayWindow window(4);
  const auto t0 = common::UtcTime::from_unix_seconds(1'800'000'000);
  auto at = [&](int s) { return *t0.plus(std::chrono::seconds(s)); };
  const wendril::model::Nonce accepted{1}, other{2};
  EXPECT_EQ(window.record("k", accepted, at(0), at(300)), ReplayWindow::Answer::fresh);
  EXPECT_TRUE(window.has_room(at(301)));  // a later dispatch: the pair is forgotten
  EXPECT_EQ(window.clock(), at(301));
  EXPECT_EQ(window.record("k", accepted, at(299), at(300)), ReplayWindow::Answer::expired)
      << "its replay, judged at an instant before the pair's expiry";
  EXPECT_EQ(window.record("k", other, at(299), at(301)), ReplayWindow::Answer::fresh) << "live at the clock";
  EXPECT_EQ(window.size(), 1u);
}

// A pair keeps the verdict its envelope was given, in the place the pair
// already takes; a pair forgotten (its envelope refused for now) counts as
// not seen, and its next record takes the same place again, unless it
// needs a later expiry, which takes a place of its own while the old one
// waits for its own expiry.
TEST(ReplayWindowRule, APairKeepsItsVerdictAndAForgottenOneIsTakenAgain) {
  using wendril::runtime::PairVerdict;
  ReplayWindow window(3);
  const auto t0 = common::UtcTime::from_unix_seconds(1'800'000'000);
  auto at = [&](int s) { return *t0.plus(std::chrono::seconds(s)); };
  const wendril::model::Nonce refused{1}, deferred{2};
  ASSERT_EQ(window.record("k", refused, at(0), at(300)), ReplayWindow::Answer::fresh);
  EXPECT_EQ(window.verdict("k", refused, at(0)), PairVerdict::judging());
  for (std::uint8_t row : {std::uint8_t{0}, std::uint8_t{19}}) {
    window.judge("k", refused, PairVerdict::refused(row));
    ASSERT_TRUE(window.verdict("k", refused, at(1)));
    EXPECT_EQ(window.verdict("k", refused, at(1))->state(), PairVerdict::State::refused);
    EXPECT_EQ(window.verdict("k", refused, at(1))->refusal_row(), row);
  }
  EXPECT_EQ(window.verdict("other", refused, at(1)), std::nullopt) << "another key's pair keeps nothing of it";
  EXPECT_EQ(window.record("k", refused, at(2), at(300)), ReplayWindow::Answer::replay);

  ASSERT_EQ(window.record("k", deferred, at(0), at(300)), ReplayWindow::Answer::fresh);
  window.forget("k", deferred);
  EXPECT_FALSE(window.seen("k", deferred, at(1)));
  EXPECT_EQ(window.record("k", deferred, at(1), at(300)), ReplayWindow::Answer::fresh) << "the same bytes again";
  EXPECT_EQ(window.verdict("k", deferred, at(1)), PairVerdict::judging());
  EXPECT_EQ(window.size(), 2u) << "in the place it held";
  window.forget("k", deferred);
  EXPECT_EQ(window.record("k", deferred, at(1), at(400)), ReplayWindow::Answer::fresh) << "its nonce used again";
  EXPECT_EQ(window.size(), 3u);
  EXPECT_TRUE(window.seen("k", deferred, at(301)));
  EXPECT_EQ(window.size(), 1u) << "the old place and the refused pair expired";
  EXPECT_FALSE(window.seen("k", deferred, at(401)));
  EXPECT_EQ(window.size(), 0u);
}

TEST_F(Inbound, AFullReplayWindowRefusesWithARetryableRefusal) {
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(dispatch(signed_by(*a_, envelope(MessageType::InlineText, R"({"text":"x"})"))).end, End::delivered);
  auto outcome = dispatch(signed_by(*a_, envelope(MessageType::InlineText, R"({"text":"x"})")));
  ASSERT_TRUE(outcome.refusal);
  EXPECT_TRUE(outcome.refusal->for_now());
  EXPECT_EQ(outcome.refusal->message(), "replay window full: 16 live entries; retry later");
  EXPECT_EQ(w_->metrics().snapshot().verify_failures_total.at("replay_window_full"), 1u);
  EXPECT_TRUE(eventually([&] { return handled_.load() == 16; }));
}

// A full window, driven by its own clock: the newcomer is refused (which
// dispatch turns into a retryable refusal, above) until expiry frees room,
// and the storage stays within its bound of 40 bytes a pair.
TEST(ReplayWindowRule, AFullWindowRefusesUntilExpiryFreesRoom) {
  constexpr std::size_t kCapacity = 50'000;
  ReplayWindow window(kCapacity);
  const auto t0 = common::UtcTime::from_unix_seconds(1'800'000'000);
  auto at = [&](int s) { return *t0.plus(std::chrono::seconds(s)); };
  auto nonce = [](std::size_t i) {
    wendril::model::Nonce n{};
    for (std::size_t b = 0; b < 8; ++b) n[b] = static_cast<std::uint8_t>(i >> (8 * b));
    return n;
  };
  // Half expire at 300 s, half at 600 s, interleaved.
  for (std::size_t i = 0; i < kCapacity; ++i)
    ASSERT_EQ(window.record("peer", nonce(i), at(0), at(i % 2 == 0 ? 300 : 600)), ReplayWindow::Answer::fresh) << i;
  EXPECT_EQ(window.size(), kCapacity);
  EXPECT_LE(window.memory_bytes(), kCapacity * 40);
  EXPECT_EQ(window.record("peer", nonce(kCapacity), at(1), at(301)), ReplayWindow::Answer::full);
  EXPECT_EQ(window.record("other", nonce(1), at(1), at(301)), ReplayWindow::Answer::full);
  EXPECT_EQ(window.record("peer", nonce(7), at(300), at(900)), ReplayWindow::Answer::replay) << "live at its expiry";
  EXPECT_EQ(window.record("peer", nonce(kCapacity), at(301), at(601)), ReplayWindow::Answer::fresh);
  EXPECT_EQ(window.size(), kCapacity / 2 + 1);
  for (std::size_t i = 1; i < kCapacity; i += 2) ASSERT_TRUE(window.seen("peer", nonce(i), at(301))) << i;
  EXPECT_FALSE(window.seen("peer", nonce(0), at(301)));
  EXPECT_TRUE(window.seen("peer", nonce(kCapacity), at(601)));
  EXPECT_FALSE(window.seen("peer", nonce(1), at(601)));
  EXPECT_EQ(window.size(), 1u);
}

// ---- durable texts ---------------------------------------------------------------

// The receiving node with no InlineText handler and no subscriber until a
// test adds them; "node-a" sends attempts of durable texts.
class DurableInbound : public Inbound {
 public:
  using Kind = wendril::runtime::DispatchVerdict::Kind;
  void SetUp() override {
    Inbound::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    subscription_.reset();
    w_.emplace(make_wendril(sink_, {}, "node-b", 40));
  }
  // One attempt of message `id`: its body under a fresh sent_at, nonce and signature.
  std::string attempt(const common::Uuid& id, const std::string& text) {
    return signed_by(*a_, envelope(MessageType::InlineText,
                                   fmt::format(R"({{"message_id":"{}","text":"{}"}})", common::to_string(id), text)));
  }
  std::pair<DispatchOutcome, std::optional<Kind>> judged(const std::string& bytes) {
    auto j = judge(bytes);
    return {std::move(j.outcome), j.kind};
  }
  std::int64_t ledger_rows() { return *runtime()->block_on(queue().handled_count()); }
  // The ledger's table moved away by another connection, so that its reads
  // and records fail as they do while the database is away, or back.
  void move_ledger(bool away) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("engine.db").c_str(), &other), SQLITE_OK);
    auto run = [&](const char* sql) { return sqlite3_exec(other, sql, nullptr, nullptr, nullptr); };
    ASSERT_EQ(run("PRAGMA busy_timeout = 30000"), SQLITE_OK);
    EXPECT_EQ(run(away ? "ALTER TABLE wendril_handled_messages RENAME TO wendril_handled_messages_away"
                       : "ALTER TABLE wendril_handled_messages_away RENAME TO wendril_handled_messages"),
              SQLITE_OK);
    sqlite3_close(other);
  }
  bool settled() {
    return eventually([&] { return w_->deliveries().size() == 0; });
  }
  // The next text the stream holds is `text`; its acknowledgement (the
  // `acks`th) goes only once its consumer answered, and then the text is settled.
  void handle_next(wendril::runtime::InlineTextStream& stream, const std::string& text, std::uint64_t acks) {
    auto got = stream.try_next();
    ASSERT_TRUE(got && got->receipt);
    EXPECT_EQ(got->text, text);
    EXPECT_EQ(sink_->accepted(), acks - 1) << "no acknowledgement before the consumer answered";
    got->receipt->handled();
    EXPECT_TRUE(eventually([&] { return sink_->accepted() == acks; }));
    EXPECT_TRUE(settled());
  }
};

TEST_F(DurableInbound, ATextNobodyTakesYetIsRefusedForNowAndLeavesNoTrace) {
  const common::Uuid id = *common::parse_uuid("5b8f1c3e-0d9a-4c7b-8e21-6f4a2d9c1b07");
  const std::string bytes = attempt(id, "early");
  auto [early, early_verdict] = judged(bytes);
  ASSERT_TRUE(early.refusal);
  EXPECT_EQ(early.refusal->reason(), "no_consumer");
  EXPECT_TRUE(early.refusal->for_now());
  EXPECT_EQ(early_verdict, Kind::retry_later);
  EXPECT_EQ(w_->verifier()->replay_entries(), 0u);
  // The very same bytes pass once a consumer is there: nothing of them was kept.
  auto stream = w_->inline_text_subscribers().subscribe().second;
  auto [taken, taken_verdict] = judged(bytes);
  EXPECT_EQ(taken.end, End::delivered);
  EXPECT_EQ(taken_verdict, Kind::taken);
  EXPECT_FALSE(taken.acknowledged);
  handle_next(*stream, "early", 1);
  EXPECT_EQ(ledger_rows(), 1);
}

// No consumer gets a text another cannot take: a full subscriber refuses it
// for all of them, a text that names no message id as well.
TEST_F(DurableInbound, AFullSubscriberRefusesTheTextForEveryConsumer) {
  auto roomy = w_->inline_text_subscribers().subscribe(8).second;
  auto small = w_->inline_text_subscribers().subscribe(1, wendril::runtime::Overflow::drop_oldest).second;
  const common::Uuid first = *common::parse_uuid("11111111-1111-4111-8111-111111111111");
  const common::Uuid second = *common::parse_uuid("22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(judged(attempt(first, "one")).first.end, End::delivered);
  const std::string plain = signed_by(*a_, envelope(MessageType::InlineText, R"({"text":"plain"})"));
  for (const std::string& bytes : {attempt(second, "two"), plain}) {
    auto [full, verdict] = judged(bytes);
    ASSERT_TRUE(full.refusal);
    EXPECT_EQ(full.refusal->reason(), "consumer_full");
    EXPECT_EQ(verdict, Kind::retry_later);
  }
  EXPECT_EQ(small->dropped(), 0u) << "no text is dropped for want of room";
  auto handled_next = [](wendril::runtime::InlineTextStream& stream) {
    auto text = stream.try_next();
    if (text && text->receipt) text->receipt->handled();
    return text ? text->text : std::string();
  };
  EXPECT_EQ(handled_next(*roomy), "one");
  EXPECT_FALSE(roomy->try_next());
  EXPECT_EQ(handled_next(*small), "one");
  EXPECT_EQ(judged(attempt(second, "two")).first.end, End::delivered) << "room again: the retry passes";
  for (const auto& stream : {roomy, small}) EXPECT_EQ(handled_next(*stream), "two");
  EXPECT_EQ(judged(plain).first.end, End::delivered) << "the same bytes too: nothing of them was kept";
  for (const auto& stream : {roomy, small}) EXPECT_EQ(handled_next(*stream), "plain");
  EXPECT_TRUE(settled());
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == 3u; }));
}

// Attempts of one message, each under its own signature, are one message:
// in the consumers' hands they are taken and not handed on; handled, each is
// acknowledged again, also by a node started again over the same database.
TEST_F(DurableInbound, AttemptsOfOneMessageAreHandedOnOnce) {
  auto stream = w_->inline_text_subscribers().subscribe().second;
  const common::Uuid id = *common::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(judged(attempt(id, "once")).first.end, End::delivered);
  const std::string second = attempt(id, "once");
  auto [held, held_verdict] = judged(second);
  EXPECT_EQ(held.end, End::in_progress);
  EXPECT_EQ(held_verdict, Kind::taken);
  EXPECT_EQ(judged(second).first.end, End::in_progress) << "a copy of that attempt too";
  // The same id for another body is not that message.
  auto [reused, reused_verdict] = judged(attempt(id, "other"));
  ASSERT_TRUE(reused.refusal);
  EXPECT_EQ(reused.refusal->message(),
            "schema invalid: message_id 0f8fad5b-d9cb-469f-a165-70867728950e already names another body");
  EXPECT_EQ(reused_verdict, Kind::refused) << "for good: no attempt of it can pass";
  auto text = stream->try_next();
  ASSERT_TRUE(text);
  EXPECT_FALSE(stream->try_next());
  EXPECT_EQ(sink_->accepted(), 0u);
  text->receipt->handled();
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == 1u; }));
  EXPECT_TRUE(settled());
  auto [again, again_verdict] = judged(attempt(id, "once"));
  EXPECT_EQ(again.end, End::already_handled);
  EXPECT_TRUE(again.acknowledged);
  EXPECT_EQ(again_verdict, Kind::taken);
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == 2u; }));
  EXPECT_FALSE(stream->try_next());
  EXPECT_TRUE(judged(attempt(id, "other")).first.refusal) << "nor once handled";
  EXPECT_EQ(sink_->accepted(), 2u);
  // Started again over the same database: the ledger still knows it.
  w_.emplace(make_wendril(sink_, {}, "node-b", 40));
  auto after_restart = w_->inline_text_subscribers().subscribe().second;
  EXPECT_EQ(judged(attempt(id, "once")).first.end, End::already_handled);
  EXPECT_FALSE(after_restart->try_next());
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == 3u; }));
  EXPECT_EQ(ledger_rows(), 1);
}

// The handler is a consumer of its own, run off dispatch: a handler that
// fails, or a subscriber that lets a text go unread, leaves it unacknowledged,
// and the next attempt is handed on again.
TEST_F(DurableInbound, ATextAConsumerDidNotHandleIsHandedOnAgain) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  w_->handlers().register_handler(
      MessageType::InlineText,
      [calls](WendrilEnvelope, wendril::runtime::InboundContext,
              Wendril) -> common::Task<wendril::runtime::HandlerResult> {
        if (++*calls == 1)
          co_return tl::unexpected(wendril::model::HandlerError(wendril::model::handler_error::Storage{"disk full"}));
        co_return std::vector<std::uint8_t>{};
      });
  const common::Uuid id = *common::parse_uuid("33333333-3333-4333-8333-333333333333");
  EXPECT_EQ(judged(attempt(id, "retried")).first.end, End::delivered) << "the handler alone takes it";
  EXPECT_TRUE(eventually([&] { return calls->load() == 1; }));
  EXPECT_TRUE(settled());
  EXPECT_EQ(ledger_rows(), 0);
  auto [dropped_id, dropped] = w_->inline_text_subscribers().subscribe();
  EXPECT_EQ(judged(attempt(id, "retried")).first.end, End::delivered);
  EXPECT_TRUE(eventually([&] { return calls->load() == 2; }));
  w_->inline_text_subscribers().unsubscribe(dropped_id);
  dropped.reset();  // gone unread
  EXPECT_TRUE(settled());
  EXPECT_EQ(ledger_rows(), 0);
  EXPECT_EQ(sink_->accepted(), 0u);
  EXPECT_EQ(judged(attempt(id, "retried")).first.end, End::delivered);
  EXPECT_TRUE(eventually([&] { return calls->load() == 3; }));
  EXPECT_TRUE(settled());
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == 1u; }));
  EXPECT_EQ(ledger_rows(), 1);
}

// A C++ consumer that takes a text from its stream and fails before it
// answers (it throws, and its receipt goes unanswered with the text) has not
// handled it: nothing is recorded or acknowledged, and the sender's next
// attempt is handed on again.
TEST_F(DurableInbound, ATextWhoseConsumerThrowsBeforeAnsweringIsHandedOnAgain) {
  auto stream = w_->inline_text_subscribers().subscribe().second;
  const common::Uuid id = *common::parse_uuid("77777777-7777-4777-8777-777777777777");
  auto consume = [&] {
    auto text = stream->try_next();
    if (text && text->text == "fragile") throw std::runtime_error("the consumer failed on its way");
  };
  EXPECT_EQ(judged(attempt(id, "fragile")).first.end, End::delivered);
  EXPECT_THROW(consume(), std::runtime_error);
  EXPECT_TRUE(settled());
  EXPECT_EQ(ledger_rows(), 0);
  EXPECT_EQ(sink_->accepted(), 0u);
  auto [again, verdict] = judged(attempt(id, "fragile"));
  EXPECT_EQ(again.end, End::delivered) << "handed on again, not answered as handled";
  EXPECT_EQ(verdict, Kind::taken);
  handle_next(*stream, "fragile", 1);
  EXPECT_EQ(ledger_rows(), 1);
}

// A text in the form any sender writes it ({"text":...}, no message id) is
// acknowledged once its consumers have it, like a durable one: its copies
// (the same signed bytes, which such a sender sends again) are tied to it
// by its nonce, taken while it is held, acknowledged again once handled and
// never handed on twice, also by a node started again over the same
// database; each copy counts as a replay.
TEST_F(DurableInbound, ATextWithoutAMessageIdIsAcknowledgedOnceHandledAndItsCopiesAreReplays) {
  auto stream = w_->inline_text_subscribers().subscribe().second;
  const auto e = envelope(MessageType::InlineText, R"({"text":"parts"})");
  const std::string bytes = signed_by(*a_, e);
  auto first = judge(bytes);
  EXPECT_EQ(first.outcome.end, End::delivered);
  EXPECT_EQ(first.kind, Kind::taken);
  auto held = judge(bytes);
  EXPECT_EQ(held.outcome.end, End::in_progress);
  EXPECT_EQ(held.kind, Kind::taken);
  EXPECT_EQ(replays_counted(), 1u);
  handle_next(*stream, "parts", 1);
  EXPECT_EQ(ledger_rows(), 1);
  auto found = runtime()->block_on(queue().find_handled(
      "node-a", "nonce:" + common::hex_encode(std::span<const std::uint8_t>(e.nonce))));
  ASSERT_TRUE(found && *found) << "the ledger keeps it under its nonce";
  EXPECT_LE((*found)->expires_at, *e.sent_at.plus(std::chrono::seconds(301)))
      << "kept only while the same bytes can still pass";
  auto again = judge(bytes);
  EXPECT_EQ(again.outcome.end, End::already_handled);
  EXPECT_TRUE(again.outcome.acknowledged);
  EXPECT_EQ(again.kind, Kind::taken);
  EXPECT_EQ(replays_counted(), 2u);
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == 2u; }));
  EXPECT_FALSE(stream->try_next());
  // The same nonce over another body is not that text.
  auto reused = e;
  reused.body = R"({"text":"other"})";
  auto other = judge(signed_by(*a_, reused));
  ASSERT_TRUE(other.outcome.refusal);
  EXPECT_EQ(other.outcome.refusal->message(),
            "schema invalid: nonce " + common::hex_encode(std::span<const std::uint8_t>(e.nonce)) +
                " already names another body");
  EXPECT_EQ(other.kind, Kind::refused);
  // Started again over the same database: its replay window is new, its ledger is not.
  w_.emplace(make_wendril(sink_, {}, "node-b", 40));
  auto after_restart = w_->inline_text_subscribers().subscribe().second;
  EXPECT_EQ(judge(bytes).outcome.end, End::already_handled);
  EXPECT_EQ(replays_counted(), 1u);
  EXPECT_FALSE(after_restart->try_next());
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == 3u; }));
}

// A way back that keeps what dispatch sends over it: each answer's message
// type and the body hash it answers.
class RecordingRoute final : public wendril::runtime::AnswerRoute {
 public:
  using Answer = std::pair<std::string, std::optional<wendril::model::Digest32>>;
  common::Task<std::optional<wendril::runtime::SendResult>> send_back(std::vector<std::uint8_t> bytes) override {
    auto env =
        wendril::model::read_envelope(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(env);
    if (env) {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(std::string(wendril::model::wire_name(env->message_type)), env->in_reply_to);
    }
    co_return wendril::runtime::SendResult(wendril::runtime::SendAccepted{});
  }
  std::vector<Answer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
};

// Over a way back (the mesh's link) a text is answered as its sender waits:
// one whose sender said nothing (a peer whose queue settles a row by any
// envelope naming its body in in_reply_to) hears nothing when taken and its
// acknowledgement once handled; one whose sender said it waits on the
// answer (this system's ephemeral text) is attested when taken, by an
// attestation without in_reply_to, and that is its one answer, whether or
// not the link proved its signer (both would go back that way). A copy met in the
// ledger, or handed on alone before, hears the same over its own way back.
// A refusal carries no in_reply_to either. Nothing goes by the transport's
// own send.
TEST_F(DurableInbound, OverAWayBackATextIsAnsweredAsItsSenderWaits) {
  using Answers = std::vector<RecordingRoute::Answer>;
  const auto text_of = [&](const std::string& text) {
    return envelope(MessageType::InlineText, fmt::format(R"({{"text":"{}"}})", text));
  };
  const std::optional<wendril::model::Digest32> none;
  {
    // Nobody takes texts yet: refused, whatever its sender said.
    const auto e = text_of("early");
    for (bool said : {false, true}) {
      auto way = std::make_shared<RecordingRoute>();
      EXPECT_EQ(judge(signed_by(*a_, e), way, std::nullopt, said).kind, Kind::retry_later);
      EXPECT_TRUE(eventually([&] { return way->answers() == Answers{{"DeliveryRefusalAttestation", none}}; })) << said;
    }
  }
  auto stream = w_->inline_text_subscribers().subscribe().second;
  struct Case {
    std::string name;
    bool said;
    std::optional<std::string> declined_by;
    bool taken_attested;
    bool acknowledged;
  };
  const std::vector<Case> cases{
      {"its sender said nothing", false, std::nullopt, false, true},
      {"its sender waits on the answer over a link that proved it", true, "node-a", true, false},
      {"its sender waits on the answer over a link that proved no one", true, std::nullopt, true, false},
  };
  std::int64_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = text_of(c.name);
    const std::string bytes = signed_by(*a_, e);
    const wendril::model::Digest32 body = wendril::model::body_sha256(e);
    Answers at_verdict, once_handled;
    if (c.taken_attested) at_verdict.push_back({"DeliveryAttestation", none});
    once_handled = at_verdict;
    if (c.acknowledged) once_handled.push_back({"DeliveryAttestation", body});  // sorted: none before a hash
    auto first_way = std::make_shared<RecordingRoute>();
    auto first = judge(bytes, first_way, c.declined_by, c.said);
    EXPECT_EQ(first.outcome.end, End::delivered);
    EXPECT_EQ(first.kind, Kind::taken);
    EXPECT_TRUE(eventually([&] { return first_way->answers() == at_verdict; }));
    auto got = stream->try_next();
    ASSERT_TRUE(got && got->receipt);
    got->receipt->handled();
    EXPECT_TRUE(settled());
    EXPECT_TRUE(eventually([&] { return first_way->answers() == once_handled; }));
    if (c.acknowledged) ++rows;
    EXPECT_TRUE(eventually([&] { return ledger_rows() == rows; }));
    auto copy_way = std::make_shared<RecordingRoute>();
    auto copy = judge(bytes, copy_way, c.declined_by, c.said);
    EXPECT_EQ(copy.outcome.end, End::already_handled);
    EXPECT_EQ(copy.outcome.acknowledged, c.acknowledged);
    // (Its two answers go on tasks of their own, in either order.)
    EXPECT_TRUE(eventually([&] {
      auto heard = copy_way->answers();
      std::sort(heard.begin(), heard.end());
      return heard == once_handled;
    }));
    EXPECT_FALSE(stream->try_next()) << "handed on once";
  }
  EXPECT_EQ(sink_->started(), 0u) << "every answer went back the way its text came";
}

// The answer to a text without a message id waits for nothing stored: with
// its ledger unreadable (its table moved away by another connection) the
// text is still taken and handed on, where asking the ledger first refused
// it for now; once the table is back, the consumer's answer records and
// acknowledges it as before.
TEST_F(DurableInbound, ATextWithoutAMessageIdIsAnsweredBeforeItsLedgerIsAsked) {
  auto stream = w_->inline_text_subscribers().subscribe().second;
  move_ledger(true);
  if (HasFatalFailure()) return;
  auto taken = judge(signed_by(*a_, envelope(MessageType::InlineText, R"({"text":"unasked"})")));
  EXPECT_EQ(taken.kind, Kind::taken) << taken.code;
  EXPECT_EQ(taken.outcome.end, End::delivered);
  move_ledger(false);
  handle_next(*stream, "unasked", 1);
  EXPECT_EQ(ledger_rows(), 1);
}

// While the ledger cannot be written (its table moved away, as a full disk
// or a database that is away fails its writes), every text handled
// meanwhile is left unrecorded and unacknowledged: that is told at ERROR at
// most once a second, each line counting the texts told at DEBUG since.
TEST_F(DurableInbound, TextsLeftUnrecordedAreToldAtMostOnceASecondWithACount) {
  common::log::ScopedCapture capture("debug");
  auto stream = w_->inline_text_subscribers().subscribe().second;
  move_ledger(true);
  if (HasFatalFailure()) return;
  const auto started = std::chrono::steady_clock::now();
  constexpr int kTexts = 40;
  auto told = [&] {
    std::vector<common::log::Event> seen;
    for (auto& e : capture.events()) {
      if (e.message.starts_with("handled durable text not recorded")) seen.push_back(std::move(e));
    }
    return seen;
  };
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = fmt::format("unrecorded {}", i);
    auto taken = judge(signed_by(*a_, envelope(MessageType::InlineText, fmt::format(R"({{"text":"{}"}})", text))));
    ASSERT_EQ(taken.kind, Kind::taken) << i << ": " << taken.code;
    auto got = stream->try_next();
    ASSERT_TRUE(got && got->receipt) << i;
    got->receipt->handled();
    ASSERT_TRUE(eventually([&] { return told().size() == static_cast<std::size_t>(i) + 1; })) << i;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  move_ledger(false);
  std::size_t errors = 0;
  std::uint64_t quiet = 0;
  for (const auto& e : told()) {
    if (e.level != common::log::Level::Error) {
      ++quiet;
      continue;
    }
    ASSERT_NE(e.field("unlogged"), nullptr);
    if (errors > 0) {
      EXPECT_EQ(*e.field("unlogged"), std::to_string(quiet));
    }
    ++errors;
    quiet = 0;
  }
  EXPECT_GE(errors, 1u);
  EXPECT_LE(errors, static_cast<std::size_t>(seconds) + 1);
  EXPECT_EQ(sink_->accepted(), 0u) << "nothing unrecorded is acknowledged";
}

// Texts past their consumers hold no in-progress place while they are
// recorded and acknowledged: a receiver with one place left takes far more
// texts than that, one after the other, while every acknowledgement send
// waits (more of them than run on tasks of their own), none refused
// delivery_busy; no acknowledgement goes before its text's consumer
// answered, and each text has its own once the sends go on.
TEST_F(DurableInbound, TextsPastTheirConsumersHoldNoInProgressPlace) {
  auto stream = w_->inline_text_subscribers().subscribe(1024).second;
  const wendril::runtime::DeliveriesInProgress::BodyHash nothing{};
  for (std::size_t i = 1; i < wendril::runtime::kMaxDurableInProgress; ++i)
    ASSERT_TRUE(w_->deliveries().begin({"held-elsewhere", "nonce:" + std::to_string(i)}, nothing));
  sink_->hold_sends(true);
  constexpr std::size_t kTexts = wendril::runtime::kMaxAcknowledgementSends + 44;
  for (std::size_t i = 0; i < kTexts; ++i) {
    const std::string text = fmt::format("past {}", i);
    auto sent = judge(signed_by(*a_, envelope(MessageType::InlineText, fmt::format(R"({{"text":"{}"}})", text))));
    ASSERT_EQ(sent.outcome.end, End::delivered) << i << ": " << sent.code;
    auto got = stream->try_next();
    ASSERT_TRUE(got && got->receipt) << i;
    EXPECT_EQ(got->text, text);
    EXPECT_LE(sink_->started(), i) << "no acknowledgement before its consumer answered";
    got->receipt->handled();
  }
  EXPECT_EQ(w_->deliveries().in_progress(), wendril::runtime::kMaxDurableInProgress - 1);
  sink_->hold_sends(false);
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == kTexts; }));
  EXPECT_EQ(sink_->largest_accepted_count(), 1u) << "one acknowledgement each";
  EXPECT_TRUE(eventually([&] { return w_->deliveries().size() == wendril::runtime::kMaxDurableInProgress - 1; }));
  EXPECT_EQ(ledger_rows(), static_cast<std::int64_t>(kTexts));
}

// A text whose sender itself (the key its transport proved) said it waits
// on its transport's answer alone (this system's own ephemeral text) is
// handed on alone, neither recorded nor acknowledged, as every such text is
// with acknowledge_texts_without_message_id off; a text whose sender said
// nothing of it (a peer built without the word), or of which another key
// said so, is recorded and acknowledged, and so is a text naming a message
// id, whatever its sender said: its sender's queue waits for the
// acknowledgement. Their copies are acknowledged again, not handed on; the
// unacknowledged one's copy is taken, not handed on, as its pair tells.
TEST_F(DurableInbound, OnlyATextWithoutAMessageIdWhoseSenderWaitsOnTheAnswerGoesUnacknowledged) {
  auto stream = w_->inline_text_subscribers().subscribe().second;
  struct Case {
    std::string name;
    std::optional<common::Uuid> message_id;
    std::optional<std::string> declined_by;
    bool acknowledged;
  };
  // (The unacknowledged case first: the acknowledgements of the later ones
  // come after any it would have had.)
  const std::vector<Case> cases{
      {"its sender waits on the answer", std::nullopt, "node-a", false},
      {"its sender said nothing", std::nullopt, std::nullopt, true},
      {"another key said so", std::nullopt, "node-c", true},
      {"a message id, its sender waiting on the answer",
       *common::parse_uuid("77777777-7777-4777-8777-777777777777"), "node-a", true},
  };
  std::uint64_t acks = 0;
  std::int64_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes =
        c.message_id ? attempt(*c.message_id, c.name)
                     : signed_by(*a_, envelope(MessageType::InlineText, fmt::format(R"({{"text":"{}"}})", c.name)));
    auto first = judge(bytes, c.declined_by);
    EXPECT_EQ(first.outcome.end, End::delivered);
    EXPECT_EQ(first.kind, Kind::taken);
    auto got = stream->try_next();
    ASSERT_TRUE(got && got->receipt);
    got->receipt->handled();
    EXPECT_TRUE(settled());
    if (!c.acknowledged) {
      EXPECT_EQ(ledger_rows(), rows);
      // Its copy hears it was taken and is not handed on again.
      auto copy = judge(bytes, c.declined_by);
      EXPECT_EQ(copy.outcome.end, End::already_handled);
      EXPECT_EQ(copy.kind, Kind::taken);
      EXPECT_FALSE(copy.outcome.acknowledged);
      EXPECT_FALSE(stream->try_next());
      continue;
    }
    EXPECT_EQ(ledger_rows(), ++rows);
    ++acks;
    EXPECT_TRUE(eventually([&] { return sink_->accepted() == acks; }));
    auto copy = judge(bytes, c.declined_by);
    EXPECT_EQ(copy.outcome.end, End::already_handled);
    EXPECT_TRUE(copy.outcome.acknowledged);
    ++acks;
    EXPECT_TRUE(eventually([&] { return sink_->accepted() == acks; }));
    EXPECT_FALSE(stream->try_next());
  }
  EXPECT_EQ(sink_->started(), acks);
}

// A copy of a text its consumers did not handle is handed on again (its
// sender cannot sign it afresh): a delivery, not counted as a replay.
TEST_F(DurableInbound, ACopyOfATextNobodyHandledIsHandedOnAgain) {
  auto stream = w_->inline_text_subscribers().subscribe().second;
  const std::string bytes = signed_by(*a_, envelope(MessageType::InlineText, R"({"text":"again"})"));
  EXPECT_EQ(judge(bytes).outcome.end, End::delivered);
  stream->try_next()->receipt->failed();
  EXPECT_TRUE(settled());
  EXPECT_EQ(ledger_rows(), 0);
  auto copy = judge(bytes);
  EXPECT_EQ(copy.outcome.end, End::delivered);
  EXPECT_EQ(copy.kind, Kind::taken);
  EXPECT_EQ(replays_counted(), 0u);
  auto text = stream->try_next();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "again");
  EXPECT_EQ(sink_->accepted(), 0u);
  text->receipt->handled();
  EXPECT_TRUE(eventually([&] { return sink_->accepted() == 1u; }));
  EXPECT_EQ(ledger_rows(), 1);
}

// A byte-identical copy of an attempt of a message-id text counts as a
// replay when it is answered without being handed on (taken while held,
// acknowledged again once handled).
TEST_F(DurableInbound, ACopyOfADurableAttemptCountsAsAReplay) {
  auto stream = w_->inline_text_subscribers().subscribe().second;
  const std::string bytes = attempt(*common::parse_uuid("66666666-6666-4666-8666-666666666666"), "counted");
  EXPECT_EQ(judge(bytes).outcome.end, End::delivered);
  EXPECT_EQ(judge(bytes).outcome.end, End::in_progress);
  stream->try_next()->receipt->handled();
  EXPECT_TRUE(settled());
  auto again = judge(bytes);
  EXPECT_EQ(again.outcome.end, End::already_handled);
  EXPECT_TRUE(again.outcome.acknowledged);
  EXPECT_EQ(replays_counted(), 2u);
}

// A copy of a text handled here is answered by its pair in the replay window
// while the window holds it, whatever the ledger still holds: with a ledger
// of 1,000 rows and 1,200 texts, a copy of each (the same signed bytes) is
// acknowledged again and none is handed on twice. A node started again over
// the same database has a new window and only its ledger, which holds the
// 1,000 sent last and at most a batch of 31 more (its rows go a batch at a
// time): a copy of a text the ledger no longer holds is handed on once more,
// and every copy after that is answered again; a copy of one of the newest
// 1,000 is never handed on again, in whichever order the copies come (the
// oldest first: the record of each text handed on again, sent before every
// row held, pushes none of them out).
void a_copy_of_a_handled_text_is_not_handed_on_again_whatever_the_ledger_holds(DurableInbound& t) {
  static constexpr int kTexts = 1200;
  static constexpr int kLedger = 1000;
  // Its capacity and a batch (a thirty-second of it, rounded up) less one.
  static constexpr int kMostRows = kLedger + (kLedger + 31) / 32 - 1;
  WendrilConfig config;
  config.handled_ledger_capacity = kLedger;
  std::mutex mutex;
  std::map<std::string, int> handed;  // by body
  auto start = [&] {
    t.w_.emplace(t.make_wendril(t.sink_, config, "node-b", 40));
    t.w_->handlers().register_handler(
        MessageType::InlineText,
        [&](WendrilEnvelope e, wendril::runtime::InboundContext, Wendril) -> common::Task<wendril::runtime::HandlerResult> {
          std::lock_guard lock(mutex);
          ++handed[e.body];
          co_return std::vector<std::uint8_t>{};
        });
  };
  start();
  std::vector<std::string> texts;
  std::vector<std::string> bodies;  // of texts[i]
  for (int i = 0; i < kTexts; ++i) {
    const common::Uuid id{*wendril::model::random_uuid_v4_bytes()};
    texts.push_back(t.attempt(id, fmt::format("text {}", i)));
    bodies.push_back(fmt::format(R"({{"message_id":"{}","text":"text {}"}})", common::to_string(id), i));
  }
  // Every text sent (in `order`): how many ended so, and once settled, how
  // many times each text was handed on in all.
  struct Round {
    std::map<End, int> ends;
    std::vector<int> handed_times;  // of texts[i]
  };
  auto send_all = [&](auto first, auto last) {
    Round round;
    std::for_each(first, last, [&](const std::string& bytes) { ++round.ends[t.judged(bytes).first.end]; });
    EXPECT_TRUE(t.settled());
    std::lock_guard lock(mutex);
    for (const std::string& body : bodies) round.handed_times.push_back(handed.contains(body) ? handed[body] : 0);
    return round;
  };
  const auto all = [](End end) { return std::map<End, int>{{end, kTexts}}; };
  // How many of the newest kLedger texts and of the older ones were handed
  // on `times` times.
  auto newest_and_older_handed = [](const Round& round, int times) {
    const auto from = round.handed_times.begin() + (kTexts - kLedger);
    return std::pair{std::count(from, round.handed_times.end(), times),
                     std::count(round.handed_times.begin(), from, times)};
  };
  auto round = send_all(texts.begin(), texts.end());
  EXPECT_EQ(round.ends, all(End::delivered));
  EXPECT_EQ(round.handed_times, std::vector<int>(kTexts, 1));
  EXPECT_TRUE(eventually([&] { return t.sink_->accepted() == std::uint64_t{kTexts}; }));
  const std::int64_t held = t.ledger_rows();
  EXPECT_GE(held, kLedger);
  EXPECT_LE(held, kMostRows);
  round = send_all(texts.begin(), texts.end());
  EXPECT_EQ(round.ends, all(End::already_handled));
  EXPECT_EQ(round.handed_times, std::vector<int>(kTexts, 1));
  EXPECT_TRUE(eventually([&] { return t.sink_->accepted() == std::uint64_t{2 * kTexts}; }))
      << "each copy acknowledged again";
  EXPECT_EQ(t.replays_counted(), std::uint64_t{kTexts});
  start();
  round = send_all(texts.begin(), texts.end());
  // The texts the ledger no longer held, handed on once more: all those it
  // let go, and of the rest of the older ones (held beyond kLedger) those a
  // batch let go before their copies came.
  const int again = round.ends[End::delivered];
  EXPECT_GE(again, kTexts - held);
  EXPECT_LE(again, kTexts - kLedger);
  EXPECT_EQ(round.ends[End::already_handled], kTexts - again);
  EXPECT_EQ(newest_and_older_handed(round, 1), std::pair(std::ptrdiff_t{kLedger}, std::ptrdiff_t{kTexts - kLedger - again}));
  EXPECT_EQ(newest_and_older_handed(round, 2), std::pair(std::ptrdiff_t{0}, std::ptrdiff_t{again}));
  const auto after_the_oldest_again = round.handed_times;
  round = send_all(texts.begin(), texts.end());
  EXPECT_EQ(round.ends, all(End::already_handled));
  EXPECT_EQ(round.handed_times, after_the_oldest_again);
  // Started again, the newest copies first: the same, each older text handed
  // on once more at most.
  start();
  round = send_all(texts.rbegin(), texts.rend());
  const int once_more = round.ends[End::delivered];
  EXPECT_GE(once_more, kTexts - kMostRows);
  EXPECT_LE(once_more, kTexts - kLedger);
  EXPECT_EQ(newest_and_older_handed(round, 1).first, kLedger) << "a copy of one of the newest handed on again";
  for (int i = 0; i < kTexts - kLedger; ++i)
    EXPECT_LE(round.handed_times[static_cast<std::size_t>(i)] - after_the_oldest_again[static_cast<std::size_t>(i)], 1)
        << "text " << i;
}

TEST_F(DurableInbound, ACopyOfAHandledTextIsNotHandedOnAgainWhateverTheLedgerHolds) {
  a_copy_of_a_handled_text_is_not_handed_on_again_whatever_the_ledger_holds(*this);
}
using DurableInboundPostgres = OnPostgres<DurableInbound>;
TEST_F(DurableInboundPostgres, ACopyOfAHandledTextIsNotHandedOnAgainWhateverTheLedgerHolds) {
  a_copy_of_a_handled_text_is_not_handed_on_again_whatever_the_ledger_holds(*this);
}

// What a refusal means is told by its reason alone, the same at both ends:
// only a text at fault is final; a key, a clock, a route or an admission
// an operator can mend is retried; what the receiver could not take now is
// refused for now. Every reason a refusal can have reads so.
TEST(DispatchRefusals, EachReasonStandsByTheOneRule) {
  namespace dr = wendril::runtime::dispatch_refusal;
  namespace ve = wendril::model::verify_error;
  using wendril::runtime::DispatchRefusal;
  using wendril::runtime::RefusalStanding;
  constexpr RefusalStanding kFinal{false, true}, kMendable{false, false}, kForNow{true, false};
  const std::vector<std::pair<DispatchRefusal, RefusalStanding>> refusals = {
      {dr::Verify{ve::BodyTooLarge{}}, kFinal},
      {dr::Verify{ve::SchemaInvalid{}}, kFinal},
      {dr::Verify{ve::UnsupportedSchemaVersion{}}, kFinal},
      {dr::Verify{ve::CanonicalizationFailed{}}, kFinal},
      {dr::Verify{ve::ContentIntegrity{}}, kFinal},
      {dr::Verify{ve::Misrouted{}}, kMendable},
      {dr::Verify{ve::ReplayDetected{}}, kMendable},
      {dr::Verify{ve::UnknownKey{}}, kMendable},
      {dr::Verify{ve::SignatureMismatch{}}, kMendable},
      {dr::Verify{ve::PqcPendingStrictReject{}}, kMendable},
      {dr::SentAtOutOfWindow{}, kMendable},
      {dr::Verify{ve::VerifyUnavailable{}}, kForNow},
      {dr::ReplayWindowFull{}, kForNow},
      {dr::NoConsumer{}, kForNow},
      {dr::ConsumerFull{}, kForNow},
      {dr::DeliveryBusy{}, kForNow},
  };
  for (const auto& [r, standing] : refusals) {
    EXPECT_EQ(wendril::runtime::refusal_standing(r.reason()), standing) << r.reason();
    EXPECT_EQ(r.for_now(), standing.for_now) << r.reason();
  }
  EXPECT_EQ(wendril::runtime::refusal_standing("not_judged"), kForNow);
  EXPECT_EQ(wendril::runtime::refusal_standing("client_error"), std::nullopt);
  EXPECT_EQ(wendril::runtime::refusal_standing("pqc_pending_strict_reject: hybrid-pending"), std::nullopt);
}

// What a sender keeps of the reason and text its peer answered: a reason of
// the table as itself, any other under one code with the peer's word in the
// text, every word of the peer's bounded and its control characters escaped.
TEST(DispatchRefusals, ASenderKeepsWhatAPeerAnsweredBoundedAndEscaped) {
  using wendril::runtime::Refusal;
  using wendril::runtime::refusal_heard;
  const std::string long_detail(8009, 'd');
  const std::string shown_detail = std::string(256, 'd') + "… (8009 bytes)";
  const struct {
    std::string reason, detail;
    Refusal kept;
  } cases[] = {
      {"schema_invalid", "schema invalid: no text", {"schema_invalid", "schema invalid: no text", true}},
      {"no_consumer", "nobody\r\n\x1b[2J", {"no_consumer", "nobody\\r\\n\\u{1b}[2J", false}},
      {"no_consumer", long_detail, {"no_consumer", shown_detail, false}},
      {"made_up\n", "x", {"unknown_reason", "made_up\\n: x", false}},
      {std::string(300, 'r'), long_detail,
       {"unknown_reason", std::string(256, 'r') + "… (300 bytes): " + shown_detail, false}},
      {"schema_invalid: not quite", "x", {"unknown_reason", "schema_invalid: not quite: x", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_heard(c.reason, c.detail), c.kept) << c.reason;
}

// The engine's directory, counting the calls that look keys up in it, and
// with a fixed list of accord holders when given one (a real holder row
// needs a hardware attestation ceremony); its listing of holders can be
// held until released, or fail.
class WrappedDirectory final : public wendril::runtime::VerifyDirectory {
 public:
  explicit WrappedDirectory(std::shared_ptr<VerifyDirectory> inner,
                            std::optional<std::vector<wendril::runtime::AccordHolderKey>> holders = {})
      : inner_(std::move(inner)), holders_(std::move(holders)) {}
  common::Task<common::Result<std::optional<wendril::runtime::SignerKeys>, verification::HybridVerifyError>>
  find_signer(std::string key_id) override {
    ++lookups;
    ++signer_lookups;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (hold_signers.load()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return co_await inner_->find_signer(std::move(key_id));
  }
  common::Task<verification::HybridVerifyResult> verify_hybrid_via_directory(
      std::vector<std::uint8_t> bytes, std::string key_id, std::string ed, std::optional<std::string> pq,
      verification::HybridPolicy policy, std::optional<verification::HybridDuration> age) override {
    ++lookups;
    return inner_->verify_hybrid_via_directory(std::move(bytes), std::move(key_id), std::move(ed), std::move(pq),
                                               std::move(policy), age);
  }
  common::Task<common::Result<std::vector<wendril::runtime::AccordHolderKey>, wendril::model::VerifyError>>
  list_accord_holders() override {
    ++listings;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (hold_listing.load()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (listing_fails.load())
      co_return tl::unexpected(wendril::model::VerifyError(
          wendril::model::verify_error::VerifyUnavailable{"list_keys_by_identity_type: database is locked"}));
    if (holders_) co_return *holders_;
    ++lookups;
    co_return co_await inner_->list_accord_holders();
  }
  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, wendril::model::VerifyError>>
  lookup_public_key(std::string key_id) override {
    ++lookups;
    return inner_->lookup_public_key(std::move(key_id));
  }
  int lookups = 0;
  std::atomic<int> listings{0};
  std::atomic<bool> hold_listing{false};
  std::atomic<bool> listing_fails{false};
  std::atomic<int> signer_lookups{0};
  std::atomic<bool> hold_signers{false};  // a signer lookup waits while set

 private:
  std::shared_ptr<VerifyDirectory> inner_;
  std::optional<std::vector<wendril::runtime::AccordHolderKey>> holders_;
};

// A copy of a text its sender waits on the answer for (so that no ledger
// row records it) met its pair before its signature was checked, while the
// first was still with its consumer; the consumer handles the first
// meanwhile. The copy is not handed on again: it is a replay of a handled
// text.
TEST_F(DurableInbound, ACopyCheckedWhileTheFirstIsHandledIsNotHandedOnAgain) {
  auto directory = std::make_shared<WrappedDirectory>(wendril::runtime::engine_verify_directory(cell_->directory()));
  rebuild_with(directory);
  if (HasFatalFailure()) return;
  auto stream = w_->inline_text_subscribers().subscribe().second;
  const std::string bytes = signed_by(*a_, envelope(MessageType::InlineText, R"({"text":"once"})"));
  EXPECT_EQ(judge(bytes, "node-a").outcome.end, End::delivered);
  directory->hold_signers = true;
  const int lookups_before = directory->signer_lookups.load();
  auto verdict = std::make_shared<wendril::runtime::DispatchVerdict>();
  const auto awaited = verdict->awaited();
  auto copy =
      start([](Wendril w, std::string b, std::shared_ptr<wendril::runtime::DispatchVerdict> v) -> common::Task<void> {
        (void)co_await wendril::runtime::dispatch_inbound(w, "mem", std::vector<std::uint8_t>(b.begin(), b.end()),
                                                          common::utc_now(), std::move(v), nullptr, nullptr,
                                                          std::string("node-a"), true);
      }(*w_, bytes, verdict));
  ASSERT_TRUE(eventually([&] { return directory->signer_lookups.load() > lookups_before; }));
  auto first = stream->try_next();
  ASSERT_TRUE(first && first->receipt);
  first->receipt->handled();
  EXPECT_TRUE(settled());
  directory->hold_signers = false;
  ASSERT_TRUE(eventually([&] { return copy->load(); }));
  EXPECT_EQ(awaited.kind(), Kind::taken);
  EXPECT_FALSE(stream->try_next()) << "the copy was handed on again";
  EXPECT_EQ(replays_counted(), 1u);
  EXPECT_EQ(ledger_rows(), 0);
}

// The signer check's lookup also gives the keys the signature is checked
// with, and the probe observer the sender's class: an envelope costs the
// directory one lookup, accepted or refused.
TEST_F(Inbound, AnEnvelopeCostsOneDirectoryLookup) {
  auto directory = std::make_shared<WrappedDirectory>(wendril::runtime::engine_verify_directory(cell_->directory()));
  WendrilConfig observed;
  observed.probe_pattern_observer_enabled = true;
  rebuild_with(directory, observed);
  if (HasFatalFailure()) return;
  w_->handlers().register_handler(MessageType::InlineText, counting());
  const auto stranger = key_pair("stranger", 52, true);
  auto forged = envelope(MessageType::InlineText, R"({"text":"forged"})");
  EXPECT_TRUE(wendril::model::sign_envelope(*a_, forged));
  forged.body = R"({"text":"other"})";
  auto from_stranger = envelope(MessageType::InlineText, R"({"text":"hi"})");
  from_stranger.signing_key_id = "stranger";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<End> end;  // none: refused
  };
  const std::vector<Case> cases = {
      {"accepted", signed_by(*a_, envelope(MessageType::InlineText, R"({"text":"hi"})")), End::delivered},
      {"a signature that does not hold", wendril::model::write_envelope(forged), std::nullopt},
      {"a signer the directory does not hold", signed_by(*stranger, from_stranger), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    directory->lookups = 0;
    auto outcome = dispatch(c.bytes);
    if (c.end)
      EXPECT_EQ(outcome.end, *c.end);
    else
      EXPECT_TRUE(outcome.refusal);
    EXPECT_EQ(directory->lookups, 1);
  }
  EXPECT_TRUE(eventually([&] { return handled_.load() == 1; }));
  EXPECT_EQ(w_->probe_observer()->tracked_senders(), 1u) << "the stranger, classed by the signer check";
}

// A signer's keys, kept decoded for its next envelopes, serve only while its
// row holds the keys they were decoded from: its row replaced by another
// key, the new key's envelopes verify at once and the old key's are refused,
// and so again when the row goes back to the first key.
TEST_F(Inbound, ASignersKeysDecodedBeforeItsRowIsReplacedServeNoLonger) {
  const auto next = key_pair("node-a", 4, true);
  auto replace_row_with = [&](const wendril::model::KeyPairSigner& s) {
    auto record = store_test::contract_key("node-a", "temporary");
    record.pubkey_ed25519_base64 = b64(s.ed25519_public_key());
    record.pubkey_ml_dsa_65_base64 = b64(s.mldsa65_public_key());
    auto replaced = runtime()->block_on(cell_->directory().replace_public_key(record));
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_TRUE(*replaced);
  };
  auto text_from = [&](const wendril::model::KeyPairSigner& s, const char* text) {
    return dispatch(signed_by(s, envelope(MessageType::InlineText, fmt::format(R"({{"text":"{}"}})", text))));
  };
  EXPECT_EQ(text_from(*a_, "first key").end, End::delivered);
  replace_row_with(*next);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(text_from(*a_, "first key, replaced").refusal) << "verified with the keys decoded before";
  EXPECT_EQ(text_from(*next, "second key").end, End::delivered);
  replace_row_with(*a_);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(text_from(*next, "second key, replaced").refusal) << "verified with the keys decoded before";
  EXPECT_EQ(text_from(*a_, "first key again").end, End::delivered);
}

// A hybrid sender whose directory row holds no ML-DSA-65 key (a relay
// stripped its record of it, and of its half) is judged as its pending row
// is, from the keys the transport keeps: its hybrid envelopes are taken on
// their Ed25519 half under ed25519_fallback and refused under strict for the
// pending row ("hybrid-pending under strict policy"), not for the half the
// row cannot check.
TEST_F(Inbound, AHybridSenderWhoseRowLacksItsPostQuantumKeyIsJudgedAsAPendingRow) {
  const auto hybrid = key_pair("stripped", 60, true);
  auto record = store_test::contract_key("stripped", "temporary");
  record.pubkey_ed25519_base64 = b64(hybrid->ed25519_public_key());
  auto put = runtime()->block_on(cell_->directory().put_public_key(record));
  ASSERT_TRUE(put) << put.error().message();
  auto from_stripped = [&] {
    auto e = envelope(MessageType::InlineText, R"({"text":"hybrid"})");
    e.signing_key_id = "stripped";
    return signed_by(*hybrid, std::move(e));
  };
  WendrilConfig fallback;
  fallback.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
  rebuild_with(wendril::runtime::engine_verify_directory(cell_->directory()), fallback);
  if (HasFatalFailure()) return;
  w_->handlers().register_handler(MessageType::InlineText, counting());
  EXPECT_EQ(dispatch(from_stripped()).end, End::delivered);
  rebuild_with(wendril::runtime::engine_verify_directory(cell_->directory()));
  if (HasFatalFailure()) return;
  w_->handlers().register_handler(MessageType::InlineText, counting());
  const auto strict = dispatch(from_stripped());
  ASSERT_TRUE(strict.refusal);
  EXPECT_NE(strict.refusal->message().find("hybrid-pending under strict policy"), std::string::npos)
      << strict.refusal->message();
}

// The multi-signature gate: refused carriers reach no handler and are
// answered with a queued refusal attestation; two distinct holders pass.
TEST_F(Inbound, AccordCarriersNeedTwoDistinctHolders) {
  const auto h1 = key_pair("holder-1", 70, false);
  const auto h2 = key_pair("holder-2", 71, false);
  auto holders = std::make_shared<WrappedDirectory>(
      wendril::runtime::engine_verify_directory(cell_->directory()),
      std::vector<wendril::runtime::AccordHolderKey>{{"holder-1", "ref", h1->ed25519_public_key()},
                                                     {"holder-2", "ref", h2->ed25519_public_key()}});
  rebuild_with(holders);
  if (HasFatalFailure()) return;
  w_->handlers().register_handler(MessageType::FederationAnnouncement, counting());
  using P = wendril::model::FederationPriority;
  struct Case {
    std::string name;
    std::string body;
    End end;
  };
  const std::vector<Case> cases = {
      {"one holder twice", announcement_text(P::accord_carrier, {{"holder-1", h1.get()}, {"holder-1", h1.get()}}),
       End::accord_refused},
      {"fails the strict reader", R"({"priority":"accord_carrier","title":7})", End::accord_refused},
      {"a foreign signature", announcement_text(P::accord_carrier, {{"holder-1", h1.get()}, {"holder-2", nullptr}}),
       End::accord_refused},
      {"two holders", announcement_text(P::accord_carrier, {{"holder-1", h1.get()}, {"holder-2", h2.get()}}),
       End::delivered},
      {"not a carrier", announcement_text(P::advisory, {}), End::delivered},
  };
  int delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto judged = judge(signed_by(*a_, envelope(MessageType::FederationAnnouncement, c.body)));
    EXPECT_EQ(judged.outcome.end, c.end);
    // The sender hears the gate's refusal, not taken.
    EXPECT_EQ(judged.kind, c.end == End::delivered ? wendril::runtime::DispatchVerdict::Kind::taken
                                                   : wendril::runtime::DispatchVerdict::Kind::refused);
    EXPECT_EQ(judged.code, c.end == End::delivered ? "" : "accord_refused");
    if (c.end == End::delivered) ++delivered;
    EXPECT_EQ(handled_.load(), delivered);
  }
  std::multiset<std::string> types;
  for (const auto& row : rows()) {
    EXPECT_EQ(row.destination_key_id, "node-a");
    EXPECT_FALSE(row.requires_ack);
    EXPECT_EQ(row.max_attempts, 20);
    EXPECT_EQ(row.ttl_seconds, 86400);
    EXPECT_EQ(row.body_size_bytes, static_cast<std::int32_t>(row.envelope_bytes.size()));
    types.insert(row.message_type);
  }
  EXPECT_EQ(types.count("DeliveryRefusalAttestation"), 3u);
  EXPECT_EQ(types.count("DeliveryAttestation"), 2u);
}

// The receiving node over a directory with two accord holders, whose
// listing a test can hold or fail.
class AccordInbound : public Inbound {
 public:
  void SetUp() override {
    Inbound::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    directory_ = std::make_shared<WrappedDirectory>(
        wendril::runtime::engine_verify_directory(cell_->directory()),
        std::vector<wendril::runtime::AccordHolderKey>{{"holder-1", "ref", h1_->ed25519_public_key()},
                                                       {"holder-2", "ref", h2_->ed25519_public_key()}});
    auto built = Wendril::builder()
                     .directory(directory_)
                     .directory_service(cell_->directory())
                     .queue(queue_)
                     .signer(w_->signer())
                     .runtime(runtime())
                     .transport(sink_)
                     .build();
    ASSERT_TRUE(built) << built.error().message();
    w_.emplace(std::move(*built));
    w_->handlers().register_handler(MessageType::FederationAnnouncement, counting());
  }
  // An announcement of `priority` under node-a's signature; a carrier is
  // signed by holder-1, and by holder-2 too when `both`.
  std::string announcement(wendril::model::FederationPriority priority, bool both = true,
                           std::optional<daskor::trace::CohortScope> claimed = {}) {
    std::vector<std::pair<std::string, const wendril::model::KeyPairSigner*>> sigs;
    if (priority == wendril::model::FederationPriority::accord_carrier) {
      sigs.emplace_back("holder-1", h1_.get());
      if (both) sigs.emplace_back("holder-2", h2_.get());
    }
    auto e = envelope(MessageType::FederationAnnouncement, announcement_text(priority, sigs));
    e.cohort_scope = std::move(claimed);
    return signed_by(*a_, e);
  }
  std::multiset<std::string> queued_types() {
    std::multiset<std::string> types;
    for (const auto& row : rows()) types.insert(row.message_type);
    return types;
  }

  const std::shared_ptr<const wendril::model::KeyPairSigner> h1_ = key_pair("holder-1", 70, false);
  const std::shared_ptr<const wendril::model::KeyPairSigner> h2_ = key_pair("holder-2", 71, false);
  std::shared_ptr<WrappedDirectory> directory_;
};

// A byte-identical copy hears what its first heard: refused again for the
// same reason where the first was refused (at the accord gate, at the
// sender's admission), taken where it was taken; and nothing the first's
// judgement did is done again (no second attestation, no second handling).
// The copy is counted as a replay.
TEST_F(AccordInbound, ACopyHearsWhatTheFirstHeard) {
  using Kind = wendril::runtime::DispatchVerdict::Kind;
  using P = wendril::model::FederationPriority;
  struct Case {
    std::string name;
    std::string bytes;
    Kind kind;
    std::string code;
    std::multiset<std::string> queued;  // what the first's judgement queued, once
    int handled;
  };
  const std::vector<Case> cases = {
      {"refused at the accord gate", announcement(P::accord_carrier, false), Kind::refused, "accord_refused",
       {"DeliveryRefusalAttestation"}, 0},
      {"refused at the sender's admission",
       announcement(P::advisory, true, daskor::trace::CohortScope(daskor::trace::cohort_scope::Family{})),
       Kind::refused, "cohort_scope_violation", {"DeliveryRefusalAttestation"}, 0},
      {"taken", announcement(P::accord_carrier), Kind::taken, "", {"DeliveryAttestation", "DeliveryRefusalAttestation"},
       1},
  };
  std::uint64_t replays = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Judged first = judge(c.bytes);
    EXPECT_EQ(first.kind, c.kind);
    EXPECT_EQ(first.code, c.code);
    for (int copy = 0; copy < 2; ++copy) {
      const Judged again = judge(c.bytes);
      EXPECT_EQ(again.kind, c.kind);
      EXPECT_EQ(again.code, c.code);
      ASSERT_TRUE(again.outcome.refusal);
      EXPECT_EQ(again.outcome.refusal->reason(), c.kind == Kind::taken ? "replay_detected" : c.code)
          << "the outcome names what the sender hears";
      EXPECT_EQ(replays_counted(), ++replays);
    }
    EXPECT_TRUE(eventually([&] { return handled_.load() == c.handled; }));
    EXPECT_EQ(queued_types(), c.queued);
  }
}

// A directory that cannot list the accord holders judges no carrier: it is
// refused for now (verify_unavailable), nothing is signed or queued, and its
// pair is forgotten, so the same bytes are judged again once the directory
// answers.
TEST_F(AccordInbound, AGateThatCannotReadItsHoldersAnswersForNowAndSignsNothing) {
  using Kind = wendril::runtime::DispatchVerdict::Kind;
  const std::string bytes = announcement(wendril::model::FederationPriority::accord_carrier);
  directory_->listing_fails = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Judged deferred = judge(bytes);
    EXPECT_EQ(deferred.kind, Kind::retry_later);
    EXPECT_EQ(deferred.code, "verify_unavailable");
    EXPECT_EQ(deferred.outcome.end, End::refused);
    ASSERT_TRUE(deferred.outcome.refusal);
    EXPECT_TRUE(deferred.outcome.refusal->for_now());
  }
  EXPECT_TRUE(rows().empty()) << "no refusal attestation for a gate that judged nothing";
  EXPECT_EQ(w_->metrics().snapshot().verify_failures_total.at("verify_unavailable"), 2u);
  EXPECT_EQ(replays_counted(), 0u);
  directory_->listing_fails = false;
  const Judged taken = judge(bytes);
  EXPECT_EQ(taken.kind, Kind::taken);
  EXPECT_EQ(taken.outcome.end, End::delivered);
  EXPECT_TRUE(eventually([&] { return handled_.load() == 1; }));
  EXPECT_EQ(queued_types(), std::multiset<std::string>{"DeliveryAttestation"});
}

// A copy that comes while its first is still being judged is not answered
// as taken before the first's verdict is known: it is answered for now
// (not_judged), and once the first is refused, a copy hears that refusal.
TEST_F(AccordInbound, ACopyOfAnEnvelopeStillJudgedIsAnsweredForNow) {
  using Kind = wendril::runtime::DispatchVerdict::Kind;
  const std::string bytes = announcement(wendril::model::FederationPriority::accord_carrier, false);
  directory_->hold_listing = true;
  auto verdict = std::make_shared<wendril::runtime::DispatchVerdict>();
  const auto awaited = verdict->awaited();
  auto first = start([](Wendril w, std::string b, std::shared_ptr<wendril::runtime::DispatchVerdict> v) -> common::Task<void> {
    (void)co_await wendril::runtime::dispatch_inbound(w, "mem", std::vector<std::uint8_t>(b.begin(), b.end()),
                                                      common::utc_now(), std::move(v));
  }(*w_, bytes, verdict));
  ASSERT_TRUE(eventually([&] { return directory_->listings.load() == 1; }));
  const Judged early = judge(bytes);
  EXPECT_EQ(early.kind, Kind::retry_later);
  EXPECT_EQ(early.code, "not_judged");
  EXPECT_FALSE(awaited.kind()) << "the first is still being judged";
  directory_->hold_listing = false;
  ASSERT_TRUE(eventually([&] { return first->load(); }));
  EXPECT_EQ(awaited.kind(), Kind::refused);
  EXPECT_EQ(awaited.code(), "accord_refused");
  const Judged late = judge(bytes);
  EXPECT_EQ(late.kind, Kind::refused);
  EXPECT_EQ(late.code, "accord_refused");
  EXPECT_EQ(directory_->listings.load(), 1) << "a copy is never judged again";
  EXPECT_EQ(queued_types(), std::multiset<std::string>{"DeliveryRefusalAttestation"});
}

// A content answer counts only from the peer that was asked: a third
// peer's miss completes nothing and is not answered.
TEST_F(Inbound, AContentMissFromAThirdPeerCompletesNothing) {
  const wendril::model::Digest32 wanted{7, 7, 7};
  auto fetch =
      std::make_shared<std::optional<common::Result<wendril::runtime::FetchedContent, wendril::model::WendrilError>>>();
  auto done = start([](Wendril w, wendril::model::Digest32 h, auto out) -> common::Task<void> {
    *out = co_await w.fetch_content("peer", h, 2s);
  }(*w_, wanted, fetch));
  ASSERT_TRUE(eventually([&] { return sink_->accepted() == 1; }));  // the ContentFetch went out
  wendril::model::ContentMiss miss{wanted, wendril::model::MissReason::Withdrawn};
  const std::string body = common::json::to_string(wendril::model::to_value(miss));
  common::log::ScopedCapture capture("wendril::wendril=warn");
  auto outcome = dispatch(signed_by(*a_, envelope(MessageType::ContentMiss, body)));
  EXPECT_EQ(outcome.end, End::delivered);  // its handler still sees it
  EXPECT_TRUE(capture.contains(common::log::Level::Warn, "wendril::wendril", "was not asked; ignored"));
  EXPECT_TRUE(rows().empty());  // no Withdraws for an unasked miss
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  ASSERT_TRUE(fetch->has_value());
  ASSERT_FALSE(**fetch);
  EXPECT_EQ((*fetch)->error().message(), "config error: fetch_content timeout after 2s");
}

// The observer sees a burst from a sender the directory does not know, whose
// envelopes verification then refuses, and stores its verdict.
TEST_F(Inbound, TheProbeObserverStoresAVerdictForABurstFromAnUnknownSender) {
  WendrilConfig config;
  config.probe_pattern_observer_enabled = true;
  auto observed = Wendril::builder()
                      .directory(wendril::runtime::engine_verify_directory(cell_->directory()))
                      .queue(queue_)
                      .signer(seed_signer("node-b", 40))
                      .runtime(runtime())
                      .transport(sink_)
                      .detection_events(cell_->transport_services().detection_events)
                      .config(config)
                      .build();
  ASSERT_TRUE(observed) << observed.error().message();
  const auto stranger = key_pair("stranger", 80, true);
  for (int i = 0; i < 10; ++i) {
    auto e = envelope(MessageType::ContentFetch, R"({"sha256":[]})");
    e.signing_key_id = "stranger";
    const std::string bytes = signed_by(*stranger, e);
    auto outcome = runtime()->block_on(wendril::runtime::dispatch_inbound(
        *observed, "mem", std::vector<std::uint8_t>(bytes.begin(), bytes.end()), common::utc_now()));
    ASSERT_EQ(outcome.refusal->reason(), "unknown_key");
  }
  auto stored = runtime()->block_on(daskor::engine::ops::get_wendril_detection_events(cell_, {}));
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().subject_key_id, "stranger");
  EXPECT_EQ(stored->front().detector_kind, "unconsented_external_probe");
  EXPECT_EQ(stored->front().signing_key_id, "node-b");
  EXPECT_TRUE(rows().empty());
}

// An acknowledgement that overtakes the sender's own report of the send
// (the row still in sending) settles the row once the report is made.
TEST_F(Inbound, AnAcknowledgementAheadOfTheDeliveryReportStillSettlesTheRow) {
  const InFlight row = in_flight_row(1);
  const std::string& queue_id = row.queue_id;
  auto ack = envelope(MessageType::DeliveryAttestation, "{}");
  ack.in_reply_to = row.answered;
  EXPECT_EQ(dispatch(signed_by(*a_, ack)).end, End::acknowledgement);
  EXPECT_EQ(status(queue_id)->status, OutboundStatus::sending);
  ASSERT_TRUE(runtime()->block_on(queue().mark_transport_delivered(queue_id, "mem")));
  w_->sends_in_flight()->remove(row.body_sha256);
  EXPECT_TRUE(reaches(queue_id, OutboundStatus::delivered));
  // Signed by another key than the row's destination: no row settles.
  const auto [other_id, other_body] = awaiting_row(2, "peer");
  auto foreign = envelope(MessageType::InlineText, R"({"text":"ack"})");
  foreign.in_reply_to = other_body;
  EXPECT_EQ(dispatch(signed_by(*a_, foreign)).end, End::acknowledgement);
  EXPECT_EQ(status(other_id)->status, OutboundStatus::awaiting_ack);
  EXPECT_EQ(handled_.load(), 0);  // an acknowledgement reaches no handler
}

// An answer that does not verify (here signed by another key than the one
// the directory holds for the row's destination, as after a wrong key row
// for the peer) ends its row's attempt at once: the row goes again with its
// back-off, its last error naming the peer and the check that failed, and
// the sender's WARN names both. An unverified answer that no awaiting row
// waits for moves nothing.
TEST_F(Inbound, AnAcknowledgementThatDoesNotVerifyIsNamedOnItsRowAndInTheLog) {
  common::log::ScopedCapture capture("warn");
  // Named, not bound: the lambda below captures them (clang 14 refuses a binding).
  const auto awaited = awaiting_row(1, "node-a");
  const std::string& queue_id = awaited.first;
  const wendril::model::Digest32& answered = awaited.second;
  const auto wrong_key = key_pair("node-a", 50, true);
  auto answer = [&] {
    auto ack = envelope(MessageType::DeliveryAttestation, "{}");
    ack.in_reply_to = answered;
    return signed_by(*wrong_key, ack);
  };
  EXPECT_EQ(dispatch(answer()).end, End::refused);
  auto row = status(queue_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, OutboundStatus::pending);
  EXPECT_EQ(row->last_error_class, "ack_unverified");
  EXPECT_TRUE(row->last_error_detail &&
              row->last_error_detail->starts_with(
                  "node-a answered, and its answer did not verify: signature_mismatch: signature verification failed"))
      << row->last_error_detail.value_or("");
  EXPECT_GT(row->next_attempt_after, common::utc_now());
  std::size_t told = 0;
  for (const auto& e : capture.events()) {
    if (e.field("event") == nullptr || *e.field("event") != "wendril.acknowledgement.unverified") continue;
    ++told;
    EXPECT_EQ(e.level, common::log::Level::Warn);
    ASSERT_TRUE(e.field("peer_key_id"));
    EXPECT_EQ(*e.field("peer_key_id"), "node-a");
    ASSERT_TRUE(e.field("verify_error_class"));
    EXPECT_EQ(*e.field("verify_error_class"), "signature_mismatch");
  }
  EXPECT_EQ(told, 1u);
  EXPECT_FALSE(capture.contains(common::log::Level::Error, "", "verify rejected"));

  EXPECT_EQ(dispatch(answer()).end, End::refused);
  const auto again = status(queue_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, OutboundStatus::pending);
  EXPECT_EQ(again->attempt_count, row->attempt_count);
  EXPECT_EQ(again->next_attempt_after, row->next_attempt_after);
}

// The receiver answers as soon as its handler returned, which over HTTPS
// may be before the sender's dispatcher recorded the send (the row still in
// sending): an answer that does not verify then ends the attempt once the
// send is recorded, as one that verifies settles the row then, and the row
// never waits out the acknowledgement's time-out.
TEST_F(Inbound, AnAcknowledgementThatDoesNotVerifyAheadOfTheDeliveryReportEndsTheAttempt) {
  const InFlight sent = in_flight_row(1);
  const std::string& queue_id = sent.queue_id;
  const auto wrong_key = key_pair("node-a", 50, true);
  auto ack = envelope(MessageType::DeliveryAttestation, "{}");
  ack.in_reply_to = sent.answered;
  EXPECT_EQ(dispatch(signed_by(*wrong_key, ack)).end, End::refused);
  EXPECT_EQ(status(queue_id)->status, OutboundStatus::sending);
  ASSERT_TRUE(runtime()->block_on(queue().mark_transport_delivered(queue_id, "mem")));
  w_->sends_in_flight()->remove(sent.body_sha256);
  EXPECT_TRUE(reaches(queue_id, OutboundStatus::pending));
  const auto row = status(queue_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->last_error_class, "ack_unverified");
  EXPECT_EQ(row->attempt_count, 1);
}

// A refusal of a durable text of this node's, heard while its row awaits the
// acknowledgement (over the mesh a row is handed over once the bytes
// arrived, before the receiver judged them): the row moves at once as the
// same refusal answered over HTTPS moves it, whichever form the refusal
// takes, and counts as that attempt's failure. One that overtakes the
// report of the send moves the row once the report is made. Nothing moves
// for a refusal signed by another peer than the row's destination, of a body
// no row awaits, or heard once the row was acknowledged.
void a_refusal_moves_the_row_awaiting_its_acknowledgement(Inbound& t) {
  using wendril::model::Digest32;
  int n = 0;
  // A durable row of node-b's to node-a, claimed and, when `reported`,
  // handed over by its transport: awaiting its acknowledgement.
  auto sent = [&](bool reported = true) {
    auto request = t.row_for(++n, 5, true);
    request.sender_key_id = "node-b";
    request.destination_key_id = "node-a";
    const std::string id = t.enqueue(request);
    auto claimed = t.runtime()->block_on(t.queue().claim_pending_outbound(1, 30, "test"));
    EXPECT_TRUE(claimed && claimed->size() == 1);
    if (reported) {
      EXPECT_TRUE(t.runtime()->block_on(t.queue().mark_transport_delivered(id, "mem")));
    }
    Digest32 body{};
    std::copy(request.body_sha256.begin(), request.body_sha256.end(), body.begin());
    return std::pair{id, body};
  };
  // The refusal of `body` for `reason` by `signer`, its record naming the
  // body, and its in_reply_to too as an earlier release sends it.
  auto refusal = [&](const Digest32& body, const std::string& reason, bool in_reply_to,
                     const wendril::model::KeyPairSigner& signer) {
    wendril::model::RefusalReason why;
    why.kind = wendril::model::RefusalReason::Kind::dispatch_refused;
    why.reason = reason;
    why.detail = "because " + reason;
    auto record =
        wendril::model::attest_refusal(signer, body, wendril::model::TransportMedium::telvane, why, common::utc_now());
    EXPECT_TRUE(record);
    auto e =
        t.envelope(MessageType::DeliveryRefusalAttestation, common::json::to_string(wendril::model::to_value(*record)));
    e.signing_key_id = signer.key_id();
    if (in_reply_to) e.in_reply_to = body;
    return t.signed_by(signer, e);
  };
  const WendrilConfig defaults;
  const std::int64_t longest = wendril::runtime::longest_backoff_delay_seconds(2, defaults.dispatcher_backoff_base,
                                                                               defaults.dispatcher_backoff_max);
  struct Case {
    std::string name;
    std::string reason;
    bool in_reply_to;
    OutboundStatus status;
  };
  const std::vector<Case> cases = {
      {"for now", "no_consumer", false, OutboundStatus::pending},
      {"as it stands, mended by an operator", "unknown_key", false, OutboundStatus::pending},
      {"the text itself at fault", "schema_invalid", false, OutboundStatus::failed},
      {"the receiver had it", "replay_detected", false, OutboundStatus::delivered},
      {"for now, as an earlier release answers", "no_consumer", true, OutboundStatus::pending},
  };
  std::map<std::string, std::uint64_t> counted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, body] = sent();
    const common::UtcTime before = common::utc_now();
    EXPECT_EQ(t.dispatch(refusal(body, c.reason, c.in_reply_to, *t.a_)).end, End::acknowledgement);
    const auto row = t.status(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, c.status);
    EXPECT_EQ(row->attempt_count, 1);
    if (c.status == OutboundStatus::delivered) {
      EXPECT_EQ(row->last_error_class, std::nullopt);
      EXPECT_EQ(row->ack_envelope_bytes, std::nullopt) << "a refusal is never the acknowledgement";
    } else {
      EXPECT_EQ(row->last_error_class, c.reason);
      EXPECT_EQ(row->last_error_detail, "because " + c.reason);
      ++counted["mem:" + c.reason];
    }
    if (c.status == OutboundStatus::pending) {
      EXPECT_GT(row->next_attempt_after, before) << "after its back-off";
      EXPECT_LE(row->next_attempt_after, *common::utc_now().plus(std::chrono::seconds(longest)));
    }
  }
  for (const auto& [key, times] : counted) EXPECT_EQ(t.w_->metrics().snapshot().send_failures_total.at(key), times);

  const auto [id, body] = sent();
  const auto c = key_pair("node-c", 7, true);
  t.register_signer(*c, "node-c");
  Digest32 no_row = body;
  no_row[0] ^= 1;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"signed by another peer", refusal(body, "no_consumer", false, *c)},
           {"of a body no row awaits", refusal(no_row, "no_consumer", false, *t.a_)}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(t.dispatch(bytes).end, End::acknowledgement);
    EXPECT_EQ(t.status(id)->status, OutboundStatus::awaiting_ack);
  }
  auto ack = t.envelope(MessageType::DeliveryAttestation, "{}");
  ack.in_reply_to = body;
  EXPECT_EQ(t.dispatch(t.signed_by(*t.a_, ack)).end, End::acknowledgement);
  const auto acknowledged = t.status(id);
  ASSERT_TRUE(acknowledged && acknowledged->status == OutboundStatus::delivered);
  EXPECT_EQ(t.dispatch(refusal(body, "no_consumer", false, *t.a_)).end, End::acknowledgement);
  EXPECT_EQ(t.status(id), acknowledged) << "a refusal heard after the acknowledgement";

  const auto [overtaken, overtaken_body] = sent(false);
  const std::vector<std::uint8_t> hash(overtaken_body.begin(), overtaken_body.end());
  t.w_->sends_in_flight()->add(hash);
  EXPECT_EQ(t.dispatch(refusal(overtaken_body, "no_consumer", false, *t.a_)).end, End::acknowledgement);
  EXPECT_EQ(t.status(overtaken)->status, OutboundStatus::sending);
  ASSERT_TRUE(t.runtime()->block_on(t.queue().mark_transport_delivered(overtaken, "mem")));
  t.w_->sends_in_flight()->remove(hash);
  EXPECT_TRUE(t.reaches(overtaken, OutboundStatus::pending));
  EXPECT_EQ(t.status(overtaken)->last_error_class, "no_consumer");
}

TEST_F(Inbound, ARefusalMovesTheRowAwaitingItsAcknowledgement) {
  a_refusal_moves_the_row_awaiting_its_acknowledgement(*this);
}
TEST_F(InboundPostgres, ARefusalMovesTheRowAwaitingItsAcknowledgement) {
  a_refusal_moves_the_row_awaiting_its_acknowledgement(*this);
}

// A scorer that answers what the test sets.
class SetScore final : public daskor::directory::TrustScoring {
 public:
  common::Task<common::Result<double, daskor::TrustScoringError>> score_key(std::string, std::uint32_t) override {
    co_return answer;
  }
  common::Result<double, daskor::TrustScoringError> answer = 1.0;
};

// Admission: a claimed scope the sender's metadata does not record, and a
// trust score under the threshold (an unknown key scoring 0), drop the
// envelope before any gate or handler, and its sender is told so (refused,
// by the reason that names it), never taken. A step that cannot read what
// it needs (a scorer that failed, metadata that cannot be read for a claim
// only it could admit) judges nothing: refused for now.
TEST_F(Inbound, AdmissionDropsScopeViolationsAndLowTrust) {
  auto scorer = std::make_shared<SetScore>();
  WendrilConfig config;
  config.trust_threshold = 0.5;
  auto built = Wendril::builder()
                   .directory(wendril::runtime::engine_verify_directory(cell_->directory()))
                   .directory_service(cell_->directory())
                   .queue(queue_)
                   .signer(w_->signer())
                   .runtime(runtime())
                   .transport(sink_)
                   .trust_scoring(std::make_shared<const daskor::engine::TrustScoringService>(scorer))
                   .config(config)
                   .build();
  ASSERT_TRUE(built) << built.error().message();
  w_.emplace(std::move(*built));
  w_->handlers().register_handler(MessageType::ContentFetch, counting());
  using TE = daskor::TrustScoringError;
  struct Case {
    std::string name;
    common::Result<double, TE> score;
    std::optional<daskor::trace::CohortScope> claimed;
    End end;
    std::string outcome;  // the dispatch span's verify_outcome at its last event
    bool metadata_away = false;  // the peers' metadata cannot be read
  };
  const daskor::trace::CohortScope family = daskor::trace::cohort_scope::Family{};
  const std::vector<Case> cases = {
      {"trusted", 0.9, std::nullopt, End::delivered, "HybridVerified"},
      {"exactly the threshold", 0.5, std::nullopt, End::delivered, "HybridVerified"},
      {"below", 0.49, std::nullopt, End::low_trust, "trust_short_circuit"},
      {"a NaN score", std::nan(""), std::nullopt, End::low_trust, "trust_short_circuit"},
      {"unknown to the scorer", tl::unexpected(TE(TE::KeyNotFound{"node-a"})), std::nullopt, End::low_trust,
       "trust_short_circuit"},
      {"scorer failed", tl::unexpected(TE(TE::Backend{"down"})), std::nullopt, End::refused, "verify_unavailable"},
      {"claims family, nothing recorded", 0.9, family, End::cohort_scope, "cohort_scope_violation"},
      {"claims family, metadata unreadable", 0.9, family, End::refused, "verify_unavailable", true},
      {"claims public", 0.9, daskor::trace::CohortScope(daskor::trace::cohort_scope::Public{}), End::delivered,
       "HybridVerified"},
      {"claims public, metadata unreadable", 0.9, daskor::trace::CohortScope(daskor::trace::cohort_scope::Public{}),
       End::delivered, "HybridVerified", true},
  };
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("engine.db").c_str(), &other), SQLITE_OK);
  auto run = [&](const char* sql) { return sqlite3_exec(other, sql, nullptr, nullptr, nullptr); };
  ASSERT_EQ(run("PRAGMA busy_timeout = 30000"), SQLITE_OK);
  common::log::ScopedCapture capture("warn,wendril::wendril=debug");
  int delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.sink().clear();
    scorer->answer = c.score;
    auto e = envelope(MessageType::ContentFetch, R"({"sha256":[]})");
    e.cohort_scope = c.claimed;
    if (c.metadata_away) {
      ASSERT_EQ(run("ALTER TABLE federation_peer_metadata RENAME TO federation_peer_metadata_away"), SQLITE_OK);
    }
    auto judged = judge(signed_by(*a_, e));
    if (c.metadata_away) {
      ASSERT_EQ(run("ALTER TABLE federation_peer_metadata_away RENAME TO federation_peer_metadata"), SQLITE_OK);
    }
    EXPECT_EQ(judged.outcome.end, c.end);
    if (c.end == End::delivered) {
      EXPECT_EQ(judged.kind, wendril::runtime::DispatchVerdict::Kind::taken);
      EXPECT_FALSE(judged.outcome.refusal);
    } else {
      EXPECT_EQ(judged.kind, c.end == End::refused ? wendril::runtime::DispatchVerdict::Kind::retry_later
                                                   : wendril::runtime::DispatchVerdict::Kind::refused);
      EXPECT_EQ(judged.code, c.outcome) << "the reason is the span's";
      ASSERT_TRUE(judged.outcome.refusal);
      EXPECT_EQ(judged.outcome.refusal->reason(), c.outcome);
    }
    if (c.end == End::delivered) ++delivered;
    EXPECT_EQ(handled_.load(), delivered);
    const auto events = capture.events();
    ASSERT_FALSE(events.empty());
    const auto* span = events.back().span("wendril.dispatch_inbound");
    ASSERT_NE(span, nullptr) << events.back().message;
    EXPECT_EQ(*span->field("verify_outcome"), c.outcome) << events.back().message;
  }
  sqlite3_close(other);
  const auto metrics = w_->metrics().snapshot();
  EXPECT_EQ(metrics.dropped_low_trust_total,
            static_cast<std::uint64_t>(
                std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.end == End::low_trust; })));
  EXPECT_EQ(metrics.verify_failures_total.at("verify_unavailable"), 2u);
  EXPECT_EQ(metrics.envelopes_received_total.at("ContentFetch"), cases.size());
}

// Two dispatches whose steps take turns on one thread (a runtime of one
// worker): each event of either carries its own dispatch span, with the
// fields given at its start and those it recorded, and never the other's.
TEST_F(Inbound, InterleavedDispatchesEachLogInTheirOwnSpan) {
  auto solo = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  common::Wakeup release;
  std::atomic<bool> first_waits{false};
  // (A type whose handler runs inside its dispatch: a text's runs on a task of its own.)
  w_->handlers().register_handler(MessageType::ContentFetch,
                                  [&](WendrilEnvelope env, wendril::runtime::InboundContext,
                                      Wendril) -> common::Task<wendril::runtime::HandlerResult> {
                                    const std::string text = wendril::model::read_inline_text(env.body)->text;
                                    if (text == "first") {
                                      first_waits = true;
                                      co_await release.wait();
                                    }
                                    VLOG_INFO("test::handler", {{"text", text}}, "handled");
                                    co_return std::vector<std::uint8_t>{};
                                  });
  common::log::ScopedCapture capture("warn,wendril::wendril=debug,test::handler=info");
  struct Sent {
    std::string text, transport_id, bytes, prefix;
  };
  std::vector<Sent> sent;
  for (std::string text : {"first", "second"}) {
    auto e = envelope(MessageType::ContentFetch, fmt::format(R"({{"text":"{}"}})", text));
    const auto digest = wendril::model::body_sha256(e);
    sent.push_back(
        {text, "mem-" + text, signed_by(*a_, e), common::hex_encode(std::span<const std::uint8_t>(digest.data(), 8))});
  }
  auto dispatch_on_solo = [&](const Sent& s) {
    return wendril::runtime::dispatch_inbound(
        *w_, s.transport_id, std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.end()), common::utc_now());
  };
  auto first = solo->start_waited(dispatch_on_solo(sent[0]));
  ASSERT_TRUE(eventually([&] { return first_waits.load(); }));
  EXPECT_EQ(solo->block_on(dispatch_on_solo(sent[1])).end, End::delivered);
  release.wake();
  EXPECT_EQ(first->get().end, End::delivered);

  auto span_of = [&](const Sent& s) {
    return fmt::format(
        "wendril.dispatch_inbound{{max_content_body_bytes=64 cohort_enforcement=Strict trust_threshold=0 "
        "trust_short_circuit_enabled=true trust_recursion_depth=0 agent_mode=Proxy l1_cdn_edge_enabled=false "
        "l1_cdn_edge_external_uri_base=None transport_id={} envelope_bytes={} signing_key_id=node-a "
        "message_type=ContentFetch body_sha256_prefix={} verify_outcome=HybridVerified}}",
        s.transport_id, s.bytes.size(), s.prefix);
  };
  const auto events = capture.events();
  std::vector<std::string> handled;
  std::map<std::string, int> verified;
  for (const auto& e : events) {
    SCOPED_TRACE(e.message);
    const auto* span = e.span("wendril.dispatch_inbound");
    ASSERT_NE(span, nullptr);
    const Sent& own = *span->field("transport_id") == "mem-first" ? sent[0] : sent[1];
    if (e.message == "handled") {
      handled.push_back(*e.field("text"));
      EXPECT_EQ(*e.field("text"), own.text);
    }
    if (e.message == "envelope verified") ++verified[own.text];
    EXPECT_EQ(spans_of(e), span_of(own));
  }
  // The second was handled while the first waited in its handler.
  EXPECT_EQ(handled, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(verified, (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
}

// The run loop: at most 64 envelopes in dispatch at once and 1,024 taken
// (the transport's sender waits for the next), whether one sender sends
// them all, whose envelopes then fill every dispatch slot together, or a
// thousand; the dispatch tasks stay those 64 however many are taken.
TEST_F(Inbound, TheRunLoopBoundsDispatchWhoeverSends) {
  struct Case {
    std::string name;
    int senders;
  };
  for (const Case& c : {Case{"one sender", 1}, Case{"a thousand senders", 1000}}) {
    SCOPED_TRACE(c.name);
    // Named, not bound: a lambda below captures them (clang 14 refuses a binding).
    auto near_far = MemoryTransport::pair("mem");
    auto& near = std::get<0>(near_far);
    auto& far = std::get<1>(near_far);
    auto in_flight = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto total = std::make_shared<std::atomic<int>>(0);
    auto slow = [=](wendril::runtime::InboundEnvelope, const Wendril&) -> common::Task<void> {
      const int now_in = ++*in_flight;
      for (int m = most->load(); now_in > m && !most->compare_exchange_weak(m, now_in);) {
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!release->load()) {
        timer.expires_after(1ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      --*in_flight;
      ++*total;
    };
    auto loop = make_wendril(near, {}, "node-b", 40, slow);
    auto [stop, watch] = common::make_watch();
    auto ended = start(loop.run(watch));
    ASSERT_TRUE(eventually([&] { return near->listening(); }));
    const std::size_t tasks_before = runtime()->live_tasks();
    constexpr int kEnvelopes = 3000;
    auto sent = start([](std::shared_ptr<MemoryTransport> out, int senders) -> common::Task<void> {
      for (int i = 0; i < kEnvelopes; ++i) {
        auto e = wendril::model::build_envelope_at(MessageType::InlineText, fmt::format("sender-{}", i % senders),
                                                   "node-b", common::json::Value(nullptr), std::nullopt,
                                                   common::utc_now(), {});
        e.body = fmt::format("[0, {}]", i);
        const std::string bytes = wendril::model::write_envelope(e);
        (void)co_await out->send("node-b", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      }
    }(far, c.senders));
    // Held: 1,024 taken, the next waits at the transport, 64 in dispatch.
    ASSERT_TRUE(eventually([&] { return far->accepted() == 1024 && far->started() == 1025; }));
    ASSERT_TRUE(eventually([&] { return most->load() == 64; }));
    EXPECT_LE(runtime()->live_tasks(), tasks_before + 64 + 1 + 8) << "the sender's task and a little slack";
    release->store(true);
    ASSERT_TRUE(eventually([&] { return total->load() == kEnvelopes; }));
    EXPECT_EQ(most->load(), 64);
    stop.send(true);
    EXPECT_TRUE(eventually([&] { return ended->load() && sent->load(); }));
  }
}

// One sender's envelopes through the run loop and dispatch_inbound: sixteen
// are in their handler at once (each handler returns only once all sixteen
// are inside it), and the sender's texts still reach a subscriber in the
// order they arrived.
TEST_F(Inbound, OneSendersEnvelopesAreDispatchedAtOnce) {
  auto near_far = MemoryTransport::pair("mem");
  auto& near = std::get<0>(near_far);
  auto& far = std::get<1>(near_far);
  WendrilConfig config;
  config.replay_cache_capacity = 1000;
  auto loop = make_wendril(near, config, "node-b", 40);
  constexpr int kTogether = 16;
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  loop.handlers().register_handler(
      MessageType::ContentMiss,
      [inside, done](WendrilEnvelope, wendril::runtime::InboundContext,
                     Wendril) -> common::Task<wendril::runtime::HandlerResult> {
        ++*inside;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (inside->load() < kTogether) {
          timer.expires_after(1ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        ++*done;
        co_return std::vector<std::uint8_t>{};
      });
  auto texts = loop.inline_text_subscribers().subscribe().second;
  std::vector<std::string> together, in_order;
  for (int i = 0; i < kTogether; ++i) together.push_back(signed_by(*a_, envelope(MessageType::ContentMiss, "{}")));
  constexpr int kTexts = 64;
  for (int i = 0; i < kTexts; ++i)
    in_order.push_back(signed_by(*a_, envelope(MessageType::InlineText, fmt::format(R"({{"text":"{}"}})", i))));
  auto [stop, watch] = common::make_watch();
  auto ended = start(loop.run(watch));
  ASSERT_TRUE(eventually([&] { return near->listening(); }));
  auto send_all = [](std::shared_ptr<MemoryTransport> out, std::vector<std::string> batch) -> common::Task<void> {
    for (const auto& bytes : batch)
      (void)co_await out->send("node-b", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  };
  auto sent = start(send_all(far, together));
  ASSERT_TRUE(eventually([&] { return done->load() == kTogether; }));
  auto sent_texts = start(send_all(far, in_order));
  std::vector<int> seen;
  ASSERT_TRUE(eventually([&] {
    while (auto t = texts->try_next()) seen.push_back(std::stoi(t->text));
    return seen.size() == static_cast<std::size_t>(kTexts);
  }));
  std::vector<int> expected(kTexts);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
  stop.send(true);
  EXPECT_TRUE(eventually([&] { return ended->load() && sent->load() && sent_texts->load(); }));
}

// Turns of one sender: each is reached once every earlier one passed,
// whichever order they pass in, a dropped turn passes, and a sender is
// forgotten once none of its turns is alive. Another sender's turns are
// not held back by them.
TEST_F(Inbound, ArrivalTurnsAreReachedInTheirSendersOrder) {
  auto order = std::make_shared<wendril::runtime::ArrivalOrder>();
  auto a1 = order->take("a"), a2 = order->take("a"), a3 = order->take("a"), a4 = order->take("a");
  auto b1 = order->take("b");
  runtime()->block_on(b1->reached());
  runtime()->block_on(a1->reached());
  auto third = start(a3->reached());
  auto second = start(a2->reached());
  a4->pass();  // ahead of its turn, as a dispatch whose envelope holds no text
  a1->pass();
  ASSERT_TRUE(eventually([&] { return second->load(); }));
  EXPECT_FALSE(third->load());
  a2.reset();
  ASSERT_TRUE(eventually([&] { return third->load(); }));
  a3.reset();
  EXPECT_EQ(order->senders(), 1u) << "every turn of a passed; b's is alive";
  b1.reset();
  EXPECT_EQ(order->senders(), 0u);
  auto again = order->take("a");
  runtime()->block_on(again->reached());
  // In the entry the last sender left: a's next turn is a's, after this one.
  auto next = order->take("a");
  EXPECT_EQ(order->senders(), 1u);
  auto reached_next = start(next->reached());
  again.reset();
  EXPECT_TRUE(eventually([&] { return reached_next->load(); }));
}

// A sink whose sends wait until released, as a peer that has not answered yet.
class HeldTransport final : public wendril::runtime::Transport {
 public:
  std::string id() const override { return "held"; }
  common::Task<wendril::runtime::SendResult> send(std::string, std::vector<std::uint8_t>) override {
    ++started;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!released.load()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    ++accepted;
    co_return wendril::runtime::SendAccepted{};
  }
  common::Task<common::Result<void, wendril::runtime::TransportError>> listen(wendril::runtime::InboundSender,
                                                                              common::WatchReceiver) override {
    co_return common::Result<void, wendril::runtime::TransportError>{};
  }
  std::atomic<int> started{0};
  std::atomic<int> accepted{0};
  std::atomic<bool> released{false};
};

// The acknowledgement is signed in dispatch and sent on a task of its own:
// dispatch ends while the peer has not answered, up to the bound of such
// sends; past it the dispatch sends its own and waits for the answer.
TEST_F(Inbound, AnAcknowledgementLeavesWithoutHoldingItsDispatch) {
  auto held = std::make_shared<HeldTransport>();
  WendrilConfig config;
  config.replay_cache_capacity = 1000;
  w_.emplace(make_wendril(held, config, "node-b", 40));
  w_->handlers().register_handler(MessageType::ContentMiss, counting());
  constexpr int kBound = static_cast<int>(wendril::runtime::kMaxAcknowledgementSends);
  for (int i = 0; i < kBound; ++i) {
    auto outcome = dispatch(signed_by(*a_, envelope(MessageType::ContentMiss, "{}")));
    ASSERT_EQ(outcome.end, End::delivered) << i;
    ASSERT_TRUE(outcome.acknowledged) << i;
  }
  EXPECT_TRUE(eventually([&] { return held->started.load() == kBound; }));
  EXPECT_EQ(held->accepted.load(), 0);
  auto past = std::make_shared<DispatchOutcome>();
  const std::string bytes = signed_by(*a_, envelope(MessageType::ContentMiss, "{}"));
  auto past_ended = start([](Wendril w, std::string b, std::shared_ptr<DispatchOutcome> out) -> common::Task<void> {
    *out = co_await wendril::runtime::dispatch_inbound(w, "mem", std::vector<std::uint8_t>(b.begin(), b.end()),
                                                       common::utc_now());
  }(*w_, bytes, past));
  ASSERT_TRUE(eventually([&] { return held->started.load() == kBound + 1; }));
  EXPECT_FALSE(past_ended->load()) << "past the bound, dispatch waits for its own acknowledgement";
  held->released = true;
  ASSERT_TRUE(eventually([&] { return past_ended->load(); }));
  EXPECT_TRUE(past->acknowledged);
  EXPECT_TRUE(eventually([&] { return held->accepted.load() == kBound + 1; }));
  EXPECT_EQ(handled_.load(), kBound + 1);
}

// What is acknowledged: whatever a handler or subscriber took, but an
// ephemeral text (an InlineText naming no message id), whose sender keeps
// no row an acknowledgement could settle. (A durable text is acknowledged
// once its consumers answered: the durable tests below.)
// What a subscriber or handler took is acknowledged to its signer, a text
// once its consumers answered (its sender may wait for it, whatever its
// body names); what nobody took is not.
TEST_F(Inbound, WhatWasTakenIsAcknowledged) {
  struct Case {
    std::string name;
    MessageType type;
    std::string body;
    End end;
    bool acknowledged_at_once;
    bool acknowledged;
  };
  const std::vector<Case> cases = {
      {"a text its subscriber and handler took", MessageType::InlineText, R"({"text":"hi"})", End::delivered, false,
       true},
      {"a content miss its handler took", MessageType::ContentMiss, "{}", End::delivered, true, true},
      {"an announcement its handler took", MessageType::FederationAnnouncement,
       announcement_text(wendril::model::FederationPriority::advisory, {}), End::delivered, true, true},
      {"a fetch nobody takes", MessageType::ContentFetch, R"({"sha256":[]})", End::no_handler, false, false},
  };
  int acknowledged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = sink_->started();
    auto outcome = dispatch(signed_by(*a_, envelope(c.type, c.body)));
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.acknowledged, c.acknowledged_at_once);
    if (c.type == MessageType::InlineText) {
      auto text = subscription_->try_next();
      ASSERT_TRUE(text);
      EXPECT_EQ(text->text, "hi");
      text->receipt->handled();  // and the handler returns on its own
      EXPECT_TRUE(eventually([&] { return handled_ == 1; }));
    }
    if (c.acknowledged)
      ++acknowledged;
    else
      EXPECT_EQ(sink_->started(), started) << "nothing sent";
    EXPECT_TRUE(eventually([&] { return sink_->accepted() == static_cast<std::uint64_t>(acknowledged); }));
  }
}

// Where a kind's own reading ends an envelope, its sender is told so and the
// refusal is counted: an InlineText whose body is no text (a copy refused
// alike: nothing of it was kept), a ContentBody whose content fails its
// hash. Neither reaches a handler or is acknowledged.
TEST_F(Inbound, AKindsRefusalIsAnsweredAndCounted) {
  wendril::model::ContentBody content;
  content.bytes = {1, 2, 3};  // its claimed hash (all zero) is not theirs
  const std::string bad_content = signed_by(
      *a_, envelope(MessageType::ContentBody, common::json::to_string(wendril::model::to_value(content))));
  const std::string no_text = signed_by(*a_, envelope(MessageType::InlineText, R"({"words":"no text"})"));
  auto scoped = envelope(MessageType::ContentMiss, R"({"sha256":[],"reason":"not_held"})");
  scoped.cohort_scope = daskor::trace::cohort_scope::Family{};  // nothing recorded of node-a
  const std::string out_of_scope = signed_by(*a_, scoped);
  const std::string unsigned_accord =
      signed_by(*a_, envelope(MessageType::FederationAnnouncement, R"({"priority":"accord_carrier"})"));
  struct Case {
    std::string name;
    std::string bytes;
    End end;
    std::string reason;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a text without its text", no_text, End::refused, "schema_invalid",
       "schema invalid: InlineText body parse: missing field `text`"},
      {"its copy", no_text, End::refused, "schema_invalid", "schema invalid: InlineText body parse: "},
      {"content that fails its hash", bad_content, End::content_gate, "content_integrity",
       "content integrity check failed: claimed_sha256=0000"},
      {"a scope its sender holds no record of", out_of_scope, End::cohort_scope, "cohort_scope_violation",
       "claimed cohort scope Family is not the one recorded for this sender"},
      {"an accord carrier without its holders' signatures", unsigned_accord, End::accord_refused, "accord_refused",
       "accord carrier refused at the multi-signature gate: "},
  };
  common::log::ScopedCapture capture("warn,wendril::wendril=debug");
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto judged = judge(c.bytes);
    EXPECT_EQ(judged.outcome.end, c.end);
    EXPECT_EQ(judged.kind, wendril::runtime::DispatchVerdict::Kind::refused);
    EXPECT_EQ(judged.code, c.reason);
    ASSERT_TRUE(judged.outcome.refusal);
    EXPECT_TRUE(judged.outcome.refusal->message().starts_with(c.text)) << judged.outcome.refusal->message();
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const auto failures = w_->metrics().snapshot().verify_failures_total;
  EXPECT_EQ(failures, (std::map<std::string, std::uint64_t>{{"accord_refused", 1},
                                                            {"cohort_scope_violation", 1},
                                                            {"content_integrity", 1},
                                                            {"schema_invalid", 2}}));
  // Each refusal is logged with its reason; at most one a second at ERROR.
  std::vector<std::string> logged;
  std::size_t at_error = 0;
  for (const auto& e : capture.events()) {
    if (e.message != "verify rejected") continue;
    logged.push_back(*e.field("verify_error_class"));
    if (e.level == common::log::Level::Error) ++at_error;
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"schema_invalid", "schema_invalid", "content_integrity",
                                              "cohort_scope_violation", "accord_refused"}));
  EXPECT_GE(at_error, 1u);
  EXPECT_LE(at_error, static_cast<std::size_t>(seconds.count()) + 1);
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_FALSE(subscription_->try_next());
  EXPECT_EQ(sink_->started(), 0u) << "nothing acknowledged";
}

// A transport whose listener hands its sending end to the test, which then
// hands envelopes over as a transport that can answer its sender does.
class HandingTransport final : public wendril::runtime::Transport {
 public:
  std::string id() const override { return "mem"; }
  common::Task<wendril::runtime::SendResult> send(std::string, std::vector<std::uint8_t>) override {
    co_return wendril::runtime::SendAccepted{};
  }
  common::Task<common::Result<void, wendril::runtime::TransportError>> listen(wendril::runtime::InboundSender inbound,
                                                                              common::WatchReceiver shutdown) override {
    {
      std::lock_guard lock(mutex_);
      inbound_ = std::move(inbound);
    }
    while (!shutdown.closed() && !shutdown.value()) (void)co_await shutdown.changed();
    std::lock_guard lock(mutex_);
    inbound_.reset();
    co_return common::Result<void, wendril::runtime::TransportError>{};
  }
  std::optional<wendril::runtime::InboundSender> inbound() const {
    std::lock_guard lock(mutex_);
    return inbound_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<wendril::runtime::InboundSender> inbound_;
};

// The fields dispatch logs a transport and a hash in: the transport as its
// id's wrapper, a hash as its 32 byte values.
TEST_F(Inbound, LogFieldsGiveTransportsAndHashesInTheirForms) {
  common::log::ScopedCapture capture("warn,wendril::wendril=debug");
  wendril::model::ContentBody content;
  content.bytes = {1, 2, 3};  // its claimed hash (all zero) is not theirs
  auto bad = envelope(MessageType::ContentBody, common::json::to_string(wendril::model::to_value(content)));
  auto ack = envelope(MessageType::DeliveryAttestation, "{}");
  ack.in_reply_to.emplace();
  std::iota(ack.in_reply_to->begin(), ack.in_reply_to->end(), std::uint8_t{1});
  for (const auto& e : {bad, ack}) dispatch(signed_by(*a_, e));
  std::string numbers = "[1";
  for (int i = 2; i <= 32; ++i) numbers += fmt::format(", {}", i);
  numbers += "]";
  std::string body_hash = "[";
  for (auto b : wendril::model::body_sha256(bad)) body_hash += fmt::format("{}{}", body_hash.size() > 1 ? ", " : "", b);
  body_hash += "]";
  struct Want {
    std::string message;
    std::string field;
    std::string value;
  };
  const std::string gate = "ContentBody rejected at dispatch gate: its body fails the integrity check";
  for (const Want& want : {Want{gate, "transport", R"(TransportId("mem"))"}, Want{gate, "body_sha256", body_hash},
                           Want{"in_reply_to set but no matching outbound row; dropping", "in_reply_to", numbers}}) {
    SCOPED_TRACE(want.message);
    const auto events = capture.events();
    auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.message == want.message; });
    ASSERT_NE(it, events.end());
    ASSERT_TRUE(it->field(want.field));
    EXPECT_EQ(*it->field(want.field), want.value);
  }
}

// Texts handed over at once to a run loop whose replay window holds four:
// each sender hears taken only of a text that is then handed on, and every
// other text is refused for now to its sender.
TEST_F(Inbound, ASenderHearsTakenOnlyOfWhatIsHandedOn) {
  using VerdictKind = wendril::runtime::DispatchVerdict::Kind;
  auto transport = std::make_shared<HandingTransport>();
  WendrilConfig config;
  config.replay_cache_capacity = 4;
  auto loop = make_wendril(transport, config, "node-b", 40);
  auto stream = loop.inline_text_subscribers().subscribe().second;
  auto [stop, watch] = common::make_watch();
  auto ended = start(loop.run(watch));
  ASSERT_TRUE(eventually([&] { return transport->inbound().has_value(); }));
  constexpr int kTexts = 12;
  std::vector<std::string> texts;
  std::vector<wendril::runtime::DispatchVerdict::Awaited> verdicts;
  std::vector<wendril::runtime::InboundEnvelope> envelopes;
  for (int i = 0; i < kTexts; ++i) {
    texts.push_back(fmt::format("text-{}", i));
    const std::string bytes = signed_by(*a_, envelope(MessageType::InlineText, R"({"text":")" + texts.back() + "\"}"));
    wendril::runtime::InboundEnvelope e{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "mem"};
    e.verdict = std::make_shared<wendril::runtime::DispatchVerdict>();
    verdicts.push_back(e.verdict->awaited());
    envelopes.push_back(std::move(e));
  }
  // All handed over in one step of one task, before any of them is dispatched.
  auto handed = start([](wendril::runtime::InboundSender in,
                         std::vector<wendril::runtime::InboundEnvelope> all) -> common::Task<void> {
    for (auto& e : all) (void)co_await in.send(std::move(e));
  }(*transport->inbound(), std::move(envelopes)));
  ASSERT_TRUE(eventually([&] {
    return std::all_of(verdicts.begin(), verdicts.end(), [](const auto& v) { return v.kind().has_value(); });
  }));
  std::set<std::string> told_taken;
  int refused_for_now = 0;
  for (int i = 0; i < kTexts; ++i) {
    if (verdicts[i].kind() == VerdictKind::taken) {
      told_taken.insert(texts[i]);
    } else {
      EXPECT_EQ(verdicts[i].kind(), VerdictKind::retry_later) << texts[i];
      EXPECT_EQ(verdicts[i].code(), "replay_window_full") << texts[i];
      ++refused_for_now;
    }
  }
  EXPECT_EQ(told_taken.size(), 4u);
  EXPECT_EQ(refused_for_now, kTexts - 4);
  std::set<std::string> handed_on;
  while (handed_on.size() < told_taken.size())
    if (auto t = stream->next_within(5s)) handed_on.insert(t->text); else break;
  EXPECT_EQ(handed_on, told_taken);
  EXPECT_FALSE(stream->try_next());
  stop.send(true);
  EXPECT_TRUE(eventually([&] { return ended->load() && handed->load(); }));
}

// The byte budget: once the envelopes taken reach it, the run loop takes no
// more and the sender waits, whatever the free lanes; all pass once room is made.
TEST_F(Inbound, TheRunLoopHoldsNoMoreThanItsByteBudget) {
  auto near_far = MemoryTransport::pair("mem");
  auto& near = std::get<0>(near_far);
  auto& far = std::get<1>(near_far);
  auto held = std::make_shared<std::atomic<std::size_t>>(0);
  auto most = std::make_shared<std::atomic<std::size_t>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto total = std::make_shared<std::atomic<int>>(0);
  auto slow = [=](wendril::runtime::InboundEnvelope in, const Wendril&) -> common::Task<void> {
    const std::size_t now_held = *held += in.envelope_bytes.size();
    for (std::size_t m = most->load(); now_held > m && !most->compare_exchange_weak(m, now_held);) {
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!release->load()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    *held -= in.envelope_bytes.size();
    ++*total;
  };
  constexpr std::size_t kEnvelope = 1000, kBudget = 10 * kEnvelope;
  WendrilConfig config;
  config.inbound_budget_bytes = kBudget;
  auto loop = make_wendril(near, config, "node-b", 40, slow);
  auto [stop, watch] = common::make_watch();
  auto ended = start(loop.run(watch));
  ASSERT_TRUE(eventually([&] { return near->listening(); }));
  constexpr int kEnvelopes = 40;
  auto sent = start([](std::shared_ptr<MemoryTransport> out) -> common::Task<void> {
    for (int i = 0; i < kEnvelopes; ++i) {
      // Each from a sender of its own, so that lanes never hold them back.
      auto e = wendril::model::build_envelope_at(MessageType::InlineText, fmt::format("sender-{}", i), "node-b",
                                                 common::json::Value(nullptr), std::nullopt, common::utc_now(), {});
      e.body = "[0]";
      std::string bytes = wendril::model::write_envelope(e);
      bytes.resize(kEnvelope, ' ');  // trailing blanks: any size
      (void)co_await out->send("node-b", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
  }(far));
  // The budget is reached, and the next envelope waits at the transport. The
  // sender counts an envelope accepted only after the run loop took it, so
  // the loop may hold the budget a moment before the sender's count says so.
  ASSERT_TRUE(eventually([&] {
    return held->load() >= kBudget && far->accepted() >= kBudget / kEnvelope && far->started() == far->accepted() + 1;
  }));
  EXPECT_LE(most->load(), kBudget);
  EXPECT_EQ(far->accepted(), kBudget / kEnvelope);
  release->store(true);
  ASSERT_TRUE(eventually([&] { return total->load() == kEnvelopes; }));
  EXPECT_LE(most->load(), kBudget);
  stop.send(true);
  EXPECT_TRUE(eventually([&] { return ended->load() && sent->load(); }));
}

// Envelopes of `bytes` bytes each (trailing blanks), from a sender of their
// own each, so that no order holds one back: "sender-<tag>-<i>".
std::vector<std::vector<std::uint8_t>> sized_envelopes(const std::string& tag, int count, std::size_t bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    auto e = wendril::model::build_envelope_at(MessageType::InlineText, fmt::format("sender-{}-{}", tag, i), "node-b",
                                               common::json::Value(nullptr), std::nullopt, common::utc_now(), {});
    e.body = "[0]";
    std::string text = wendril::model::write_envelope(e);
    text.resize(bytes, ' ');
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

common::Task<void> send_each(std::shared_ptr<MemoryTransport> out, std::vector<std::vector<std::uint8_t>> batch,
                             std::shared_ptr<std::atomic<int>> failed) {
  for (auto& bytes : batch)
    if (!co_await out->send("node-b", std::move(bytes))) ++*failed;
}

// How many of the tasks `start` started have not ended.
std::uint64_t unfinished(const std::vector<std::shared_ptr<std::atomic<bool>>>& tasks) {
  return static_cast<std::uint64_t>(std::count_if(tasks.begin(), tasks.end(), [](const auto& t) { return !t->load(); }));
}

// A dispatch that holds each envelope until released, counting what it
// holds at once and what it saw.
struct HeldDispatch {
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> held_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> most_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<int>> total = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::vector<std::uint8_t>, int>> seen =
      std::make_shared<std::map<std::vector<std::uint8_t>, int>>();

  wendril::runtime::InboundDispatch dispatch() const {
    return [*this](wendril::runtime::InboundEnvelope in, const Wendril&) -> common::Task<void> {
      const std::uint64_t now_held = *held_bytes += in.envelope_bytes.size();
      for (std::uint64_t m = most_bytes->load(); now_held > m && !most_bytes->compare_exchange_weak(m, now_held);) {
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!release->load()) {
        timer.expires_after(1ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      *held_bytes -= in.envelope_bytes.size();
      {
        std::lock_guard lock(*mutex);
        ++(*seen)[std::move(in.envelope_bytes)];
      }
      ++*total;
    };
  }
};

// Many transports' tasks handing envelopes over at once (each is taken on
// its own task, with no single taker between them) get no more taken than
// one does: the count or the byte budget plus at most one envelope; every
// task not done then waits with its next envelope, and all pass once room
// is made.
TEST_F(Inbound, TransportsHandingOverAtOnceStayWithinTheBounds) {
  constexpr std::size_t kEnvelope = 1000;
  struct Case {
    std::string name;
    std::uint64_t budget;
    std::uint64_t taken;
  };
  const std::vector<Case> cases = {
      {"the count", WendrilConfig{}.inbound_budget_bytes, 1024},
      {"the byte budget", 10 * kEnvelope, 10},
      {"the byte budget and one envelope past it", 10 * kEnvelope - 1, 10},
  };
  constexpr int kTasks = 8, kEach = 160;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto near_far = MemoryTransport::pair("mem");
    auto& near = std::get<0>(near_far);
    auto& far = std::get<1>(near_far);
    far->set_recording(false);
    HeldDispatch held;
    WendrilConfig config;
    config.inbound_budget_bytes = c.budget;
    auto loop = make_wendril(near, config, "node-b", 40, held.dispatch());
    auto [stop, watch] = common::make_watch();
    auto ended = start(loop.run(watch));
    ASSERT_TRUE(eventually([&] { return near->listening(); }));
    const std::size_t tasks_before = runtime()->live_tasks();
    auto failed = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<std::atomic<bool>>> senders;
    for (int t = 0; t < kTasks; ++t)
      senders.push_back(start(send_each(far, sized_envelopes(std::to_string(t), kEach, kEnvelope), failed)));
    ASSERT_TRUE(eventually([&] { return far->accepted() == c.taken && far->started() == c.taken + unfinished(senders); }));
    EXPECT_LE(held.most_bytes->load(), c.taken * kEnvelope);
    EXPECT_LE(runtime()->live_tasks(), tasks_before + 64 + kTasks + 8) << "the senders' tasks and a little slack";
    held.release->store(true);
    ASSERT_TRUE(eventually([&] { return held.total->load() == kTasks * kEach; }));
    EXPECT_LE(held.most_bytes->load(), c.taken * kEnvelope);
    EXPECT_EQ(failed->load(), 0);
    stop.send(true);
    EXPECT_TRUE(eventually([&] { return ended->load(); }));
    for (const auto& done : senders) EXPECT_TRUE(eventually([&] { return done->load(); }));
  }
}

// One sender's texts reach the subscriber in the order they arrived also
// when its transport waits for room between them, a few at a time in
// dispatch together.
TEST_F(Inbound, OneSendersTextsKeepTheirOrderWhileTheTransportWaitsForRoom) {
  auto near_far = MemoryTransport::pair("mem");
  auto& near = std::get<0>(near_far);
  auto& far = std::get<1>(near_far);
  constexpr int kTexts = 120;
  std::vector<std::string> texts;
  std::size_t largest = 0;
  for (int i = 0; i < kTexts; ++i) {
    texts.push_back(signed_by(*a_, envelope(MessageType::InlineText, fmt::format(R"({{"text":"{}"}})", i))));
    largest = std::max(largest, texts.back().size());
  }
  WendrilConfig config;
  config.replay_cache_capacity = 1000;
  config.inbound_budget_bytes = 3 * largest;  // three or four held at once
  auto loop = make_wendril(near, config, "node-b", 40);
  auto subscription = loop.inline_text_subscribers().subscribe(kTexts).second;
  auto [stop, watch] = common::make_watch();
  auto ended = start(loop.run(watch));
  ASSERT_TRUE(eventually([&] { return near->listening(); }));
  auto sent = start([](std::shared_ptr<MemoryTransport> out, std::vector<std::string> batch) -> common::Task<void> {
    for (const auto& bytes : batch)
      (void)co_await out->send("node-b", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }(far, texts));
  std::vector<int> seen;
  ASSERT_TRUE(eventually([&] {
    while (auto t = subscription->try_next()) seen.push_back(std::stoi(t->text));
    return seen.size() == static_cast<std::size_t>(kTexts);
  }));
  std::vector<int> expected(kTexts);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
  stop.send(true);
  EXPECT_TRUE(eventually([&] { return ended->load() && sent->load(); }));
}

// At the stop every envelope taken (its transport heard it was) is
// dispatched, also past the stop, and none still waiting for room at its
// transport is: their senders hear that the listener stopped.
TEST_F(Inbound, TheStopDispatchesWhatWasTakenAndNothingElse) {
  auto near_far = MemoryTransport::pair("mem");
  auto& near = std::get<0>(near_far);
  auto& far = std::get<1>(near_far);
  constexpr std::size_t kEnvelope = 1000;
  constexpr int kTaken = 4, kTasks = 8, kEach = 2;
  HeldDispatch held;
  WendrilConfig config;
  config.inbound_budget_bytes = kTaken * kEnvelope;
  auto loop = make_wendril(near, config, "node-b", 40, held.dispatch());
  auto [stop, watch] = common::make_watch();
  auto ended = start(loop.run(watch));
  ASSERT_TRUE(eventually([&] { return near->listening(); }));
  auto failed = std::make_shared<std::atomic<int>>(0);
  std::vector<std::vector<std::uint8_t>> all;
  std::vector<std::shared_ptr<std::atomic<bool>>> senders;
  for (int t = 0; t < kTasks; ++t) {
    auto batch = sized_envelopes(std::to_string(t), kEach, kEnvelope);
    all.insert(all.end(), batch.begin(), batch.end());
    senders.push_back(start(send_each(far, std::move(batch), failed)));
  }
  // Four taken, held in dispatch; every task not done waits with its next envelope.
  ASSERT_TRUE(eventually([&] { return far->accepted() == kTaken && far->started() == kTaken + unfinished(senders); }));
  stop.send(true);
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  for (const auto& done : senders) ASSERT_TRUE(eventually([&] { return done->load(); }));
  EXPECT_EQ(failed->load(), kTasks * kEach - kTaken);
  EXPECT_EQ(far->accepted(), static_cast<std::uint64_t>(kTaken));
  held.release->store(true);
  ASSERT_TRUE(eventually([&] { return held.total->load() == kTaken; }));
  std::lock_guard lock(*held.mutex);
  for (const auto& bytes : all) {
    const auto it = held.seen->find(bytes);
    EXPECT_EQ(it == held.seen->end() ? 0 : it->second, static_cast<int>(far->accepted_count(bytes)));
  }
}

// The kernel's count of this process's resident memory: `field` ("VmRSS",
// "VmHWM", the peak) in bytes.
std::uint64_t resident_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// 64 envelopes of 8,388,001-byte bodies `[0,0,...]` from a key the directory
// does not hold, sent at once by four senders: each is refused unknown
// without its body becoming a value (40 bytes of heap per byte of such a
// body, 340 MB each), and dispatch holds no more than its budget at once
// while the senders wait. The process's resident peak grows by at most
// twice the budget and one envelope (the envelopes held and the copy of each
// body read from them), the envelopes of the four waiting senders and of the
// run loop, and 64 MiB of slack: 184 MiB. A known sender gets through after.
TEST_F(Inbound, AFloodOfLargeBodiesFromAStrangerStaysWithinTheBudget) {
  auto near_far = MemoryTransport::pair("mem");
  auto& near = std::get<0>(near_far);
  auto& far = std::get<1>(near_far);
  far->set_recording(false);
  constexpr std::uint64_t kMiB = 1024 * 1024;
  WendrilConfig config;
  config.inbound_budget_bytes = 32 * kMiB;
  auto loop = make_wendril(near, config, "node-b", 40);
  auto texts = loop.inline_text_subscribers().subscribe().second;
  auto [stop, watch] = common::make_watch();
  auto ended = start(loop.run(watch));
  ASSERT_TRUE(eventually([&] { return near->listening(); }));

  auto flood = envelope(MessageType::InlineText, "");
  flood.signing_key_id = "stranger";
  constexpr std::size_t kBody = 8'388'001;
  flood.body.reserve(kBody);
  flood.body = "[0";
  while (flood.body.size() + 1 < kBody) flood.body += ",0";
  flood.body += ']';
  ASSERT_EQ(flood.body.size(), kBody);
  auto bytes = std::make_shared<const std::string>(wendril::model::write_envelope(flood));
  ASSERT_LE(bytes->size(), WendrilConfig{}.max_body_bytes);
  flood.body.clear();
  flood.body.shrink_to_fit();

  auto refused_unknown = [&] {
    const auto failures = loop.metrics().snapshot().verify_failures_total;
    const auto it = failures.find("unknown_key");
    return it == failures.end() ? std::uint64_t{0} : it->second;
  };
  constexpr int kSenders = 4, kEach = 16;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const std::uint64_t before = resident_bytes("VmRSS");
  std::vector<std::shared_ptr<std::atomic<bool>>> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(
        start([](std::shared_ptr<MemoryTransport> out, std::shared_ptr<const std::string> b) -> common::Task<void> {
          for (int n = 0; n < kEach; ++n)
            (void)co_await out->send("node-b", std::vector<std::uint8_t>(b->begin(), b->end()));
        }(far, bytes)));
  ASSERT_TRUE(eventually([&] { return refused_unknown() == kSenders * kEach; }));
  const std::uint64_t growth = resident_bytes("VmHWM") - before;
  std::uint64_t bound =
      2 * (config.inbound_budget_bytes + bytes->size()) + (kSenders + 1) * bytes->size() + 64 * kMiB;
#if VISTREL_SANITIZE
  // AddressSanitizer holds freed blocks back from reuse in its quarantine
  // (256 MiB by default) to catch a use after free, and keeps a byte of
  // shadow for every eight of heap: the resident peak holds both.
  bound = (bound + 256 * kMiB) / 8 * 9;
#endif
  EXPECT_LE(growth, bound) << growth / kMiB << " MiB";

  for (const auto& done : senders) EXPECT_TRUE(eventually([&] { return done->load(); }));

  const std::string known = signed_by(*a_, envelope(MessageType::InlineText, R"({"text":"after the flood"})"));
  ASSERT_TRUE(runtime()->block_on(far->send("node-b", std::vector<std::uint8_t>(known.begin(), known.end()))));
  std::optional<wendril::runtime::InlineText> text;
  ASSERT_TRUE(eventually([&] { return (text = texts->try_next()).has_value(); }));
  EXPECT_EQ(text->text, "after the flood");
  stop.send(true);
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

// ---- two objects in memory ----------------------------------------------------------

struct PairEngine : EngineFixture {
  void TestBody() override {}
};
struct PairEnginePostgres : OnPostgres<EngineFixture> {
  void TestBody() override {}
};

template <class Engine>
void durable_sends_end_acknowledged() {
  Engine a_engine, b_engine;
  a_engine.SetUp();
  if (a_engine.IsSkipped()) return;
  b_engine.SetUp();
  // Named, not bound: a lambda below captures them (clang 14 refuses a binding).
  auto a_transport_b_transport = MemoryTransport::pair("mem");
  auto& a_transport = std::get<0>(a_transport_b_transport);
  auto& b_transport = std::get<1>(a_transport_b_transport);
  WendrilConfig config;
  config.dispatcher_poll_interval = 20ms;
  config.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
  auto a = a_engine.make_wendril(a_transport, config, "node-a", 1);
  auto b = b_engine.make_wendril(b_transport, config, "node-b", 90);
  auto key_of = [](const Wendril& w) {
    auto k = w.signer()->ed25519_public_key();
    return b64(k);
  };
  // The seed signers have no post-quantum half, so the directory rows
  // carry none: the strict policy refuses them, Ed25519 alone is accepted.
  for (auto* e : {static_cast<EngineFixture*>(&a_engine), static_cast<EngineFixture*>(&b_engine)}) {
    e->register_key("node-a", key_of(a));
    e->register_key("node-b", key_of(b));
  }
  auto subscription = b.inline_text_subscribers().subscribe();
  auto& texts = subscription.second;
  // B answers a ContentFetch from its store of one blob.
  const std::vector<std::uint8_t> blob = {'b', 'l', 'o', 'b'};
  const auto blob_hash = crypto::sha256(blob);
  b.handlers().register_handler(MessageType::ContentFetch,
                                [blob, blob_hash](WendrilEnvelope env, wendril::runtime::InboundContext,
                                                  Wendril w) -> common::Task<wendril::runtime::HandlerResult> {
                                  wendril::model::ContentBody body;
                                  std::copy(blob_hash.begin(), blob_hash.end(), body.sha256.begin());
                                  body.bytes = blob;
                                  auto sent = co_await w.send_envelope(env.signing_key_id, MessageType::ContentBody,
                                                                       wendril::model::to_value(body), {});
                                  if (!sent)
                                    co_return tl::unexpected(wendril::model::HandlerError(
                                        wendril::model::handler_error::Storage{sent.error().message()}));
                                  co_return std::vector<std::uint8_t>{};
                                });

  auto [a_stop, a_watch] = common::make_watch();
  auto [b_stop, b_watch] = common::make_watch();
  auto a_ended = a_engine.start(a.run(a_watch));
  auto b_ended = b_engine.start(b.run(b_watch));
  ASSERT_TRUE(eventually([&] { return a_transport->listening() && b_transport->listening(); }));

  auto queued = a_engine.runtime()->block_on(a.send_durable("node-b", "durable", {}));
  ASSERT_TRUE(queued) << queued.error().message();
  // Not acknowledged while the subscriber has not taken it.
  std::optional<wendril::runtime::InlineText> text;
  ASSERT_TRUE(eventually([&] { return (text = texts->try_next()).has_value(); }));
  EXPECT_EQ(text->sender_key_id + ":" + text->text, "node-a:durable");
  EXPECT_TRUE(a_engine.reaches(queued->queue_id, OutboundStatus::awaiting_ack));
  EXPECT_FALSE(a_engine.status(queued->queue_id)->ack_envelope_bytes);
  text->receipt->handled();
  EXPECT_TRUE(a_engine.reaches(queued->queue_id, OutboundStatus::delivered));
  auto row = a_engine.status(queued->queue_id);
  ASSERT_TRUE(row && row->ack_envelope_bytes);
  auto ack = wendril::model::read_envelope(std::string_view(
      reinterpret_cast<const char*>(row->ack_envelope_bytes->data()), row->ack_envelope_bytes->size()));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->message_type, MessageType::DeliveryAttestation);
  EXPECT_EQ(ack->signing_key_id, "node-b");
  EXPECT_EQ(ack->in_reply_to, queued->body_sha256);
  EXPECT_FALSE(texts->try_next());  // seen once

  // An announcement is answered with a queued delivery attestation, whose
  // arrival records B's reach at A.
  auto announcement = common::json::parse(announcement_text(wendril::model::FederationPriority::advisory, {}));
  ASSERT_TRUE(announcement);
  auto sent = a_engine.runtime()->block_on(
      a.send_envelope("node-b", MessageType::FederationAnnouncement, std::move(*announcement), {}));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(eventually([&] {
    auto rows = b_engine.runtime()->block_on(b_engine.queue().list_outbound({}, 10));
    return rows && rows->size() == 1 && rows->front().message_type == "DeliveryAttestation" &&
           rows->front().status == OutboundStatus::delivered;
  }));
  // (A's own sends record the medium "mem"; the attestation names "other".)
  EXPECT_TRUE(eventually([&] { return a.reachability()->peer_snapshot("node-b").contains("other"); }));

  // A content fetch completed by the peer asked.
  std::array<std::uint8_t, 32> wanted{};
  std::copy(blob_hash.begin(), blob_hash.end(), wanted.begin());
  auto fetched = a_engine.runtime()->block_on(a.fetch_content("node-b", wanted, 5s));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->kind, wendril::runtime::FetchedContent::Kind::bytes);
  EXPECT_EQ(fetched->bytes, blob);

  a_stop.send(true);
  b_stop.send(true);
  EXPECT_TRUE(eventually([&] { return a_ended->load() && b_ended->load(); }));
  a_engine.TearDown();
  b_engine.TearDown();
}

TEST(InboundPair, DurableSendsEndAcknowledged) { durable_sends_end_acknowledged<PairEngine>(); }
TEST(InboundPairPostgres, DurableSendsEndAcknowledged) { durable_sends_end_acknowledged<PairEnginePostgres>(); }

}  // namespace
