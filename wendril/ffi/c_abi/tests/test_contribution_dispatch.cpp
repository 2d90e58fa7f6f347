// The classification of contribution bodies: which members count, what
// makes the whole body unreadable, and the exact texts that select a class.
#include <gtest/gtest.h>

#include "wendril/ffi/c_abi/contribution_dispatch.hpp"

namespace {

using namespace wendril::ffi::c_abi;
using C = MultimediaDispatchClass;
using B = TakedownFastPathBasis;

TEST(ContributionDispatch, BodiesAreClassified) {
  struct Case {
    std::string body;
    C klass;
    B basis;
  };
  const std::vector<Case> cases = {
      {R"({"subject_kind":"takedown_notice","legal_basis":"ncmec"})", C::Takedown, B::Ncmec},
      {R"({"subject_kind":"takedown_notice","legal_basis":"NCMEC"})", C::Takedown, B::None},
      {R"({"subject_kind":"takedown_notice"})", C::Takedown, B::None},
      {R"({"subject_kind":"key_grant","recipient_key_id":"peer-1","legal_basis":"tvec"})", C::AddressedDelivery,
       B::None},
      {R"({"subject_kind":"takedown_notice","legal_basis":"gifct_cip","attachments":{"a":[1,2,3]},"attachments":5})",
       C::Takedown, B::GifctCip},
      {R"( ["takedown_notice","tvec"] )", C::Takedown, B::Tvec},
      {R"({"subject_kind":null,"legal_basis":"tvec"})", C::Gossip, B::None},
      {R"({"subject_kind":"takedown_notice ","legal_basis":"tvec"})", C::Gossip, B::None},
      // Unreadable bodies: every member absent.
      {R"({"subject_kind":5})", C::Gossip, B::None},
      {R"({"subject_kind":"takedown_notice","subject_kind":"key_grant"})", C::Gossip, B::None},
      {R"({"subject_kind":"takedown_notice","legal_basis":"tvec"}x)", C::Gossip, B::None},
      {R"(["takedown_notice","tvec","a","b","c","d","e"])", C::Gossip, B::None},
      {R"("takedown_notice")", C::Gossip, B::None},
      {"", C::Gossip, B::None},
      {"{\"subject_kind\":\"takedown_notice\",\"legal_basis\":\"tv\xFF\"}", C::Gossip, B::None},
      {R"({"subject_kind":"takedown_notice","legal_basis":"tvec","x":)" + std::string(200, '[') + std::string(200, ']') +
           "}",
       C::Gossip, B::None},
  };
  for (const auto& c : cases) {
    const auto probe = parse_contribution_dispatch_probe(c.body);
    EXPECT_EQ(multimedia_dispatch_class(probe), c.klass) << c.body;
    EXPECT_EQ(takedown_fast_path_basis(probe), c.basis) << c.body;
  }
}

TEST(ContributionDispatch, TheProbeKeepsTheMembersTheHooksRead) {
  const auto probe = parse_contribution_dispatch_probe(
      R"({"content_sha256_hex":"ab","blob_body_kind":"external","external_uri":"https://cdn/x","recipient_key_id":null})");
  EXPECT_EQ(probe.content_sha256_hex, "ab");
  EXPECT_EQ(probe.blob_body_kind, "external");
  EXPECT_EQ(probe.external_uri, "https://cdn/x");
  EXPECT_EQ(probe.recipient_key_id, std::nullopt);
  const auto short_array = parse_contribution_dispatch_probe(R"(["key_grant",null,"peer-9"])");
  EXPECT_EQ(short_array.recipient_key_id, "peer-9");
  EXPECT_EQ(short_array.external_uri, std::nullopt);
}

}  // namespace
