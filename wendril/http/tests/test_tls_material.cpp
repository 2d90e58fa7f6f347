// TLS material: the host's HTTPS arguments, PEM loading, the server's TLS
// configuration, the development pair and the client-certificate parse.
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "http_test_support.hpp"
#include "wendril/http/server.hpp"
#include "wendril/http/tls.hpp"

namespace {

using namespace http_test;
using wendril::http::HttpsInitParams;

// Rows with two faults pin the order of the checks: address syntax first, then the clash between
// the development pair and given paths, then the rule that the two paths come together. "dev with
// key only" breaks both of the last two rules and must be reported as the clash.
TEST(HttpsInitParams, ChecksTheHostsArgumentsInOrder) {
  using Kind = HttpsInitParams::Error::Kind;
  struct Case {
    const char* name;
    // An empty optional stands for an argument the host did not give, which differs from an empty
    // string.
    std::optional<std::string> listen, cert, key;
    bool dev;
    std::optional<Kind> error;  // none: accepted
  };
  // No files of these names are made here, so an accepted row also shows that parsing judges the
  // arguments without needing the files to exist.
  const std::string c = "c.pem", k = "k.pem";
  // 65536 is one above the largest 16-bit port, 65535. "::1:8443" is itself a valid IPv6 address
  // whose last group is 8443, so without brackets there is no telling where a port would begin.
  const Case cases[] = {
      {"pair", "127.0.0.1:8443", c, k, false, {}},
      {"neither path", "[::1]:8443", {}, {}, false, {}},
      {"dev pair alone", "0.0.0.0:8443", {}, {}, true, {}},
      {"host name", "localhost:8443", c, k, false, Kind::listen_addr},
      {"no port", "127.0.0.1", c, k, false, Kind::listen_addr},
      {"port too big", "127.0.0.1:65536", c, k, false, Kind::listen_addr},
      {"unbracketed v6", "::1:8443", c, k, false, Kind::listen_addr},
      // A bad address is reported before any conflict.
      {"bad address and conflict", "nope", c, {}, true, Kind::listen_addr},
      {"dev with key only", "127.0.0.1:1", {}, k, true, Kind::dev_pair_conflict},
      {"dev with both", "127.0.0.1:1", c, k, true, Kind::dev_pair_conflict},
      {"cert only", "127.0.0.1:1", c, {}, false, Kind::path_pairing},
      {"key only", "127.0.0.1:1", {}, k, false, Kind::path_pairing},
  };
  for (const auto& t : cases) {
    // The mutual TLS flag is true for every row so that the accepted ones can show it carried
    // through to the result.
    auto parsed = HttpsInitParams::parse(t.listen, t.cert, t.key, true, std::string("s"), t.dev);
    if (t.error) {
      ASSERT_FALSE(parsed) << t.name;
      EXPECT_EQ(parsed.error().kind, *t.error) << t.name;
    } else {
      ASSERT_TRUE(parsed) << t.name << ": " << parsed.error().message();
      // The result has two layers: the outer one tells a fault from success, the inner optional
      // tells whether HTTPS was asked for at all. Both must be checked before the parameters are
      // read.
      ASSERT_TRUE(parsed->has_value()) << t.name;
      // In the rows without paths both sides are empty optionals, so this also checks that parsing
      // invents no default path.
      EXPECT_EQ((*parsed)->tls_cert_path, t.cert) << t.name;
      EXPECT_TRUE((*parsed)->mtls_required);
    }
  }
  // Without a listen address nothing else is examined.
  auto none = HttpsInitParams::parse(std::nullopt, c, std::nullopt, false, std::nullopt, true);
  // A certificate without a key, together with the development flag, would be refused if an
  // address were given. Here the call succeeds with an empty inner optional, meaning no HTTPS
  // listener.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto bad = HttpsInitParams::parse(std::string("localhost:1"), {}, {}, false, {}, false);
  EXPECT_EQ(bad.error().message(), "https_listen_addr parse: invalid socket address syntax");
  // The address must print back with its brackets, so that the text can be parsed again.
  auto v6 = HttpsInitParams::parse(std::string("[::1]:8443"), {}, {}, false, {}, false);
  EXPECT_EQ((*v6)->listen_addr.to_string(), "[::1]:8443");
}

// GoogleTest builds a new fixture object for each test, so each has its own directory member and
// the file names used in one test do not meet those of another.
class TlsMaterial : public ::testing::Test {
 protected:
  // Only forms the path and creates nothing; tests rely on this when they ask for "absent.pem" and
  // expect the read to fail.
  std::string file(const std::string& name) { return dir_.file(name); }
  engine_test::TempDir dir_;
};

TEST_F(TlsMaterial, ServerConfigurationFailuresNameTheStep) {
  // A working certificate and key on disk. Each row pairs a bad file with a good partner from
  // here, so the failure can only come from the file under test.
  auto server = dev_identity(dir_.path().string(), "server", 1);
  // Two different faults: this text holds no PEM block at all, while the next file has proper
  // markers around a body that is not base64. The first must end as "no certificates parsed", the
  // second as a parse error.
  write_text(file("empty.pem"), "no pem here\n");
  write_text(file("broken.pem"), "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  // Files that never end or would block the reader for ever are refused
  // unread, as is one too long for any certificate chain.
  ASSERT_EQ(::mkfifo(file("fifo.pem").c_str(), 0600), 0);
  {
    // Seeking to 67108864 and writing one byte gives a length of 67108865, the number expected in
    // the message, without writing the bytes between. The inner scope closes the stream, so the
    // full length is on disk before any row reads it.
    std::ofstream huge(file("huge.pem"), std::ios::binary);
    huge.seekp(64 * 1024 * 1024);
    huge << '\n';
  }
  struct Case {
    const char* name;
    std::string cert, key;
    bool mtls;
    std::optional<std::string> client_ca;
    // Only a prefix is compared because some messages end in text from the system or the TLS
    // library.
    std::string expected;  // prefix of the Config text
  };
  // The "no key section" row passes the certificate as the key: readable PEM, but without a
  // private key block. The last row names a CA file that does not exist and still expects the
  // complaint about the directory, so that check has to come before the CA file is read.
  const Case cases[] = {
      {"missing chain",
       file("absent.pem"),
       server.key_path,
       false,
       {},
       "read cert chain " + file("absent.pem") + ": No such file"},
      {"malformed chain", file("broken.pem"), server.key_path, false, {}, "parse cert chain PEM: "},
      {"no certificate",
       file("empty.pem"),
       server.key_path,
       false,
       {},
       "no certificates parsed from " + file("empty.pem")},
      {"missing key", server.cert_path, file("absent.pem"), false, {}, "read tls key " + file("absent.pem")},
      {"a FIFO as chain", file("fifo.pem"), server.key_path, false, {},
       "read cert chain " + file("fifo.pem") + ": is not a regular file"},
      {"a device as chain", "/dev/zero", server.key_path, false, {}, "read cert chain /dev/zero: is not a regular file"},
      {"a FIFO as key", server.cert_path, file("fifo.pem"), false, {},
       "read tls key " + file("fifo.pem") + ": is not a regular file"},
      {"a device as key", server.cert_path, "/dev/zero", false, {}, "read tls key /dev/zero: is not a regular file"},
      {"a chain longer than any", file("huge.pem"), server.key_path, false, {},
       "read cert chain " + file("huge.pem") + ": is 67108865 bytes, above the 4194304 bytes this file may hold"},
      {"a folder as key", server.cert_path, dir_.path().string(), false, {},
       "read tls key " + dir_.path().string() + ": is not a regular file"},
      {"no key section", server.cert_path, server.cert_path, false, {}, "no private key found in " + server.cert_path},
      {"mtls without directory", server.cert_path, server.key_path, true, file("absent.pem"),
       "mtls_required=true requires HttpServerConfig::directory to be set"},
  };
  for (const auto& t : cases) {
    // A new configuration for each row keeps settings of an earlier row, such as the CA path, from
    // leaking into the next.
    wendril::http::HttpServerConfig config;
    config.tls_cert_path = t.cert;
    config.tls_key_path = t.key;
    config.mtls_required = t.mtls;
    config.client_ca_path = t.client_ca;
    auto built = wendril::http::build_server_tls_config(config);
    ASSERT_FALSE(built) << t.name;
    EXPECT_EQ(built.error().kind(), "config") << t.name;
    EXPECT_TRUE(built.error().message().starts_with("transport configuration error: " + t.expected))
        << t.name << ": " << built.error().message();
  }
}

TEST_F(TlsMaterial, ClientCaFileIsReadOnlyUnderMutualTls) {
  auto server = dev_identity(dir_.path().string(), "server", 1);
  write_text(file("empty.pem"), "nothing\n");
  wendril::http::HttpServerConfig config;
  config.tls_cert_path = server.cert_path;
  config.tls_key_path = server.key_path;
  config.client_ca_path = file("empty.pem");
  // With mutual TLS off the CA path is set but must not matter, even though the file holds no
  // certificate.
  EXPECT_TRUE(wendril::http::build_server_tls_config(config));
  // The bearer settings' directory serves when none is given of its own;
  // a CA file without certificates is then a configuration error, not ignored.
  config.mtls_required = true;
  // The bearer settings carry a key directory while the configuration's own stays unset. Getting
  // as far as the CA file error below proves that this directory was accepted, since a missing one
  // would have been reported first.
  config.bearer = wendril::http::BearerAuth{std::nullopt, std::make_shared<KeyMap>()};
  auto built = wendril::http::build_server_tls_config(config);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "transport configuration error: no certificates parsed from " + file("empty.pem"));
}

// The rows fix the order of the client's checks: the CA pool is read and parsed first, then
// certificate and key must come as a pair, and only then are those two files read. The first row
// has a lone certificate as well as an absent pool, and the pool is what gets reported.
TEST_F(TlsMaterial, ClientOptionsFailBeforeReadingFiles) {
  struct Case {
    const char* name;
    wendril::http::HttpClientOptions options;
    std::string expected;
  };
  auto absent = file("absent.pem");
  write_text(file("broken.pem"), "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  const Case cases[] = {
      {"ca_pool first", {absent, absent, {}, 0ms}, "read ca_pool " + absent + ": No such file or directory"},
      {"bad ca_pool", {file("broken.pem"), {}, {}, 0ms}, "parse ca_pool PEM: "},
      {"cert without key", {{}, absent, {}, 0ms}, "client_cert and client_key must be set together (got only one)"},
      {"key without cert", {{}, {}, absent, 0ms}, "client_cert and client_key must be set together (got only one)"},
      {"missing cert", {{}, absent, absent, 0ms}, "read client_cert " + absent},
      {"not an identity", {{}, file("broken.pem"), file("broken.pem"), 0ms}, "parse client identity PEM: "},
  };
  for (const auto& t : cases) {
    auto client = wendril::http::HttpClient::create(t.options);
    ASSERT_FALSE(client) << t.name;
    EXPECT_TRUE(client.error().message().starts_with("transport configuration error: " + t.expected))
        << t.name << ": " << client.error().message();
  }
  // Options left at their defaults must give a client with a thirty second timeout.
  auto zero = wendril::http::HttpClient::create({});
  EXPECT_EQ((*zero)->timeout(), 30s);
  // A short timeout is kept as given and not raised to some minimum.
  auto short_one = wendril::http::HttpClient::create({{}, {}, {}, 5ms});
  EXPECT_EQ((*short_one)->timeout(), 5ms);
}

// The subject alternative name of a PEM certificate, as OpenSSL prints it.
std::string san_of(const std::string& cert_pem) {
  // The BIO reads the caller's string in place without copying it. The parsed certificate is an
  // object of its own, so the BIO can be freed right after the read.
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::string out;
  // OpenSSL returns null when the extension is absent, which the loop condition turns into an
  // empty result. Otherwise it hands over a decoded list that the caller owns and must free apart
  // from the certificate.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    // Entries are joined without a separator, so a test comparing the whole string also notices a
    // second DNS or IP entry.
    if (n->type == GEN_DNS)
      out += "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    if (n->type == GEN_IPADD) out += "IP:" + std::to_string(ASN1_STRING_length(n->d.iPAddress)) + "bytes";
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return out;
}

TEST_F(TlsMaterial, DevelopmentPairIsDeterministicAndHeldInMemoryOnly) {
  const auto seed = identity_from_seed(9).seed;
  auto first = wendril::http::mint_dev_self_signed_pair("node-a", "localhost", seed);
  ASSERT_TRUE(first) << first.error().message();
  // The same name, host and seed must give the same PEM byte for byte. Ed25519 signatures are
  // deterministic, but a random serial number or a changing validity date would still break the
  // equality.
  auto again = wendril::http::mint_dev_self_signed_pair("node-a", "localhost", seed);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->cert_pem(), (*first)->cert_pem());
  EXPECT_EQ((*again)->key_pem(), (*first)->key_pem());
  EXPECT_EQ((*first)->name(), "dev-self-signed-node-a");
  EXPECT_EQ(san_of((*first)->cert_pem()), "DNS:localhost");
  auto ip = wendril::http::mint_dev_self_signed_pair("node-b", "10.1.2.3", seed);
  ASSERT_TRUE(ip);
  EXPECT_EQ(san_of((*ip)->cert_pem()), "IP:4bytes");
  // Nothing was written, in the working folder or the temporary one.
  for (const auto& folder : {std::filesystem::current_path(), std::filesystem::temp_directory_path()})
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find("dev-self-signed-node-"), std::string::npos) << entry.path();
  // The certificate carries the seed's key under its name: a directory
  // holding that key admits it; OpenSSL itself reads the pair (from the
  // test's own files).
  const std::string cert_path = dir_.file("a-cert.pem"), key_path = dir_.file("a-key.pem");
  // These files are written after the folder scan above and under names without the searched
  // prefix, so they cannot be mistaken for something the minting left behind.
  write_text(cert_path, (*first)->cert_pem());
  write_text(key_path, (*first)->key_pem());
  auto der_path = dir_.file("a.der");
  // The certificate parser takes DER, so the PEM text is converted first.
  ASSERT_EQ(sh(fmt::format("openssl x509 -in {} -outform DER -out {}", cert_path, der_path)), 0);
  auto identity = wendril::http::read_federation_cert(wendril::http::CertHolder::client, bytes_of(read_text(der_path)));
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->name, "node-a");
  EXPECT_EQ(identity->ed25519_key, identity_from_seed(9).public_key);
  // With "-checkend 0" the command succeeds only if the certificate has not expired at this
  // moment.
  EXPECT_EQ(sh(fmt::format("openssl x509 -in {} -noout -checkend 0", cert_path)), 0);
  EXPECT_EQ(sh(fmt::format("openssl pkey -in {} -noout", key_path)), 0);
  EXPECT_EQ(openssl_public_key(key_path), identity_from_seed(9).public_key);
  // A host with a space in it is neither a DNS name nor an IP address, so minting must fail.
  EXPECT_FALSE(wendril::http::mint_dev_self_signed_pair("n", "bad host", seed));
}

TEST_F(TlsMaterial, AnIdentityInMemoryServesAndPresentsAsItsFilesWould) {
  const auto pair = identity_from_seed(9);
  auto minted = wendril::http::mint_dev_self_signed_pair("node-a", "127.0.0.1", pair.seed);
  ASSERT_TRUE(minted);
  wendril::http::HttpServerConfig server;
  server.tls_identity = *minted;
  // The identity alone is enough to count as serving; no file path has been set yet.
  EXPECT_TRUE(server.serves());
  EXPECT_EQ(server.certificate_name(), "dev-self-signed-node-a (in memory)");
  EXPECT_TRUE(wendril::http::build_server_tls_config(server));
  wendril::http::HttpClientOptions client;
  client.client_identity = *minted;
  EXPECT_TRUE(wendril::http::HttpClient::create(client));
  // Files and memory at once are refused, as is a pair that is no pair.
  server.tls_cert_path = dir_.file("c.pem");
  server.tls_key_path = dir_.file("k.pem");
  // Neither path names a file that was created, so getting the conflict message instead of a read
  // error shows that the clash is found before any file is opened.
  auto both = wendril::http::build_server_tls_config(server);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "transport configuration error: tls_identity and tls_cert_path/tls_key_path cannot both be set");
  client.client_cert = dir_.file("c.pem");
  client.client_key = dir_.file("k.pem");
  auto both_client = wendril::http::HttpClient::create(client);
  ASSERT_FALSE(both_client);
  EXPECT_EQ(both_client.error().message(),
            "transport configuration error: client_identity and client_cert/client_key cannot both be set");
  wendril::http::HttpServerConfig keyless;
  // An identity built directly with an empty key text. Its name takes the place in the message
  // where a file path would stand, so the host can tell which identity was at fault.
  keyless.tls_identity = std::make_shared<const wendril::http::PemIdentity>((*minted)->cert_pem(), "", "keyless");
  auto no_key = wendril::http::build_server_tls_config(keyless);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "transport configuration error: no private key found in keyless");
}

TEST_F(TlsMaterial, ClientCertificateNameAndKeyAreReadFromTheSubject) {
  const auto d = dir_.path().string();
  // One key of each kind is made once and shared; the rows pick theirs by the file name without
  // its ending.
  ASSERT_EQ(sh(fmt::format("openssl genpkey -algorithm ed25519 -out {}/ed.pem", d)), 0);
  ASSERT_EQ(sh(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out {}/rsa.pem", d)), 0);
  ASSERT_EQ(sh(fmt::format("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {}/ec.pem", d)), 0);
  using wendril::http::CertHolder;
  struct Case {
    const char* name;
    const char* key;
    const char* subject;
    std::string expected;  // "name=..." or the rejection text
    // Defaults to the client, so only the rows about a server's certificate name a holder. The
    // holder changes the wording of a refusal, not the name that is read.
    CertHolder holder = CertHolder::client;
  };
  // "rsa without a name" has two faults and expects the one about the name, so the subject is
  // checked before the key's algorithm. The email address counts only when no common name is
  // present.
  const Case cases[] = {
      {"common name", "ed", "/O=x/CN=alice", "name=alice"},
      {"first of two common names", "ed", "/CN=first/CN=second", "name=first"},
      {"email when no common name", "ed", "/O=x/emailAddress=bob@example.org", "name=bob@example.org"},
      {"no name", "ed", "/O=only", "federation cn parse: no CN RDN in subject"},
      {"rsa", "rsa", "/CN=alice",
       "federation cn parse: client cert SPKI algorithm 1.2.840.113549.1.1.1 is not Ed25519 (1.3.101.112)"},
      {"ecdsa", "ec", "/CN=alice",
       "federation cn parse: client cert SPKI algorithm 1.2.840.10045.2.1 is not Ed25519 (1.3.101.112)"},
      {"rsa without a name", "rsa", "/O=x", "federation cn parse: no CN RDN in subject"},
      // A client judging its peer's server says whose certificate it refused.
      {"a server's rsa", "rsa", "/CN=alice",
       "federation cn parse: server cert SPKI algorithm 1.2.840.113549.1.1.1 is not Ed25519 (1.3.101.112)",
       CertHolder::server},
      {"a server's common name", "ed", "/CN=alice", "name=alice", CertHolder::server},
  };
  int n = 0;
  for (const auto& t : cases) {
    // The counter gives each row its own output file, c1.der, c2.der and so on, so a row cannot
    // read the certificate of an earlier one.
    const std::string der = fmt::format("{}/c{}.der", d, ++n);
    ASSERT_EQ(sh(fmt::format("openssl req -x509 -new -key {}/{}.pem -subj '{}' -days 1 -outform DER -out {}", d, t.key,
                             t.subject, der)),
              0)
        << t.name;
    auto read = wendril::http::read_federation_cert(t.holder, bytes_of(read_text(der)));
    // Name and rejection text are folded into one string, so a row that is wrongly accepted or
    // refused fails with the actual outcome in view.
    EXPECT_EQ(read ? "name=" + read->name : read.error().message(), t.expected) << t.name;
  }
  auto garbage = wendril::http::read_federation_cert(CertHolder::client, bytes_of("not a certificate"));
  ASSERT_FALSE(garbage);
  // Bytes that are no certificate have their own error type, which callers can tell apart from a
  // certificate that was read but refused.
  EXPECT_TRUE(garbage.error().is<wendril::http::cert_error::Unparsable>());
  EXPECT_TRUE(garbage.error().message().starts_with("federation cn parse: x509 parse: ")) << garbage.error().message();
}

}  // namespace
