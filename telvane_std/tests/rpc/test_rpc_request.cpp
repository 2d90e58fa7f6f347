// Request recognition and the reply encodings: which dict is which request,
// which keys of the wrong kind count as absent, what is refused with which
// text, and how values cross to MessagePack and back.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "telvane_std/rpc/pickle.hpp"
#include "telvane_std/rpc/request.hpp"

namespace telvane_std::rpc {
namespace {

namespace mp = telvane_std::msgpack;

Dict request_dict(std::vector<DictEntry> entries) {
  Dict dict;
  for (auto& entry : entries) dict.insert(std::move(entry.key), std::move(entry.value));
  return dict;
}

std::vector<std::uint8_t> as_msgpack(const RpcValue& value) { return mp::encode(*value_to_msgpack(value)); }
std::vector<std::uint8_t> as_pickle(const RpcValue& value) { return *pickle_encode(value); }

const Bytes kHash{std::vector<std::uint8_t>(16, 0xab)};

TEST(RpcRequest, RecognisesEachRequestInEitherEncoding) {
  const struct {
    RpcValue request;
    const char* rendered;
  } cases[] = {
      {request_dict({{"get", "interface_stats"}}), "GetInterfaceStats"},
      {request_dict({{"get", "link_count"}}), "GetLinkCount"},
      {request_dict({{"get", "path_table"}, {"max_hops", std::int64_t{2}}}), "GetPathTable { max_hops: Some(2) }"},
      // A float or a bool is not an integer hop count.
      {request_dict({{"get", "path_table"}, {"max_hops", 2.0}}), "GetPathTable { max_hops: None }"},
      {request_dict({{"get", "path_table"}, {"max_hops", true}}), "GetPathTable { max_hops: None }"},
      {request_dict({{"get", "next_hop"}, {"destination_hash", kHash}}),
       "GetNextHop { destination_hash: abababababababababababababababab }"},
      {request_dict({{"get", "packet_rssi"}, {"packet_hash", Bytes{{1, 2}}}}), "GetPacketRssi { packet_hash: 0102 }"},
      // A "get" that is not text is passed over for the next rule.
      {request_dict({{"get", std::int64_t{5}}, {"drop", "path"}, {"destination_hash", kHash}}),
       "DropPath { destination_hash: abababababababababababababababab }"},
      {request_dict({{"drop", "announce_queues"}}), "DropAnnounceQueues"},
      {request_dict({{"blackhole_identity", kHash}, {"until", std::int64_t{5}}}),
       "BlackholeIdentity { identity_hash: abababababababababababababababab, until: None, reason: None }"},
      {request_dict({{"blackhole_identity", kHash}, {"until", 5.0}, {"reason", "spam"}}),
       "BlackholeIdentity { identity_hash: abababababababababababababababab, until: Some(5), reason: "
       "Some(\"spam\") }"},
      {request_dict({{"destination_data", "retain"}, {"destination_hash", kHash}}),
       "DestinationDataRetain { destination_hash: abababababababababababababababab }"},
  };
  for (const auto& c : cases) {
    for (const RpcCodec codec : {RpcCodec::Pickle, RpcCodec::Msgpack}) {
      const auto message = codec == RpcCodec::Pickle ? as_pickle(c.request) : as_msgpack(c.request);
      auto decoded = decode_request(message);
      ASSERT_TRUE(decoded.has_value()) << c.rendered << ": " << decoded.error().message();
      EXPECT_EQ(debug_text(decoded->first), c.rendered);
      EXPECT_EQ(decoded->second, codec) << c.rendered;
    }
  }
}

TEST(RpcRequest, RefusalsSayWhy) {
  mp::Map big_key;
  big_key.push_back({mp::Value(std::uint64_t{1} << 63), mp::Value(mp::Nil{})});
  mp::Map bad_text;
  bad_text.push_back({mp::Value(std::string("get")), mp::Value(std::string("\xff\xfe"))});
  mp::Map ext;
  ext.push_back({mp::Value(std::string("get")), mp::Value(mp::Extension{1, {0}})});
  mp::Map nil_key;
  nil_key.push_back({mp::Value(mp::Nil{}), mp::Value(std::string("x"))});
  const struct {
    const char* name;
    std::vector<std::uint8_t> message;
    const char* error;
  } cases[] = {
      {"empty", {}, "invalid message format: msgpack decode: "},
      {"pickled list", as_pickle(List{{std::int64_t{1}}}), "invalid message format: expected dict"},
      {"msgpack list", as_msgpack(List{}), "invalid message format: expected dict"},
      // 0x80 is an empty map in MessagePack, and a pickle's first byte.
      {"empty map", {0x80}, "pickle error: deserialize: "},
      {"no command", as_msgpack(request_dict({{"x", std::int64_t{1}}})),
       "invalid message format: unrecognized request"},
      {"bytes get", as_msgpack(request_dict({{Bytes{{'g', 'e', 't'}}, "link_count"}})),
       "invalid message format: unrecognized request"},
      {"unknown get", as_msgpack(request_dict({{"get", "everything"}})),
       "invalid message format: unknown get command: everything"},
      {"unknown drop", as_msgpack(request_dict({{"drop", "all"}})),
       "invalid message format: unknown drop command: all"},
      {"text hash", as_msgpack(request_dict({{"get", "next_hop"}, {"destination_hash", "abc"}})),
       "invalid message format: missing destination_hash"},
      {"no packet hash", as_msgpack(request_dict({{"get", "packet_q"}})),
       "invalid message format: missing packet_hash"},
      // The hash is checked before the operation.
      {"unknown operation without hash", as_msgpack(request_dict({{"destination_data", "burn"}})),
       "invalid message format: missing destination_hash"},
      {"unknown operation", as_msgpack(request_dict({{"destination_data", "burn"}, {"destination_hash", kHash}})),
       "invalid message format: unknown destination_data operation: burn"},
      {"key beyond i64", mp::encode(mp::Value(big_key)), "invalid message format: msgpack integer key out of range"},
      {"not utf-8", mp::encode(mp::Value(bad_text)), "invalid message format: non-utf8 msgpack string"},
      {"ext", mp::encode(mp::Value(ext)), "invalid message format: unexpected msgpack ext type"},
      {"nil key", mp::encode(mp::Value(nil_key)), "invalid message format: unsupported msgpack map key"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_request(c.message);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_TRUE(decoded.error().message().starts_with(c.error)) << c.name << ": " << decoded.error().message();
  }
}

TEST(RpcRequest, MessagepackIntegersKeepTheirBits) {
  // The same number that is refused as a key becomes the I64 -2^63 as a value.
  auto value = read_msgpack_value(mp::Value(std::uint64_t{1} << 63));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, RpcValue(std::numeric_limits<std::int64_t>::min()));
  auto widened = read_msgpack_value(mp::Value(1.5f));
  ASSERT_TRUE(widened.has_value());
  EXPECT_EQ(*widened, RpcValue(1.5));
}

TEST(RpcRequest, RepliesComeOutInKeyOrderInBothEncodings) {
  const Dict reply = request_dict({{"txb", std::int64_t{2}}, {"rxb", std::int64_t{1}}, {"interfaces", List{}}});
  auto msgpack_reply = encode_response(reply, RpcCodec::Msgpack);
  ASSERT_TRUE(msgpack_reply.has_value());
  const std::vector<std::uint8_t> expected = {0x83, 0xaa, 'i', 'n', 't', 'e',  'r',  'f', 'a', 'c', 'e', 's',
                                              0x90, 0xa3, 'r', 'x', 'b', 0x01, 0xa3, 't', 'x', 'b', 0x02};
  EXPECT_EQ(*msgpack_reply, expected);
  auto pickle_reply = encode_response(reply, RpcCodec::Pickle);
  ASSERT_TRUE(pickle_reply.has_value());
  auto back = pickle_decode(*pickle_reply);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, RpcValue(reply));
}

TEST(RpcRequest, MessagepackRefusesWhatItCannotHold) {
  Set set;
  set.insert(std::int64_t{1});
  const struct {
    const char* name;
    RpcValue value;
    const char* error;
  } cases[] = {
      {"big int", BigInt{{0, 0, 0, 0, 0, 0, 0, 0, 1}},
       "invalid message format: cannot msgpack-encode response value: "},
      {"set", set, "invalid message format: cannot msgpack-encode response value: {1}"},
      {"tuple key", request_dict({{Tuple{{std::int64_t{1}}}, None{}}}),
       "invalid message format: unsupported msgpack map key: (1,)"},
      {"float key", request_dict({{1.5, None{}}}), "invalid message format: unsupported msgpack map key: 1.5"},
  };
  for (const auto& c : cases) {
    auto encoded = encode_response(c.value, RpcCodec::Msgpack);
    ASSERT_FALSE(encoded.has_value()) << c.name;
    EXPECT_TRUE(encoded.error().message().starts_with(c.error)) << c.name << ": " << encoded.error().message();
  }
  // A tuple is written as an array.
  auto tuple = encode_response(Tuple{{std::int64_t{1}}}, RpcCodec::Msgpack);
  ASSERT_TRUE(tuple.has_value());
  EXPECT_EQ(*tuple, (std::vector<std::uint8_t>{0x91, 0x01}));
}

}  // namespace
}  // namespace telvane_std::rpc
