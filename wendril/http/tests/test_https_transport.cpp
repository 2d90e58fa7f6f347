// The HTTPS transport over real TLS on loopback: mutual TLS judged against
// the engine's key directory, bearer tokens, the body limit, the bounds
// against strangers, the status mapping of send, and an independent client.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <thread>

#include "common/watch.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "http_test_support.hpp"
#include "key_registration.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/signing.hpp"

namespace {

using namespace http_test;
using wendril::http::HttpClientOptions;
using wendril::http::HttpServerConfig;
using wendril::http::HttpsTransport;
using wendril::http::HttpTransport;
using wendril::http::HttpTransportConfig;
using wendril::runtime::TransportError;

std::string outcome_of(const wendril::runtime::SendResult& sent) {
  if (!sent) return "error " + sent.error().message();
  if (sent->refusal) return "refused " + sent->refusal->code + " " + sent->refusal->detail;
  return "delivered";
}

class HttpsTest : public wendril_test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    directory_ = wendril::runtime::engine_verify_directory(cell_->directory());
    server_ = dev_identity(dir(), "server-node", 1);
    alice_ = dev_identity(dir(), "alice", 40);
    register_key("alice", alice_.public_b64());
  }
  std::string dir() const { return dir_.path().string(); }

  HttpServerConfig server_config() {
    HttpServerConfig config;
    config.tls_cert_path = server_.cert_path;
    config.tls_key_path = server_.key_path;
    config.listen_addr = {"127.0.0.1", 0};
    config.directory = directory_;
    config.dev_self_signed = true;
    return config;
  }
  std::shared_ptr<HttpsTransport> https(HttpServerConfig config, HttpClientOptions client = {},
                                        std::map<std::string, std::string> urls = {}) {
    auto t = HttpsTransport::create(std::move(config), std::move(client), std::move(urls));
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return *t;
  }
  std::unique_ptr<Listening> listen(const std::shared_ptr<HttpsTransport>& t) {
    auto l = std::make_unique<Listening>(runtime(), t, [t] { return t->bound_port(); });
    EXPECT_NE(l->port(), 0) << "listener did not start";
    return l;
  }
  // Client options trusting the server's certificate, with `who` as identity.
  HttpClientOptions client_as(const Identity* who, std::chrono::milliseconds timeout = 5000ms) {
    HttpClientOptions o;
    o.ca_pool = server_.cert_path;
    if (who) {
      o.client_cert = who->cert_path;
      o.client_key = who->key_path;
    }
    o.timeout = timeout;
    return o;
  }
  void put_key(daskor::directory::KeyRecord record) {
    auto put = runtime()->block_on(cell_->directory().put_public_key(record));
    ASSERT_TRUE(put) << put.error().message();
  }
  // Keys the directory holds but not in force: no longer, or not yet (an
  // unsigned row dates its start as given).
  void register_expired(const std::string& key_id, const Identity& who) {
    auto row = store_test::contract_key(key_id);
    row.pubkey_ed25519_base64 = who.public_b64();
    row.valid_until = *common::utc_now().plus(std::chrono::hours(-1));
    put_key(row);
  }
  void register_not_yet_valid(const std::string& key_id, const Identity& who) {
    auto row = store_test::contract_key(key_id);
    row.pubkey_ed25519_base64 = who.public_b64();
    row.valid_from = row.scrub_timestamp = *common::utc_now().plus(std::chrono::hours(1));
    put_key(row);
  }
  // Revoked by itself.
  void register_revoked(const std::string& key_id, const Identity& who) {
    register_key(key_id, who.public_b64());
    const auto r = wendril_test::signed_revocation(fmt::format("9b6f8e52-3c1a-4d7e-8f90-{:012x}", ++revocations_),
                                                   key_id, key_id, *crypto::Ed25519SigningKey::from_seed(who.seed),
                                                   *common::utc_now().plus(std::chrono::hours(-1)));
    auto stored = runtime()->block_on(cell_->directory().put_revocation(r));
    ASSERT_TRUE(stored) << stored.error().message();
  }
  int revocations_ = 0;

  std::shared_ptr<wendril::runtime::VerifyDirectory> directory_;
  Identity server_;
  Identity alice_;
};

TEST_F(HttpsTest, MutualTlsAdmitsOnlyTheDirectorysKeyInForce) {
  auto config = server_config();
  config.mtls_required = true;
  auto listening = listen(https(config));
  const std::string url = listening->url(true);

  // Keys that the directory refuses: another key under alice's name, a
  // name it does not hold, a key past its validity, a revoked key.
  std::filesystem::create_directories(dir() + "/imp");
  Identity impostor = dev_identity(dir() + "/imp", "alice", 90);
  Identity stranger = dev_identity(dir(), "stranger", 50);
  Identity expired = dev_identity(dir(), "expired", 60);
  register_expired("expired", expired);
  Identity revoked = dev_identity(dir(), "revoked", 70);
  register_revoked("revoked", revoked);
  Identity early = dev_identity(dir(), "early", 80);
  register_not_yet_valid("early", early);

  // Every certificate the directory refuses is answered after its
  // handshake as an envelope of that key would be: a name it does not hold
  // 403 unknown_key, one it holds but not in force, or holds another key
  // for, 403 signature_mismatch saying why. Each is told here too, at WARN,
  // under the answer's reason: the key held for the name, and the key shown.
  // A client without a certificate fails its handshake.
  common::log::ScopedCapture capture("debug");
  enum class Outcome { admitted, refused, cut };
  struct Case {
    const char* name;
    const Identity* who;
    Outcome outcome;
    const char* answer = "";   // the start of the 403's body
    std::string held = "";     // the key the WARN names as held
  };
  const Case cases[] = {
      {"registered key", &alice_, Outcome::admitted},
      {"another key's certificate", &impostor, Outcome::refused,
       "signature_mismatch: signature verification failed: crypto: client cert CN=alice SPKI does not match "
       "federation_keys.pubkey_ed25519_base64",
       alice_.public_b64()},
      {"unknown name", &stranger, Outcome::refused, "unknown_key: unknown signing key: stranger", "(none)"},
      {"expired key", &expired, Outcome::refused,
       "signature_mismatch: signature verification failed: crypto: key expired has expired (valid_until ",
       expired.public_b64()},
      {"revoked key", &revoked, Outcome::refused,
       "signature_mismatch: signature verification failed: crypto: key revoked is revoked (effective_at ",
       revoked.public_b64()},
      {"a key not yet valid", &early, Outcome::refused,
       "signature_mismatch: signature verification failed: crypto: key early is not yet valid (valid_from ",
       early.public_b64()},
      {"no certificate", nullptr, Outcome::cut},
      {"registered key again", &alice_, Outcome::admitted},
  };
  for (const auto& t : cases) {
    const std::string body = fmt::format("envelope from {}", t.name);
    auto answer = post(*runtime(), client_as(t.who), url, bytes_of(body));
    if (t.outcome == Outcome::refused) {
      ASSERT_TRUE(answer) << t.name << ": " << answer.error().text;
      EXPECT_EQ(answer->status, 403u) << t.name;
      EXPECT_TRUE(answer->body.starts_with(t.answer)) << t.name << ": " << answer->body;
      std::size_t told = 0;
      for (const auto& e : capture.events()) {
        const std::string* event = e.field("event");
        const std::string* shown = e.field("shown_ed25519");
        if (!event || *event != "wendril.https.client_certificate_refused" || !shown || *shown != t.who->public_b64())
          continue;
        ++told;
        EXPECT_EQ(e.level, common::log::Level::Warn) << t.name;  // the first of its name this second
        ASSERT_TRUE(e.field("held_ed25519")) << t.name;
        EXPECT_EQ(*e.field("held_ed25519"), t.held) << t.name;
        // One word for one refusal: the log's reason is the answer's.
        ASSERT_TRUE(e.field("reason")) << t.name;
        EXPECT_EQ(*e.field("reason"), answer->body.substr(0, answer->body.find(':'))) << t.name;
      }
      EXPECT_EQ(told, 1u) << t.name;
    } else if (t.outcome == Outcome::admitted) {
      ASSERT_TRUE(answer) << t.name << ": " << answer.error().text;
      EXPECT_EQ(answer->status, 202u) << t.name;
      auto got = listening->receive();
      ASSERT_TRUE(got) << t.name;
      EXPECT_EQ(std::string(got->envelope_bytes.begin(), got->envelope_bytes.end()), body);
      EXPECT_EQ(got->transport_id, "http");
      // The handshake's proof travels with the bytes.
      EXPECT_EQ(got->authenticated_peer,
                (wendril::runtime::AuthenticatedPeer{"alice", wendril::runtime::PeerAuthentication::mutual_tls}))
          << t.name;
    } else {
      EXPECT_FALSE(answer) << t.name << " was answered " << answer->status;
    }
  }
  // Nothing refused reached the inbound channel.
  EXPECT_FALSE(listening->receive(50ms));
}

// What a sender whose certificate the receiver refuses hears: the refusal in
// the receiver's words, never a connection cut short ("read response: stream
// truncated"), whether the receiver holds another key for its name (the
// peer made new keys, or this side holds a wrong row), cannot read its
// directory, or finds no Ed25519 key in the certificate.
TEST_F(HttpsTest, ASenderWhoseCertificateIsRefusedHearsWhy) {
  const std::string d = dir();
  std::filesystem::create_directories(d + "/new");
  const Identity new_keys = dev_identity(d + "/new", "alice", 91);  // alice's new keys; the directory holds the old
  ASSERT_EQ(sh(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {}/rsa.key", d)), 0);
  ASSERT_EQ(sh(fmt::format("openssl req -x509 -new -key {0}/rsa.key -subj /CN=alice -days 1 -out {0}/rsa.pem", d)), 0);
  auto failing = std::make_shared<KeyMap>();
  failing->fail = true;
  struct Case {
    const char* name;
    std::shared_ptr<wendril::runtime::VerifyDirectory> directory;
    std::string cert;
    std::string key;
    std::string outcome;
  };
  const Case cases[] = {
      {"another key than the directory's for its name", directory_, new_keys.cert_path, new_keys.key_path,
       "refused signature_mismatch HTTP 403 Forbidden: signature verification failed: crypto: client cert CN=alice "
       "SPKI does not match federation_keys.pubkey_ed25519_base64"},
      {"a directory that cannot be read", failing, alice_.cert_path, alice_.key_path,
       "refused verify_unavailable HTTP 503 Service Unavailable: verify substrate unavailable: lookup_public_key: "
       "store down"},
      {"no Ed25519 key", directory_, d + "/rsa.pem", d + "/rsa.key",
       "refused unauthorized HTTP 401: federation cn parse: client cert SPKI algorithm 1.2.840.113549.1.1.1 is not "
       "Ed25519 (1.3.101.112)"},
  };
  for (const Case& c : cases) {
    auto config = server_config();
    config.mtls_required = true;
    config.directory = c.directory;
    auto listening = listen(https(config));
    HttpClientOptions options = client_as(nullptr);
    options.client_cert = c.cert;
    options.client_key = c.key;
    auto sender = https(HttpServerConfig{}, options, {{"receiver", listening->url(true)}});
    EXPECT_EQ(outcome_of(runtime()->block_on(sender->send("receiver", bytes_of(c.name)))), c.outcome) << c.name;
    EXPECT_FALSE(listening->receive(50ms)) << c.name;
  }
}

// The operator replaces a key row as the host does: the transport hears of
// it as the host's subscription tells it.
class KeyRowReplacement {
 public:
  KeyRowReplacement(daskor::engine::EngineCell& cell, std::shared_ptr<HttpsTransport> told)
      : cell_(cell),
        subscription_(cell.directory().on_key_row_replaced(
            [weak = std::weak_ptr<HttpsTransport>(told)](const std::string& key_id) {
              if (auto held = weak.lock()) held->forget_peer(key_id);
            })) {}
  // `key_id`'s row now holds `who`'s key.
  void replace(const std::string& key_id, const Identity& who) {
    auto record = store_test::contract_key(key_id);
    record.pubkey_ed25519_base64 = who.public_b64();
    auto replaced = cell_.runtime()->block_on(cell_.directory().replace_public_key(record));
    ASSERT_TRUE(replaced) << replaced.error().message();
    ASSERT_TRUE(*replaced);
  }

 private:
  daskor::engine::EngineCell& cell_;
  std::shared_ptr<void> subscription_;
};

// A client's connection that mutual TLS admitted under a key row the
// operator then replaced closes at once: the next request on it fails
// over to a new handshake, where the old certificate no longer matches the
// row (refused, as any certificate of another key, and told why), while the
// new keys' certificate is served.
TEST_F(HttpsTest, AReplacedKeyRowClosesTheConnectionsAdmittedUnderTheOldKeys) {
  auto config = server_config();
  config.mtls_required = true;
  config.limits.head_timeout = 10min;  // an idle connection stays open until something closes it
  auto server = https(config);
  auto listening = listen(server);
  KeyRowReplacement replacing(*cell_, server);
  auto old_keys = wendril::http::HttpClient::create(client_as(&alice_));
  ASSERT_TRUE(old_keys);
  auto before = runtime()->block_on((*old_keys)->post(listening->url(true), "application/json", bytes_of("before"), {}));
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_EQ(before->status, 202u);
  ASSERT_TRUE(listening->receive());
  ASSERT_EQ(server->open_connections(), 1u) << "the client keeps its connection alive";

  std::filesystem::create_directories(dir() + "/new");
  const Identity new_keys = dev_identity(dir() + "/new", "alice", 95);
  replacing.replace("alice", new_keys);
  EXPECT_TRUE(common::testing::eventually([&] { return server->open_connections() == 0; }));
  auto after = runtime()->block_on((*old_keys)->post(listening->url(true), "application/json", bytes_of("after"), {}));
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->status, 403u) << "refused under the replaced keys";
  EXPECT_EQ(after->body,
            "signature_mismatch: signature verification failed: crypto: client cert CN=alice SPKI does not match "
            "federation_keys.pubkey_ed25519_base64");
  EXPECT_FALSE(listening->receive(50ms));

  auto renewed = post(*runtime(), client_as(&new_keys), listening->url(true), bytes_of("renewed"));
  ASSERT_TRUE(renewed) << renewed.error().text;
  EXPECT_EQ(renewed->status, 202u);
  auto got = listening->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->authenticated_peer,
            (wendril::runtime::AuthenticatedPeer{"alice", wendril::runtime::PeerAuthentication::mutual_tls}));
}

// A sender judging its peer's server by the directory does not reuse the
// kept-alive connection it judged under a row the operator then replaced:
// its next send connects anew and finds the server's certificate no longer
// the row's key. A peer whose row stays keeps its connection.
TEST_F(HttpsTest, AReplacedKeyRowDropsTheKeptAliveConnectionsToThatPeer) {
  auto replaced_config = server_config();
  replaced_config.limits.head_timeout = 10min;  // an idle connection stays open until something closes it
  auto replaced_server = https(replaced_config);
  auto replaced_listening = listen(replaced_server);
  Identity kept = dev_identity(dir(), "kept-node", 30);
  auto kept_config = replaced_config;
  kept_config.tls_cert_path = kept.cert_path;
  kept_config.tls_key_path = kept.key_path;
  auto kept_server = https(kept_config);
  auto kept_listening = listen(kept_server);
  register_key("server-node", server_.public_b64());
  register_key("kept-node", kept.public_b64());
  HttpClientOptions judging;
  judging.server_directory = directory_;
  judging.timeout = 5000ms;
  auto sender = https(HttpServerConfig{}, judging,
                      {{"server-node", replaced_listening->url(true)}, {"kept-node", kept_listening->url(true)}});
  KeyRowReplacement replacing(*cell_, sender);
  for (const char* peer : {"server-node", "kept-node"})
    EXPECT_EQ(outcome_of(runtime()->block_on(sender->send(peer, bytes_of("before")))), "delivered") << peer;
  ASSERT_TRUE(replaced_listening->receive());
  ASSERT_TRUE(kept_listening->receive());
  ASSERT_EQ(replaced_server->open_connections(), 1u);

  std::filesystem::create_directories(dir() + "/new");
  replacing.replace("server-node", dev_identity(dir() + "/new", "server-node", 96));
  const std::string refused = outcome_of(runtime()->block_on(sender->send("server-node", bytes_of("after"))));
  // Named as the server's certificate it is.
  EXPECT_NE(refused.find("tls handshake: server cert CN=server-node SPKI does not match "
                         "federation_keys.pubkey_ed25519_base64"),
            std::string::npos)
      << refused;
  EXPECT_FALSE(replaced_listening->receive(50ms));
  EXPECT_EQ(outcome_of(runtime()->block_on(sender->send("kept-node", bytes_of("kept")))), "delivered");
  ASSERT_TRUE(kept_listening->receive());
  EXPECT_EQ(kept_server->serve_status()->accepted.load(), 1u) << "the kept peer's connection served both sends";
}

// A client judging servers by the directory needs no authority: the
// server's certificate must name the key id the request expects and carry
// that id's directory key.
TEST_F(HttpsTest, AClientJudgesTheServerByTheExpectedKeyIdsDirectoryKey) {
  auto listening = listen(https(server_config()));
  register_key("server-node", server_.public_b64());
  std::filesystem::create_directories(dir() + "/other");
  Identity other = dev_identity(dir() + "/other", "server-node", 90);
  register_key("other-node", other.public_b64());
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    bool admitted;
    const char* refusal;
  };
  const Case cases[] = {
      {"the server's own key id", "server-node", true, ""},
      {"another key id", "alice", false, "server cert CN=server-node names another key than the expected alice"},
      {"a key id whose directory key differs", "other-node", false,
       "server cert CN=server-node names another key than the expected other-node"},
      {"no expected key id: authorities and host name", std::nullopt, false, "tls handshake"},
  };
  for (const auto& t : cases) {
    HttpClientOptions options;
    options.server_directory = directory_;
    options.timeout = 5000ms;
    auto client = wendril::http::HttpClient::create(options);
    ASSERT_TRUE(client);
    auto answer =
        runtime()->block_on((*client)->post(listening->url(true), "application/json", bytes_of("{}"), {}, t.expected));
    if (t.admitted) {
      ASSERT_TRUE(answer) << t.name << ": " << answer.error().text;
      EXPECT_EQ(answer->status, 202u) << t.name;
    } else {
      ASSERT_FALSE(answer) << t.name;
      EXPECT_EQ(answer.error().kind, wendril::http::ClientError::Kind::connect) << t.name;
      EXPECT_NE(answer.error().text.find(t.refusal), std::string::npos) << t.name << ": " << answer.error().text;
    }
  }
  // An expected key id the directory does not hold refuses it too.
  HttpClientOptions options;
  options.server_directory = directory_;
  auto client = wendril::http::HttpClient::create(options);
  ASSERT_TRUE(client);
  auto answer = runtime()->block_on(
      (*client)->post(listening->url(true), "application/json", bytes_of("{}"), {}, std::string("nobody")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "tls handshake: server cert CN=server-node names another key than the expected nobody");
}

TEST_F(HttpsTest, ClientAuthorityFileIsCheckedBesideTheDirectory) {
  const auto d = dir();
  // An authority, a certificate for alice's key signed by it, and one signed
  // by an authority the server does not trust.
  auto openssl_key = [&](const std::string& name) {
    ASSERT_EQ(sh(fmt::format("openssl genpkey -algorithm ed25519 -out {}/{}.key", d, name)), 0);
  };
  openssl_key("ca");
  openssl_key("rogue-ca");
  openssl_key("bob");
  for (const char* ca : {"ca", "rogue-ca"})
    ASSERT_EQ(sh(fmt::format("openssl req -x509 -new -key {0}/{1}.key -subj /CN={1} -days 2 -out {0}/{1}.pem", d, ca)),
              0);
  register_key("bob", common::base64_encode(openssl_public_key(d + "/bob.key")));
  ASSERT_EQ(sh(fmt::format("openssl req -new -key {0}/bob.key -subj /CN=bob -out {0}/bob.csr", d)), 0);
  for (const char* ca : {"ca", "rogue-ca"})
    ASSERT_EQ(sh(fmt::format("openssl x509 -req -in {0}/bob.csr -CA {0}/{1}.pem -CAkey {0}/{1}.key -CAcreateserial "
                             "-days 1 -out {0}/bob-by-{1}.pem",
                             d, ca)),
              0);
  auto config = server_config();
  config.mtls_required = true;
  config.client_ca_path = d + "/ca.pem";
  auto listening = listen(https(config));
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    bool admitted;
  };
  const Case cases[] = {
      {"signed by the authority", d + "/bob-by-ca.pem", d + "/bob.key", true},
      {"signed by an untrusted authority", d + "/bob-by-rogue-ca.pem", d + "/bob.key", false},
      // The directory still decides: alice's self-signed pair has no chain.
      {"self-signed", alice_.cert_path, alice_.key_path, false},
  };
  for (const auto& t : cases) {
    auto options = client_as(nullptr);
    options.client_cert = t.cert;
    options.client_key = t.key;
    auto answer = post(*runtime(), options, listening->url(true), bytes_of("x"));
    EXPECT_EQ(answer.has_value(), t.admitted) << t.name;
    if (answer) {
      EXPECT_EQ(answer->status, 202u) << t.name;
    }
  }
}

TEST_F(HttpsTest, BearerTokensMustBeSignedByTheKidsKeyAndShortLived) {
  // The server judges every token at the instant they were made for, so a
  // token's standing does not depend on how long the cases take to send.
  const auto now = now_s();
  auto config = server_config();
  config.bearer = wendril::http::BearerAuth{std::string("node-b"), directory_, [now] { return now; }};
  auto listening = listen(https(config));
  const Identity other = identity_from_seed(99);
  const Identity expired_key = identity_from_seed(61), revoked_key = identity_from_seed(71);
  register_expired("expired", expired_key);
  register_revoked("revoked", revoked_key);
  const std::string ed = R"({"alg":"EdDSA","typ":"JWT","kid":"alice"})";
  auto claims = [&](std::int64_t iat, std::int64_t exp, const std::string& extra = R"(,"aud":"node-b")") {
    return fmt::format(R"({{"iss":"alice","sub":"s","iat":{},"exp":{}{}}})", iat, exp, extra);
  };
  // A well-formed token of `kid`, signed by its own key.
  auto token_of = [&](const std::string& kid, const Identity& key) {
    return sign_jwt(fmt::format(R"({{"alg":"EdDSA","kid":"{}"}})", kid),
                    fmt::format(R"({{"iss":"{}","sub":"s","iat":{},"exp":{},"aud":"node-b"}})", kid, now, now + 60),
                    key.seed);
  };
  struct Case {
    const char* name;
    std::optional<std::string> authorization;  // none: no header
    unsigned status;
    std::string reason;  // prefix of the 401 body
  };
  const std::string good = sign_jwt(ed, claims(now, now + 120), alice_.seed);
  const Case cases[] = {
      {"right key", "Bearer " + good, 202, ""},
      {"expired within the skew", "Bearer " + sign_jwt(ed, claims(now - 200, now - 59), alice_.seed), 202, ""},
      {"no header", std::nullopt, 401, "missing Authorization header"},
      {"not ascii", "Bearer \xC3\xA9" + good, 401, "Authorization header not ASCII"},
      {"lower-case scheme", "bearer " + good, 401, "Authorization header missing Bearer scheme"},
      {"scheme alone", "Bearer", 401, "Authorization header missing Bearer scheme"},
      // HTTP drops the blank that ends a field value, so this is "Bearer".
      {"empty token", "Bearer ", 401, "Authorization header missing Bearer scheme"},
      {"token of dots", "Bearer ..", 401, "jwt header decode: "},
      {"malformed", "Bearer abc.def", 401, "jwt header decode: "},
      {"no kid", "Bearer " + sign_jwt(R"({"alg":"EdDSA"})", claims(now, now + 60), alice_.seed), 401,
       "jwt header missing kid"},
      {"unknown kid", "Bearer " + sign_jwt(R"({"alg":"EdDSA","kid":"nobody"})", claims(now, now + 60), alice_.seed),
       401, "federation_keys row missing for kid=nobody"},
      {"another key", "Bearer " + sign_jwt(ed, claims(now, now + 60), other.seed), 401, "jwt decode: InvalidSignature"},
      {"expired key", "Bearer " + token_of("expired", expired_key), 401, "federation_keys row missing for kid=expired"},
      {"revoked key", "Bearer " + token_of("revoked", revoked_key), 401, "federation_keys row missing for kid=revoked"},
      {"hmac", "Bearer " + sign_jwt(R"({"alg":"HS256","kid":"alice"})", claims(now, now + 60), alice_.seed), 401,
       "jwt decode: InvalidAlgorithm"},
      {"expired", "Bearer " + sign_jwt(ed, claims(now - 200, now - 61), alice_.seed), 401,
       "jwt decode: ExpiredSignature"},
      {"too long-lived", "Bearer " + sign_jwt(ed, claims(now, now + 301), alice_.seed), 401,
       "jwt decode: token lifetime"},
      {"no exp", "Bearer " + sign_jwt(ed, R"({"iss":"alice","sub":"s","iat":1,"aud":"node-b"})", alice_.seed), 401,
       "jwt decode: JSON error: missing field `exp`"},
      {"negative iat", "Bearer " + sign_jwt(ed, claims(-5, now + 60), alice_.seed), 401, "jwt decode: "},
      {"issued in the future", "Bearer " + sign_jwt(ed, claims(now + 3600, now + 3700), alice_.seed), 401,
       "jwt decode: "},
      {"wrong audience", "Bearer " + sign_jwt(ed, claims(now, now + 60, R"(,"aud":"node-c")"), alice_.seed), 401,
       "jwt decode: InvalidAudience"},
      {"no audience", "Bearer " + sign_jwt(ed, claims(now, now + 60, ""), alice_.seed), 401,
       "jwt decode: InvalidAudience"},
      {"issuer differs in case",
       "Bearer " + sign_jwt(ed,
                            R"({"iss":"Alice","sub":"s","iat":)" + std::to_string(now) + R"(,"exp":)" +
                                std::to_string(now + 60) + R"(,"aud":"node-b"})",
                            alice_.seed),
       401, "jwt iss=Alice does not match kid=alice"},
  };
  for (const auto& t : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (t.authorization) headers.emplace_back(t.name[0] == 'l' ? "authorization" : "Authorization", *t.authorization);
    auto answer = post(*runtime(), client_as(nullptr), listening->url(true), bytes_of(t.name), headers);
    ASSERT_TRUE(answer) << t.name << ": " << answer.error().text;
    EXPECT_EQ(answer->status, t.status) << t.name << ": " << answer->body;
    EXPECT_TRUE(answer->body.starts_with(t.reason)) << t.name << ": " << answer->body;
    if (t.status == 202) {
      auto got = listening->receive();
      ASSERT_TRUE(got) << t.name;
      EXPECT_EQ(std::string(got->envelope_bytes.begin(), got->envelope_bytes.end()), t.name);
      EXPECT_EQ(got->authenticated_peer,
                (wendril::runtime::AuthenticatedPeer{"alice", wendril::runtime::PeerAuthentication::bearer_token}))
          << t.name;
    }
  }
  EXPECT_FALSE(listening->receive(50ms));
}

TEST_F(HttpsTest, DirectoryFailureIsAnsweredLikeABadToken) {
  auto keys = std::make_shared<KeyMap>();
  keys->fail = true;
  auto config = server_config();
  config.bearer = wendril::http::BearerAuth{std::nullopt, keys};
  auto listening = listen(https(config));
  const auto now = now_s();
  auto token = sign_jwt(R"({"alg":"EdDSA","kid":"alice"})",
                        fmt::format(R"({{"iss":"alice","sub":"s","iat":{},"exp":{}}})", now, now + 60), alice_.seed);
  auto answer =
      post(*runtime(), client_as(nullptr), listening->url(true), bytes_of("x"), {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401u);
  EXPECT_EQ(answer->body, "directory lookup_public_key: verify substrate unavailable: lookup_public_key: store down");
}

TEST_F(HttpsTest, MutualTlsSwitchesTheBearerCheckOff) {
  auto config = server_config();
  config.mtls_required = true;
  config.bearer = wendril::http::BearerAuth{std::nullopt, directory_};
  auto listening = listen(https(config));
  auto answer = post(*runtime(), client_as(&alice_), listening->url(true), bytes_of("no token"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 202u);
}

TEST_F(HttpsTest, BodyLimitIsEnforcedWhileReading) {
  auto listening = listen(https(server_config()));
  std::vector<std::uint8_t> exact(wendril::http::kMaxEnvelopeBytes, 'a');
  auto fits = post(*runtime(), client_as(nullptr), listening->url(true), exact);
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->status, 202u);
  auto got = listening->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->envelope_bytes.size(), exact.size());
  exact.push_back('a');
  auto over = post(*runtime(), client_as(nullptr), listening->url(true), exact);
  ASSERT_TRUE(over) << over.error().text;
  EXPECT_EQ(over->status, 413u);
  // Answered as dispatch answers an envelope too large, which a sender reads
  // as that final refusal.
  EXPECT_EQ(over->body, "body_too_large: body too large: 8388609 > 8388608");
  EXPECT_FALSE(listening->receive(50ms));
}

TEST_F(HttpsTest, OtherPathsAndMethodsAndAClosedChannel) {
  auto listening = listen(https(server_config()));
  auto wrong_path =
      post(*runtime(), client_as(nullptr), fmt::format("https://127.0.0.1:{}/other", listening->port()), bytes_of("x"));
  ASSERT_TRUE(wrong_path);
  EXPECT_EQ(wrong_path->status, 404u);
  listening->close_inbound();
  auto closed = post(*runtime(), client_as(nullptr), listening->url(true), bytes_of("x"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 503u);
}

// Dispatch's verdict is the answer: taken 202; a refusal for now 503 with
// Retry-After; any other refusal a 4xx by what its reason means: every
// reason an operator can mend 403 (421 for a misrouted envelope), a text at
// fault 400 (413 too large). A refusal's body is its reason and its text,
// which a sender's transport reads back as a refusal under that reason, not
// as an i/o failure: final only for a text at fault, which its sender stops
// sending. Every reason of the refusal table is here.
TEST_F(HttpsTest, TheVerdictIsTheAnswer) {
  using Kind = wendril::runtime::DispatchVerdict::Kind;
  auto server = https(server_config());
  Listening listening(
      runtime(), server, [server] { return server->bound_port(); }, 64,
      [](const wendril::runtime::InboundEnvelope& e) {
        const std::string body(e.envelope_bytes.begin(), e.envelope_bytes.end());
        if (body == "taken") return Kind::taken;
        return wendril::runtime::refusal_standing(body)->for_now ? Kind::retry_later : Kind::refused;
      });
  struct Case {
    const char* reason;
    unsigned status;
    std::optional<std::string> retry_after;
    bool final = false;  // the sender ends its row failed
  };
  const Case cases[] = {
      {"taken", 202, std::nullopt},
      {"replay_window_full", 503, "1"},
      {"consumer_full", 503, "1"},
      {"no_consumer", 503, "1"},
      {"delivery_busy", 503, "1"},
      {"verify_unavailable", 503, "1"},
      {"not_judged", 503, "1"},
      {"pqc_pending_strict_reject", 403, std::nullopt},
      {"unknown_key", 403, std::nullopt},
      {"signature_mismatch", 403, std::nullopt},
      {"sent_at_out_of_window", 403, std::nullopt},
      {"cohort_scope_violation", 403, std::nullopt},
      {"trust_short_circuit", 403, std::nullopt},
      {"accord_refused", 403, std::nullopt},
      {"replay_detected", 403, std::nullopt},
      {"misrouted", 421, std::nullopt},
      {"body_too_large", 413, std::nullopt, true},
      {"schema_invalid", 400, std::nullopt, true},
      {"unsupported_schema_version", 400, std::nullopt, true},
      {"canonicalization_failed", 400, std::nullopt, true},
      {"content_integrity", 400, std::nullopt, true},
  };
  std::set<std::string> table, listed;
  for (std::uint8_t row = 0; !wendril::runtime::refusal_reason_at(row).empty(); ++row)
    table.emplace(wendril::runtime::refusal_reason_at(row));
  for (const Case& c : cases)
    if (c.status != 202) listed.emplace(c.reason);
  EXPECT_EQ(listed, table);
  auto sender = https(HttpServerConfig{}, client_as(nullptr), {{"node", listening.url(true)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto answer = post(*runtime(), client_as(nullptr), listening.url(true), bytes_of(c.reason));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->retry_after, c.retry_after);
    auto sent = runtime()->block_on(sender->send("node", bytes_of(c.reason)));
    ASSERT_TRUE(sent) << sent.error().message();
    if (c.status == 202) {
      EXPECT_EQ(answer->body, "");
      EXPECT_FALSE(sent->refusal);
      continue;
    }
    EXPECT_EQ(answer->body, std::string(c.reason) + ": judged so");
    ASSERT_TRUE(sent->refusal);
    EXPECT_EQ(sent->refusal->code, c.reason);
    EXPECT_EQ(sent->refusal->final, c.final);
    // The reason once, as the refusal's code; its detail the rest.
    EXPECT_TRUE(sent->refusal->detail.ends_with(": judged so")) << sent->refusal->detail;
    EXPECT_EQ(sent->refusal->detail.find(c.reason), std::string::npos) << sent->refusal->detail;
  }
}

// A sender that waits on the answer alone says so in a request header,
// which the endpoint hands to dispatch with the envelope; a post without
// it, or with another value, asks for the acknowledgement as before.
TEST_F(HttpsTest, ASenderWaitingOnTheAnswerAloneSaysSoBesideTheEnvelope) {
  auto server = https(server_config());
  auto listening = listen(server);
  auto sender = https(HttpServerConfig{}, client_as(nullptr), {{"node", listening->url(true)}});
  struct Case {
    std::string name;
    std::function<bool()> post;  // whether it was answered 202
    bool unwanted;
  };
  const auto posted = [&](std::vector<std::pair<std::string, std::string>> headers) {
    auto answer = post(*runtime(), client_as(nullptr), listening->url(true), bytes_of("envelope"), std::move(headers));
    return answer && answer->status == 202;
  };
  const auto sent = [&](bool unacknowledged) {
    auto result = runtime()->block_on(unacknowledged ? sender->send_unacknowledged("node", bytes_of("envelope"), nullptr)
                                                     : sender->send("node", bytes_of("envelope")));
    return result && !result->refusal;
  };
  const std::vector<Case> cases{
      {"send_unacknowledged", [&] { return sent(true); }, true},
      {"send", [&] { return sent(false); }, false},
      {"the header from another client", [&] { return posted({{"wendril-acknowledgement", "none"}}); }, true},
      {"another value", [&] { return posted({{"Wendril-Acknowledgement", "wanted"}}); }, false},
      {"no header", [&] { return posted({}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.post());
    auto got = listening->receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->acknowledgement_unwanted, c.unwanted);
  }
}

// A raw TCP client, for behaviour no HTTP client shows.
struct RawClient {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets;
  bool open_one(std::uint16_t port) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    s->connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    sockets.push_back(std::move(s));
    return true;
  }
  // True once the server has closed the socket (a read ends).
  static bool closed_by_server(boost::asio::ip::tcp::socket& s) {
    s.non_blocking(true);
    char c;
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(&c, 1), ec);
    return ec && ec != boost::asio::error::would_block;
  }
};

TEST_F(HttpsTest, StrangersHoldingConnectionsDoNotStarveAWellBehavedClient) {
  auto config = server_config();
  config.limits.max_connections = 64;
  config.limits.handshake_timeout = 300ms;
  config.limits.head_timeout = 300ms;
  config.limits.body_timeout = 300ms;
  auto transport = https(config);
  auto listening = listen(transport);
  // 300 connections that never start a handshake: beyond the limit they
  // are closed at once, the rest when the handshake time runs out.
  RawClient idle;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(idle.open_one(listening->port()));
  // The well-behaved client gets through within a bound, retrying while
  // every slot is taken.
  bool served = common::testing::eventually([&] {
    auto answer = post(*runtime(), client_as(nullptr, 2000ms), listening->url(true), bytes_of("welcome"));
    return answer && answer->status == 202;
  });
  EXPECT_TRUE(served);
  ASSERT_TRUE(listening->receive());
  // Every idle connection was closed by the server.
  EXPECT_TRUE(common::testing::eventually([&] {
    for (auto& s : idle.sockets)
      if (!RawClient::closed_by_server(*s)) return false;
    return true;
  }));
  EXPECT_TRUE(common::testing::eventually([&] { return transport->open_connections() == 0; }));
  EXPECT_FALSE(listening->receive(50ms));
}

TEST_F(HttpsTest, ClientsSendingSlowlyAreCutOffAndFreeTheirSlots) {
  // Every slot is taken by a client that sends its request head a byte at
  // a time (paced, as such a client is); the head time limit ends each.
  HttpTransportConfig config{{"127.0.0.1", 0}, {}, 2000ms, {}};
  config.limits.max_connections = 4;
  config.limits.head_timeout = 300ms;
  auto plain = HttpTransport::create(config);
  ASSERT_TRUE(plain);
  auto transport = *plain;
  Listening listening(runtime(), transport, [transport] { return transport->bound_port(); });
  std::atomic<int> cut_off{0};
  std::vector<std::unique_ptr<RawClient>> slow(4);
  const std::string head = "POST /wendril/inbound HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  for (auto& raw : slow) {
    raw = std::make_unique<RawClient>();
    ASSERT_TRUE(raw->open_one(listening.port()));
    boost::asio::write(*raw->sockets[0], boost::asio::buffer(head));
  }
  std::vector<std::thread> tricklers;
  for (auto& raw : slow)
    tricklers.emplace_back([&cut_off, socket = raw->sockets[0].get()] {
      boost::system::error_code ec;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!ec && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        boost::asio::write(*socket, boost::asio::buffer("a", 1), ec);
      }
      if (ec) ++cut_off;
    });
  const auto started = std::chrono::steady_clock::now();
  bool served = common::testing::eventually([&] {
    auto answer = post(*runtime(), {}, listening.url(false), bytes_of("welcome"));
    return answer && answer->status == 202;
  });
  EXPECT_TRUE(served);
  for (auto& t : tricklers) t.join();
  EXPECT_EQ(cut_off.load(), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  auto got = listening.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->envelope_bytes.begin(), got->envelope_bytes.end()), "welcome");
}

TEST_F(HttpsTest, AKeptAliveConnectionTheServerClosedIsReplaced) {
  auto config = server_config();
  config.limits.head_timeout = 200ms;  // the idle time of a kept-alive connection
  auto server = https(config);
  auto listening = listen(server);
  auto sender = https(HttpServerConfig{}, client_as(nullptr), {{"node", listening->url(true)}});
  EXPECT_EQ(outcome_of(runtime()->block_on(sender->send("node", bytes_of("first")))), "delivered");
  // The sender keeps its connection; the server closes it once idle.
  EXPECT_TRUE(common::testing::eventually([&] { return server->open_connections() == 0; }));
  EXPECT_EQ(outcome_of(runtime()->block_on(sender->send("node", bytes_of("second")))), "delivered");
  for (const char* want : {"first", "second"}) {
    auto got = listening->receive();
    ASSERT_TRUE(got) << want;
    EXPECT_EQ(std::string(got->envelope_bytes.begin(), got->envelope_bytes.end()), want);
  }
}

// A TLS server whose handler holds every request until its gate opens,
// counting the requests it holds at once; its status counts the
// connections it accepted.
struct HeldRequests {
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::pair<common::WatchSender, common::WatchReceiver> gate = common::make_watch(false);
};

common::Task<wendril::http::HttpResponse> held_answer(std::shared_ptr<HeldRequests> held) {
  const int now = ++held->holding;
  for (int seen = held->most.load(); now > seen && !held->most.compare_exchange_weak(seen, now);) {
  }
  auto gate = held->gate.second;
  while (!gate.value() && co_await gate.changed()) {
  }
  --held->holding;
  wendril::http::HttpResponse taken;
  taken.status = 202;
  co_return taken;
}

class GatedServer {
 public:
  GatedServer(common::Runtime& runtime, const HttpServerConfig& config) : runtime_(runtime) {
    auto tls = wendril::http::build_server_tls_config(config);
    EXPECT_TRUE(tls) << (tls ? "" : tls.error().message());
    wendril::http::ServeOptions options{config.limits, *tls, {}, status};
    options.control = control;
    options.routes.push_back(
        {"POST", "/in", [held = held](wendril::http::HttpRequest&) { return held_answer(held); }});
    auto [stop, watching] = common::make_watch();
    stop_.emplace(std::move(stop));
    // (The options travel behind a pointer, and the address is named before
    // the wait: GCC 12 does not destroy an aggregate coroutine argument, nor
    // one made inside a co_await's arguments, exactly once.)
    runtime.spawn([](std::shared_ptr<wendril::http::ServeOptions> o, common::WatchReceiver w) -> common::Task<void> {
      const wendril::http::SocketAddress address{"127.0.0.1", 0};
      (void)co_await wendril::http::serve_http(address, std::move(*o), std::move(w));
    }(std::make_shared<wendril::http::ServeOptions>(std::move(options)), std::move(watching)));
    EXPECT_TRUE(common::testing::eventually([&] { return status->port.load() != 0; }));
  }
  ~GatedServer() {
    stop_->send(true);
    EXPECT_TRUE(common::testing::eventually([&] { return status->port.load() == 0; }));
  }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/in", status->port.load()); }
  void open() { held->gate.first.send(true); }
  std::uint64_t accepted() const { return status->accepted.load(); }

  // `count` posts through `client` at once, each in a task of its own; the
  // statuses (kFailed plus the error's kind for a failure) once all have
  // ended.
  static constexpr unsigned kFailed = 1000;
  std::vector<unsigned> post_at_once(const std::shared_ptr<wendril::http::HttpClient>& client, int count,
                                     const std::function<void()>& meanwhile = {}) {
    auto answers = std::make_shared<std::vector<std::atomic<unsigned>>>(count);
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < count; ++i)
      runtime_.spawn([](std::shared_ptr<wendril::http::HttpClient> c, std::string u,
                        std::shared_ptr<std::vector<std::atomic<unsigned>>> out, int at,
                        std::shared_ptr<std::atomic<int>> done) -> common::Task<void> {
        auto answer = co_await c->post(u, "application/json", bytes_of("{}"), {});
        (*out)[at] = answer ? answer->status : kFailed + static_cast<unsigned>(answer.error().kind);
        ++*done;
      }(client, url(), answers, i, ended));
    if (meanwhile) meanwhile();
    EXPECT_TRUE(common::testing::eventually([&] { return ended->load() == count; }));
    std::vector<unsigned> statuses;
    for (auto& a : *answers) statuses.push_back(a.load());
    return statuses;
  }

  std::shared_ptr<HeldRequests> held = std::make_shared<HeldRequests>();
  std::shared_ptr<wendril::http::ServeStatus> status = std::make_shared<wendril::http::ServeStatus>();
  std::shared_ptr<wendril::http::ServeControl> control = std::make_shared<wendril::http::ServeControl>();

 private:
  common::Runtime& runtime_;
  std::optional<common::WatchSender> stop_;
};

// A key's connections close on the owner's word: one whose request is being
// answered once its answer is written, an idle one at once; another key's
// stay.
TEST_F(HttpsTest, AKeysConnectionsCloseAndOneBeingAnsweredGetsItsAnswerFirst) {
  auto config = server_config();
  config.mtls_required = true;
  config.limits.head_timeout = 10min;  // an idle connection stays open until something closes it
  GatedServer server(*runtime(), config);
  Identity bob = dev_identity(dir(), "bob", 80);
  register_key("bob", bob.public_b64());
  auto alice = wendril::http::HttpClient::create(client_as(&alice_));
  auto bobs = wendril::http::HttpClient::create(client_as(&bob));
  ASSERT_TRUE(alice && bobs);
  server.open();
  ASSERT_EQ(server.post_at_once(*bobs, 1), std::vector<unsigned>{202});
  server.held->gate.first.send(false);
  wendril::http::ServeControl::Closed closed;
  const auto answers = server.post_at_once(*alice, 1, [&] {
    ASSERT_TRUE(common::testing::eventually([&] { return server.held->holding.load() == 1; }));
    closed = server.control->close_key_connections("alice");
    server.open();
  });
  EXPECT_EQ(closed.now, 0u);
  EXPECT_EQ(closed.after_answer, 1u);
  EXPECT_EQ(answers, std::vector<unsigned>{202});
  // Alice's closed after its answer; bob's kept alive.
  EXPECT_TRUE(common::testing::eventually([&] { return server.status->connections.load() == 1; }));
  // Its client connects again (its kept-alive connection ended), and that
  // one closes too: at once when it stands idle between requests, or, when
  // its session has yet to step from the answer the client has just read,
  // as that step finds it closed.
  ASSERT_EQ(server.post_at_once(*alice, 1), std::vector<unsigned>{202});
  EXPECT_TRUE(common::testing::eventually([&] { return server.status->connections.load() == 2; }));
  closed = server.control->close_key_connections("alice");
  EXPECT_EQ(closed.now + closed.after_answer, 1u);
  EXPECT_TRUE(common::testing::eventually([&] { return server.status->connections.load() == 1; }));
  // A key holding none, and one the server never saw, close nothing.
  for (const char* key : {"alice", "nobody"}) {
    closed = server.control->close_key_connections(key);
    EXPECT_EQ(closed.now + closed.after_answer, 0u) << key;
  }
  EXPECT_EQ(server.status->connections.load(), 1u);
  EXPECT_EQ(server.post_at_once(*bobs, 1), std::vector<unsigned>{202});
  EXPECT_EQ(server.accepted(), 3u) << "bob's connection served both of its posts";
}

// Concurrent requests open connections up to the client's bound, wait for
// one to come free beyond it, and reuse them afterwards; connections the
// server closed while idle are replaced, each once, without losing a post.
TEST_F(HttpsTest, ThePoolOpensUpToItsBoundAndReusesItsConnections) {
  constexpr int kBound = 4;
  auto config = server_config();
  config.limits.head_timeout = 10s;
  GatedServer server(*runtime(), config);
  auto options = client_as(nullptr, 20'000ms);
  options.max_connections_per_origin = kBound;
  auto client = wendril::http::HttpClient::create(options);
  ASSERT_TRUE(client) << client.error().message();

  // Three times the bound at once: the bound's worth is held by the server,
  // the rest wait in the client and open nothing.
  auto statuses = server.post_at_once(*client, 3 * kBound, [&] {
    EXPECT_TRUE(common::testing::eventually([&] { return server.held->holding.load() == kBound; }));
    server.open();
  });
  EXPECT_EQ(statuses, std::vector<unsigned>(3 * kBound, 202u));
  EXPECT_EQ(server.held->most.load(), kBound);
  EXPECT_EQ(server.accepted(), static_cast<std::uint64_t>(kBound));  // the waiters took the freed ones

  // Afterwards the kept-alive connections serve again.
  statuses = server.post_at_once(*client, 2 * kBound);
  EXPECT_EQ(statuses, std::vector<unsigned>(2 * kBound, 202u));
  EXPECT_EQ(server.accepted(), static_cast<std::uint64_t>(kBound));
  EXPECT_LE(server.held->most.load(), kBound);
}

TEST_F(HttpsTest, PooledConnectionsTheServerClosedAreReplacedWithoutLosingAPost) {
  constexpr int kBound = 4;
  auto config = server_config();
  config.limits.head_timeout = 300ms;  // the idle time of a kept-alive connection
  GatedServer server(*runtime(), config);
  auto options = client_as(nullptr, 20'000ms);
  options.max_connections_per_origin = kBound;
  auto client = wendril::http::HttpClient::create(options);
  ASSERT_TRUE(client) << client.error().message();
  // The first round is held until all kBound connections are open.
  auto statuses = server.post_at_once(*client, kBound, [&] {
    EXPECT_TRUE(common::testing::eventually([&] { return server.held->holding.load() == kBound; }));
    server.open();
  });
  EXPECT_EQ(statuses, std::vector<unsigned>(kBound, 202u));
  // The server closes every idle connection; the client still holds them.
  EXPECT_TRUE(common::testing::eventually([&] { return server.status->connections.load() == 0; }));
  statuses = server.post_at_once(*client, 2 * kBound);
  EXPECT_EQ(statuses, std::vector<unsigned>(2 * kBound, 202u));
  // Each dead one was replaced by one new connection, and the bound held.
  EXPECT_EQ(server.accepted(), static_cast<std::uint64_t>(2 * kBound));
  EXPECT_LE(server.held->most.load(), kBound);
}

// The time limits of a kept-alive connection move with each request: one
// that serves for several times the client's time-out and the server's idle
// limit, never idle that long, is neither shut down by the client nor closed
// by the server.
TEST_F(HttpsTest, AConnectionServesLongerThanItsTimeLimitsWhileItIsUsed) {
  auto config = server_config();
  config.limits.head_timeout = 1000ms;
  GatedServer server(*runtime(), config);
  server.open();
  auto client = wendril::http::HttpClient::create(client_as(nullptr, 1000ms));
  ASSERT_TRUE(client) << client.error().message();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    auto answer = runtime()->block_on((*client)->post(server.url(), "application/json", bytes_of("{}"), {}));
    ASSERT_TRUE(answer) << i << ": " << answer.error().text;
    EXPECT_EQ(answer->status, 202u) << i;
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, 3000ms);
  EXPECT_EQ(server.accepted(), 1u);
}

// A request that finds every connection in use waits no longer than its
// time-out.
TEST_F(HttpsTest, ARequestWaitingForAConnectionEndsAtItsTimeOut) {
  GatedServer server(*runtime(), server_config());
  auto options = client_as(nullptr, 500ms);
  options.max_connections_per_origin = 1;
  auto client = wendril::http::HttpClient::create(options);
  ASSERT_TRUE(client) << client.error().message();
  const auto started = std::chrono::steady_clock::now();
  // The gate stays shut: the first holds the one connection to its time-out,
  // the others wait for it, and each ends at its own.
  auto statuses = server.post_at_once(*client, 3);
  const unsigned timed_out = GatedServer::kFailed + static_cast<unsigned>(wendril::http::ClientError::Kind::timeout);
  EXPECT_EQ(statuses, std::vector<unsigned>(3, timed_out));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  server.open();
}

// A request's exchange runs in the runtime's task that awaits it (counted
// while it waits, so shutdown knows of it; no task of its own, which every
// post would hand over to and back), and cancelling the request cancels the
// exchange: the connection is closed at once rather than left to the
// deadline.
TEST(HttpClientTasks, AnExchangeRunsAsARuntimeTaskAndEndsWithItsRequest) {
  auto rt = common::Runtime::create({.worker_threads = 1});
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto client = wendril::http::HttpClient::create(HttpClientOptions{.timeout = 600s});
  ASSERT_TRUE(client) << client.error().message();
  const auto url = fmt::format("http://127.0.0.1:{}/in", silent.local_endpoint().port());
  auto watch = common::make_watch();
  std::thread requester([&, watching = watch.second] {
    auto ran = rt->block_on([](std::shared_ptr<wendril::http::HttpClient> c, std::string u,
                               common::WatchReceiver w) -> common::Task<std::size_t> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto raced = co_await (c->post(u, "application/json", bytes_of("{}"), {}) || w.changed());
      co_return raced.index();
    }(*client, url, watching));
    EXPECT_EQ(ran, 1u);  // the cancellation won: the server never answers
  });
  boost::asio::ip::tcp::socket accepted(io);
  silent.accept(accepted);
  // The connection is accepted as soon as it is made, before the exchange
  // has written its request: cancel only once the request head has arrived,
  // so that what is cancelled is the wait for an answer.
  std::string request;
  boost::system::error_code ec;
  boost::asio::read_until(accepted, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(rt->live_tasks(), 1u);  // the wait, with its exchange in it
  watch.first.send(true);
  boost::asio::read(accepted, boost::asio::dynamic_buffer(request), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_TRUE(request.starts_with("POST /in HTTP/1.1")) << request;
  requester.join();
  EXPECT_TRUE(common::testing::eventually([&] { return rt->live_tasks() == 0; }));
}

// A server answering every POST with a scripted status, for the mapping.
class StatusServer {
 public:
  StatusServer(std::shared_ptr<common::Runtime> runtime, unsigned status, std::string body,
               std::chrono::milliseconds delay = 0ms)
      : runtime_(std::move(runtime)) {
    wendril::http::ServeOptions options;
    options.status = status_;
    wendril::http::HttpHandler handler =
        [status, body, delay](wendril::http::HttpRequest&) -> common::Task<wendril::http::HttpResponse> {
      if (delay.count() > 0) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      co_return wendril::http::HttpResponse{status, body, "text/plain"};
    };
    options.routes.push_back({"POST", "/in", handler});
    auto [stop, watching] = common::make_watch();
    stop_.emplace(std::move(stop));
    runtime_->spawn([](wendril::http::ServeOptions o, common::WatchReceiver w,
                       std::shared_ptr<std::atomic<bool>> d) -> common::Task<void> {
      wendril::http::SocketAddress any_port{"127.0.0.1", 0};
      (void)co_await wendril::http::serve_http(std::move(any_port), std::move(o), std::move(w));
      *d = true;
    }(std::move(options), std::move(watching), done_));
    common::testing::eventually([&] { return status_->port.load() != 0; });
  }
  ~StatusServer() {
    stop_->send(true);
    common::testing::eventually([&] { return done_->load(); });
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/in", status_->port.load()); }

 private:
  std::shared_ptr<common::Runtime> runtime_;
  std::shared_ptr<wendril::http::ServeStatus> status_ = std::make_shared<wendril::http::ServeStatus>();
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<common::WatchSender> stop_;
};

// Any server's answer, as a sender reads it: only a body that names one of
// dispatch's reasons, in the answer of its kind, is a refusal under it.
TEST_F(HttpsTest, SendMapsTheAnswerToAnOutcome) {
  struct Case {
    unsigned status;
    std::string http;   // through HttpTransport
    std::string https;  // through HttpsTransport (empty: the same)
    std::string body = "why";
  };
  const Case cases[] = {
      {202, "delivered", ""},
      {204, "delivered", ""},
      {301, "error transport-level i/o error: HTTP 301 Moved Permanently", ""},
      {401, "refused client_error HTTP 401 Unauthorized: why", "refused unauthorized HTTP 401: why"},
      {404, "refused client_error HTTP 404 Not Found: why", ""},
      {429, "refused rate_limited HTTP 429 Too Many Requests", ""},
      {500, "error transport-level i/o error: HTTP 500 Internal Server Error", ""},
      {503, "error transport-level i/o error: HTTP 503 Service Unavailable", ""},
      {460, "refused client_error HTTP 460 <unknown status code>: why", ""},
      {403, "refused unknown_key HTTP 403 Forbidden: unknown signing key: k", "",
       "unknown_key: unknown signing key: k"},
      {400, "refused schema_invalid HTTP 400 Bad Request", "", "schema_invalid"},
      {503, "refused no_consumer HTTP 503 Service Unavailable: x", "", "no_consumer: x"},
      {403, "refused client_error HTTP 403 Forbidden: no_consumer: x", "", "no_consumer: x"},
      {503, "error transport-level i/o error: HTTP 503 Service Unavailable", "", "unknown_key: x"},
      {403, "refused client_error HTTP 403 Forbidden: forbidden: x", "", "forbidden: x"},
      // What the peer wrote, shown as a refusal shows an outside value:
      // control characters escaped, at most 256 bytes and the length.
      {503, "refused no_consumer HTTP 503 Service Unavailable: a\\nb\\r\\u{1b}[31m", "", "no_consumer: a\nb\r\x1b[31m"},
      {403, "refused unknown_key HTTP 403 Forbidden: " + std::string(256, 'k') + "… (8000 bytes)", "",
       "unknown_key: " + std::string(8000, 'k')},
      {401, "refused client_error HTTP 401 Unauthorized: \\u{7}" + std::string(255, 'w') + "… (9000 bytes)",
       "refused unauthorized HTTP 401: \\u{7}" + std::string(255, 'w') + "… (9000 bytes)",
       "\a" + std::string(8999, 'w')},
      // Bytes that are not UTF-8 (a proxy's ISO-8859-1 page), and a byte
      // that starts a sequence before an escape sequence: shown escaped.
      {403, "refused client_error HTTP 403 Forbidden: Zugriff verweigert \\x{ff}\\x{e4}", "",
       "Zugriff verweigert \xff\xe4"},
      {403, "refused unknown_key HTTP 403 Forbidden: k\\x{c3}\\u{1b}[31m", "", "unknown_key: k\xc3\x1b[31m"},
      {401, "refused client_error HTTP 401 Unauthorized: \\x{ff}", "refused unauthorized HTTP 401: \\x{ff}", "\xff"},
  };
  for (const auto& t : cases) {
    StatusServer peer(runtime(), t.status, t.body);
    std::map<std::string, std::string> urls{{"peer", peer.url()}};
    auto http = HttpTransport::create({{"127.0.0.1", 0}, urls, 5000ms, {}});
    auto over_https = https(server_config(), {}, urls);
    EXPECT_EQ(outcome_of(runtime()->block_on((*http)->send("peer", bytes_of("e")))), t.http) << t.status;
    EXPECT_EQ(outcome_of(runtime()->block_on(over_https->send("peer", bytes_of("e")))),
              t.https.empty() ? t.http : t.https)
        << t.status;
  }
}

TEST_F(HttpsTest, SendFailuresAreClassed) {
  StatusServer slow_peer(runtime(), 202, "", 3000ms);
  // A port nobody listens on, held for the whole test: a socket bound to it
  // that never listens, without SO_REUSEADDR, so no other program's server
  // can bind it meanwhile (a port bound and let go at once was taken by a
  // server of a test running beside this one, which answered).
  boost::asio::io_context closed_io;
  boost::asio::ip::tcp::socket closed_holder(closed_io);
  closed_holder.open(boost::asio::ip::tcp::v4());
  closed_holder.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t closed_port = closed_holder.local_endpoint().port();
  // A server that takes connections and never answers: a TLS handshake with it never ends.
  boost::asio::io_context mute_io;
  boost::asio::ip::tcp::acceptor mute(mute_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::map<std::string, std::string> urls{{"slow", slow_peer.url()},
                                          {"closed", fmt::format("http://127.0.0.1:{}/in", closed_port)},
                                          {"mute", fmt::format("https://127.0.0.1:{}/in", mute.local_endpoint().port())},
                                          {"bad-url", "not a url"},
                                          {"no-host", "http:///in"}};
  auto t = https(server_config(), {{}, {}, {}, 200ms}, urls);
  const std::vector<std::uint8_t> too_large(wendril::http::kMaxEnvelopeBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string key;
    const std::vector<std::uint8_t>* body;
    std::string kind;
    std::string message_prefix;
    bool whole = false;  // the prefix is the whole message
  };
  const auto small = bytes_of("e");
  const Case cases[] = {
      {"no URL", "nobody", &small, "unreachable",
       "destination unreachable: no HTTPS URL configured for destination_key_id=nobody"},
      {"no URL wins over size", "nobody", &too_large, "unreachable", "destination unreachable: no HTTPS URL"},
      {"too large", "slow", &too_large, "body_too_large", "envelope too large: 8388609 bytes > 8388608"},
      // The request went out, its answer did not come: it may have arrived.
      {"timeout", "slow", &small, "timeout",
       "transport timeout after 200ms: it was sent and no answer came: it may or may not have arrived", true},
      // The connection never came up: nothing of the request left.
      {"timeout before the request", "mute", &small, "timeout", "transport timeout after 200ms: nothing was sent",
       true},
      {"refused connection", "closed", &small, "unreachable", "destination unreachable: connect: "},
      {"bad URL", "bad-url", &small, "io", "transport-level i/o error: "},
      {"no host", "no-host", &small, "io", "transport-level i/o error: "},
  };
  for (const auto& c : cases) {
    auto sent = runtime()->block_on(t->send(c.key, *c.body));
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(sent.error().message().starts_with(c.message_prefix)) << c.name << ": " << sent.error().message();
    if (c.whole) {
      EXPECT_EQ(sent.error().message(), c.message_prefix) << c.name;
    }
  }
  // The exact limit is posted.
  StatusServer peer(runtime(), 202, "");
  auto exact_t = https(server_config(), {}, {{"peer", peer.url()}});
  EXPECT_EQ(outcome_of(runtime()->block_on(
                exact_t->send("peer", std::vector<std::uint8_t>(wendril::http::kMaxEnvelopeBytes, 'x')))),
            "delivered");
}

// A TLS server of plain Asio on a thread of its own: its first connection's
// first request is answered 202 and the connection kept; the second request
// on it is read whole and the connection closed without an answer (a server
// that handled it, then failed). What comes after that, the listener meets
// as `then` says: connections accepted and never shaken hands with, or none
// (the listener closed).
class AnswersOnceThenClosesUnanswered {
 public:
  enum class Then { mute, closed };
  AnswersOnceThenClosesUnanswered(const Identity& identity, Then then)
      : then_(then), tls_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate_chain_file(identity.cert_path);
    tls_.use_private_key_file(identity.key_path, boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~AnswersOnceThenClosesUnanswered() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/in", port_); }
  int requests_read() const { return requests_.load(); }

 private:
  // One request whole: its head, then as many bytes as its Content-Length.
  template <class Stream>
  bool read_request(Stream& stream, std::string& buffer) {
    boost::system::error_code ec;
    const std::size_t head = boost::asio::read_until(stream, boost::asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
    if (ec) return false;
    std::size_t length = 0;
    if (auto at = buffer.find("Content-Length: "); at != std::string::npos && at < head)
      length = std::stoul(buffer.substr(at + 16));
    if (buffer.size() < head + length)
      boost::asio::read(stream, boost::asio::dynamic_buffer(buffer), boost::asio::transfer_exactly(head + length - buffer.size()), ec);
    if (ec) return false;
    buffer.erase(0, head + length);
    ++requests_;
    return true;
  }
  void serve() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, tls_);
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    std::string buffer;
    if (ec || !read_request(stream, buffer)) return;
    boost::asio::write(stream, boost::asio::buffer(std::string_view("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n")), ec);
    if (ec || !read_request(stream, buffer)) return;
    // Closed before the connection is: a client that connects again the
    // moment its connection closes would otherwise land in the backlog and
    // be reset, not refused.
    if (then_ == Then::closed) acceptor_.close(ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
    if (then_ == Then::closed) return;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
    while (!stopping_) {
      auto next = std::make_unique<boost::asio::ip::tcp::socket>(io_);
      acceptor_.accept(*next, ec);
      if (ec) return;
      held.push_back(std::move(next));
    }
  }

  const Then then_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A request written whole on a kept-alive connection that the server then
// closed without an answer may have been handled: the post goes once more
// on a fresh connection, and whatever that one meets (a handshake that never
// ends, a connection refused), the send says the request may or may not
// have arrived, never that nothing was sent, nor that the peer was not
// reached; a caller who believed that would send the text again.
TEST_F(HttpsTest, ARequestWrittenOnAConnectionThatClosedUnansweredMayHaveArrivedWhateverItsRetryMeets) {
  using Then = AnswersOnceThenClosesUnanswered::Then;
  const struct {
    Then then;
    std::string kind;
    std::string message;
  } cases[] = {
      {Then::mute, "timeout",
       "transport timeout after 1s: it was sent and no answer came: it may or may not have arrived"},
      {Then::closed, "io",
       "transport-level i/o error: connect: Connection refused: it was sent and no answer came: it may or may not "
       "have arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    AnswersOnceThenClosesUnanswered server(server_, c.then);
    auto sender = https(HttpServerConfig{}, client_as(nullptr, 1000ms), {{"peer", server.url()}});
    EXPECT_EQ(outcome_of(runtime()->block_on(sender->send("peer", bytes_of("first")))), "delivered");
    auto sent = runtime()->block_on(sender->send("peer", bytes_of("second")));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), c.kind);
    EXPECT_EQ(sent.error().message(), c.message);
    EXPECT_EQ(server.requests_read(), 2);
  }
}

TEST_F(HttpsTest, ListenFailuresAndClientOnlyMode) {
  auto first = listen(https(server_config()));
  auto busy = server_config();
  busy.listen_addr.port = first->port();
  auto over_tls = https(busy);
  auto tls_result = runtime()->block_on(
      over_tls->listen(wendril::runtime::make_inbound_channel(*runtime(), 1).first, common::make_watch().second));
  ASSERT_FALSE(tls_result);
  EXPECT_EQ(tls_result.error().kind(), "io");
  auto plain = HttpTransport::create({{"127.0.0.1", first->port()}, {}, 1000ms, {}});
  auto plain_result = runtime()->block_on(
      (*plain)->listen(wendril::runtime::make_inbound_channel(*runtime(), 1).first, common::make_watch().second));
  ASSERT_FALSE(plain_result);
  EXPECT_EQ(plain_result.error().message(),
            fmt::format("transport configuration error: bind 127.0.0.1:{}: Address already in use", first->port()));
  // A missing key file fails the listen, not the construction.
  auto broken = server_config();
  broken.tls_key_path = dir() + "/absent.pem";
  auto broken_result = runtime()->block_on(
      https(broken)->listen(wendril::runtime::make_inbound_channel(*runtime(), 1).first, common::make_watch().second));
  ASSERT_FALSE(broken_result);
  EXPECT_EQ(broken_result.error().kind(), "config");
  // Without a certificate the listen parks until the run stops, and sends work.
  HttpServerConfig client_only;
  auto parked_transport = https(client_only, client_as(nullptr), {{"peer", first->url(true)}});
  Listening parked(runtime(), parked_transport, [] { return std::uint16_t{1}; });
  EXPECT_FALSE(parked.ended());
  EXPECT_EQ(outcome_of(runtime()->block_on(parked_transport->send("peer", bytes_of("from client-only")))), "delivered");
  ASSERT_TRUE(first->receive());
  parked.stop();
  EXPECT_TRUE(parked.ended());
}

TEST(HttpsPeerUrls, OnlyHttpsHintsBecomeUrls) {
  std::vector<wendril::http::BootstrapPeer> peers{{"a", std::string("https://a.example:8443/wendril/inbound")},
                                                  {"b", std::string("http://b.example/wendril/inbound")},
                                                  {"c", std::nullopt},
                                                  {"d", std::string("tcp://1.2.3.4:4242")}};
  auto urls = wendril::http::https_peer_urls(peers);
  EXPECT_EQ(urls, (std::map<std::string, std::string>{{"a", "https://a.example:8443/wendril/inbound"}}));
}

TEST_F(HttpsTest, AnIndependentClientPostsASignedEnvelope) {
  auto config = server_config();
  config.mtls_required = true;
  auto listening = listen(https(config));
  // An envelope signed in the test with alice's key.
  auto signer = wendril::model::KeyPairSigner::from_seeds("alice", alice_.seed, std::nullopt);
  ASSERT_TRUE(signer);
  common::json::Value body("hello over https");
  auto envelope = wendril::model::build_envelope(wendril::model::MessageType::InlineText, "alice", "server-node", body,
                                                 std::nullopt);
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(wendril::model::sign_envelope(**signer, *envelope));
  const std::string wire = wendril::model::write_envelope(*envelope);
  write_text(dir() + "/envelope.json", wire);
  write_text(dir() + "/post.py", R"(import http.client, ssl, sys
port, ca, cert, key, path = sys.argv[1:6]
ctx = ssl.create_default_context(cafile=ca)
ctx.load_cert_chain(cert, key)
body = open(path, "rb").read()
conn = http.client.HTTPSConnection("127.0.0.1", int(port), context=ctx, timeout=10)
conn.request("POST", "/wendril/inbound", body=body, headers={"Content-Type": "application/json"})
print(conn.getresponse().status)
)");
  auto run = [&](const Identity& who) {
    const std::string out = dir() + "/status.txt";
    std::system(fmt::format("/usr/bin/python3 {}/post.py {} {} {} {} {}/envelope.json > {} 2>&1", dir(),
                            listening->port(), server_.cert_path, who.cert_path, who.key_path, dir(), out)
                    .c_str());
    return read_text(out);
  };
  EXPECT_EQ(run(alice_), "202\n");
  auto got = listening->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->envelope_bytes.begin(), got->envelope_bytes.end()), wire);
  // The same client with a key the directory does not hold gets nothing served.
  Identity stranger = dev_identity(dir(), "stranger", 77);
  EXPECT_NE(run(stranger), "202\n");
  EXPECT_FALSE(listening->receive(50ms));
}

}  // namespace

// ---- strangers at the connection cap, and heads the server cannot take -------------

// Connections of one kind of stranger, opened from a thread of their own
// with a blocking Asio client, as an attacker would hold them.
enum class Flood { idle_tcp, partial_client_hello, idle_tls, endless_chunked_body };

struct Strangers {
  boost::asio::io_context io;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> plain;
  std::vector<std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>> secured;

  Strangers() { tls.set_verify_mode(boost::asio::ssl::verify_none); }
  // Opens one; false once the server has refused or closed it on the way.
  bool open(Flood kind, std::uint16_t port) {
    const boost::asio::ip::tcp::endpoint at{boost::asio::ip::make_address("127.0.0.1"), port};
    boost::system::error_code ec;
    if (kind == Flood::idle_tcp || kind == Flood::partial_client_hello) {
      auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
      s->connect(at, ec);
      // The first bytes of a TLS record and no more: the handshake never ends.
      if (!ec && kind == Flood::partial_client_hello)
        boost::asio::write(*s, boost::asio::buffer(std::string_view("\x16\x03\x01\x02", 4)), ec);
      plain.push_back(std::move(s));
      return !ec;
    }
    auto s = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>(io, tls);
    s->lowest_layer().connect(at, ec);
    if (!ec) s->handshake(boost::asio::ssl::stream_base::client, ec);
    if (!ec && kind == Flood::endless_chunked_body)
      boost::asio::write(*s,
                         boost::asio::buffer(std::string_view("POST /wendril/inbound HTTP/1.1\r\nHost: x\r\n"
                                                              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")),
                         ec);
    secured.push_back(std::move(s));
    return !ec;
  }
};

TEST_F(HttpsTest, FreshPeersAreServedWhileStrangersHoldEveryConnection) {
  constexpr std::size_t kCap = 16;
  for (Flood kind : {Flood::idle_tcp, Flood::partial_client_hello, Flood::idle_tls, Flood::endless_chunked_body}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto config = server_config();
    config.limits.max_connections = kCap;
    config.limits.address_connections = kCap;  // the strangers share the fresh peer's address
    // Long enough that no stranger leaves on its own while the test runs:
    // only making room lets a newcomer in.
    config.limits.handshake_timeout = 60s;
    config.limits.head_timeout = 60s;
    config.limits.body_timeout = 60s;
    config.limits.body_grace = 60s;  // a body's pace would cut the chunked strangers opened first
    config.limits.shed_after = 0ms;  // strangers of a real flood are older than a moment
    auto transport = https(config);
    auto listening = listen(transport);
    Strangers strangers;
    for (std::size_t i = 0; i < 3 * kCap; ++i) (void)strangers.open(kind, listening->port());
    ASSERT_TRUE(common::testing::eventually([&] { return transport->open_connections() >= kCap; }));
    // Every fresh connection of a well-behaved peer is served, at once.
    for (int i = 0; i < 5; ++i) {
      auto answer = post(*runtime(), client_as(nullptr, 10'000ms), listening->url(true), bytes_of("welcome"));
      ASSERT_TRUE(answer) << i << ": " << answer.error().text;
      EXPECT_EQ(answer->status, 202u) << i;
      ASSERT_TRUE(listening->receive()) << i;
    }
    EXPECT_GE(transport->serve_status()->shed.load(), 5u);
    EXPECT_LE(transport->open_connections(), kCap + 1);
  }
}

TEST_F(HttpsTest, BodiesBeingReadShareOneBudget) {
  // Room for one declared body of 200 KB at a time; strangers declare one
  // each and stall after its first kilobyte.
  HttpTransportConfig config{{"127.0.0.1", 0}, {}, 10'000ms, {}};
  config.limits.body_limit = 200'000;
  config.limits.body_budget = 256 * 1024;
  config.limits.body_timeout = 60s;
  config.limits.head_timeout = 60s;
  config.limits.shed_after = 0ms;
  auto plain = HttpTransport::create(config);
  ASSERT_TRUE(plain);
  auto transport = *plain;
  Listening listening(runtime(), transport, [transport] { return transport->bound_port(); });
  RawClient stalled;
  const std::string head =
      "POST /wendril/inbound HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(1000, 'a');
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(stalled.open_one(listening.port()));
    boost::asio::write(*stalled.sockets.back(), boost::asio::buffer(head));
  }
  // All but one get 503 or are shed to make room; none holds more than the
  // budget meanwhile.
  auto settled = [&] {
    int waiting = 0;
    for (auto& s : stalled.sockets)
      if (!RawClient::closed_by_server(*s)) ++waiting;
    return waiting <= 1;
  };
  EXPECT_TRUE(common::testing::eventually(settled));
  EXPECT_LE(transport->serve_status()->body_bytes.load(), config.limits.body_budget);
  // A well-behaved sender of a large body still gets through.
  auto answer = post(*runtime(), {}, listening.url(false), std::vector<std::uint8_t>(150'000, 'b'));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 202u);
  auto got = listening.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->envelope_bytes.size(), 150'000u);
}

// What the server answers to `request`, read by a raw client to the close.
std::string answer_to(std::uint16_t port, const std::string& request) {
  RawClient raw;
  if (!raw.open_one(port)) return "no connection";
  boost::system::error_code ec;
  boost::asio::write(*raw.sockets[0], boost::asio::buffer(request), ec);
  // Up to the end of the answer's body (its Content-Length), or the close.
  std::string answer;
  std::array<char, 4096> chunk{};
  for (;;) {
    const std::size_t n = raw.sockets[0]->read_some(boost::asio::buffer(chunk), ec);
    answer.append(chunk.data(), n);
    if (ec) break;
    const auto head_end = answer.find("\r\n\r\n");
    const auto length = answer.find("Content-Length: ");
    if (head_end == std::string::npos || length == std::string::npos || length > head_end) continue;
    if (answer.size() >= head_end + 4 + std::stoul(answer.substr(length + 16))) break;
  }
  return answer;
}

// A chunked request of one chunk whose trailer holds one field of about
// `trailer_bytes`.
std::string chunked_with_trailer(const std::string& head, std::size_t trailer_bytes) {
  return head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " + std::string(trailer_bytes, 't') +
         "\r\n\r\n";
}

TEST_F(HttpsTest, HeadsTheServerCannotTakeAreAnsweredWithTheirStatus) {
  HttpTransportConfig config{{"127.0.0.1", 0}, {}, 10'000ms, {}};
  auto plain = HttpTransport::create(config);
  ASSERT_TRUE(plain);
  auto transport = *plain;
  Listening listening(runtime(), transport, [transport] { return transport->bound_port(); });
  const std::string post_head = "POST /wendril/inbound HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases{
      {"a header section over 16 KiB", post_head + "X-Big: " + std::string(17 * 1024, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"a megabyte of header fields", post_head + "X-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"a 100 KB target", "POST /" + std::string(100'000, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 "},
      {"a 60 KB query string", "GET /wendril/inbound?" + std::string(60'000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 "},
      {"a Content-Length that is no number", post_head + "Content-Length: five\r\n\r\nhello", "HTTP/1.1 400 "},
      {"two different Content-Lengths", post_head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       "HTTP/1.1 400 "},
      {"a request line that is not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
      // A chunked body's trailer and each chunk's line are bounded as a
      // head is, however their bytes arrive.
      {"a trailer over 16 KiB", chunked_with_trailer(post_head, 17 * 1024), "HTTP/1.1 431 "},
      {"300,000 bytes of trailer", chunked_with_trailer(post_head, 300'000), "HTTP/1.1 431 "},
      {"a chunk line over 16 KiB",
       post_head + "Transfer-Encoding: chunked\r\n\r\n5;x=" + std::string(17 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    const std::string answer = answer_to(listening.port(), c.request);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << c.name << ": " << answer.substr(0, 80);
    // Nothing of it reached the channel, and the listener still serves.
    auto after = post(*runtime(), {}, listening.url(false), bytes_of("after"));
    ASSERT_TRUE(after) << c.name << ": " << after.error().text;
    EXPECT_EQ(after->status, 202u);
    ASSERT_TRUE(listening.receive());
  }
  // A trailer within the bound is taken with its body.
  EXPECT_EQ(answer_to(listening.port(), chunked_with_trailer(post_head, 15 * 1024)).substr(0, 13), "HTTP/1.1 202 ");
  EXPECT_TRUE(listening.receive());
  EXPECT_FALSE(listening.receive(50ms));
}

TEST_F(HttpsTest, ANewcomerWhileEveryConnectionIsServedGets503) {
  // Two requests held in their handler fill the cap; nobody can yield.
  std::atomic<bool> release{false};
  auto status = std::make_shared<wendril::http::ServeStatus>();
  wendril::http::ServeOptions options;
  options.limits.max_connections = 2;
  options.limits.address_connections = 2;
  options.status = status;
  options.routes.push_back(
      {"*", "*", [&release](wendril::http::HttpRequest&) -> common::Task<wendril::http::HttpResponse> {
         boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
         while (!release.load()) {
           timer.expires_after(10ms);
           co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
         }
         co_return wendril::http::HttpResponse{200, "done", "text/plain"};
       }});
  auto [stop, watching] = common::make_watch();
  auto done = std::make_shared<std::atomic<bool>>(false);
  runtime()->spawn([](wendril::http::ServeOptions o, common::WatchReceiver w,
                      std::shared_ptr<std::atomic<bool>> d) -> common::Task<void> {
    wendril::http::SocketAddress any_port{"127.0.0.1", 0};
    (void)co_await wendril::http::serve_http(std::move(any_port), std::move(o), std::move(w));
    *d = true;
  }(std::move(options), std::move(watching), done));
  ASSERT_TRUE(common::testing::eventually([&] { return status->port.load() != 0; }));
  const std::uint16_t port = status->port.load();
  std::vector<std::thread> held;
  std::vector<std::string> held_answers(2);
  for (int i = 0; i < 2; ++i)
    held.emplace_back(
        [&, i] { held_answers[i] = answer_to(port, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); });
  ASSERT_TRUE(common::testing::eventually([&] { return status->connections.load() == 2; }));
  const std::string busy = answer_to(port, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(busy.substr(0, 13), "HTTP/1.1 503 ") << busy.substr(0, 80);
  EXPECT_NE(busy.find("Retry-After: 1"), std::string::npos) << busy;
  release = true;
  for (auto& t : held) t.join();
  for (const auto& a : held_answers) EXPECT_EQ(a.substr(0, 13), "HTTP/1.1 200 ") << a.substr(0, 80);
  stop.send(true);
  EXPECT_TRUE(common::testing::eventually([&] { return done->load(); }));
}
