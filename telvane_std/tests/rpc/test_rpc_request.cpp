// Request recognition and the reply encodings: which dict is which request,
// which keys of the wrong kind count as absent, what is refused with which
// text, and how values cross to MessagePack and back.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "telvane_std/rpc/pickle.hpp"
#include "telvane_std/rpc/request.hpp"

// What the calling thread holds on the heap while the watch is on, and the
// most it held: the replaced global allocation functions below count every
// block by its usable size as it comes and goes.
namespace rpc_request_heap {
struct Watch {
  bool on = false;
  std::ptrdiff_t held = 0;
  std::ptrdiff_t peak = 0;
};
constinit thread_local Watch watch;

void count(void* block, bool taken) noexcept {
  if (!watch.on || block == nullptr) return;
  const auto size = static_cast<std::ptrdiff_t>(malloc_usable_size(block));
  watch.held += taken ? size : -size;
  watch.peak = std::max(watch.peak, watch.held);
}
}  // namespace rpc_request_heap

// Every form of the replaceable allocation functions is replaced, the nothrow
// and array ones too (std::get_temporary_buffer takes the nothrow form): a form
// left to the library would hand out blocks this file's delete frees with
// free(), and would escape the count.
namespace rpc_request_heap {
void* take(std::size_t size) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  count(block, true);
  return block;
}
void* take_or_throw(std::size_t size) {
  void* block = take(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void give_back(void* block) noexcept {
  count(block, false);
  std::free(block);
}
}  // namespace rpc_request_heap

void* operator new(std::size_t size) { return rpc_request_heap::take_or_throw(size); }
void* operator new[](std::size_t size) { return rpc_request_heap::take_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return rpc_request_heap::take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return rpc_request_heap::take(size); }
void operator delete(void* block) noexcept { rpc_request_heap::give_back(block); }
void operator delete[](void* block) noexcept { rpc_request_heap::give_back(block); }
void operator delete(void* block, std::size_t) noexcept { rpc_request_heap::give_back(block); }
void operator delete[](void* block, std::size_t) noexcept { rpc_request_heap::give_back(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { rpc_request_heap::give_back(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { rpc_request_heap::give_back(block); }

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

// The most the calling thread held on the heap while `f` ran, beyond what it
// held before.
template <class F>
std::size_t peak_heap_of(F&& f) {
  rpc_request_heap::watch = {true, 0, 0};
  f();
  rpc_request_heap::watch.on = false;
  return static_cast<std::size_t>(rpc_request_heap::watch.peak);
}

// A pickle stream of `size` bytes: the protocol, `first`, then `opcodes`
// over and over, then STOP.
std::vector<std::uint8_t> pickle_of_repeated(std::string_view first, std::string_view opcodes, std::size_t size) {
  std::vector<std::uint8_t> out{0x80, 0x04};
  out.insert(out.end(), first.begin(), first.end());
  while (out.size() + opcodes.size() < size) out.insert(out.end(), opcodes.begin(), opcodes.end());
  out.push_back('.');
  return out;
}

std::vector<std::uint8_t> msgpack_array_of(std::uint8_t element, std::size_t size) {
  const std::size_t n = size - 5;
  std::vector<std::uint8_t> out{0xdd, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.resize(size, element);
  return out;
}

// Messages of `size` bytes whose decoding holds the most for their size.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> heavy_messages(std::size_t size) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  std::vector<std::uint8_t> maps;
  while (maps.size() + 3 <= size) maps.insert(maps.end(), {0x81, 0x00});
  maps.push_back(0xc0);
  out.emplace_back("MessagePack nested maps", std::move(maps));
  std::vector<std::uint8_t> wide_maps;
  while (wide_maps.size() + 4 <= size) wide_maps.insert(wide_maps.end(), {0x82, 0x00, 0xc0, 0x01});
  wide_maps.push_back(0xc0);
  out.emplace_back("MessagePack nested maps of two entries", std::move(wide_maps));
  out.emplace_back("MessagePack nested arrays", std::vector<std::uint8_t>(size, 0x91));
  // Each map's header announces as many entries as the bytes left allow;
  // its first entry's value is the next map.
  std::vector<std::uint8_t> announced;
  while (announced.size() + 6 <= size) {
    const std::size_t n = (size - announced.size() - 3) / 2;
    announced.insert(announced.end(), {0xde, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x00});
  }
  announced.resize(size, 0xc0);
  out.emplace_back("MessagePack nested maps announcing all the bytes left", std::move(announced));
  std::vector<std::uint8_t> announced_arrays;
  while (announced_arrays.size() + 5 <= size) {
    const std::size_t n = size - announced_arrays.size() - 3;
    announced_arrays.insert(announced_arrays.end(), {0xdc, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  announced_arrays.resize(size, 0xc0);
  out.emplace_back("MessagePack nested arrays announcing all the bytes left", std::move(announced_arrays));
  out.emplace_back("MessagePack array of 4095 nils", msgpack_array_of(0xc0, 4100));
  out.emplace_back("MessagePack array of 4095 empty maps", msgpack_array_of(0x80, 4100));
  out.emplace_back("MessagePack array of empty maps", msgpack_array_of(0x80, size));
  out.emplace_back("MessagePack array of empty arrays", msgpack_array_of(0x90, size));
  out.emplace_back("MessagePack array of nils", msgpack_array_of(0xc0, size));
  out.emplace_back("pickled empty lists", pickle_of_repeated("", "]", size));
  out.emplace_back("pickled empty dicts", pickle_of_repeated("", "}", size));
  out.emplace_back("pickled nested lists", pickle_of_repeated("", "](", size));
  out.emplace_back("pickled references to one memoized list", pickle_of_repeated("]\x94", std::string_view("h\0", 2), size));
  return out;
}

// However a request is made up, small or large, decoding it holds no more
// than its stated bound (kRequestDecodeHeld plus kRequestDecodeHeldPerByte
// times its size): whatever goes beyond the request limits is refused as the
// decoder meets it, not once it has built it all, and a count announced in a
// header takes nothing before its elements are there.
TEST(RpcRequest, DecodingARequestHoldsAtMostItsBoundAtEverySize) {
  constexpr std::size_t kLarge = 1 << 20;
  struct Message {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool accepted = false;
  };
  std::vector<Message> messages;
  for (std::size_t size : {std::size_t{1000}, std::size_t{4100}, kLarge})
    for (auto& [name, message] : heavy_messages(size))
      messages.push_back({fmt::format("{} of {} bytes", name, size), std::move(message)});
  std::vector<std::uint8_t> memo_puts{0x80, 0x04, ']'};
  for (std::uint32_t index = 0; memo_puts.size() + 6 < kLarge; ++index)
    memo_puts.insert(memo_puts.end(), {'r', static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                                       static_cast<std::uint8_t>(index >> 16), static_cast<std::uint8_t>(index >> 24)});
  memo_puts.push_back('.');
  messages.push_back({"pickled memo entries", std::move(memo_puts)});
  messages.push_back({"pickled Nones", pickle_of_repeated("", "N", kLarge)});
  messages.push_back({"pickled marks", pickle_of_repeated("", "(", kLarge)});
  for (std::size_t length : {std::size_t{200}, kLarge - 64}) {
    const RpcValue reason =
        request_dict({{"blackhole_identity", kHash}, {"reason", RpcValue(std::string(length, 'x'))}});
    messages.push_back({fmt::format("a pickled request with a reason of {} bytes", length), as_pickle(reason), true});
    messages.push_back(
        {fmt::format("a MessagePack request with a reason of {} bytes", length), as_msgpack(reason), true});
  }
  for (const auto& m : messages) {
    bool accepted = false;
    const std::size_t peak = peak_heap_of([&] { accepted = decode_request(m.bytes).has_value(); });
    EXPECT_EQ(accepted, m.accepted) << m.name;
    EXPECT_LE(peak, kRequestDecodeHeld + kRequestDecodeHeldPerByte * m.bytes.size())
        << m.name << ": " << m.bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace telvane_std::rpc
