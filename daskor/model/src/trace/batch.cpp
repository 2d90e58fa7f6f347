#include "daskor/trace/batch.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace daskor::trace {

namespace json = common::json;

namespace {

constexpr std::array<std::string_view, 1> kEventKinds{kCompleteTraceEvent};
constexpr std::string_view kEventExpecting = "internally tagged enum BatchEvent";
constexpr std::string_view kEventLength = "struct variant BatchEvent::CompleteTrace with 2 elements";
constexpr std::array<std::string_view, 2> kEventMembers{"trace", "trace_level"};
constexpr std::size_t kTraceMember = 0;
constexpr std::size_t kLevelMember = 1;

std::span<const std::string_view> event_kinds() { return kEventKinds; }

// The text of the next value, passed over without being built: members are
// checked when they are read. Its nesting already counts towards the limit
// here, as every skipped value's does.
json::Result<std::string_view> span_of_next_value(json::Reader& r) {
  if (auto t = r.peek(); !t) return tl::unexpected(std::move(t.error()));
  const std::size_t start = r.offset();
  if (auto s = r.skip_value(); !s) return tl::unexpected(std::move(s.error()));
  return r.text().substr(start, r.offset() - start);
}

// The members of an event are read once its kind is known, from the text
// kept for them, by a buffered reader (whose errors the event places). The
// nesting limit still counts from the top of the document.
json::Result<void> read_buffered_member(std::size_t member, std::string_view raw, std::size_t depth, BatchEvent& out) {
  json::Reader sub(raw, json::Reader::Mode::buffered, json::ParseOptions{}.max_depth - depth);
  if (member == kTraceMember) return json::Codec<CompleteTrace>::read(sub, out.trace);
  return BufferedTraceLevelCodec::read(sub, out.trace_level);
}

json::Result<void> read_member_value(std::size_t member, const json::Value& v, BatchEvent& out) {
  if (member == kTraceMember) return json::Codec<CompleteTrace>::read(v, out.trace);
  return BufferedTraceLevelCodec::read(v, out.trace_level);
}

// Reads a member straight from the document when the event's kind is known
// and nothing read earlier is still waiting. The document's reader accepts a
// subset of what a buffered reader accepts, with the same result, so only a
// failure needs the buffered reading: then the reader is rewound and the
// member kept as text like any other.
bool read_member_in_place(json::Reader& r, std::size_t member, BatchEvent& out) {
  json::Reader saved = r;
  const json::Result<void> res = member == kTraceMember ? json::Codec<CompleteTrace>::read(r, out.trace)
                                                        : BufferedTraceLevelCodec::read(r, out.trace_level);
  if (res) return true;
  r = std::move(saved);
  return false;
}

// Object form from text. One pass: the tag is read where it stands, every
// member that is not a field of the kind is skipped without being built, and
// the fields are read in input order as if the whole event had been buffered
// first (the writer puts the tag first, so they are usually read in place).
json::Result<void> read_event_object(json::Reader& r, BatchEvent& out) {
  if (auto b = r.begin_object(); !b) return b;
  const std::size_t depth = r.depth();
  std::array<std::string_view, 2> raw{};
  std::array<bool, 2> seen{};
  std::array<bool, 2> read_in_place{};
  std::array<std::size_t, 2> order{};
  std::size_t count = 0;
  // Members met before a repeated one; the repetition fails the event there.
  std::optional<std::size_t> duplicate;
  std::size_t duplicate_after = 0;
  bool tag_seen = false;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) break;
    if (key == kBatchEventTag) {
      if (tag_seen) return tl::unexpected(r.fail_in_object(json::duplicate_field(kBatchEventTag)));
      tag_seen = true;
      auto kind = json::detail::read_tag(r, event_kinds());
      if (!kind) return tl::unexpected(r.fail_in_object(std::move(kind.error())));
      continue;
    }
    const std::size_t member = key == kEventMembers[kTraceMember]   ? kTraceMember
                               : key == kEventMembers[kLevelMember] ? kLevelMember
                                                                    : kEventMembers.size();
    if (member == kEventMembers.size() || seen[member]) {
      if (member != kEventMembers.size() && !duplicate) {
        duplicate = member;
        duplicate_after = count;
      }
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    seen[member] = true;
    order[count++] = member;
    const bool nothing_waiting =
        std::all_of(order.begin(), order.begin() + count - 1, [&](std::size_t m) { return read_in_place[m]; });
    if (tag_seen && !duplicate && nothing_waiting && read_member_in_place(r, member, out)) {
      read_in_place[member] = true;
      continue;
    }
    auto captured = span_of_next_value(r);
    if (!captured) return tl::unexpected(std::move(captured.error()));
    raw[member] = *captured;
  }
  if (!tag_seen) return tl::unexpected(r.fix(json::missing_field(kBatchEventTag)));
  const std::size_t read_count = duplicate ? duplicate_after : count;
  for (std::size_t i = 0; i < read_count; ++i) {
    if (read_in_place[order[i]]) continue;
    if (auto res = read_buffered_member(order[i], raw[order[i]], depth, out); !res)
      return tl::unexpected(r.fix(std::move(res.error())));
  }
  if (duplicate) return tl::unexpected(r.fix(json::duplicate_field(kEventMembers[*duplicate])));
  for (std::size_t m = 0; m < kEventMembers.size(); ++m) {
    if (!seen[m]) return tl::unexpected(r.fix(json::missing_field(kEventMembers[m])));
  }
  return {};
}

// Array form from text: the tag, then `trace` and `trace_level` by position.
json::Result<void> read_event_array(json::Reader& r, BatchEvent& out) {
  if (auto b = r.begin_array(); !b) return b;
  const std::size_t depth = r.depth();
  auto more = r.next_element();
  if (!more) return tl::unexpected(std::move(more.error()));
  if (!*more) return tl::unexpected(r.fix(json::missing_field(kBatchEventTag)));
  if (auto kind = json::detail::read_tag(r, event_kinds()); !kind)
    return tl::unexpected(r.fail_in_array(std::move(kind.error())));
  std::array<std::string_view, 2> raw{};
  std::size_t taken = 0;
  std::size_t total = 0;
  for (;;) {
    more = r.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) break;
    ++total;
    if (taken < raw.size()) {
      auto captured = span_of_next_value(r);
      if (!captured) return tl::unexpected(std::move(captured.error()));
      raw[taken++] = *captured;
    } else if (auto s = r.skip_value(); !s) {
      return s;
    }
  }
  for (std::size_t i = 0; i < taken; ++i) {
    if (auto res = read_buffered_member(i, raw[i], depth, out); !res)
      return tl::unexpected(r.fix(std::move(res.error())));
  }
  if (taken < raw.size()) return tl::unexpected(r.fix(json::invalid_length(taken, kEventLength)));
  if (total > taken) {
    return tl::unexpected(r.fix(json::invalid_length(total, json::elements_in_sequence(raw.size()))));
  }
  return {};
}

}  // namespace

}  // namespace daskor::trace

namespace common::json {

using daskor::trace::BatchEvent;

Result<void> Codec<BatchEvent>::read(Reader& r, BatchEvent& out) {
  auto t = r.peek();
  if (!t) return tl::unexpected(std::move(t.error()));
  if (*t == Token::object) return daskor::trace::read_event_object(r, out);
  if (*t == Token::array) return daskor::trace::read_event_array(r, out);
  return tl::unexpected(r.invalid_type_here(daskor::trace::kEventExpecting));
}

Result<void> Codec<BatchEvent>::read(const Value& v, BatchEvent& out) {
  using namespace daskor::trace;
  if (const Object* o = v.if_object()) {
    const Value* tag = o->find(kBatchEventTag);
    if (tag == nullptr) return tl::unexpected(missing_field(kBatchEventTag));
    if (auto kind = detail::read_tag(*tag, event_kinds()); !kind) return tl::unexpected(std::move(kind.error()));
    std::array<const Value*, 2> members{o->find(kEventMembers[kTraceMember]), o->find(kEventMembers[kLevelMember])};
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (members[m] == nullptr) continue;
      if (auto res = read_member_value(m, *members[m], out); !res) return res;
    }
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (members[m] == nullptr) return tl::unexpected(missing_field(kEventMembers[m]));
    }
    return {};
  }
  if (const Array* a = v.if_array()) {
    if (a->empty()) return tl::unexpected(missing_field(kBatchEventTag));
    if (auto kind = detail::read_tag(a->front(), event_kinds()); !kind) return tl::unexpected(std::move(kind.error()));
    const std::size_t elements = a->size() - 1;
    for (std::size_t m = 0; m < std::min<std::size_t>(elements, 2); ++m) {
      if (auto res = read_member_value(m, (*a)[m + 1], out); !res) return res;
    }
    if (elements < 2) return tl::unexpected(invalid_length(elements, kEventLength));
    if (elements > 2) return tl::unexpected(invalid_length(elements, elements_in_sequence(2)));
    return {};
  }
  return tl::unexpected(invalid_type(v.unexpected(), kEventExpecting));
}

}  // namespace common::json
