/*
 * Builds the TLS contexts for both ends of a connection and decides who a connecting client is.
 * The server side loads its chain and key, and with mutual TLS lets the handshake ask for a
 * certificate; admit then takes that certificate from the finished handshake and checks its key
 * against the directory. Overlapping directory look-ups of one key id are merged behind the
 * directory interface, so the verification code needs no knowledge of it. A watch attached to a
 * connection reports when the client's first message arrives. Private key material is wiped from
 * the buffers used here once OpenSSL has taken it in.
 */
#include "tls_context.hpp"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "common/watch.hpp"
#include "openssl_util.hpp"
#include "wendril/runtime/verify_directory.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::http {

namespace {

TransportError setup_error(std::string text) { return model::transport_error::Config{std::move(text)}; }

// Without an authority file, any chain passes the handshake: the client is
// judged by its key against the directory right after it.
int accept_any_chain(int, X509_STORE_CTX*) { return 1; }

// Where a server connection's HandshakeWatch is found (Asio keeps its own
// verify callback in the connection's app data).
int handshake_watch_index() {
  // The slot is reserved once for the whole process, on first use, and each connection then stores
  // its own pointer in it.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs when the ClientHello arrives. The slot is null when no HandshakeWatch is attached, and the
// handshake carries on either way.
int tell_client_hello(SSL* ssl, int*, void*) {
  if (auto* progress = static_cast<HandshakeProgress*>(SSL_get_ex_data(ssl, handshake_watch_index())))
    progress->client_hello();
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The certificate the client presented, as DER; empty without one.
std::vector<std::uint8_t> client_certificate_der(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  // A null output only measures the encoding; the second call writes it and moves the out pointer
  // forward, which is why that pointer is a separate variable.
  const int len = peer ? i2d_X509(peer, nullptr) : 0;
  if (len <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  i2d_X509(peer, &out);
  return der;
}

// Encrypted keys carry a different label and do not match, so a file with only such a key ends as
// having no private key.
bool is_private_key_section(const std::string& name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

// The directory as the server's admissions ask it: look-ups of one key id
// that overlap share the one in flight, so that a herd presenting one
// certificate costs one look-up at a time instead of one per connection,
// and a peer's own verdict never waits behind the herd's. A look-up reads
// the key with its standing at once (held_key), so a refused certificate
// costs no second read to say why. An answer is never kept past the look-up
// that gave it: a key revoked meanwhile is refused at the next handshake.
class SharedLookups final : public runtime::VerifyDirectory {
 public:
  using Answer = common::Result<std::optional<runtime::HeldKey>, model::VerifyError>;
  explicit SharedLookups(std::shared_ptr<runtime::VerifyDirectory> inner) : inner_(std::move(inner)) {}

  common::Task<verification::HybridVerifyResult> verify_hybrid_via_directory(
      std::vector<std::uint8_t> canonical_bytes, std::string signing_key_id, std::string ed25519_sig_b64,
      std::optional<std::string> ml_dsa_65_sig_b64, verification::HybridPolicy policy,
      std::optional<verification::HybridDuration> row_age) override {
    // This method and the three after it pass straight through; only held_key shares its look-ups.
    return inner_->verify_hybrid_via_directory(std::move(canonical_bytes), std::move(signing_key_id),
                                               std::move(ed25519_sig_b64), std::move(ml_dsa_65_sig_b64),
                                               std::move(policy), row_age);
  }
  common::Task<common::Result<std::optional<runtime::SignerKeys>, verification::HybridVerifyError>> find_signer(
      std::string signing_key_id) override {
    return inner_->find_signer(std::move(signing_key_id));
  }
  common::Task<common::Result<std::vector<runtime::AccordHolderKey>, model::VerifyError>> list_accord_holders()
      override {
    return inner_->list_accord_holders();
  }
  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, model::VerifyError>> lookup_public_key(
      std::string key_id) override {
    return inner_->lookup_public_key(std::move(key_id));
  }

  // The first caller for a key id leads: it asks the inner directory and publishes the answer.
  // Callers that arrive before the flight is removed wait for that answer, errors included. With
  // 50 overlapping handshakes for one id, the directory is asked once.
  common::Task<Answer> held_key(std::string key_id) override {
    std::shared_ptr<Flight> flight;
    bool leading = false;
    {
      std::lock_guard lock(mutex_);
      // Indexing inserts a null entry for a new id, which is how a caller learns that it leads.
      // Search and insertion share one lock, so two callers cannot both become leader.
      auto& found = flights_[key_id];
      if (!found) {
        found = std::make_shared<Flight>();
        leading = true;
      }
      flight = found;
    }
    // The local shared_ptr keeps the flight alive while waiting, even after the leader has taken
    // it out of the table.
    if (!leading) co_return co_await flight->outcome();
    // Lands whatever becomes of this task: a look-up abandoned (its
    // connection gone at shutdown) answers its followers as failed.
    struct Landing {
      SharedLookups& self;
      const std::string& key_id;
      Flight& flight;
      ~Landing() {
        // Runs on normal return as well, where it changes nothing because the real answer has
        // already landed. Without it, followers of a leader that was destroyed or threw would wait
        // on a flight nobody finishes.
        self.land(key_id, flight,
                  tl::unexpected(model::VerifyError(model::verify_error::VerifyUnavailable{"lookup abandoned"})));
      }
    } landing{*this, key_id, *flight};
    // The id is copied into the call, not moved, since the landing and the table removal still
    // need it.
    auto answer = co_await inner_->held_key(key_id);
    land(key_id, *flight, answer);
    co_return answer;
  }

 private:
  // One look-up in progress: the answer, and a watch that turns true once the answer is set.
  struct Flight {
    std::mutex mutex;
    std::optional<Answer> answer;  // under mutex
    std::pair<common::WatchSender, common::WatchReceiver> done = common::make_watch(false);
    common::Task<Answer> outcome() {
      // Each follower waits on its own copy of the receiver. The mutex covers just the copying and
      // is released before the wait, so no lock is held across a suspension.
      common::WatchReceiver landed = [&] {
        std::lock_guard lock(mutex);
        return done.second;
      }();
      // The value is tested before waiting, so a follower that joins after the answer has landed
      // does not suspend.
      while (!landed.value() && co_await landed.changed()) {
      }
      std::lock_guard lock(mutex);
      co_return *answer;
    }
  };

  // The first answer stands; the flight leaves the table so that a later
  // handshake looks up afresh.
  void land(const std::string& key_id, Flight& flight, const Answer& answer) {
    {
      std::lock_guard lock(flight.mutex);
      // Lets the destructor in held_key call this a second time without replacing the real answer.
      // The two mutexes are taken one after the other and never nested, so they impose no lock
      // order.
      if (flight.answer) return;
      flight.answer = answer;
    }
    {
      std::lock_guard lock(mutex_);
      // Comparing the pointer as well as the id makes sure that only this flight is removed, and
      // not a newer one under the same id.
      if (auto it = flights_.find(key_id); it != flights_.end() && it->second.get() == &flight) flights_.erase(it);
    }
    // Sent after the answer is stored, because a follower that sees true reads the answer without
    // checking that it is there.
    flight.done.first.send(true);
  }

  std::shared_ptr<runtime::VerifyDirectory> inner_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // under mutex_: look-ups in flight
};

// The server's chain and key: from its files, or from the identity held in
// memory.
struct ServerMaterial {
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<detail::PemSection> key_sections;  // wiped by the caller
};
// Exactly one source is allowed: an identity in memory, or both paths. A half-set pair of paths is
// refused before any file is read.
common::Result<ServerMaterial, TransportError> server_material(const HttpServerConfig& config) {
  if (config.tls_identity && (config.tls_cert_path || config.tls_key_path))
    return tl::unexpected(setup_error("tls_identity and tls_cert_path/tls_key_path cannot both be set"));
  if (!config.tls_identity && (!config.tls_cert_path || !config.tls_key_path))
    return tl::unexpected(setup_error("tls_cert_path and tls_key_path are required to serve HTTPS"));
  ServerMaterial out;
  std::string key_text;
  std::string key_where;
  if (config.tls_identity) {
    auto chain = detail::cert_chain_of(config.tls_identity->cert_pem(), config.tls_identity->name());
    if (!chain) return tl::unexpected(std::move(chain.error()));
    out.chain = std::move(*chain);
    key_text = config.tls_identity->key_pem();
    key_where = config.tls_identity->name();
  } else {
    auto chain = load_cert_chain(*config.tls_cert_path);
    if (!chain) return tl::unexpected(std::move(chain.error()));
    out.chain = std::move(*chain);
    auto read = detail::read_file(*config.tls_key_path);
    if (!read)
      return tl::unexpected(setup_error(fmt::format("read tls key {}: {}", *config.tls_key_path, read.error())));
    key_text = std::move(*read);
    key_where = *config.tls_key_path;
  }
  auto sections = detail::pem_sections(key_text);
  // Wiped before the parse result is checked, so the key text is cleared on the failure path too.
  OPENSSL_cleanse(key_text.data(), key_text.size());
  if (!sections) return tl::unexpected(setup_error(fmt::format("parse private key PEM: {}", sections.error())));
  out.key_sections = std::move(*sections);
  return out;
}

}  // namespace

// Any failure returns an error and drops the half-built context, so a caller gets either a
// complete configuration or none.
common::Result<std::shared_ptr<ServerTls>, TransportError> build_server_tls_config(const HttpServerConfig& config) {
  auto material = server_material(config);
  if (!material) return tl::unexpected(std::move(material.error()));
  // Clears the key sections on every way out of the function. It is declared after material, so it
  // runs while those buffers still exist.
  struct Wiped {
    std::vector<detail::PemSection>& sections;
    ~Wiped() {
      for (auto& s : sections) OPENSSL_cleanse(s.der.data(), s.der.size());
    }
  } wiped{material->key_sections};
  const auto* chain = &material->chain;
  const detail::PemSection* key_section = nullptr;
  // The first private key wins and later ones are ignored. The pointer leads into material, which
  // stays unchanged until the key is installed.
  for (const auto& s : material->key_sections)
    if (is_private_key_section(s.name)) {
      key_section = &s;
      break;
    }
  if (!key_section)
    return tl::unexpected(setup_error(fmt::format(
        "no private key found in {}", config.tls_identity ? config.tls_identity->name() : *config.tls_key_path)));

  auto tls = std::make_shared<ServerTls>();
  SSL_CTX* ctx = tls->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With renegotiation off, a TLS 1.2 peer cannot start a new handshake on a connection that was
  // already admitted.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection gives its record buffers back until its next request.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_client_hello_cb(ctx, tell_client_hello, nullptr);
  if (config.mtls_required) {
    // An explicit directory takes precedence; otherwise the one used for bearer checks serves here
    // too. Mutual TLS without either is a set-up error, not a server that admits everyone.
    auto directory = config.directory ? config.directory : (config.bearer ? config.bearer->directory : nullptr);
    if (!directory)
      return tl::unexpected(setup_error(
          "mtls_required=true requires HttpServerConfig::directory to be set (the federation directory used to "
          "resolve client cert CN → pubkey)"));
    // The wrapper lives in the shared ServerTls, so connections using this configuration share one
    // table of look-ups.
    tls->directory = std::make_shared<SharedLookups>(std::move(directory));
    tls->mtls = true;
    if (config.client_ca_path) {
      auto pool = load_cert_chain(*config.client_ca_path);
      if (!pool) return tl::unexpected(std::move(pool.error()));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      for (const auto& der : *pool) {
        const unsigned char* p = der.data();
        detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        // The store takes its own reference, so the local certificate can be released on each
        // round. One bad entry fails the whole set-up.
        if (!cert || X509_STORE_add_cert(store, cert.get()) != 1)
          return tl::unexpected(
              setup_error(fmt::format("client CA {}: {}", *config.client_ca_path, detail::last_ssl_error())));
      }
      // The chain must verify against the authority, and the key match the directory.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
      // The callback overrules only the chain verdict. A client that sends no certificate is still
      // refused during the handshake.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_chain);
    }
    // No acceptable authorities are named in the certificate request.
    SSL_CTX_set_client_CA_list(ctx, sk_X509_NAME_new_null());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  // Errors left on this thread by earlier calls would otherwise be reported as the reason for a
  // failure below.
  ERR_clear_error();
  // The chain cannot be empty here, since cert_chain_of refuses that. The leaf goes in first
  // because the extra certificates attach to the certificate currently selected in the context.
  const auto& leaf = chain->front();
  const unsigned char* p = leaf.data();
  detail::X509Ptr leaf_cert(d2i_X509(nullptr, &p, static_cast<long>(leaf.size())));
  if (!leaf_cert || SSL_CTX_use_certificate(ctx, leaf_cert.get()) != 1)
    return tl::unexpected(setup_error(fmt::format("install server certificate: {}", detail::last_ssl_error())));
  for (std::size_t i = 1; i < chain->size(); ++i) {
    const unsigned char* q = (*chain)[i].data();
    detail::X509Ptr extra(d2i_X509(nullptr, &q, static_cast<long>((*chain)[i].size())));
    // The add1 form takes a reference of its own, so the smart pointer still releases ours.
    if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1)
      return tl::unexpected(setup_error(fmt::format("install server certificate: {}", detail::last_ssl_error())));
  }
  const unsigned char* k = key_section->der.data();
  detail::Pkey key(d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key_section->der.size())));
  // The final check compares the key with the leaf, so a mismatched pair fails at start-up and not
  // at the first handshake.
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return tl::unexpected(setup_error(fmt::format("install server certificate: {}", detail::last_ssl_error())));
  return tls;
}

// Meant to run after the handshake, when the peer's certificate is known. Without mutual TLS it
// succeeds with an empty identity, which is different from a refusal.
common::Task<common::Result<std::optional<ClientCertIdentity>, CertError>> ServerTls::admit(SSL* ssl) const {
  using Answer = std::optional<ClientCertIdentity>;
  if (!mtls) co_return Answer{};
  if (!SSL_get0_peer_certificate(ssl)) co_return tl::unexpected(CertError(cert_error::Unparsable{"no client certificate"}));
  // The certificate is copied to DER before the first suspension, and ssl is not touched after it.
  auto der = client_certificate_der(ssl);
  if (der.empty())
    co_return tl::unexpected(CertError(cert_error::Unparsable{"x509 parse: unencodable certificate"}));
  auto verdict = co_await verify_federation_cert(CertHolder::client, *directory, std::move(der));
  if (!verdict) co_return tl::unexpected(std::move(verdict.error()));
  co_return Answer(std::move(*verdict));
}

// Gives the name the certificate claims without asking the directory, so it says who the client
// says it is and not that it was admitted. A missing or unreadable certificate gives nullopt.
std::optional<std::string> ServerTls::claimed_key(SSL* ssl) const {
  if (!mtls) return std::nullopt;
  auto identity = read_federation_cert(CertHolder::client, client_certificate_der(ssl));
  if (!identity) return std::nullopt;
  return std::move(identity->name);
}

// Stores a bare pointer in the connection, so it has to be attached before the handshake starts,
// and progress must outlive the watch.
HandshakeWatch::HandshakeWatch(SSL* ssl, HandshakeProgress& progress) : ssl_(ssl) {
  SSL_set_ex_data(ssl_, handshake_watch_index(), &progress);
}

// Clears the slot so that a later callback finds null and not a dangling pointer. The connection
// must therefore still exist at this point.
HandshakeWatch::~HandshakeWatch() { SSL_set_ex_data(ssl_, handshake_watch_index(), nullptr); }

// Verifies servers against the system's authorities, extended by ca_pool when that is set, and
// optionally installs a client identity from memory or from two files.
common::Result<std::shared_ptr<boost::asio::ssl::context>, TransportError> build_client_tls(
    const HttpClientOptions& options) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // The pool below is added to this same store, so it widens the system's set and does not replace
  // it.
  SSL_CTX_set_default_verify_paths(native);
  ctx->set_verify_mode(boost::asio::ssl::verify_peer);
  if (options.ca_pool) {
    auto text = detail::read_file(*options.ca_pool);
    if (!text) return tl::unexpected(setup_error(fmt::format("read ca_pool {}: {}", *options.ca_pool, text.error())));
    auto sections = detail::pem_sections(*text);
    if (!sections) return tl::unexpected(setup_error(fmt::format("parse ca_pool PEM: {}", sections.error())));
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (const auto& s : *sections) {
      if (s.name != "CERTIFICATE") continue;
      const unsigned char* p = s.der.data();
      detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(s.der.size())));
      if (!cert) return tl::unexpected(setup_error(fmt::format("parse ca_pool PEM: {}", detail::last_ssl_error())));
      X509_STORE_add_cert(store, cert.get());
      ERR_clear_error();  // a certificate already in the store is not an error
    }
  }
  if (options.client_cert.has_value() != options.client_key.has_value())
    return tl::unexpected(setup_error("client_cert and client_key must be set together (got only one)"));
  // The pairing rule above has already run, so testing client_cert alone also covers client_key.
  if (options.client_identity && options.client_cert)
    return tl::unexpected(setup_error("client_identity and client_cert/client_key cannot both be set"));
  if (options.client_cert || options.client_identity) {
    std::string identity;
    if (options.client_identity) {
      // Certificate and key share one buffer, since each loader below skips the sections it does
      // not want. The newline keeps an END line from running into the next BEGIN line when the
      // first text lacks a final newline.
      identity = options.client_identity->cert_pem() + "\n" + options.client_identity->key_pem();
    } else {
      auto cert = detail::read_file(*options.client_cert);
      if (!cert)
        return tl::unexpected(setup_error(fmt::format("read client_cert {}: {}", *options.client_cert, cert.error())));
      auto key = detail::read_file(*options.client_key);
      if (!key)
        return tl::unexpected(setup_error(fmt::format("read client_key {}: {}", *options.client_key, key.error())));
      identity = *cert + "\n" + *key;
      OPENSSL_cleanse(key->data(), key->size());
    }
    boost::system::error_code ec;
    ERR_clear_error();
    ctx->use_certificate_chain(boost::asio::buffer(identity), ec);
    if (!ec) ctx->use_private_key(boost::asio::buffer(identity), boost::asio::ssl::context::pem, ec);
    // A key that does not belong to the certificate is turned into an error code, so all three
    // steps share the report below.
    if (!ec && SSL_CTX_check_private_key(native) != 1) ec = boost::asio::error::invalid_argument;
    // Wiped before the error is examined, so both outcomes clear the joined text.
    OPENSSL_cleanse(identity.data(), identity.size());
    if (ec)
      return tl::unexpected(
          setup_error(fmt::format("parse client identity PEM: {}", detail::last_ssl_error(ec.message()))));
  }
  return ctx;
}

}  // namespace wendril::http

VISTREL_FRAME_DELETE_WARNING_ON
