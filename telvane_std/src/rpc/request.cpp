/*
 * Turns the bytes of an RPC message into a typed request, and a reply value back into bytes.
 * decode_request picks the codec from the first byte, brings either format to the same RpcValue
 * tree, then offers the resulting dict to four recognisers in turn; the first one that claims it
 * settles the outcome, be it a request or an error. The codec is returned beside the request so
 * that encode_response can answer in the format the client spoke. Bad input comes back as an
 * RpcError value, and no state is kept between calls.
 */
#include "telvane_std/rpc/request.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "telvane_std/rpc/pickle.hpp"

namespace telvane_std::rpc {

std::string rpc_error::Io::message() const { return "I/O error: " + detail; }
std::string rpc_error::AuthenticationFailed::message() const { return "authentication failed"; }
std::string rpc_error::InvalidMessage::message() const { return "invalid message format: " + detail; }
std::string rpc_error::Pickle::message() const { return "pickle error: " + detail; }
std::string RpcError::message() const { return common::case_message(*this); }

std::string_view to_string(RpcCodec codec) noexcept { return codec == RpcCodec::Pickle ? "Pickle" : "Msgpack"; }

namespace {

// Callers pass the bare cause, since message() puts the general text in front: "missing
// packet_hash" is shown as "invalid message format: missing packet_hash".
RpcError invalid(std::string detail) { return RpcError(rpc_error::InvalidMessage{std::move(detail)}); }

std::string hex(const HashBytes& bytes) { return common::hex_encode(bytes); }

// Text for the debug output: an empty optional gives None, the number 3 gives Some(3). Strings
// take the {:?} form, which quotes and escapes them, so a reason holding quotes or line breaks
// stays on one log line.
template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({:?})", *value);
  } else {
    return fmt::format("Some({})", *value);
  }
}

// Indexed by RpcRequest::index(), so the order must match the alternatives of that variant
// exactly. The assertion below compares the counts alone: two swapped names would still compile
// and then mislabel requests in the log.
constexpr std::string_view kNames[] = {
    "GetInterfaceStats",
    "GetLinkCount",
    "GetLinkTable",
    "GetPathTable",
    "GetRateTable",
    "GetNextHop",
    "GetNextHopIfName",
    "GetFirstHopTimeout",
    "GetPacketRssi",
    "GetPacketSnr",
    "GetPacketQ",
    "GetBlackholedIdentities",
    "DropPath",
    "DropAllVia",
    "DropAnnounceQueues",
    "BlackholeIdentity",
    "UnblackholeIdentity",
    "DestinationDataUsed",
    "DestinationDataRetain",
    "DestinationDataUnretain",
};
static_assert(std::size(kNames) == std::variant_size_v<RpcRequest>);

// The request of a dict that carries a "get", "drop", ... command.
using Recognised = std::optional<RpcResult<RpcRequest>>;

// A key that is present but holds something other than bytes is reported as missing too, because
// dict_get_bytes gives the same empty result for both.
RpcResult<HashBytes> required_hash(const Dict& dict, std::string_view key) {
  if (auto hash = dict_get_bytes(dict, key)) return std::move(*hash);
  return tl::unexpected(invalid(fmt::format("missing {}", key)));
}

// Builds any request whose single field is a hash. R is filled by position, so it must be an
// aggregate with the hash as its first member.
template <class R>
RpcResult<RpcRequest> with_hash(const Dict& dict, std::string_view key) {
  auto hash = required_hash(dict, key);
  if (!hash) return tl::unexpected(hash.error());
  return RpcRequest(R{std::move(*hash)});
}

// The result has three outcomes. An empty optional means the dict has no text under "get" and the
// next recogniser may try; a value is a finished request; an error means the dict is a get command
// but a bad one, which ends the search in decode_request.
Recognised recognise_get(const Dict& dict) {
  const auto command = dict_get_text(dict, "get");
  if (!command) return std::nullopt;
  const std::string& c = *command;
  if (c == "interface_stats") return RpcRequest(request::GetInterfaceStats{});
  if (c == "link_count") return RpcRequest(request::GetLinkCount{});
  if (c == "link_table") return RpcRequest(request::GetLinkTable{});
  if (c == "rate_table") return RpcRequest(request::GetRateTable{});
  if (c == "blackholed_identities") return RpcRequest(request::GetBlackholedIdentities{});
  // The hop limit is optional here: an absent or non-integer max_hops leaves the field empty and
  // does not fail the request.
  if (c == "path_table") return RpcRequest(request::GetPathTable{dict_get_max_hops(dict)});
  if (c == "next_hop") return with_hash<request::GetNextHop>(dict, "destination_hash");
  if (c == "next_hop_if_name") return with_hash<request::GetNextHopIfName>(dict, "destination_hash");
  if (c == "first_hop_timeout") return with_hash<request::GetFirstHopTimeout>(dict, "destination_hash");
  if (c == "packet_rssi") return with_hash<request::GetPacketRssi>(dict, "packet_hash");
  if (c == "packet_snr") return with_hash<request::GetPacketSnr>(dict, "packet_hash");
  if (c == "packet_q") return with_hash<request::GetPacketQ>(dict, "packet_hash");
  // An error rather than an empty optional, so that a misspelt command is named in the reply
  // instead of ending as "unrecognized request".
  return tl::unexpected(invalid("unknown get command: " + c));
}

// Same three outcomes as recognise_get. Dropping the announce queues concerns no single
// destination, so that command is accepted without a hash.
Recognised recognise_drop(const Dict& dict) {
  const auto command = dict_get_text(dict, "drop");
  if (!command) return std::nullopt;
  if (*command == "path") return with_hash<request::DropPath>(dict, "destination_hash");
  if (*command == "all_via") return with_hash<request::DropAllVia>(dict, "destination_hash");
  if (*command == "announce_queues") return RpcRequest(request::DropAnnounceQueues{});
  return tl::unexpected(invalid("unknown drop command: " + *command));
}

// These commands have no operation text: the key itself is the command and its value is the hash.
// A dict where that value is not bytes is therefore not claimed at all and falls through to the
// next recogniser.
Recognised recognise_identity(const Dict& dict) {
  if (auto hash = dict_get_bytes(dict, "blackhole_identity")) {
    // The reason is optional, and one that is not text counts as absent.
    request::BlackholeIdentity blackhole{std::move(*hash), std::nullopt, dict_get_text(dict, "reason")};
    if (const RpcValue* until = dict.find("until"); until != nullptr) {
      if (const auto* seconds = until->get_if<double>()) blackhole.until = *seconds;
    }
    return RpcRequest(std::move(blackhole));
  }
  if (auto hash = dict_get_bytes(dict, "unblackhole_identity"))
    return RpcRequest(request::UnblackholeIdentity{std::move(*hash)});
  return std::nullopt;
}

Recognised recognise_destination_data(const Dict& dict) {
  const auto operation = dict_get_text(dict, "destination_data");
  if (!operation) return std::nullopt;
  // The hash is checked before the operation is looked at, since all three operations need it.
  // With both wrong, the client hears about the missing hash first.
  auto hash = required_hash(dict, "destination_hash");
  if (!hash) return tl::unexpected(hash.error());
  if (*operation == "used") return RpcRequest(request::DestinationDataUsed{std::move(*hash)});
  if (*operation == "retain") return RpcRequest(request::DestinationDataRetain{std::move(*hash)});
  if (*operation == "unretain") return RpcRequest(request::DestinationDataUnretain{std::move(*hash)});
  return tl::unexpected(invalid("unknown destination_data operation: " + *operation));
}

// Keys are held to a narrower set than values: bool, integer, text and bytes. Nil, floats, arrays,
// maps and ext types end in the error at the bottom.
RpcResult<RpcValue> read_msgpack_key(msgpack::Value key) {
  if (const auto* b = key.get_if<bool>()) return RpcValue(*b);
  if (const auto* u = key.get_if<std::uint64_t>()) {
    // Unlike a value, a large key is refused and not reinterpreted: 2^64 - 1 would turn into -1
    // and could then coincide with a genuine key of -1 in the same map.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return tl::unexpected(invalid("msgpack integer key out of range"));
    return RpcValue(static_cast<std::int64_t>(*u));
  }
  if (const auto* i = key.get_if<std::int64_t>()) return RpcValue(*i);
  if (auto* s = std::get_if<std::string>(&key.data)) {
    if (!common::utf8::is_valid(*s)) return tl::unexpected(invalid("non-utf8 msgpack key"));
    return RpcValue(std::move(*s));
  }
  if (auto* bin = std::get_if<msgpack::Binary>(&key.data)) return RpcValue(Bytes{std::move(bin->bytes)});
  return tl::unexpected(invalid("unsupported msgpack map key"));
}

}  // namespace

// One line per request for the log, with hashes in hex. A path table request limited to 3 hops
// gives "GetPathTable { max_hops: Some(3) }".
std::string debug_text(const RpcRequest& request) {
  const std::string_view name = kNames[request.index()];
  return std::visit(
      [&](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::GetPathTable>) {
          return fmt::format("{} {{ max_hops: {} }}", name, optional_text(r.max_hops));
        } else if constexpr (std::is_same_v<T, request::BlackholeIdentity>) {
          return fmt::format("{} {{ identity_hash: {}, until: {}, reason: {} }}", name, hex(r.identity_hash),
                             optional_text(r.until), optional_text(r.reason));
        } else if constexpr (std::is_same_v<T, request::UnblackholeIdentity>) {
          // Needs a branch of its own because the two generic tests below look for
          // destination_hash and packet_hash, and this type names its field identity_hash.
          return fmt::format("{} {{ identity_hash: {} }}", name, hex(r.identity_hash));
        } else if constexpr (requires { r.destination_hash; }) {
          return fmt::format("{} {{ destination_hash: {} }}", name, hex(r.destination_hash));
        } else if constexpr (requires { r.packet_hash; }) {
          return fmt::format("{} {{ packet_hash: {} }}", name, hex(r.packet_hash));
        } else {
          // A new request type whose fields match none of the branches above lands here and
          // compiles, but its fields do not show in the log.
          return std::string(name);
        }
      },
      request);
}

// Wrong type and missing key look the same to the caller. The text is copied out, so the result
// does not depend on the dict staying alive.
std::optional<std::string> dict_get_text(const Dict& dict, std::string_view key) {
  const RpcValue* value = dict.find(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = value->get_if<std::string>()) return *text;
  return std::nullopt;
}

std::optional<HashBytes> dict_get_bytes(const Dict& dict, std::string_view key) {
  const RpcValue* value = dict.find(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* bytes = value->get_if<Bytes>()) return bytes->bytes;
  return std::nullopt;
}

// The number is passed on as it came, with no range check at this point; zero and negative values
// reach the request unchanged.
std::optional<std::int64_t> dict_get_max_hops(const Dict& dict) {
  const RpcValue* value = dict.find("max_hops");
  if (value == nullptr) return std::nullopt;
  if (const auto* hops = value->get_if<std::int64_t>()) return *hops;
  return std::nullopt;
}

RpcResult<std::pair<RpcRequest, RpcCodec>> decode_request(std::span<const std::uint8_t> message) {
  RpcValue value;
  RpcCodec codec = RpcCodec::Msgpack;
  // A pickle of protocol 2 or later opens with the byte 0x80. In msgpack that byte is the empty
  // map, which could carry no command anyway, while a map of one to fifteen entries opens with
  // 0x81 to 0x8f, so the test takes no usable msgpack request away.
  if (!message.empty() && message[0] == 0x80) {
    codec = RpcCodec::Pickle;
    // The byte budget grows with the message, so 300 bytes received allow 600 while decoding. The
    // cap on the number of values is the same one the msgpack branch uses.
    auto decoded = pickle_decode(message, PickleLimits{.max_depth = PickleLimits{}.max_depth,
                                                       .max_values = kRequestMaxValues,
                                                       .max_bytes = 2 * message.size()});
    if (!decoded) return tl::unexpected(RpcError(rpc_error::Pickle{"deserialize: " + decoded.error().message()}));
    value = std::move(*decoded);
  } else {
    auto decoded = msgpack::decode(message, msgpack::kDefaultMaxDepth, kRequestMaxValues);
    if (!decoded) return tl::unexpected(invalid("msgpack decode: " + decoded.error().message()));
    // Conversion recurses once per nesting level. The depth limit given to the decoder above is
    // what bounds that recursion.
    auto converted = read_msgpack_value(std::move(decoded->value));
    if (!converted) return tl::unexpected(converted.error());
    value = std::move(*converted);
  }
  // The pointer refers into value, which must stay in place until a recogniser has returned.
  const auto* dict = value.get_if<Dict>();
  if (dict == nullptr) return tl::unexpected(invalid("expected dict"));
  // Order matters when a dict carries several commands: one with both "get" and "drop" is treated
  // as a get, and the drop is not looked at.
  for (auto recognise : {&recognise_get, &recognise_drop, &recognise_identity, &recognise_destination_data}) {
    if (auto recognised = recognise(*dict)) {
      // Two layers are opened here: the optional said the dict was claimed, the result inside says
      // whether it was well formed.
      if (!*recognised) return tl::unexpected(recognised->error());
      return std::pair{std::move(**recognised), codec};
    }
  }
  return tl::unexpected(invalid("unrecognized request"));
}

// Both formats can refuse a value they cannot express. In that case the caller gets an error and
// no partial bytes.
RpcResult<std::vector<std::uint8_t>> encode_response(const RpcValue& value, RpcCodec codec) {
  if (codec == RpcCodec::Pickle) {
    auto encoded = pickle_encode(value);
    if (!encoded) return tl::unexpected(RpcError(rpc_error::Pickle{"serialize: " + encoded.error().message()}));
    return std::move(*encoded);
  }
  auto converted = value_to_msgpack(value);
  if (!converted) return tl::unexpected(converted.error());
  return msgpack::encode(*converted);
}

// Takes the tree by value so that its parts can be moved out. An element that fails ends the whole
// conversion, and its error travels up unchanged through each level.
RpcResult<RpcValue> read_msgpack_value(msgpack::Value value) {
  // Texts, byte strings and elements move over: the decoded message is not
  // held twice.
  return std::visit(
      [](auto& x) -> RpcResult<RpcValue> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, msgpack::Nil>) {
          return RpcValue(None{});
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return RpcValue(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // The same 64 bits: a value above the signed range reads negative.
          return RpcValue(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_same_v<T, float>) {
          return RpcValue(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!common::utf8::is_valid(x)) return tl::unexpected(invalid("non-utf8 msgpack string"));
          return RpcValue(std::move(x));
        } else if constexpr (std::is_same_v<T, msgpack::Binary>) {
          return RpcValue(Bytes{std::move(x.bytes)});
        } else if constexpr (std::is_same_v<T, msgpack::Array>) {
          List list;
          list.items.reserve(x.size());
          for (msgpack::Value& element : x) {
            auto converted = read_msgpack_value(std::move(element));
            if (!converted) return converted;
            list.items.push_back(std::move(*converted));
          }
          return RpcValue(std::move(list));
        } else if constexpr (std::is_same_v<T, msgpack::Map>) {
          std::vector<DictEntry> entries;
          entries.reserve(x.size());
          for (msgpack::MapEntry& entry : x) {
            auto key = read_msgpack_key(std::move(entry.key));
            if (!key) return key;
            auto converted = read_msgpack_value(std::move(entry.value));
            if (!converted) return converted;
            entries.push_back(DictEntry{std::move(*key), std::move(*converted)});
          }
          // Entries are handed over in message order, and repeated keys are not filtered in the
          // loop above.
          return RpcValue(Dict::from(std::move(entries)));
        } else {
          return tl::unexpected(invalid("unexpected msgpack ext type"));
        }
      },
      value.data);
}

// The reverse of read_msgpack_value, but it copies, since the reply is only borrowed. Lists and
// tuples both become arrays, so a client reading msgpack cannot tell them apart.
RpcResult<msgpack::Value> value_to_msgpack(const RpcValue& value) {
  return std::visit(
      [&](const auto& x) -> RpcResult<msgpack::Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, None>) {
          return msgpack::Value(msgpack::Nil{});
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return msgpack::Value(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Integers from zero up go out as unsigned, negative ones as signed: 7 is stored as the
          // unsigned 7, -1 stays signed. read_msgpack_value brings both back to the same int64.
          if (x < 0) return msgpack::Value(x);
          return msgpack::Value(static_cast<std::uint64_t>(x));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return msgpack::Value(msgpack::Binary{x.bytes});
        } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Tuple>) {
          msgpack::Array array;
          array.reserve(x.items.size());
          for (const RpcValue& item : x.items) {
            auto converted = value_to_msgpack(item);
            if (!converted) return converted;
            array.push_back(std::move(*converted));
          }
          return msgpack::Value(std::move(array));
        } else if constexpr (std::is_same_v<T, Dict>) {
          msgpack::Map map;
          map.reserve(x.entries.size());
          for (const DictEntry& entry : x.entries) {
            const auto& k = entry.key.data;
            // Checked before converting, because value_to_msgpack would accept None, a double or a
            // list here, which read_msgpack_key refuses on the way in.
            if (!(std::holds_alternative<bool>(k) || std::holds_alternative<std::int64_t>(k) ||
                  std::holds_alternative<Bytes>(k) || std::holds_alternative<std::string>(k)))
              return tl::unexpected(invalid("unsupported msgpack map key: " + debug_text(entry.key)));
            auto key = value_to_msgpack(entry.key);
            if (!key) return key;
            auto converted = value_to_msgpack(entry.value);
            if (!converted) return converted;
            map.push_back(msgpack::MapEntry{std::move(*key), std::move(*converted)});
          }
          return msgpack::Value(std::move(map));
        } else {
          return tl::unexpected(invalid("cannot msgpack-encode response value: " + debug_text(value)));
        }
      },
      value.data);
}

}  // namespace telvane_std::rpc
