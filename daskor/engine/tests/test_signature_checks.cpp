/*
 * Feeds the signature checks input that must fail and compares the error that comes back. Each
 * table row holds a function that runs one check and reduces its result to success or error, so
 * that checks with different value types share one loop. The loop compares the error's case and
 * the start of its message. The second test repeats the bad base64 input to pin the finer token
 * the error carries.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daskor/engine/signature_checks.hpp"

namespace signature_checks_test {

using daskor::engine::SignatureCheckError;
using daskor::engine::SignatureCheckResult;

// The binding picks the host's exception class from the case alone, so each
// failure must arrive as its own case, with the text the host reads.
struct RefusalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table can capture nothing and must build their
  // input themselves.
  SignatureCheckResult<void> (*run)();
  std::size_t expected_case;
  // Only the start is compared, which leaves room for detail after it, such as a parser's own
  // words following "envelope JSON decode: ".
  const char* text_prefix;
};

// Drops the value of a success and copies the error unchanged, so its case and message survive the
// change of type.
template <class T>
SignatureCheckResult<void> discard(const SignatureCheckResult<T>& result) {
  if (result) return {};
  return tl::unexpected(result.error());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(SignatureChecks, EachFailureIsItsOwnCaseWithTheHostsText) {
  // The envelope rows fail at different stages: "{" does not parse, so it is a Decode error, while
  // 1e400 is well-formed JSON above the largest double (about 1.8e308) and is refused only when
  // canonicalized.
  const RefusalCase cases[] = {
      {"unknown policy", [] { return discard(daskor::engine::hybrid_policy_from_arguments("lenient", std::nullopt)); },
       SignatureCheckError::position_of<SignatureCheckError::InvalidArgument>,
       "unknown policy \"lenient\" (expected strict / ed25519_fallback / soft_freshness)"},
      {"window missing",
       [] { return discard(daskor::engine::hybrid_policy_from_arguments("soft_freshness", std::nullopt)); },
       SignatureCheckError::position_of<SignatureCheckError::InvalidArgument>,
       "soft_freshness policy requires soft_freshness_window_seconds"},
      {"envelope not JSON", [] { return discard(daskor::engine::canonicalize_envelope("{")); },
       SignatureCheckError::position_of<SignatureCheckError::Decode>, "envelope JSON decode: "},
      {"number beyond a double", [] { return discard(daskor::engine::canonicalize_envelope(R"({"x": 1e400})")); },
       SignatureCheckError::position_of<SignatureCheckError::Canonicalize>, "canonicalize: "},
      {"signed record not JSON",
       [] {
         // "[]" parses as JSON but is an array, and it still has to arrive as a Decode error whose
         // text names the record type.
         return discard(daskor::engine::signed_record_signature(daskor::engine::SignedRecordKind::Revocation, "[]"));
       },
       SignatureCheckError::position_of<SignatureCheckError::Decode>, "SignedRevocation JSON decode: "},
      {"batch not JSON", [] { return discard(daskor::engine::debug_canonicalize("not json")); },
       SignatureCheckError::position_of<SignatureCheckError::Schema>, "schema: "},
      {"reference time unreadable",
       [] { return daskor::engine::validate_envelope_canonical_form("{}", std::string("yesterday")); },
       SignatureCheckError::position_of<SignatureCheckError::NowUnreadable>,
       "validate_envelope_canonical_form now_iso parse: "},
      {"signed_at in the future",
       [] {
         // The reference time is passed in, so 2030 lies in the future of 2026 whatever the
         // machine's clock says.
         return daskor::engine::validate_envelope_canonical_form(R"({"signed_at": "2030-01-01T00:00:00.000Z"})",
                                                                 std::string("2026-01-01T00:00:00Z"));
       },
       SignatureCheckError::position_of<SignatureCheckError::CanonicalForm>, "signed_at_in_future: "},
      {"signature not base64",
       [] {
         // "***" lies outside the base64 alphabet, while "AAAA" decodes to three bytes; the
         // decoding failure is the one expected back.
         return discard(daskor::engine::check_hybrid(bytes_of("m"), "***", std::nullopt, "AAAA", std::nullopt,
                                                     verification::HybridPolicy::ed25519_fallback(), std::nullopt));
       },
       SignatureCheckError::position_of<SignatureCheckError::SignatureRefused>, "base64 decode "},
  };
  for (const auto& c : cases) {
    auto result = c.run();
    // error() may be read only when there is no value, so a check that unexpectedly succeeds ends
    // the test here.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().index(), c.expected_case) << c.name << ": " << result.error().message();
    EXPECT_TRUE(result.error().message().starts_with(c.text_prefix)) << c.name << ": " << result.error().message();
  }
}

TEST(SignatureChecks, ARefusedSignatureCarriesTheVerifiersToken) {
  auto checked = daskor::engine::check_hybrid(bytes_of("m"), "***", std::nullopt, "AAAA", std::nullopt,
                                              verification::HybridPolicy::ed25519_fallback(), std::nullopt);
  ASSERT_FALSE(checked.has_value());
  // kind() is finer than the case: the SignatureRefused case alone would not tell that base64
  // decoding was the cause.
  EXPECT_EQ(checked.error().kind(), "verify_hybrid_base64");
}

}  // namespace signature_checks_test
