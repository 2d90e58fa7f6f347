#include "telvane_std/rpc/pickle.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace telvane_std::rpc {

namespace {

// A value under construction. Lists, dicts and sets are changed after they
// are pushed (APPEND, SETITEM, ADDITEMS), and the memo must see those
// changes, so the stack and the memo share nodes; the plain value is made
// once the stream has ended.
struct Node;
using NodeRef = std::shared_ptr<Node>;
enum class NodeKind : std::uint8_t { Scalar, List, Tuple, Set, FrozenSet, Dict };
struct Node {
  NodeKind kind = NodeKind::Scalar;
  RpcValue scalar;
  std::vector<NodeRef> items;  // Dict: key, value, key, value, ...
};

NodeRef scalar_node(RpcValue value) {
  auto node = std::make_shared<Node>();
  node->scalar = std::move(value);
  return node;
}
NodeRef container_node(NodeKind kind, std::vector<NodeRef> items = {}) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  node->items = std::move(items);
  return node;
}

// Python's names of the opcodes that build objects from code; named in the
// refusal so that a client's author sees what their stream asked for.
const char* refused_opcode_name(std::uint8_t op) {
  switch (op) {
    case 'c': return "GLOBAL";
    case 0x93: return "STACK_GLOBAL";
    case 'R': return "REDUCE";
    case 'b': return "BUILD";
    case 'i': return "INST";
    case 'o': return "OBJ";
    case 0x81: return "NEWOBJ";
    case 0x92: return "NEWOBJ_EX";
    case 0x82: return "EXT1";
    case 0x83: return "EXT2";
    case 0x84: return "EXT4";
    case 'P': return "PERSID";
    case 'Q': return "BINPERSID";
    case 0x96: return "BYTEARRAY8";
    case 0x97: return "NEXT_BUFFER";
    case 0x98: return "READONLY_BUFFER";
    default: return nullptr;
  }
}

// Minimal two's complement, least significant byte first: I64 when it fits.
RpcValue integer_from_le(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  if (n == 0) return std::int64_t{0};
  const bool negative = (bytes[n - 1] & 0x80) != 0;
  const std::uint8_t fill = negative ? 0xff : 0x00;
  // Drop sign-extension bytes that repeat the sign of the byte below them.
  while (n > 1 && bytes[n - 1] == fill && ((bytes[n - 2] & 0x80) != 0) == negative) --n;
  if (n <= 8) {
    std::uint64_t raw = negative ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < n; ++i) {
      raw &= ~(std::uint64_t{0xff} << (8 * i));
      raw |= std::uint64_t{bytes[i]} << (8 * i);
    }
    return static_cast<std::int64_t>(raw);
  }
  return BigInt{std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n))};
}

std::vector<std::uint8_t> le_of(std::int64_t value) {
  std::vector<std::uint8_t> out;
  auto raw = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
  const bool negative = value < 0;
  const std::uint8_t fill = negative ? 0xff : 0x00;
  while (out.size() > 1 && out.back() == fill && ((out[out.size() - 2] & 0x80) != 0) == negative) out.pop_back();
  return out;
}

class Reader {
 public:
  Reader(std::span<const std::uint8_t> stream, PickleLimits limits) : in_(stream), limits_(limits) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // A stream may put a container inside itself through the memo; emptying
  // every container breaks such cycles, which would otherwise keep their
  // nodes alive.
  ~Reader() {
    for (const NodeRef& node : containers_) node->items.clear();
  }

  tl::expected<RpcValue, PickleError> run() {
    if (in_.empty()) return fail("empty stream");
    while (true) {
      if (pos_ >= in_.size()) return fail("stream ends before STOP");
      op_at_ = pos_;
      const std::uint8_t op = in_[pos_++];
      if (op == '.') return finish();
      if (auto stepped = step(op); !stepped) return tl::unexpected(stepped.error());
    }
  }

 private:
  using Step = tl::expected<void, PickleError>;
  struct Item {
    NodeRef node;  // null for a mark
  };

  tl::unexpected<PickleError> fail(std::string_view what) const {
    return tl::unexpected<PickleError>(PickleError::Unreadable{std::string(what), op_at_});
  }

  std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > in_.size() - pos_) return std::nullopt;
    auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  std::optional<std::uint64_t> take_le(std::size_t width) {
    auto bytes = take(width);
    if (!bytes) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{(*bytes)[i]} << (8 * i);
    return value;
  }

  // Everything the stream makes while it is read (stack entries, marks
  // included, and memo entries) counts against the value limit as it is
  // made, and the bytes of texts, byte strings and long integers against the
  // byte limit: what a stream makes the reader hold stays within the limits
  // from its first opcode on, not only once it is complete.
  Step count_made() {
    if (++made_ > limits_.max_values) return fail("value larger than the limit");
    return {};
  }
  Step count_bytes(std::uint64_t n) {
    if (n > limits_.max_bytes - read_bytes_) return fail("value larger than the limit");
    read_bytes_ += static_cast<std::size_t>(n);
    return {};
  }

  Step push(NodeRef node) {
    if (auto counted = count_made(); !counted) return counted;
    if (node->kind != NodeKind::Scalar) containers_.push_back(node);
    stack_.push_back(Item{std::move(node)});
    return {};
  }
  // The top value of the current mark's frame.
  tl::expected<NodeRef, PickleError> pop_value() {
    if (stack_.empty() || !stack_.back().node) return fail("stack underflow");
    NodeRef node = std::move(stack_.back().node);
    stack_.pop_back();
    return node;
  }
  // Everything pushed since the last mark, the mark removed.
  tl::expected<std::vector<NodeRef>, PickleError> pop_to_mark() {
    std::size_t mark = stack_.size();
    while (mark > 0 && stack_[mark - 1].node) --mark;
    if (mark == 0) return fail("no mark on the stack");
    std::vector<NodeRef> items;
    items.reserve(stack_.size() - mark);
    for (std::size_t i = mark; i < stack_.size(); ++i) items.push_back(std::move(stack_[i].node));
    stack_.resize(mark - 1);
    return items;
  }
  tl::expected<Node*, PickleError> top_container(NodeKind kind) {
    if (stack_.empty() || !stack_.back().node || stack_.back().node->kind != kind)
      return fail("container operation on the wrong kind of value");
    return stack_.back().node.get();
  }

  Step push_bytes(std::uint64_t length, bool text) {
    auto bytes = take(length);
    if (!bytes) return fail(fmt::format("length {} beyond the stream", length));
    if (auto counted = count_bytes(length); !counted) return counted;
    if (!text) return push(scalar_node(Bytes{std::vector<std::uint8_t>(bytes->begin(), bytes->end())}));
    std::string value(bytes->begin(), bytes->end());
    if (!common::utf8::is_valid(value)) return fail("text that is not UTF-8");
    return push(scalar_node(std::move(value)));
  }

  Step memo_put(std::uint64_t index) {
    if (stack_.empty() || !stack_.back().node) return fail("memo of an empty stack");
    auto [entry, added] = memo_.try_emplace(index);
    if (added) {
      if (auto counted = count_made(); !counted) {
        memo_.erase(entry);
        return counted;
      }
    }
    entry->second = stack_.back().node;
    return {};
  }
  Step memo_get(std::uint64_t index) {
    auto found = memo_.find(index);
    if (found == memo_.end()) return fail(fmt::format("memo entry {} never stored", index));
    return push(found->second);
  }

  Step step(std::uint8_t op) {
    switch (op) {
      case 0x80: {  // PROTO
        auto version = take_le(1);
        if (!version) return fail("protocol number missing");
        if (*version < 2 || *version > 5) return fail(fmt::format("pickle protocol {} not read", *version));
        return {};
      }
      case 0x95: {  // FRAME: only a hint for readers that buffer
        auto length = take_le(8);
        if (!length || *length > in_.size() - pos_) return fail("frame beyond the stream");
        return {};
      }
      case 'N': return push(scalar_node(None{}));
      case 0x88: return push(scalar_node(true));
      case 0x89: return push(scalar_node(false));
      case 'K': {
        auto v = take_le(1);
        if (!v) return fail("truncated integer");
        return push(scalar_node(static_cast<std::int64_t>(*v)));
      }
      case 'M': {
        auto v = take_le(2);
        if (!v) return fail("truncated integer");
        return push(scalar_node(static_cast<std::int64_t>(*v)));
      }
      case 'J': {
        auto v = take_le(4);
        if (!v) return fail("truncated integer");
        return push(scalar_node(static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)))));
      }
      case 0x8a:    // LONG1
      case 0x8b: {  // LONG4
        auto n = take_le(op == 0x8a ? 1 : 4);
        if (!n) return fail("truncated integer");
        if (op == 0x8b && (*n & 0x80000000u) != 0) return fail("negative integer length");
        auto bytes = take(*n);
        if (!bytes) return fail(fmt::format("length {} beyond the stream", *n));
        if (auto counted = count_bytes(*n); !counted) return counted;
        return push(scalar_node(integer_from_le(*bytes)));
      }
      case 'G': {
        auto bytes = take(8);
        if (!bytes) return fail("truncated float");
        std::uint64_t raw = 0;
        for (const std::uint8_t b : *bytes) raw = (raw << 8) | b;
        return push(scalar_node(std::bit_cast<double>(raw)));
      }
      case 'C': {
        auto n = take_le(1);
        return n ? push_bytes(*n, false) : fail("truncated length");
      }
      case 'B': {
        auto n = take_le(4);
        return n ? push_bytes(*n, false) : fail("truncated length");
      }
      case 0x8e: {
        auto n = take_le(8);
        return n ? push_bytes(*n, false) : fail("truncated length");
      }
      case 0x8c: {
        auto n = take_le(1);
        return n ? push_bytes(*n, true) : fail("truncated length");
      }
      case 'X': {
        auto n = take_le(4);
        return n ? push_bytes(*n, true) : fail("truncated length");
      }
      case 0x8d: {
        auto n = take_le(8);
        return n ? push_bytes(*n, true) : fail("truncated length");
      }
      case ']': return push(container_node(NodeKind::List));
      case ')': return push(container_node(NodeKind::Tuple));
      case '}': return push(container_node(NodeKind::Dict));
      case 0x8f: return push(container_node(NodeKind::Set));
      case '(':
        if (auto counted = count_made(); !counted) return counted;
        stack_.push_back(Item{});
        return {};
      case 'a': {
        auto value = pop_value();
        if (!value) return tl::unexpected(value.error());
        auto list = top_container(NodeKind::List);
        if (!list) return tl::unexpected(list.error());
        (*list)->items.push_back(std::move(*value));
        return {};
      }
      case 'e':
      case 0x90:
      case 'u': {
        auto items = pop_to_mark();
        if (!items) return tl::unexpected(items.error());
        const NodeKind kind = op == 'e' ? NodeKind::List : op == 'u' ? NodeKind::Dict : NodeKind::Set;
        if (kind == NodeKind::Dict && items->size() % 2 != 0) return fail("odd number of items for a dict");
        auto target = top_container(kind);
        if (!target) return tl::unexpected(target.error());
        for (auto& item : *items) (*target)->items.push_back(std::move(item));
        return {};
      }
      case 's': {
        auto value = pop_value();
        if (!value) return tl::unexpected(value.error());
        auto key = pop_value();
        if (!key) return tl::unexpected(key.error());
        auto dict = top_container(NodeKind::Dict);
        if (!dict) return tl::unexpected(dict.error());
        (*dict)->items.push_back(std::move(*key));
        (*dict)->items.push_back(std::move(*value));
        return {};
      }
      case 't':
      case 'l':
      case 'd':
      case 0x91: {
        auto items = pop_to_mark();
        if (!items) return tl::unexpected(items.error());
        const NodeKind kind = op == 't'   ? NodeKind::Tuple
                              : op == 'l' ? NodeKind::List
                              : op == 'd' ? NodeKind::Dict
                                          : NodeKind::FrozenSet;
        if (kind == NodeKind::Dict && items->size() % 2 != 0) return fail("odd number of items for a dict");
        return push(container_node(kind, std::move(*items)));
      }
      case 0x85:
      case 0x86:
      case 0x87: {
        const std::size_t n = op - 0x84u;
        std::vector<NodeRef> items(n);
        for (std::size_t i = n; i-- > 0;) {
          auto value = pop_value();
          if (!value) return tl::unexpected(value.error());
          items[i] = std::move(*value);
        }
        return push(container_node(NodeKind::Tuple, std::move(items)));
      }
      case 0x94: return memo_put(memo_.size());
      case 'q': {
        auto index = take_le(1);
        return index ? memo_put(*index) : fail("truncated memo index");
      }
      case 'r': {
        auto index = take_le(4);
        return index ? memo_put(*index) : fail("truncated memo index");
      }
      case 'h': {
        auto index = take_le(1);
        return index ? memo_get(*index) : fail("truncated memo index");
      }
      case 'j': {
        auto index = take_le(4);
        return index ? memo_get(*index) : fail("truncated memo index");
      }
      case '0':
        if (stack_.empty()) return fail("stack underflow");
        stack_.pop_back();
        return {};
      case '1': {
        auto items = pop_to_mark();
        if (!items) return tl::unexpected(items.error());
        return {};
      }
      case '2':
        if (stack_.empty() || !stack_.back().node) return fail("stack underflow");
        return push(stack_.back().node);
      default:
        if (const char* name = refused_opcode_name(op))
          return fail(fmt::format("opcode {} refused: it names or calls code", name));
        return fail(fmt::format("opcode 0x{:02x} not read", op));
    }
  }

  tl::expected<RpcValue, PickleError> finish() {
    if (stack_.size() != 1 || !stack_.back().node) return fail("STOP with other than one value on the stack");
    values_left_ = limits_.max_values;
    bytes_left_ = limits_.max_bytes;
    return to_value(*stack_.back().node, 0);
  }

  static std::size_t payload_size(const RpcValue& value) {
    if (const auto* bytes = value.get_if<Bytes>()) return bytes->bytes.size();
    if (const auto* text = value.get_if<std::string>()) return text->size();
    if (const auto* big = value.get_if<BigInt>()) return big->le_bytes.size();
    return 0;
  }

  tl::expected<RpcValue, PickleError> to_value(const Node& node, std::size_t depth) {
    if (values_left_ == 0) return fail("value larger than the limit");
    --values_left_;
    if (node.kind == NodeKind::Scalar) {
      const std::size_t size = payload_size(node.scalar);
      if (size > bytes_left_) return fail("value larger than the limit");
      bytes_left_ -= size;
      return node.scalar;
    }
    if (depth >= limits_.max_depth) return fail("value nested too deeply");
    std::vector<RpcValue> items;
    items.reserve(node.items.size());
    for (const NodeRef& child : node.items) {
      auto value = to_value(*child, depth + 1);
      if (!value) return value;
      items.push_back(std::move(*value));
    }
    switch (node.kind) {
      case NodeKind::List: return List{std::move(items)};
      case NodeKind::Tuple: return Tuple{std::move(items)};
      case NodeKind::Set:
      case NodeKind::FrozenSet: {
        for (const auto& item : items) {
          if (!is_hashable(item)) return fail("unhashable set member");
        }
        Set set = Set::from(std::move(items));
        if (node.kind == NodeKind::Set) return set;
        return FrozenSet{std::move(set.members)};
      }
      default: {
        std::vector<DictEntry> entries;
        entries.reserve(items.size() / 2);
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
          if (!is_hashable(items[i])) return fail("unhashable dict key");
          entries.push_back(DictEntry{std::move(items[i]), std::move(items[i + 1])});
        }
        return Dict::from(std::move(entries));
      }
    }
  }

  std::span<const std::uint8_t> in_;
  PickleLimits limits_;
  std::size_t pos_ = 0;
  std::size_t op_at_ = 0;
  std::vector<Item> stack_;
  std::unordered_map<std::uint64_t, NodeRef> memo_;
  std::vector<NodeRef> containers_;
  std::size_t made_ = 0;        // while reading
  std::size_t read_bytes_ = 0;  // while reading
  std::size_t values_left_ = 0;
  std::size_t bytes_left_ = 0;
};

tl::unexpected<PickleError> unwritable(std::string_view what) {
  return tl::unexpected<PickleError>(PickleError::Unwritable{std::string(what)});
}

class Writer {
 public:
  tl::expected<void, PickleError> write(const RpcValue& value) {
    return std::visit([&](const auto& x) { return write_one(x); }, value.data);
  }
  std::vector<std::uint8_t> out;

 private:
  using Step = tl::expected<void, PickleError>;
  void op(std::uint8_t code) { out.push_back(code); }
  void le(std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void long_bytes(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 256) {
      op(0x8a);
      le(bytes.size(), 1);
    } else {
      op(0x8b);
      le(bytes.size(), 4);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  Step items(const std::vector<RpcValue>& values) {
    for (const RpcValue& v : values) {
      if (auto written = write(v); !written) return written;
    }
    return {};
  }

  Step write_one(const None&) {
    op('N');
    return {};
  }
  Step write_one(bool value) {
    op(value ? 0x88 : 0x89);
    return {};
  }
  Step write_one(std::int64_t value) {
    if (value >= 0 && value < 256) {
      op('K');
      le(static_cast<std::uint64_t>(value), 1);
    } else if (value >= 0 && value < 65536) {
      op('M');
      le(static_cast<std::uint64_t>(value), 2);
    } else if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()) {
      op('J');
      le(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 4);
    } else {
      long_bytes(le_of(value));
    }
    return {};
  }
  Step write_one(const BigInt& value) {
    if (value.le_bytes.size() > std::numeric_limits<std::int32_t>::max())
      return unwritable("integer too long");
    long_bytes(value.le_bytes);
    return {};
  }
  Step write_one(double value) {
    op('G');
    const auto raw = std::bit_cast<std::uint64_t>(value);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
    return {};
  }
  Step write_one(const Bytes& value) {
    if (value.bytes.size() > std::numeric_limits<std::uint32_t>::max())
      return unwritable("bytes too long");
    if (value.bytes.size() < 256) {
      op('C');
      le(value.bytes.size(), 1);
    } else {
      op('B');
      le(value.bytes.size(), 4);
    }
    out.insert(out.end(), value.bytes.begin(), value.bytes.end());
    return {};
  }
  Step write_one(const std::string& value) {
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) return unwritable("text too long");
    if (!common::utf8::is_valid(value)) return unwritable("text that is not UTF-8");
    op('X');
    le(value.size(), 4);
    out.insert(out.end(), value.begin(), value.end());
    return {};
  }
  Step write_one(const List& value) {
    op(']');
    if (value.items.empty()) return {};
    op('(');
    if (auto written = items(value.items); !written) return written;
    op('e');
    return {};
  }
  Step write_one(const Tuple& value) {
    const std::size_t n = value.items.size();
    if (n == 0) {
      op(')');
      return {};
    }
    if (n > 3) op('(');
    if (auto written = items(value.items); !written) return written;
    op(n > 3 ? 't' : static_cast<std::uint8_t>(0x84 + n));
    return {};
  }
  Step write_one(const Set&) { return unwritable("protocol 3 cannot hold a set"); }
  Step write_one(const FrozenSet&) { return unwritable("protocol 3 cannot hold a frozenset"); }
  Step write_one(const Dict& value) {
    op('}');
    if (value.entries.empty()) return {};
    op('(');
    for (const DictEntry& entry : value.entries) {
      if (auto written = write(entry.key); !written) return written;
      if (auto written = write(entry.value); !written) return written;
    }
    op('u');
    return {};
  }
};

}  // namespace

std::string PickleErrorCases::Unreadable::message() const { return fmt::format("{} at offset {}", what, offset); }
std::string PickleErrorCases::Unwritable::message() const { return what; }
std::string PickleError::message() const { return common::case_message(*this); }

tl::expected<RpcValue, PickleError> pickle_decode(std::span<const std::uint8_t> stream, PickleLimits limits) {
  return Reader(stream, limits).run();
}

tl::expected<std::vector<std::uint8_t>, PickleError> pickle_encode(const RpcValue& value) {
  Writer writer;
  writer.out = {0x80, 0x03};
  if (auto written = writer.write(value); !written) return tl::unexpected(written.error());
  writer.out.push_back('.');
  return std::move(writer.out);
}

}  // namespace telvane_std::rpc
