// The data-only pickle codec against Python's own pickle module: streams
// Python wrote decode to the values they hold, streams this codec writes
// load in Python as the same values, and streams that name or call code,
// or declare more than they carry, are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/python_child.hpp"
#include "telvane_std/rpc/pickle.hpp"

namespace telvane_std::rpc {
namespace {

using testing::from_hex;
using testing::run_python;
using testing::to_hex;

std::string repeat_hex(std::string_view byte, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += byte;
  return out;
}

Dict dict_of(std::vector<DictEntry> entries) {
  Dict dict;
  for (auto& entry : entries) dict.insert(std::move(entry.key), std::move(entry.value));
  return dict;
}

struct Case {
  const char* name;
  const char* python;  // the value as a Python expression
  std::string stream;  // what Python's pickle wrote for it (hex)
  RpcValue value;
};

// Written by CPython 3.11's pickle.dumps with the protocol the name says.
std::vector<Case> python_cases() {
  const Bytes x300{std::vector<std::uint8_t>(300, 'x')};
  Set set12;
  set12.insert(std::int64_t{1});
  set12.insert(std::int64_t{2});
  FrozenSet frozen_a;
  frozen_a.insert("a");
  return {
      {"none_p3", "None", "80034e2e", None{}},
      {"true_p3", "True", "8003882e", true},
      {"false_p4", "False", "8004892e", false},
      {"small_int_p3", "7", "80034b072e", std::int64_t{7}},
      {"int16_p4", "300", "80049504000000000000004d2c012e", std::int64_t{300}},
      {"neg_int_p3", "-5", "80034afbffffff2e", std::int64_t{-5}},
      {"int32_min_p3", "-2**31", "80034a000000802e", std::int64_t{-2147483648LL}},
      {"int64_max_p3", "2**63-1", "80038a08ffffffffffffff7f2e", std::int64_t{9223372036854775807LL}},
      {"int64_min_p4", "-2**63", "8004950b000000000000008a0800000000000000802e", INT64_MIN},
      {"big_int_p3", "2**64", "80038a090000000000000000012e", BigInt{{0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {"neg_big_p4", "-2**70", "8004950c000000000000008a090000000000000000c02e",
       BigInt{{0, 0, 0, 0, 0, 0, 0, 0, 0xc0}}},
      {"float_p3", "1.5", "8003473ff80000000000002e", 1.5},
      {"neg_float_p4", "-0.25", "8004950a0000000000000047bfd00000000000002e", -0.25},
      {"bytes_p3", "b'\\x00\\xffab'", "8003430400ff616271002e", Bytes{{0x00, 0xff, 'a', 'b'}}},
      {"long_bytes_p3", "b'x'*300", "8003422c010000" + repeat_hex("78", 300) + "71002e", x300},
      {"str_p3", "'h\\u00e9llo'", "8003580600000068c3a96c6c6f71002e", std::string("h\xc3\xa9llo")},
      {"str_p4", "'h\\u00e9llo'", "8004950a000000000000008c0668c3a96c6c6f942e", std::string("h\xc3\xa9llo")},
      {"empty_str_p3", "''", "8003580000000071002e", std::string()},
      {"list_p3", "[1, 'a', None]", "80035d7100284b0158010000006171014e652e", List{{std::int64_t{1}, "a", None{}}}},
      {"list_p4", "[1, 'a', None]", "8004950c000000000000005d94284b018c0161944e652e",
       List{{std::int64_t{1}, "a", None{}}}},
      {"empty_list_p4", "[]", "80045d942e", List{}},
      {"tuple1_p3", "(1,)", "80034b018571002e", Tuple{{std::int64_t{1}}}},
      {"tuple2_p4", "(1, 2)", "80049507000000000000004b014b0286942e", Tuple{{std::int64_t{1}, std::int64_t{2}}}},
      {"tuple4_p3", "(1, 2, 3, 4)", "8003284b014b024b034b047471002e",
       Tuple{{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}}}},
      {"empty_tuple_p3", "()", "8003292e", Tuple{}},
      {"dict_p3", "{'get': 'path_table', 'max_hops': 2}",
       "80037d71002858030000006765747101580a000000706174685f7461626c65710258080000006d61785f686f707371034b02752e",
       dict_of({{"get", "path_table"}, {"max_hops", std::int64_t{2}}})},
      {"dict_p4", "{'get': 'path_table', 'max_hops': 2}",
       "80049525000000000000007d94288c03676574948c0a706174685f7461626c65948c086d61785f686f7073944b02752e",
       dict_of({{"get", "path_table"}, {"max_hops", std::int64_t{2}}})},
      {"nested_p4", "{'a': [1, {'b': (b'x', 2.0)}]}",
       "80049524000000000000007d948c0161945d94284b017d948c0162944301789447400000000000000086947365732e",
       dict_of({{"a", List{{std::int64_t{1}, dict_of({{"b", Tuple{{Bytes{{'x'}}, 2.0}}}})}}}})},
      {"set_p4", "{1, 2}", "80049509000000000000008f94284b014b02902e", set12},
      {"frozenset_p4", "frozenset({'a'})", "8004950800000000000000288c01619491942e", frozen_a},
      // One list twice through the memo, filled after it was memoized.
      {"shared_p4", "[[1], [1]]", "8004950c000000000000005d94285d944b01616801652e",
       List{{List{{std::int64_t{1}}}, List{{std::int64_t{1}}}}}},
      {"dict_p2", "{'get': 'interface_stats'}",
       "80027d710058030000006765747101580f000000696e746572666163655f73746174737102732e",
       dict_of({{"get", "interface_stats"}})},
      {"dict_p5", "{'get': 'interface_stats'}",
       "8005951c000000000000007d948c03676574948c0f696e746572666163655f737461747394732e",
       dict_of({{"get", "interface_stats"}})},
  };
}

TEST(RpcPickle, ReadsWhatPythonWrites) {
  for (const Case& c : python_cases()) {
    auto decoded = pickle_decode(from_hex(c.stream));
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.value) << c.name << ": " << debug_text(*decoded);
  }
}

// Python loads each written stream and compares it with the expression,
// kinds included (True is not 1, a tuple is not a list).
TEST(RpcPickle, PythonReadsWhatItWrites) {
  std::vector<std::string> args;
  for (const Case& c : python_cases()) {
    if (c.value.get_if<Set>() || c.value.get_if<FrozenSet>()) continue;
    auto encoded = pickle_encode(c.value);
    ASSERT_TRUE(encoded.has_value()) << c.name << ": " << encoded.error();
    EXPECT_EQ((*encoded)[1], 3) << c.name;
    args.push_back(c.python);
    args.push_back(to_hex(*encoded));
  }
  const std::string script = R"PY(
import pickle, sys
def same(a, b):
    if type(a) is not type(b): return False
    if isinstance(a, (list, tuple)): return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict): return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b
bad = [e for e, h in zip(sys.argv[1::2], sys.argv[2::2]) if not same(pickle.loads(bytes.fromhex(h)), eval(e))]
print("mismatch:", bad) if bad else print("ok")
)PY";
  const auto result = run_python(script, args);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "ok\n");
}

TEST(RpcPickle, SetsAreRefusedByTheProtocolThreeWriter) {
  Set set;
  set.insert(std::int64_t{1});
  auto refused = pickle_encode(set);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PickleError::Unwritable{"protocol 3 cannot hold a set"});
  EXPECT_FALSE(pickle_encode(List{{FrozenSet{}}}).has_value());
}

// Four bytes, least significant first, as hex.
std::string le32_hex(int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string le;
  for (int b = 0; b < 4; ++b) {
    const int byte = (n >> (8 * b)) & 0xff;
    le += kDigits[byte >> 4];
    le += kDigits[byte & 15];
  }
  return le;
}

// A list built by doubling through the memo: `levels` bytes-cheap steps
// that would expand to 2^levels values.
std::string memo_bomb(int levels) {
  std::string hex = "80045d9430";  // EMPTY_LIST, MEMOIZE (0), POP
  for (int i = 1; i <= levels; ++i) {
    // MARK, GET, GET, LIST, MEMOIZE (i), POP
    hex += "286a" + le32_hex(i - 1) + "6a" + le32_hex(i - 1) + "6c9430";
  }
  return hex + "6a" + le32_hex(levels) + "2e";
}

TEST(RpcPickle, RefusesCodeAndOversizedClaims) {
  const struct {
    const char* name;
    std::string stream;
    const char* says;
  } cases[] = {
      // OrderedDict(), as Python writes it: a GLOBAL then a REDUCE.
      {"global", "800363636f6c6c656374696f6e730a4f726465726564446963740a7100295271012e", "GLOBAL"},
      {"reduce", "80044e29522e", "REDUCE"},
      {"stack_global", "80048c026f738c0673797374656d93292e", "STACK_GLOBAL"},
      {"build", "80047d7d622e", "BUILD"},
      {"newobj", "80044e29812e", "NEWOBJ"},
      // Protocol 2 writes bytes as a call to _codecs.encode.
      {"protocol2_bytes",
       "8002635f636f646563730a656e636f64650a710058020000006162710158060000006c6174696e3171028671035271042e", "GLOBAL"},
      {"huge_bytes8", "80048e00000000000000402e", "beyond the stream"},
      {"huge_unicode", "800358ffffffff2e", "beyond the stream"},
      {"huge_long4", "80038b000000102e", "beyond the stream"},
      {"negative_long4", "80038bffffffff2e", "negative"},
      {"frame_beyond", "800495ff000000000000004e2e", "frame"},
      {"protocol_6", "80064e2e", "protocol 6"},
      {"no_stop", "80034b07", "before STOP"},
      {"two_values", "80034e4e2e", "STOP"},
      {"unknown_memo", "8004680a2e", "memo entry 10"},
      {"not_utf8", "80038c02c3282e", "not UTF-8"},
      {"list_as_key", "80047d5d4b01732e", "unhashable"},
      {"append_to_dict", "80047d4b01612e", "wrong kind"},
      {"odd_setitems", "80047d284b01752e", "odd"},
      {"self_containing", "80045d9432612e", "too deeply"},
      {"memo_bomb", memo_bomb(40), "larger than the limit"},
      {"empty", "", "empty"},
  };
  for (const auto& c : cases) {
    auto decoded = pickle_decode(from_hex(c.stream));
    ASSERT_FALSE(decoded.has_value()) << c.name << " decoded to " << debug_text(*decoded);
    EXPECT_TRUE(decoded.error().is<PickleError::Unreadable>()) << c.name;
    EXPECT_NE(decoded.error().message().find(c.says), std::string::npos) << c.name << ": " << decoded.error();
  }
}

TEST(RpcPickle, LimitsAreTheCallers) {
  // Four levels of nesting pass a limit of four and fail one of three.
  const auto nested = from_hex(
      "80045d5d5d5d4b0161616161"
      "2e");
  ASSERT_TRUE(pickle_decode(nested, PickleLimits{4, 100, 100}).has_value());
  EXPECT_FALSE(pickle_decode(nested, PickleLimits{3, 100, 100}).has_value());
  // 300 bytes through the memo three times: 900 bytes against a budget of 800.
  const auto shared = from_hex("8003422c010000" + repeat_hex("78", 300) + "94305d9428680068006800652e");
  ASSERT_TRUE(pickle_decode(shared).has_value());
  EXPECT_FALSE(pickle_decode(shared, PickleLimits{64, 100, 800}).has_value());
}

TEST(RpcPickle, OfEqualKeysTheLaterWins) {
  // {1: 2, 1: 3, 0: 4} by SETITEMS, as Python's loads builds it: {1: 3, 0: 4}.
  auto decoded = pickle_decode(from_hex("80047d284b014b024b014b034b004b04752e"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, RpcValue(dict_of({{std::int64_t{0}, std::int64_t{4}}, {std::int64_t{1}, std::int64_t{3}}})));
  auto set = pickle_decode(from_hex("80048f284b024b014b02902e"));
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(std::get<Set>(set->data).members.size(), 2u);
}

// Damaged streams (bytes changed, cut short, repeated) end in a value or an
// error, never a crash, a hang or an allocation beyond the stream's claims.
TEST(RpcPickle, DamagedStreamsEndInAValueOrAnError) {
  std::uint64_t seed = 0x9e3779b97f4a7c15u;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::size_t refused = 0;
  for (const Case& c : python_cases()) {
    const std::vector<std::uint8_t> original = from_hex(c.stream);
    for (int round = 0; round < 300; ++round) {
      std::vector<std::uint8_t> damaged = original;
      switch (next() % 3) {
        case 0: damaged[next() % damaged.size()] = static_cast<std::uint8_t>(next()); break;
        case 1: damaged.resize(next() % damaged.size()); break;
        default: {
          const std::size_t at = next() % damaged.size();
          damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), damaged.begin(),
                         damaged.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      if (!pickle_decode(damaged).has_value()) ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace telvane_std::rpc
