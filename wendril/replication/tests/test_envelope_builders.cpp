// The unsigned envelopes the send paths start from.
#include <gtest/gtest.h>

#include "wendril/model/content.hpp"
#include "wendril/replication/envelope_builders.hpp"

namespace {

namespace rep = wendril::replication;
using wendril::model::MessageType;

TEST(EnvelopeBuilders, TwoBuildsDifferOnlyInNonceAndTime) {
  // The quotes, newline, tab and control byte all need escaping in a JSON body. The space after
  // \x01 ends the hex escape, which would otherwise take the "e" of "end" as a digit.
  const std::string text = "say \"hi\"\n\t\x01 end";
  auto a = rep::build_inline_text_envelope(MessageType::InlineText, "me", "peer", text, std::nullopt);
  auto b = rep::build_inline_text_envelope(MessageType::InlineText, "me", "peer", text, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_EQ((a->nonce[6] & 0xF0), 0x40);  // version 4
  // The mask keeps the top two bits, which must be 10, so any byte from 0x80 to 0xBF passes.
  EXPECT_EQ((a->nonce[8] & 0xC0), 0x80);  // RFC 4122 variant
  EXPECT_TRUE(a->signature.empty());
  EXPECT_FALSE(a->signature_pqc || a->in_reply_to || a->testimonial_witness || a->key_boundary_scope);
  // With the nonce and time copied over, one whole-envelope comparison covers the remaining
  // fields.
  auto same = *b;
  same.nonce = a->nonce;
  same.sent_at = a->sent_at;
  EXPECT_EQ(same, *a);
  auto body = wendril::model::read_inline_text(a->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->text, text);
}

TEST(EnvelopeBuilders, AContentFetchWritesItsHintOnlyWhenGiven) {
  wendril::model::ContentFetch fetch;
  fetch.sha256.fill(7);
  struct Case {
    const char* name;
    std::optional<wendril::model::ResponseHint> hint;
    // A hint, when written, comes ahead of sha256, so the body's first member tells the cases
    // apart.
    std::string body_prefix;
  };
  const std::vector<Case> cases{
      {"no hint", std::nullopt, R"({"sha256":[7,7,)"},
      {"a hint", wendril::model::ResponseHint{1024, true}, R"({"response_hint":{)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fetch is shared by the cases; assigning nullopt clears any earlier hint.
    fetch.response_hint = c.hint;
    auto env = rep::build_content_fetch_envelope(MessageType::ContentFetch, "me", "peer", fetch,
                                                 daskor::trace::CohortScope{daskor::trace::cohort_scope::Public{}});
    ASSERT_TRUE(env);
    EXPECT_EQ(env->message_type, MessageType::ContentFetch);
    // Searching back from position 0 can match only at the start.
    EXPECT_EQ(env->body.rfind(c.body_prefix, 0), 0u) << env->body;
    EXPECT_TRUE(env->cohort_scope);
  }
}

}  // namespace
