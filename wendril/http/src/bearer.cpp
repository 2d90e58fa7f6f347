// The inbound endpoint's bearer-token check: a compact JWT (RFC 7519)
// signed with EdDSA over Ed25519 (RFC 8037) by the sender's federation key.
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "crypto/primitives.hpp"
#include "wendril/http/transports.hpp"
#include "wendril/model/announce_attestation.hpp"
#include "wendril/runtime/verify_directory.hpp"

// Resolves a request's Authorization header to the key id that signed its token, or to a typed
// refusal. check_bearer drives it: decode_header splits the token and parses its header, the
// directory turns the header's kid into a public key, and verify_token checks the signature and
// then the claims. The kid is only the sender's statement until that signature verifies under the
// key found for it. The token's segments stay views into the request's header value, so the
// request must outlive the awaited check.
VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::http {

namespace {

// Clock skew allowed on both exp and iat. With the lifetime cap, a token passes for at most 60 +
// 300 + 60 = 420 seconds, from 60 before iat to 60 after exp.
constexpr std::int64_t kLeewaySeconds = 60;
constexpr std::int64_t kMaxLifetimeSeconds = 300;

// The three segments borrow the text given to decode_header; the parsed header owns its data.
struct Token {
  std::string_view header_b64;
  std::string_view payload_b64;
  std::string_view signature_b64;
  common::json::Value header;
};

common::Result<Token, std::string> decode_header(std::string_view token) {
  Token out;
  auto first = token.find('.');
  if (first == std::string_view::npos) return tl::unexpected(std::string("InvalidToken"));
  auto second = token.find('.', first + 1);
  // Exactly two dots are accepted. For "aa.bbb.cc" the dots are at 2 and 6, which gives the
  // segments "aa", "bbb" and "cc".
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return tl::unexpected(std::string("InvalidToken"));
  out.header_b64 = token.substr(0, first);
  out.payload_b64 = token.substr(first + 1, second - first - 1);
  out.signature_b64 = token.substr(second + 1);
  auto bytes = common::base64url_decode_nopad(out.header_b64);
  if (!bytes) return tl::unexpected(fmt::format("Base64 error: {}", bytes.error()));
  auto header = common::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!header) return tl::unexpected(fmt::format("JSON error: {}", header.error().message()));
  if (!header->is_object()) return tl::unexpected(std::string("JSON error: header is not an object"));
  out.header = std::move(*header);
  return out;
}

// Signature, algorithm and claims; the claims when all hold.
common::Result<model::FederationJwtClaims, std::string> verify_token(const Token& token,
                                                                     const std::array<std::uint8_t, 32>& key,
                                                                     const std::optional<std::string>& audience,
                                                                     std::int64_t now) {
  const auto* alg = token.header.find("alg");
  if (!alg || !alg->is_string()) return tl::unexpected(std::string("JSON error: missing field `alg`"));
  // The algorithm is fixed here, so a token cannot choose another one through its own header.
  if (alg->as_string() != "EdDSA") return tl::unexpected(std::string("InvalidAlgorithm"));
  auto signature = common::base64url_decode_nopad(token.signature_b64);
  if (!signature) return tl::unexpected(fmt::format("Base64 error: {}", signature.error()));
  // The signature covers the encoded text, not the decoded bytes. Header and payload are
  // neighbours in one buffer with the dot between them, so a single view spans both: "aa.bbb.cc"
  // gives 2 + 1 + 3 = 6 bytes, "aa.bbb". Views into separate buffers would break this.
  const std::size_t signed_len = token.header_b64.size() + 1 + token.payload_b64.size();
  std::string_view signing_input(token.header_b64.data(), signed_len);
  auto ok = crypto::ed25519_verify(
      key, std::span(reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()), *signature);
  // A verification that could not run and one that ran and failed get the same refusal. The
  // payload is decoded only after this point.
  if (!ok || !*ok) return tl::unexpected(std::string("InvalidSignature"));
  auto payload = common::base64url_decode_nopad(token.payload_b64);
  if (!payload) return tl::unexpected(fmt::format("Base64 error: {}", payload.error()));
  auto claims = model::read_federation_jwt_claims(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims) return tl::unexpected(fmt::format("JSON error: {}", claims.error().message()));
  // With both times known to be non-negative, the subtraction for the lifetime below cannot
  // overflow.
  if (claims->iat < 0) return tl::unexpected(std::string("JSON error: invalid value: iat is negative"));
  if (claims->exp < 0) return tl::unexpected(std::string("JSON error: invalid value: exp is negative"));
  // The bound is inclusive: at now = 1000 an exp of 940 still passes and 939 is expired.
  if (claims->exp < now - kLeewaySeconds) return tl::unexpected(std::string("ExpiredSignature"));
  // A token must not outlive a short window, nor claim to be issued later
  // than the clock allows: either would let a leaked token serve for long.
  if (claims->exp - claims->iat > kMaxLifetimeSeconds)
    return tl::unexpected(
        fmt::format("token lifetime {}s exceeds {}s", claims->exp - claims->iat, kMaxLifetimeSeconds));
  if (claims->iat > now + kLeewaySeconds) return tl::unexpected(std::string("ImmatureSignature: iat is in the future"));
  // Without a configured audience, aud is not compared at all.
  if (audience && claims->aud != *audience) return tl::unexpected(std::string("InvalidAudience"));
  return std::move(*claims);
}

}  // namespace

std::string bearer_rejection::DirectoryFailed::message() const {
  return fmt::format("directory lookup_public_key: {}", detail);
}
std::string bearer_rejection::UnknownKey::message() const {
  return fmt::format("federation_keys row missing for kid={}", key_id);
}
std::string bearer_rejection::InvalidToken::message() const { return fmt::format("jwt decode: {}", detail); }
std::string bearer_rejection::IssuerMismatch::message() const {
  return fmt::format("jwt iss={} does not match kid={}", issuer, key_id);
}
std::string BearerRejection::message() const { return common::case_message(*this); }

common::Task<common::Result<std::string, BearerRejection>> check_bearer(const BearerAuth& bearer,
                                                                        const HttpRequest& request) {
  using Refused = tl::unexpected<BearerRejection>;
  using bearer_rejection::Malformed;
  const std::string* value = request.header("authorization");
  if (!value) co_return Refused(Malformed{"missing Authorization header"});
  // Tab and 0x20 to 0x7E pass; other control bytes, 0x7F and everything above are refused before
  // any parsing.
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) co_return Refused(Malformed{"Authorization header not ASCII"});
  constexpr std::string_view kScheme = "Bearer ";
  if (!std::string_view(*value).starts_with(kScheme))
    co_return Refused(Malformed{"Authorization header missing Bearer scheme"});
  std::string_view raw = std::string_view(*value).substr(kScheme.size());
  auto token = decode_header(raw);
  if (!token) co_return Refused(Malformed{fmt::format("jwt header decode: {}", token.error())});
  const auto* kid = token->header.find("kid");
  if (!kid || !kid->is_string()) co_return Refused(Malformed{"jwt header missing kid"});
  const std::string key_id = kid->as_string();
  auto key = co_await bearer.directory->lookup_public_key(key_id);
  // Two layers: the outer result says whether the lookup worked, the inner one whether it found a
  // key. They stay separate refusals, so a failing directory is not reported as an unknown key.
  if (!key) co_return Refused(bearer_rejection::DirectoryFailed{key.error().message()});
  if (!*key) co_return Refused(bearer_rejection::UnknownKey{key_id});
  // Read after the lookup, so time spent waiting on the directory counts towards expiry. A clock
  // set on the BearerAuth replaces the system's.
  const std::int64_t now =
      bearer.now_unix_seconds ? bearer.now_unix_seconds() : common::utc_now().unix_seconds();
  auto claims = verify_token(*token, **key, bearer.audience, now);
  if (!claims) co_return Refused(bearer_rejection::InvalidToken{std::move(claims.error())});
  // The signature proves possession of the kid's key; this ties the issuer claimed in the payload
  // to that same id, which is what the caller receives.
  if (claims->iss != key_id) co_return Refused(bearer_rejection::IssuerMismatch{claims->iss, key_id});
  co_return key_id;
}

}  // namespace wendril::http

VISTREL_FRAME_DELETE_WARNING_ON
