// Families and communities: groups of identity keys with a consensus
// protocol. A family is a small trusted circle whose scoped content stays
// inside it; a community is larger and may be bound to one map cell.
//
// Rosters carry no signature of their own, yet they decide read and write
// scope: whoever admits one from a peer has to check its origin.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "verification/threshold.hpp"

namespace daskor::groups {

// The role of a threshold roster member (not of a family or community member,
// whose role is free text).
using verification::MemberRole;

}  // namespace daskor::groups

namespace daskor::groups {

// A roster entry; families and communities differ only in the record name
// their reading errors carry (Name::value).
template <class Name>
struct GroupMember {
  std::string key_id;  // an identity key, never an occurrence key
  common::UtcTime joined_at;
  std::optional<std::string> role;  // free text

  static const auto& json_record() {
    using namespace common::json;
    using M = GroupMember;
    static const auto r =
        record<M>(Name::value, field("key_id", &M::key_id), field("joined_at", &M::joined_at), field("role", &M::role));
    return r;
  }
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

struct FamilyMemberName {
  static constexpr std::string_view value = "FamilyMember";
};
struct CommunityMemberName {
  static constexpr std::string_view value = "CommunityMember";
};
using FamilyMember = GroupMember<FamilyMemberName>;
using CommunityMember = GroupMember<CommunityMemberName>;

struct Family {
  std::string family_key_id;
  std::string family_name;
  std::vector<FamilyMember> members;
  common::UtcTime founded_at;
  std::string consensus_protocol;  // any text reads; the directory checks the form on write
  bool consensus_protocol_entrenched = false;
  std::string daskor_row_hash;  // required on input, though the directory replaces it

  static const auto& json_record() {
    using namespace common::json;
    using F = Family;
    static const auto r =
        record<F>("Family", field("family_key_id", &F::family_key_id), field("family_name", &F::family_name),
                  field("members", &F::members), field("founded_at", &F::founded_at),
                  field("consensus_protocol", &F::consensus_protocol),
                  field("consensus_protocol_entrenched", &F::consensus_protocol_entrenched).with_default(false),
                  field("daskor_row_hash", &F::daskor_row_hash));
    return r;
  }
  friend bool operator==(const Family&, const Family&) = default;
};

struct Community {
  std::string community_key_id;
  std::string community_name;
  std::vector<CommunityMember> members;
  common::UtcTime founded_at;
  std::string consensus_protocol;
  // Any JSON value is a policy (false, 0, "" and {} included); null reads as none.
  std::optional<common::json::Value> policy_blob;
  std::string daskor_row_hash;

  static const auto& json_record() {
    using namespace common::json;
    using C = Community;
    static const auto r =
        record<C>("Community", field("community_key_id", &C::community_key_id),
                  field("community_name", &C::community_name), field("members", &C::members),
                  field("founded_at", &C::founded_at), field("consensus_protocol", &C::consensus_protocol),
                  field("policy_blob", &C::policy_blob), field("daskor_row_hash", &C::daskor_row_hash));
    return r;
  }
  friend bool operator==(const Community&, const Community&) = default;
};

struct SignedFamily {
  Family family;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<SignedFamily>("SignedFamily", field("family", &SignedFamily::family));
    return r;
  }
  friend bool operator==(const SignedFamily&, const SignedFamily&) = default;
};

struct SignedCommunity {
  Community community;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<SignedCommunity>("SignedCommunity", field("community", &SignedCommunity::community));
    return r;
  }
  friend bool operator==(const SignedCommunity&, const SignedCommunity&) = default;
};

std::string row_hash_family(const Family& family);
std::string row_hash_community(const Community& community);

}  // namespace daskor::groups

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::groups::Family>;
extern template struct common::json::RecordCodec<daskor::groups::Community>;
extern template struct common::json::RecordCodec<daskor::groups::SignedFamily>;
extern template struct common::json::RecordCodec<daskor::groups::SignedCommunity>;
