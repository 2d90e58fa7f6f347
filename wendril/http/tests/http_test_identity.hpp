// Shared by the HTTP tests and the tests of the roles and backends that run
// over HTTPS: certificates made with the `openssl` command, Ed25519 keys and
// bearer tokens. It names no transport and no coroutine machinery, so that a
// test needing only an identity does not compile the listener harness
// (http_test_support.hpp) with it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "crypto/primitives.hpp"
#include "wendril/http/tls.hpp"

namespace http_test {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs a shell command; its exit status.
inline int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// An Ed25519 identity: its seed, public key and (once minted) its pair in
// memory and as PEM files, for the clients of the tests that take files.
struct Identity {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
  std::shared_ptr<const wendril::http::PemIdentity> pem;
  std::string cert_path;
  std::string key_path;
  std::string public_b64() const { return common::base64_encode(public_key); }
};

inline Identity identity_from_seed(std::uint8_t first) {
  Identity id;
  for (std::size_t i = 0; i < 32; ++i) id.seed[i] = static_cast<std::uint8_t>(first + i * 7);
  auto key = crypto::Ed25519SigningKey::from_seed(id.seed);
  id.public_key = key->public_key();
  return id;
}

// An identity through the development pair: CN `name`, the seed's key; its
// files ("{name}-cert.pem", "{name}-key.pem") in the test's own folder `dir`.
inline Identity dev_identity(const std::string& dir, const std::string& name, std::uint8_t first,
                             const std::string& san = "127.0.0.1") {
  Identity id = identity_from_seed(first);
  auto pair = wendril::http::mint_dev_self_signed_pair(name, san, id.seed);
  EXPECT_TRUE(pair) << (pair ? "" : pair.error().message());
  if (pair) {
    id.pem = *pair;
    id.cert_path = dir + "/" + name + "-cert.pem";
    id.key_path = dir + "/" + name + "-key.pem";
    write_text(id.cert_path, id.pem->cert_pem());
    write_text(id.key_path, id.pem->key_pem());
  }
  return id;
}

// The raw 32-byte Ed25519 key of an `openssl` key file.
inline std::array<std::uint8_t, 32> openssl_public_key(const std::string& key_path) {
  const std::string der = key_path + ".pub.der";
  EXPECT_EQ(sh(fmt::format("openssl pkey -in {} -pubout -outform DER -out {}", key_path, der)), 0);
  std::string bytes = read_text(der);
  std::array<std::uint8_t, 32> out{};
  if (bytes.size() >= 32) std::memcpy(out.data(), bytes.data() + bytes.size() - 32, 32);
  return out;
}

// Compact JWS with EdDSA, from header and payload JSON.
inline std::string sign_jwt(const std::string& header_json, const std::string& payload_json,
                            const std::array<std::uint8_t, 32>& seed) {
  std::string input = common::base64url_encode_nopad(header_json) + "." + common::base64url_encode_nopad(payload_json);
  auto key = crypto::Ed25519SigningKey::from_seed(seed);
  auto sig = key->sign(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  return input + "." + common::base64url_encode_nopad(sig);
}

inline std::int64_t now_s() { return common::utc_now().unix_seconds(); }

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace http_test
